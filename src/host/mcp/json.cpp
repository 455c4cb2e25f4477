#include "host/mcp/json.hpp"

#include "lib/text.hpp"

namespace quillon::host::mcp {

Json to_json(const lib::Value& v) {
    switch (v.kind()) {
        case lib::Kind::Missing:
        case lib::Kind::None: return nullptr;
        case lib::Kind::Bool: return v.as_bool();
        case lib::Kind::Int: return v.as_int();
        case lib::Kind::Double: return v.as_double_exact();  // dump() writes NaN and inf as null
        case lib::Kind::Text: return v.text();
        case lib::Kind::Date: return lib::iso8601(v.date());
        case lib::Kind::DateTime: return lib::iso8601(v.datetime());
    }
    return nullptr;
}

Json to_json(const lib::Record& r) {
    Json out = Json::object();
    for (const auto& [key, value] : r) out[key] = to_json(value);
    return out;
}

std::string dump(const Json& doc) {
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quillon::host::mcp
