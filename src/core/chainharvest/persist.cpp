// Storing a fetched snapshot: a Parquet file per snapshot, the day's CSV history and one
// repository row per option.
#include <algorithm>
#include <filesystem>

#include "core/chainharvest.hpp"
#include "core/chainharvest/internal.hpp"
#include "lib/async.hpp"
#include "lib/csv.hpp"
#include "lib/errors.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/parquet/frame.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"

namespace quillon::core {

using detail::LOG;

namespace {

// Several processes may store into one data folder: the file is written under a private
// temporary name and published under the first free name, so a reader never sees half a
// file and a stored snapshot is never replaced (see lib/files.hpp for the name form).
std::filesystem::path store_parquet(const lib::Table& table, const std::filesystem::path& dir, const std::string& stem) {
    const auto bytes = lib::parquet::write_table_to_buffer(lib::parquet::to_column_table(table));
    return lib::files::publish_new(dir, stem, ".parquet", bytes);
}

// "%Y-%m-%d" with a month and day of one or two digits, the whole text.
std::optional<lib::Date> parse_dashed_date(std::string_view s) {
    auto number = [&](std::size_t& i, std::size_t min, std::size_t max, unsigned& out) {
        std::size_t start = i;
        out = 0;
        while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') out = out * 10 + unsigned(s[i++] - '0');
        return i - start >= min;
    };
    std::size_t i = 0;
    unsigned y, m, d;
    if (!number(i, 4, 4, y) || i >= s.size() || s[i++] != '-' || !number(i, 1, 2, m) || i >= s.size() ||
        s[i++] != '-' || !number(i, 1, 2, d) || i != s.size() || m < 1 || m > 12 || d < 1 || d > 31) {
        return std::nullopt;
    }
    lib::Date date = lib::make_date(static_cast<int>(y), m, d);
    int yy;
    unsigned mm, dd;
    lib::civil_from_date(date, yy, mm, dd);
    if (mm != m || dd != d) return std::nullopt;  // 2025-02-30 and the like
    return date;
}

// The repository's expiry of an option row: nullopt when the row's expiry is of a kind
// that cannot be a date (the row is skipped), ValueError for text that is no date.
std::optional<lib::Date> expiry_date(const lib::Record& row) {
    const lib::Value expiry = row.contains("expiry") ? row.at("expiry") : lib::Value("");
    if (expiry.is_datetime()) return lib::date_of(expiry.datetime());
    if (!expiry.is_text()) return std::nullopt;
    const std::string& text = expiry.text();
    const bool eight_digits =
        text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    auto date = eight_digits ? lib::parse_yyyymmdd(text) : parse_dashed_date(text);
    if (!date) {
        throw lib::ValueError("time data '" + lib::echo_cut(text) + "' does not match format '" +
                              (eight_digits ? "%Y%m%d" : "%Y-%m-%d") + "'");
    }
    return date;
}

std::optional<double> optional_number(const lib::Record& row, std::string_view key) {
    const lib::Value* v = row.find(key);
    if (!v || v->is_missing() || v->is_none()) return std::nullopt;
    return lib::to_float(*v);
}

host::database::OptionContractFields contract_fields(const OptionChainSnapshot& snapshot, const lib::Record& row,
                                                     lib::Date expiry) {
    host::database::OptionContractFields f;
    f.symbol = snapshot.symbol;
    f.expiry = expiry;
    f.strike = lib::to_float(row.at("strike"));
    f.option_type = row.at("option_type").text();
    f.bid = optional_number(row, "bid");
    f.ask = optional_number(row, "ask");
    f.mark = optional_number(row, "mark");
    f.delta = optional_number(row, "delta");
    f.gamma = optional_number(row, "gamma");
    f.vega = optional_number(row, "vega");
    f.theta = optional_number(row, "theta");
    f.rho = optional_number(row, "rho");
    f.implied_volatility = optional_number(row, "implied_volatility");
    f.underlying_price = snapshot.underlying_price;
    f.price = optional_number(row, "last");
    f.timestamp = snapshot.timestamp;
    return f;
}

}  // namespace

Task<void> IBKRDataFetcher::_persist_snapshot(const OptionChainSnapshot& snapshot) {
    if (!_persist_enabled) co_return;
    lib::Table table = snapshot.to_table();
    if (table.empty()) {
        LOG.warning("Skipping persistence for {symbol}; snapshot contained no rows", {{"symbol", snapshot.symbol}});
        co_return;
    }
    _write_snapshot_files(snapshot, std::move(table));
    if (!strikeboard_repo || !get_db_session) co_return;
    co_await _save_snapshot_rows(snapshot);
}

Task<void> IBKRDataFetcher::_save_snapshot_rows(const OptionChainSnapshot& snapshot) {
    std::int64_t count = 0;
    auto save_rows = [this, &snapshot, &count](host::database::DbSession& session) -> Task<void> {
        std::vector<host::database::OptionContractFields> rows;
        rows.reserve(snapshot.options.size());
        for (const lib::Record& row : snapshot.options) {
            auto expiry = expiry_date(row);
            if (!expiry) {
                const lib::Value* local = row.find("localSymbol");
                LOG.warning("Invalid expiry format for {symbol}, skipping contract",
                            {{"symbol", local ? *local : lib::Value("N/A")}});
                continue;
            }
            rows.push_back(contract_fields(snapshot, row, *expiry));
        }
        // The rows go in together: one statement per many rows is most of the saving.
        count = co_await strikeboard_repo->save_contracts(session, std::move(rows));
    };
    try {
        co_await get_db_session(std::move(save_rows));
    } catch (const std::exception&) {
        auto error = std::current_exception();
        if (lib::is_cancellation(error)) throw;
        LOG.error_exc("Failed to save contracts to database | symbol={symbol}", {{"symbol", snapshot.symbol}}, error);
        throw;
    }
    // Reported once the scope has committed, so success is never claimed for lost rows.
    LOG.info("Saved {count} option contracts to database | symbol={symbol}",
             {{"count", count}, {"symbol", snapshot.symbol}});
}

std::filesystem::path IBKRDataFetcher::_write_snapshot_files(const OptionChainSnapshot& snapshot, lib::Table table) {
    lib::require_plain_token(snapshot.symbol, "symbol");
    table.set_column("price", table.has_column("mark") ? table.column("mark")
                                                       : lib::Column(table.num_rows(), lib::Value(0.0)));

    // A naive time counts as UTC; an aware one is converted, never relabelled.
    const lib::DateTime stored_at = lib::as_utc(snapshot.timestamp);
    // Each folder is made only when written to, so a fetch that stores nothing leaves no
    // empty folders.
    lib::files::make_folders(data_dir);
    const std::filesystem::path parquet_path =
        store_parquet(table, data_dir, snapshot.symbol + "_" + lib::format_time(stored_at, "%Y%m%d_%H%M%S"));
    LOG.info("Saved option snapshot to {path}", {{"path", parquet_path.string()}});

    const lib::DateTime local = lib::to_zone(stored_at, _history_timezone);
    table.set_constant("timestamp", lib::Value(lib::iso8601(local)));
    const std::filesystem::path history_path = history_dir / (lib::format_time(local, "%Y%m%d") + ".csv");
    // The day's file holds snapshots only: a header naming anything else is refused, so
    // that a file padded with foreign columns cannot swell every appended row, and so is a
    // last row torn inside a quoted field. That refusal is our own guard, not a failed
    // write: the file stays as it was and the snapshot is stored everywhere else. A failed
    // read or write still fails the store.
    lib::files::make_folders(history_dir);
    try {
        lib::csv::append_table(history_path, table, lib::csv::HeaderColumns::TableOnly);
    } catch (const lib::csv::AppendRefused& e) {
        LOG.error("Option snapshot not appended to history file for {symbol}: {error}",
                  {{"symbol", snapshot.symbol}, {"error", std::string(e.what())}});
        return parquet_path;
    }
    LOG.info("Appended option snapshot to history file {path}", {{"path", history_path.string()}});
    return parquet_path;
}

}  // namespace quillon::core
