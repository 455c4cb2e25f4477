#include "services/reply.hpp"

#include <cmath>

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

}  // namespace quillon::services
