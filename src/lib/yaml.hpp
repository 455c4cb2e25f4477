#pragma once
// YAML documents as plain data, typed the YAML 1.1 way (safe loading): plain scalars become
// null, booleans (yes/no/on/off/true/false in their usual cases; single-letter y and n stay
// text, as the common loaders keep them), integers (decimal, 0x hex, 0b binary,
// leading-0 octal, "_" separators, base 60), floats (.inf, .nan, exponents), dates and
// date-times; quoted scalars stay text. A scalar with the non-specific tag "!" is typed as
// a plain one, quoted or not, as the reference loader does. Mappings keep their key order.
//
// Documents are read with libyaml's event parser, whose work is linear in the text.
// Limits, so that a hostile document costs little: a file is read only when it is a regular
// file of at most YAML_MAX_FILE_BYTES, a node may lie at most 499 levels deep, and a document
// may hold at most YAML_MAX_NODES nodes (scalars, mapping keys included, sequences and
// mappings) and YAML_MAX_TEXT_BYTES bytes of scalar text (keys and tags included), each alias
// counting as every node and byte it repeats: a few lines of anchors that repeat each other, or a long
// text named by many aliases, are refused as the parser reads them, before anything is built.
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/errors.hpp"
#include "lib/value.hpp"

namespace quillon::lib {

inline constexpr std::size_t YAML_MAX_FILE_BYTES = 1 << 20;  // 1 MiB
inline constexpr std::size_t YAML_MAX_NODES = 250'000;
inline constexpr std::size_t YAML_MAX_TEXT_BYTES = std::size_t{32} << 20;  // 32 MiB

// A document that does not parse, holds several documents, uses an unknown tag, nests too
// deeply, or is past one of the limits above.
struct YamlError : Error {
    using Error::Error;
};

// A document past YAML_MAX_NODES nodes or YAML_MAX_TEXT_BYTES bytes of scalars once its
// aliases are expanded.
struct YamlLimitError : YamlError {
    enum class Limit { Nodes, TextBytes };
    explicit YamlLimitError(Limit limit);
    Limit limit;
};

class Yaml {
public:
    enum class Type { Scalar, Sequence, Mapping };

    // A null scalar.
    Yaml() : scalar_(Value::none()) {}
    // A scalar; anything a Value is built from (5, 2.5, "text", None{}, ...).
    template <class T>
        requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Yaml>)
    Yaml(T&& v) : scalar_(Value(std::forward<T>(v))) {}

    static Yaml sequence(std::vector<Yaml> items = {});
    // Text keys in the given order; a repeated key keeps its first place and takes the last value.
    static Yaml mapping(std::initializer_list<std::pair<std::string, Yaml>> items = {});
    // The same for keys of any kind, equal as Values compare (1 == 1.0 == true); linear time.
    static Yaml mapping_of(std::vector<std::pair<Value, Yaml>> items);

    Type type() const { return type_; }
    bool is_scalar() const { return type_ == Type::Scalar; }
    bool is_sequence() const { return type_ == Type::Sequence; }
    bool is_mapping() const { return type_ == Type::Mapping; }
    bool is_none() const { return is_scalar() && scalar_.is_none(); }

    // TypeError when the node is not a scalar.
    const Value& scalar() const;

    // Sequence items or mapping values, in order.
    std::size_t size() const { return children_.size(); }
    const std::vector<Yaml>& items() const { return children_; }
    // Mapping keys (scalars), parallel to items().
    const std::vector<Value>& keys() const { return keys_; }

    // Mapping lookup by text key (exact, case included); null when absent or not a mapping.
    const Yaml* find(std::string_view key) const;
    // Mapping insert: replaces the value of an equal key in place, else appends.
    // TypeError when the node is not a mapping.
    void set(Value key, Yaml value);
    void push_back(Yaml item);  // sequences only

    // Truth value of the loaded data: null, false, 0, "" and empty collections are false.
    bool truthy() const;

    // The str() form of the data: scalars as lib::to_str, [1, 'a'], {'k': 2.5}.
    std::string to_text() const;

    friend bool operator==(const Yaml& a, const Yaml& b);

private:
    Type type_ = Type::Scalar;
    Value scalar_;
    std::vector<Value> keys_;
    std::vector<Yaml> children_;
};

// The one document of `text`; an empty stream is a null scalar. YamlError when the text
// does not parse, holds more than one document, or uses a tag outside the standard ones.
Yaml parse_yaml(std::string_view text);
// The scalar type YAML 1.1 gives a plain (unquoted) scalar.
Value resolve_plain_scalar(std::string_view text);
// Reads a UTF-8 file and parses it. FileNotFoundError when nothing is there; RuntimeError
// when it is no regular file or cannot be read; files::FileTooLargeError (a RuntimeError)
// beyond `max_bytes`; ValueError for bytes that are not UTF-8; YamlError as parse_yaml.
Yaml load_yaml_file(const std::filesystem::path& path, std::size_t max_bytes = YAML_MAX_FILE_BYTES);

}  // namespace quillon::lib
