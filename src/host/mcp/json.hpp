#pragma once
// The document type of resource replies and JSON-RPC messages: nlohmann's ordered JSON, so
// keys keep the order they were set in. Values convert as a reply shows them: none and
// missing as null, dates and date-times as ISO-8601 text, NaN as null (JSON has no NaN).
#include <nlohmann/json.hpp>
#include <string>

#include "lib/value.hpp"

namespace quillon::host::mcp {

using Json = nlohmann::ordered_json;

Json to_json(const lib::Value& v);
Json to_json(const lib::Record& r);

// Compact text; invalid UTF-8 in a text is replaced rather than failing the reply.
std::string dump(const Json& doc);

}  // namespace quillon::host::mcp
