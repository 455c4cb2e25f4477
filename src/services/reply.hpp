#pragma once
// Reply mappings handed to the host's tool layer: ordered JSON objects, keys in the order
// they were set. A number that is not finite becomes null, so a reply always prints as
// valid JSON; dates and date-times become ISO-8601 text.
#include <nlohmann/json.hpp>

#include "lib/value.hpp"

namespace quillon::services {

using Reply = nlohmann::ordered_json;

Reply reply_value(const lib::Value& v);
// A mapping of text keys to values, keys in order.
Reply reply_record(const lib::Record& record);

}  // namespace quillon::services
