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

// An empty mapping with room for `keys` keys. A mapping that grows copies its entries, values
// and all (they cannot be moved), so one that will hold large values is made with its room.
Reply reply_object(std::size_t keys);

// The heap bytes reply_record(record) holds, and the slot it takes in a list, counted before
// it is built.
std::size_t reply_record_bytes(const lib::Record& record);

}  // namespace quillon::services
