#pragma once
// The chain table of one item handed to a scanner's on_data (every scanner's _to_dataframe).
//
// - a table: an independent copy (the caller's table never changes);
// - an object with to_table(): the table it returns, as it returns it;
// - a RowsItem: a table built from the base's _snapshot_options.
// An empty table (no rows or no columns) is answered at once, and the base is then asked
// nothing. Otherwise:
// - `expiry`, unless already held as date-times (naive or in any zone, left as they are),
//   is parsed into UTC date-times (naive text and dates read as UTC, missing stays missing;
//   text that is no date-time is a ValueError and no partly converted table comes back);
// - `symbol` is added as a constant column when absent and the base knows the item's symbol;
// - Full form only: `underlying_price` likewise from the base's underlying_price.
// Both base questions are asked for every non-empty table, whether or not the columns exist.
#include "host/strategies/base.hpp"
#include "lib/table.hpp"

namespace quillon::strategies {

enum class ChainForm { Full, Short };  // the short form never adds underlying_price

lib::Table to_chain_table(const host::strategies::BaseOptionStrategy& base, const host::strategies::ChainItem& item,
                          ChainForm form = ChainForm::Full);

}  // namespace quillon::strategies
