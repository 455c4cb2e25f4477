#pragma once
// Pretty-printed JSON written as it is made: the bytes nlohmann's dump with an indent of two
// gives for the whole document, for a document too large to hold whole. Values are handed
// over whole (value), or objects and arrays are opened, filled and closed piece by piece:
//
//     JsonWriter out(sink);
//     out.begin_object();
//     out.key("symbols");
//     out.value(symbols);             // a whole value
//     out.key("snapshots");
//     out.begin_array();
//     for (...) out.value(summary);   // one element at a time
//     out.end();
//     out.end();
//     out.finish();                   // the closing line break
//
// Text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes, as dump
// with its "replace" handler does. The text goes to the sink in blocks.
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quillon::lib {

class JsonWriter {
public:
    using json = nlohmann::ordered_json;
    // Takes the text in blocks; may throw, which leaves the writer unusable.
    using Sink = std::function<void(std::string_view)>;

    // `depth`: the document is a value that a writer of its own places that many objects or
    // arrays deep (see value_from), and is indented so.
    explicit JsonWriter(Sink sink, unsigned depth = 0);
    ~JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    void begin_object();
    void begin_array();
    // Closes the innermost object or array.
    void end();
    // The next member's name, in an object.
    void key(std::string_view name);
    // A whole value: the document, an object member's (after key) or an array's element.
    void value(const json& v);
    // A whole value as another writer wrote it at this depth, read from `text` from where it
    // stands to its end (a value set aside while others are written).
    void value_from(std::FILE* text);
    // Writes `object`'s members in order, the value of the one named `streamed` by `write`,
    // which writes exactly one value (for a member too large to hold).
    void object(const json& object, std::string_view streamed, const std::function<void()>& write);
    // Hands the text written so far to the sink.
    void flush();
    // The line break after the document, and flush.
    void finish();

private:
    class Blocks;
    // The separator and the indent of the next member or element of the innermost open one.
    void next_line();
    void next_element();
    std::string indent() const;

    struct Open {
        bool object;
        bool empty;
    };
    std::shared_ptr<Blocks> out_;
    const unsigned depth_;
    std::vector<Open> open_;
};

}  // namespace quillon::lib
