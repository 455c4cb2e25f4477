#include "lib/json_writer.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace quillon::lib {

// Gathers the text of dump and of the writer's own pieces into blocks for the sink.
class JsonWriter::Blocks : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit Blocks(Sink sink) : sink_(std::move(sink)) {}

    void write_character(char c) override {
        text_.push_back(c);
        if (text_.size() >= BLOCK) flush();
    }
    void write_characters(const char* s, std::size_t n) override {
        text_.append(s, n);
        if (text_.size() >= BLOCK) flush();
    }
    void flush() {
        if (text_.empty()) return;
        sink_(text_);
        text_.clear();
    }
    // Writes v as dump does at this depth.
    void dump(const json& v, unsigned indent) {
        serializer_.dump(v, true, false, 2, indent);
    }

private:
    static constexpr std::size_t BLOCK = 64 << 10;
    Sink sink_;
    std::string text_;
    nlohmann::detail::serializer<json> serializer_{
        nlohmann::detail::output_adapter_t<char>(std::shared_ptr<Blocks>(std::shared_ptr<Blocks>{}, this)), ' ',
        json::error_handler_t::replace};
};

JsonWriter::JsonWriter(Sink sink, unsigned depth) : out_(std::make_shared<Blocks>(std::move(sink))), depth_(depth) {}

JsonWriter::~JsonWriter() = default;

std::string JsonWriter::indent() const { return std::string(2 * (depth_ + open_.size()), ' '); }

void JsonWriter::next_line() {
    out_->write_characters(open_.back().empty ? "\n" : ",\n", open_.back().empty ? 1 : 2);
    open_.back().empty = false;
    const std::string pad = indent();
    out_->write_characters(pad.data(), pad.size());
}

void JsonWriter::next_element() {
    if (open_.empty() || open_.back().object) return;  // the document, or a member after its key
    next_line();
}

void JsonWriter::begin_object() {
    next_element();
    out_->write_character('{');
    open_.push_back({true, true});
}

void JsonWriter::begin_array() {
    next_element();
    out_->write_character('[');
    open_.push_back({false, true});
}

void JsonWriter::end() {
    const Open closed = open_.back();
    open_.pop_back();
    if (!closed.empty) {
        const std::string pad = "\n" + indent();
        out_->write_characters(pad.data(), pad.size());
    }
    out_->write_character(closed.object ? '}' : ']');
}

void JsonWriter::key(std::string_view name) {
    next_line();
    out_->dump(json(std::string(name)), 0);
    out_->write_characters(": ", 2);
}

void JsonWriter::value(const json& v) {
    next_element();
    out_->dump(v, static_cast<unsigned>(2 * (depth_ + open_.size())));
}

void JsonWriter::value_from(std::FILE* text) {
    next_element();
    char block[64 << 10];
    std::size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, text)) > 0) out_->write_characters(block, n);
    if (std::ferror(text)) throw std::runtime_error("cannot read a value set aside");
}

void JsonWriter::object(const json& object, std::string_view streamed, const std::function<void()>& write) {
    begin_object();
    for (const auto& [name, member] : object.items()) {
        key(name);
        if (name == streamed) {
            write();
        } else {
            value(member);
        }
    }
    end();
}

void JsonWriter::flush() { out_->flush(); }

void JsonWriter::finish() {
    out_->write_character('\n');
    out_->flush();
}

}  // namespace quillon::lib
