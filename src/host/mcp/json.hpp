#pragma once
// The document type of resource replies and JSON-RPC messages: nlohmann's ordered JSON, so
// keys keep the order they were set in. Values convert as a reply shows them: none and
// missing as null, dates and date-times as ISO-8601 text, NaN as null (JSON has no NaN).
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/value.hpp"

namespace quillon::host::mcp {

using Json = nlohmann::ordered_json;

Json to_json(const lib::Value& v);
Json to_json(const lib::Record& r);

// Compact text; invalid UTF-8 in a text is replaced rather than failing the reply.
std::string dump(const Json& doc);
// The same text appended to `out`.
void dump_to(std::string& out, const Json& doc);

// Appends compact JSON text to `out` exactly as dump() writes the same value, without
// building a document first (replies of thousands of rows are written this way).
void append_json(std::string& out, std::string_view text);  // a JSON string
inline void append_json(std::string& out, const std::string& text) { append_json(out, std::string_view(text)); }
void append_json(std::string& out, double v);
void append_json(std::string& out, const lib::Value& v);    // as dump(to_json(v))
void append_json(std::string& out, const lib::Record& r);   // as dump(to_json(r))

}  // namespace quillon::host::mcp
