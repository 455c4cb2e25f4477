#include "services/reply.hpp"

#include <cmath>

#include "lib/budget.hpp"
#include "lib/text.hpp"

namespace quillon::services {

Reply reply_value(const lib::Value& v) {
    switch (v.kind()) {
        case lib::Kind::Missing:
        case lib::Kind::None: return nullptr;
        case lib::Kind::Bool: return v.as_bool();
        case lib::Kind::Int: return v.as_int();
        case lib::Kind::Double: {
            const double d = v.as_double_exact();
            if (!std::isfinite(d)) return nullptr;
            return d;
        }
        case lib::Kind::Text: return v.text();
        case lib::Kind::Date: return lib::iso8601(v.date());
        case lib::Kind::DateTime: return lib::iso8601(v.datetime());
    }
    return nullptr;
}

Reply reply_object(std::size_t keys) {
    Reply out = Reply::object();
    out.get_ptr<Reply::object_t*>()->reserve(keys);
    return out;
}

Reply reply_record(const lib::Record& record) {
    Reply out = Reply::object();
    if (record.has_repeated_keys()) {
        for (const auto& [key, value] : record) out[key] = reply_value(value);
        return out;
    }
    // Distinct keys are appended without a search each: rows of thousands of columns.
    auto& items = static_cast<Reply::object_t::Container&>(*out.get_ptr<Reply::object_t*>());
    items.reserve(record.size());
    for (const auto& [key, value] : record) items.emplace_back(key, reply_value(value));
    return out;
}

namespace {

// The heap bytes of reply_value(v): a text of its own for texts, dates and date-times.
std::size_t reply_value_bytes(const lib::Value& v) {
    constexpr std::size_t longest_iso_datetime = 32;  // 2025-01-02T14:30:00.123456+00:00
    switch (v.kind()) {
        case lib::Kind::Text: return lib::heap_block_bytes(sizeof(std::string)) + lib::text_heap_bytes(v.text().size());
        case lib::Kind::Date: return lib::heap_block_bytes(sizeof(std::string));
        case lib::Kind::DateTime:
            return lib::heap_block_bytes(sizeof(std::string)) + lib::text_heap_bytes(longest_iso_datetime);
        default: return 0;
    }
}

}  // namespace

std::size_t reply_record_bytes(const lib::Record& record) {
    using Entry = Reply::object_t::value_type;
    // Repeated keys are set one by one, and the entries may then take twice their room.
    const std::size_t slots = record.has_repeated_keys() ? 2 * record.size() : record.size();
    std::size_t n = sizeof(Reply) + lib::heap_block_bytes(sizeof(Reply::object_t)) +
                    lib::heap_block_bytes(slots * sizeof(Entry));
    for (const auto& [key, value] : record) n += lib::text_heap_bytes(key.size()) + reply_value_bytes(value);
    return n;
}

}  // namespace quillon::services
