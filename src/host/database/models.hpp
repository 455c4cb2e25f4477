#pragma once
// Stored rows of the host's database. Prices, quotes and Greeks that were saved as none or
// NaN come back as std::nullopt (SQLite has no NaN: it is stored as NULL); to_dict() shows
// them as None, which also keeps the mappings valid JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/value.hpp"

namespace quillon::host::database {

// One stored option contract of one chain snapshot (the host's schema calls this model
// OptionChainSnapshot; it is not core::OptionChainSnapshot).
struct OptionContractRow {
    std::int64_t id = 0;
    std::string symbol;       // upper-case
    lib::Date expiry;
    double strike = 0.0;
    std::string option_type;  // "CALL" or "PUT"
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> mark;
    std::optional<double> delta;
    std::optional<double> gamma;
    std::optional<double> vega;
    std::optional<double> theta;
    std::optional<double> rho;
    std::optional<double> implied_volatility;
    std::optional<double> underlying_price;
    std::optional<double> price;
    lib::DateTime timestamp;  // aware UTC: the snapshot time

    bool is_call() const { return option_type == "CALL"; }
    // Keys in order: id, symbol, expiry ("2025-01-17"), strike, option_type, bid, ask, mark,
    // delta, gamma, vega, theta, rho, implied_volatility, underlying_price, price,
    // timestamp ("2025-01-02T14:30:05+00:00"), is_call.
    lib::Record to_dict() const;
    // Appends to_dict() as compact JSON text, byte for byte what the MCP server writes for
    // that mapping, without building it (chains of a thousand rows are served this way).
    void append_json(std::string& out) const;
};

// The "calls" and "puts" of one expiry.
struct CallsAndPuts {
    std::vector<OptionContractRow> calls;
    std::vector<OptionContractRow> puts;

    // Mapping-style access by "calls" / "puts"; KeyError for any other key.
    const std::vector<OptionContractRow>& at(std::string_view key) const;
};

// One stored daily stock bar.
struct StockPriceRow {
    std::int64_t id = 0;
    std::string symbol;       // upper-case
    lib::DateTime timestamp;  // aware UTC: the bar time
    std::optional<double> open_price;
    std::optional<double> high_price;
    std::optional<double> low_price;
    std::optional<double> close_price;
    std::optional<double> volume;
    std::optional<double> adjusted_close;

    // Keys in order: id, symbol, timestamp (ISO-8601 text), open_price, high_price,
    // low_price, close_price, volume, adjusted_close.
    lib::Record to_dict() const;
};

}  // namespace quillon::host::database
