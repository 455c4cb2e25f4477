#include "host/database/repositories.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "host/database/sqlite_internal.hpp"
#include "lib/errors.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

namespace quillon::host::database {

namespace {

const lib::log::Logger& logger() {
    static const lib::log::Logger l = lib::log::get("quillon.host.database");
    return l;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed_upper(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    // ASCII only, as SQLite's upper() in the schema's CHECK.
    return lib::ascii_upper(text);
}

std::string normalize_option_type(std::string_view option_type) {
    std::string t = trimmed_upper(option_type);
    if (t != "CALL" && t != "PUT")
        throw lib::ValueError("option_type must be CALL or PUT, got '" +
                              lib::log::escape_controls(lib::echo_cut(option_type)) + "'");
    return t;
}

// A filter: none or blank means "both sides".
std::optional<std::string> option_type_filter(const std::optional<std::string>& option_type) {
    if (!option_type) return std::nullopt;
    std::string t = trimmed_upper(*option_type);
    if (t.empty()) return std::nullopt;
    return t;
}

std::int64_t utc_us(const lib::DateTime& t) { return lib::as_utc(t).us; }

std::optional<double> stored(std::optional<double> v) {
    if (v && std::isnan(*v)) return std::nullopt;
    return v;
}

// The text is another program's: a NUL or a line break in it would cut or split the message.
DatabaseError bad_stored_date(std::string_view text) {
    return DatabaseError(SQLITE_CORRUPT, "Bad stored date '" + lib::log::escape_controls(lib::echo_cut(text)) + "'");
}

lib::Date parse_stored_date(const std::string& text) {
    auto digits = [&](std::size_t from, std::size_t n) {
        int v = 0;
        for (std::size_t i = from; i < from + n; ++i) {
            if (text[i] < '0' || text[i] > '9') throw bad_stored_date(text);
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') throw bad_stored_date(text);
    return lib::make_date(digits(0, 4), static_cast<unsigned>(digits(5, 2)), static_cast<unsigned>(digits(8, 2)));
}

// A stored time as this program writes them, within the years 1 to 9999: another program
// may have stored any integer, which no date-time text shows.
lib::DateTime stored_time(const detail::Statement& st, int col, std::int64_t id, const char* table) {
    const std::int64_t us = st.int64(col);
    if (us < lib::MIN_WRITTEN_US || us > lib::MAX_WRITTEN_US)
        throw DatabaseError(SQLITE_CORRUPT, "Stored timestamp of " + std::string(table) + " row " + std::to_string(id) +
                                                " lies outside the years 1 to 9999 (" + std::to_string(us) +
                                                " microseconds from 1970)");
    return lib::DateTime::utc(us);
}

void bind_opt_text(detail::Statement& st, int i, const std::optional<std::string>& v) {
    if (v) st.bind(i, std::string_view(*v));
    else st.bind_null(i);
}

void bind_opt_date(detail::Statement& st, int i, const std::optional<lib::Date>& v) {
    if (v) st.bind(i, std::string_view(lib::iso8601(*v)));
    else st.bind_null(i);
}

void bind_opt_time(detail::Statement& st, int i, const std::optional<lib::DateTime>& v) {
    if (v) st.bind(i, utc_us(*v));
    else st.bind_null(i);
}

// ---- option contracts ----

constexpr const char* OPTION_COLUMNS =
    "id, symbol, expiry, strike, option_type, bid, ask, mark, delta, gamma, vega, theta, rho, "
    "implied_volatility, underlying_price, price, timestamp";

// Newest snapshot first, then the rows of a snapshot in chain order.
constexpr const char* SNAPSHOTS_ORDER = " ORDER BY timestamp DESC, expiry, strike, option_type, id";

OptionContractRow read_option_row(const detail::Statement& st) {
    OptionContractRow r;
    r.id = st.int64(0);
    r.symbol = st.text(1);
    r.expiry = parse_stored_date(st.text(2));
    r.strike = st.real(3);
    r.option_type = st.text(4);
    r.bid = st.opt_real(5);
    r.ask = st.opt_real(6);
    r.mark = st.opt_real(7);
    r.delta = st.opt_real(8);
    r.gamma = st.opt_real(9);
    r.vega = st.opt_real(10);
    r.theta = st.opt_real(11);
    r.rho = st.opt_real(12);
    r.implied_volatility = st.opt_real(13);
    r.underlying_price = st.opt_real(14);
    r.price = st.opt_real(15);
    r.timestamp = stored_time(st, 16, r.id, "option_contracts");
    return r;
}

// SNAPSHOTS_ORDER applied in memory, cheaper than SQLite's sorter, which copies every
// column of every row.
bool before_in_snapshots_order(const OptionContractRow& a, const OptionContractRow& b) {
    if (a.timestamp.us != b.timestamp.us) return a.timestamp.us > b.timestamp.us;
    if (a.expiry != b.expiry) return a.expiry < b.expiry;
    if (a.strike != b.strike) return a.strike < b.strike;
    if (a.option_type != b.option_type) return a.option_type < b.option_type;
    return a.id < b.id;
}

std::vector<OptionContractRow> in_snapshots_order(std::vector<OptionContractRow> rows) {
    // Rows read snapshot by snapshot in the order a chain is stored are mostly in order
    // already; checking is cheaper than sorting and moving them.
    if (std::is_sorted(rows.begin(), rows.end(), before_in_snapshots_order)) return rows;
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t i, std::size_t j) { return before_in_snapshots_order(rows[i], rows[j]); });
    std::vector<OptionContractRow> out;
    out.reserve(rows.size());
    for (std::size_t i : order) out.push_back(std::move(rows[i]));
    return out;
}

std::vector<OptionContractRow> read_option_rows(detail::Statement& st) {
    std::vector<OptionContractRow> rows;
    while (st.step()) rows.push_back(read_option_row(st));
    return rows;
}

std::string option_query(std::string_view where, std::string_view order, std::string_view index = {}) {
    std::string from = " FROM option_contracts";
    if (!index.empty()) from += " INDEXED BY " + std::string(index);
    return std::string("SELECT ") + OPTION_COLUMNS + from + " WHERE " + std::string(where) + std::string(order);
}

// No index leads with the expiry (its upkeep made storing slow): the symbol's snapshot
// times are walked newest first, one index seek each, and each snapshot's rows of the
// expiry are then one range of (symbol, timestamp, expiry), their table rows neighbours.
// Hands each row to `take`, newest snapshot first, a snapshot's rows in stored order. UNION,
// not UNION ALL: a time met again ends the walk, so that no file (one whose declarations
// changed after the open checked them) can keep it going.
template <class F>
void read_expiry_rows(detail::Connection& conn, const std::string& symbol, lib::Date expiry,
                      const std::optional<std::string>& side, F take) {
    static const std::string SQL =
        std::string("WITH RECURSIVE snapshot(at) AS ("
                    "SELECT MAX(timestamp) FROM option_contracts WHERE symbol = ?1 "
                    "UNION SELECT (SELECT MAX(timestamp) FROM option_contracts "
                    "WHERE symbol = ?1 AND timestamp < snapshot.at) FROM snapshot WHERE snapshot.at IS NOT NULL) "
                    "SELECT ") +
        OPTION_COLUMNS +
        " FROM snapshot CROSS JOIN option_contracts INDEXED BY ix_option_contracts_symbol_timestamp "
        "WHERE symbol = ?1 AND timestamp = snapshot.at AND expiry = ?2 AND (?3 IS NULL OR option_type = ?3)";
    auto st = conn.prepare(SQL);
    st.bind(1, std::string_view(symbol));
    st.bind(2, std::string_view(lib::iso8601(expiry)));
    bind_opt_text(st, 3, side);
    while (st.step()) take(read_option_row(st));
}

// Of each contract (expiry, strike, side) the newest row only: the greatest timestamp, and of
// rows saved at the same moment the last one (greatest id). A contract that a later
// snapshot lacks, or that was saved alone, keeps its own newest row. Rows come out in the
// order their contracts were first met.
class NewestPerContract {
public:
    void add(OptionContractRow&& row) {
        const Key key{row.expiry.days, row.strike, row.is_call()};
        const auto [it, inserted] = index_.try_emplace(key, rows_.size());
        if (inserted) {
            rows_.push_back(std::move(row));
            return;
        }
        OptionContractRow& kept = rows_[it->second];
        if (row.timestamp.us > kept.timestamp.us || (row.timestamp.us == kept.timestamp.us && row.id > kept.id))
            kept = std::move(row);
    }
    std::vector<OptionContractRow> take() { return std::move(rows_); }

private:
    struct Key {
        std::int32_t expiry;
        double strike;
        bool call;
        bool operator<(const Key& o) const {
            if (expiry != o.expiry) return expiry < o.expiry;
            if (strike != o.strike) return strike < o.strike;
            return call < o.call;
        }
    };
    std::map<Key, std::size_t> index_;
    std::vector<OptionContractRow> rows_;
};

// Mean of the volatilities that are neither none nor 0.0 (the fetcher's placeholder for
// "no value"); none when no row has one.
std::optional<double> mean_iv(const std::vector<OptionContractRow>& rows) {
    double sum = 0.0;
    std::size_t n = 0;
    for (const auto& r : rows) {
        if (!r.implied_volatility || *r.implied_volatility == 0.0) continue;
        sum += *r.implied_volatility;
        ++n;
    }
    if (n == 0) return std::nullopt;
    return sum / static_cast<double>(n);
}

// ---- stock prices ----

constexpr const char* STOCK_COLUMNS =
    "id, symbol, timestamp, open_price, high_price, low_price, close_price, volume, adjusted_close";

StockPriceRow read_stock_row(const detail::Statement& st) {
    StockPriceRow r;
    r.id = st.int64(0);
    r.symbol = st.text(1);
    r.timestamp = stored_time(st, 2, r.id, "stock_prices");
    r.open_price = st.opt_real(3);
    r.high_price = st.opt_real(4);
    r.low_price = st.opt_real(5);
    r.close_price = st.opt_real(6);
    r.volume = st.opt_real(7);
    r.adjusted_close = st.opt_real(8);
    return r;
}

}  // namespace

std::string normalize_symbol(std::string_view symbol) {
    std::string s = trimmed_upper(symbol);
    if (s.empty()) throw lib::ValueError("symbol must not be empty");
    return s;
}

// ---- OptionChainRepository ----

OptionChainRepository::OptionChainRepository(std::shared_ptr<const lib::Clock> clock)
    : clock_(clock ? std::move(clock) : lib::default_clock_ptr()) {}

OptionContractRow OptionChainRepository::stored_row(OptionContractFields fields) const {
    if (std::isnan(fields.strike)) throw lib::ValueError("strike must be a number, got NaN");
    if (std::isinf(fields.strike)) throw lib::ValueError("strike must be finite");
    OptionContractRow row;
    row.symbol = normalize_symbol(fields.symbol);
    row.expiry = fields.expiry;
    row.strike = fields.strike;
    row.option_type = normalize_option_type(fields.option_type);
    row.bid = stored(fields.bid);
    row.ask = stored(fields.ask);
    row.mark = stored(fields.mark);
    row.delta = stored(fields.delta);
    row.gamma = stored(fields.gamma);
    row.vega = stored(fields.vega);
    row.theta = stored(fields.theta);
    row.rho = stored(fields.rho);
    row.implied_volatility = stored(fields.implied_volatility);
    row.underlying_price = stored(fields.underlying_price);
    row.price = stored(fields.price);
    row.timestamp = lib::as_utc(fields.timestamp ? *fields.timestamp : clock_->now_utc());
    return row;
}

namespace {

constexpr int INSERT_COLUMNS = 16;

// One INSERT of `count` rows. OR ABORT: a uniqueness another program declared ON CONFLICT
// REPLACE fails the store instead of deleting the rows stored before.
std::string insert_sql(std::size_t count) {
    std::string sql =
        "INSERT OR ABORT INTO option_contracts (symbol, expiry, strike, option_type, bid, ask, mark, delta, gamma, "
        "vega, theta, rho, implied_volatility, underlying_price, price, timestamp) VALUES ";
    for (std::size_t r = 0; r < count; ++r) {
        sql += r ? ",(" : "(";
        for (int c = 0; c < INSERT_COLUMNS; ++c) sql += c ? ",?" : "?";
        sql += ')';
    }
    return sql;
}

// Binds `row` as the row at `first` (the index of its first parameter).
void bind_row(detail::Statement& st, int first, const OptionContractRow& row) {
    st.bind(first, std::string_view(row.symbol));
    st.bind(first + 1, std::string_view(lib::iso8601(row.expiry)));
    st.bind(first + 2, row.strike);
    st.bind(first + 3, std::string_view(row.option_type));
    st.bind(first + 4, row.bid);
    st.bind(first + 5, row.ask);
    st.bind(first + 6, row.mark);
    st.bind(first + 7, row.delta);
    st.bind(first + 8, row.gamma);
    st.bind(first + 9, row.vega);
    st.bind(first + 10, row.theta);
    st.bind(first + 11, row.rho);
    st.bind(first + 12, row.implied_volatility);
    st.bind(first + 13, row.underlying_price);
    st.bind(first + 14, row.price);
    st.bind(first + 15, row.timestamp.us);
}

}  // namespace

Task<OptionContractRow> OptionChainRepository::save_contract(DbSession& session,
                                                             OptionContractFields fields) const {
    // An infinite value would be stored as such and answered as null ever after.
    const std::pair<const char*, const std::optional<double>*> numbers[] = {
        {"bid", &fields.bid},       {"ask", &fields.ask},
        {"mark", &fields.mark},     {"delta", &fields.delta},
        {"gamma", &fields.gamma},   {"vega", &fields.vega},
        {"theta", &fields.theta},   {"rho", &fields.rho},
        {"implied_volatility", &fields.implied_volatility},
        {"underlying_price", &fields.underlying_price},
        {"price", &fields.price}};
    for (const auto& [name, v] : numbers)
        if (*v && std::isinf(**v)) throw lib::ValueError(std::string(name) + " must be finite");
    OptionContractRow row = stored_row(std::move(fields));
    auto& conn = session.connection();
    {
        // Built once: the single-row statement is the one most calls use.
        static const std::string INSERT_SQL = insert_sql(1);
        auto st = conn.prepare(INSERT_SQL);
        bind_row(st, 1, row);
        st.run();
    }
    row.id = conn.last_insert_rowid();
    co_return row;
}

Task<std::int64_t> OptionChainRepository::save_contracts(DbSession& session,
                                                         std::vector<OptionContractFields> fields) const {
    // Every row is checked before the first is stored.
    std::vector<OptionContractRow> rows;
    rows.reserve(fields.size());
    for (auto& f : fields) rows.push_back(stored_row(std::move(f)));
    auto& conn = session.connection();
    // Statements of 64 rows, the rest in halving sizes, so at most seven statements are
    // cached. Each statement costs the table's AUTOINCREMENT upkeep once.
    static const std::array<std::string, 7> INSERT_SQL = [] {
        std::array<std::string, 7> sql;
        for (std::size_t i = 0; i < sql.size(); ++i) sql[i] = insert_sql(std::size_t{64} >> i);
        return sql;
    }();
    std::size_t next = 0;
    for (std::size_t i = 0; i < INSERT_SQL.size(); ++i) {
        const std::size_t size = std::size_t{64} >> i;
        while (rows.size() - next >= size) {
            auto st = conn.prepare(INSERT_SQL[i]);
            for (std::size_t r = 0; r < size; ++r)
                bind_row(st, static_cast<int>(r) * INSERT_COLUMNS + 1, rows[next + r]);
            st.run();
            next += size;
        }
    }
    co_return static_cast<std::int64_t>(rows.size());
}

Task<std::vector<OptionContractRow>> OptionChainRepository::get_contracts_by_expiry(
    DbSession& session, std::string symbol, lib::Date expiry, std::optional<std::string> option_type) const {
    const std::string sym = normalize_symbol(symbol);
    const auto side = option_type_filter(option_type);
    NewestPerContract newest;
    read_expiry_rows(session.connection(), sym, expiry, side, [&](OptionContractRow&& r) { newest.add(std::move(r)); });
    co_return in_snapshots_order(newest.take());
}

Task<std::optional<double>> OptionChainRepository::get_average_iv(DbSession& session, std::string symbol,
                                                                  std::optional<lib::Date> expiry,
                                                                  std::optional<std::string> option_type) const {
    const std::string sym = normalize_symbol(symbol);
    const auto side = option_type_filter(option_type);
    NewestPerContract newest;
    if (expiry) {
        read_expiry_rows(session.connection(), sym, *expiry, side, [&](OptionContractRow&& r) { newest.add(std::move(r)); });
    } else {
        // Only what picking the newest row and averaging need.
        auto st = session.connection().prepare(
            "SELECT id, expiry, strike, option_type, implied_volatility, timestamp FROM option_contracts "
            "WHERE symbol = ?1 AND (?2 IS NULL OR option_type = ?2)");
        st.bind(1, std::string_view(sym));
        bind_opt_text(st, 2, side);
        while (st.step()) {
            OptionContractRow r;
            r.id = st.int64(0);
            r.expiry = parse_stored_date(st.text(1));
            r.strike = st.real(2);
            r.option_type = st.text(3);
            r.implied_volatility = st.opt_real(4);
            r.timestamp = stored_time(st, 5, r.id, "option_contracts");
            newest.add(std::move(r));
        }
    }
    co_return mean_iv(newest.take());
}

Task<std::vector<OptionContractRow>> OptionChainRepository::get_latest_contracts(DbSession& session,
                                                                                 std::string symbol) const {
    const std::string sym = normalize_symbol(symbol);
    auto st = session.connection().prepare(option_query(
        "symbol = ?1 AND timestamp = (SELECT MAX(timestamp) FROM option_contracts WHERE symbol = ?1)", "",
        // Else the expiry index may be taken and every stored row of the symbol read.
        "ix_option_contracts_symbol_timestamp"));
    st.bind(1, std::string_view(sym));
    // One snapshot: SNAPSHOTS_ORDER is expiry, strike, option type, id here.
    co_return in_snapshots_order(read_option_rows(st));
}

Task<CallsAndPuts> OptionChainRepository::get_calls_and_puts(DbSession& session, std::string symbol,
                                                             lib::Date expiry) const {
    // get_contracts_by_expiry split by side, read straight into the two sides: a side of
    // rows in order is the same side of the whole result in order.
    const std::string sym = normalize_symbol(symbol);
    NewestPerContract newest;
    // Both sides; a named empty side rather than a temporary in the coroutine's frame, which
    // GCC 12 takes for one read before it is made.
    static const std::optional<std::string> both_sides;
    read_expiry_rows(session.connection(), sym, expiry, both_sides,
                     [&](OptionContractRow&& r) { newest.add(std::move(r)); });
    CallsAndPuts out;
    for (auto& r : newest.take()) (r.is_call() ? out.calls : out.puts).push_back(std::move(r));
    out.calls = in_snapshots_order(std::move(out.calls));
    out.puts = in_snapshots_order(std::move(out.puts));
    co_return out;
}

Task<std::vector<OptionContractRow>> OptionChainRepository::get_by_strike_range(
    DbSession& session, std::string symbol, double min_strike, double max_strike, std::optional<lib::Date> expiry,
    std::optional<std::string> option_type) const {
    const std::string sym = normalize_symbol(symbol);
    const auto side = option_type_filter(option_type);
    NewestPerContract newest;
    if (expiry) {
        read_expiry_rows(session.connection(), sym, *expiry, side, [&](OptionContractRow&& r) {
            if (r.strike >= min_strike && r.strike <= max_strike) newest.add(std::move(r));
        });
    } else {
        auto st = session.connection().prepare(option_query(
            "symbol = ?1 AND strike >= ?2 AND strike <= ?3 AND (?4 IS NULL OR option_type = ?4)", ""));
        st.bind(1, std::string_view(sym));
        st.bind(2, min_strike);
        st.bind(3, max_strike);
        bind_opt_text(st, 4, side);
        while (st.step()) newest.add(read_option_row(st));
    }
    co_return in_snapshots_order(newest.take());
}

Task<std::vector<OptionContractRow>> OptionChainRepository::get_historical_contracts(
    DbSession& session, std::string symbol, std::optional<lib::DateTime> start_date,
    std::optional<lib::DateTime> end_date, std::optional<lib::Date> expiry,
    std::optional<std::string> option_type) const {
    const std::string sym = normalize_symbol(symbol);
    const auto side = option_type_filter(option_type);
    auto st = session.connection().prepare(option_query(
        "symbol = ?1 AND (?2 IS NULL OR timestamp >= ?2) AND (?3 IS NULL OR timestamp <= ?3) "
        "AND (?4 IS NULL OR expiry = ?4) AND (?5 IS NULL OR option_type = ?5)",
        SNAPSHOTS_ORDER));
    st.bind(1, std::string_view(sym));
    bind_opt_time(st, 2, start_date);
    bind_opt_time(st, 3, end_date);
    bind_opt_date(st, 4, expiry);
    bind_opt_text(st, 5, side);
    co_return read_option_rows(st);
}

Task<std::int64_t> OptionChainRepository::cleanup_old_contracts(DbSession& session,
                                                                std::int64_t days_to_keep) const {
    // A negative window would put the cutoff in the future and delete everything.
    if (days_to_keep < 0) throw lib::ValueError("days_to_keep must not be negative");
    // Keeps the cutoff inside the int64 range (100 million days is beyond any stored time).
    const std::int64_t days = std::min<std::int64_t>(days_to_keep, 100'000'000);
    const std::int64_t cutoff = clock_->now_utc().us - days * lib::US_PER_DAY;
    auto& conn = session.connection();
    {
        auto st = conn.prepare("DELETE FROM option_contracts WHERE timestamp < ?1");
        st.bind(1, cutoff);
        st.run();
    }
    const std::int64_t deleted = conn.changes();
    logger().info("Deleted old option contracts | count={count} days_to_keep={days}",
                  {{"count", deleted}, {"days", days_to_keep}});
    co_return deleted;
}

// ---- StockDataRepository ----

Task<std::optional<StockPriceRow>> StockDataRepository::get_latest_price(DbSession& session,
                                                                         std::string symbol) const {
    const std::string sym = normalize_symbol(symbol);
    auto st = session.connection().prepare(std::string("SELECT ") + STOCK_COLUMNS +
                                           " FROM stock_prices WHERE symbol = ?1 ORDER BY timestamp DESC LIMIT 1");
    st.bind(1, std::string_view(sym));
    std::optional<StockPriceRow> row;
    if (st.step()) row = read_stock_row(st);
    co_return row;
}

Task<StockPriceRow> StockDataRepository::save_pricetape(DbSession& session, StockBarFields bar) const {
    StockPriceRow row;
    row.symbol = normalize_symbol(bar.symbol);
    row.timestamp = lib::as_utc(bar.timestamp);
    row.open_price = stored(bar.open_price);
    row.high_price = stored(bar.high_price);
    row.low_price = stored(bar.low_price);
    row.close_price = stored(bar.close_price);
    row.volume = stored(bar.volume);
    row.adjusted_close = stored(bar.adjusted_close);

    // Last write wins: a re-downloaded bar replaces every value of the stored one; any other
    // uniqueness fails the store (OR ABORT, as for the option rows).
    auto st = session.connection().prepare(
        "INSERT OR ABORT INTO stock_prices (symbol, timestamp, open_price, high_price, low_price, close_price, volume, "
        "adjusted_close) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT (symbol, timestamp) DO UPDATE SET open_price = excluded.open_price, "
        "high_price = excluded.high_price, low_price = excluded.low_price, close_price = excluded.close_price, "
        "volume = excluded.volume, adjusted_close = excluded.adjusted_close "
        "RETURNING id");
    st.bind(1, std::string_view(row.symbol));
    st.bind(2, row.timestamp.us);
    st.bind(3, row.open_price);
    st.bind(4, row.high_price);
    st.bind(5, row.low_price);
    st.bind(6, row.close_price);
    st.bind(7, row.volume);
    st.bind(8, row.adjusted_close);
    if (!st.step()) throw DatabaseError(SQLITE_ERROR, "save_pricetape: no id returned");
    row.id = st.int64(0);
    st.run();
    co_return row;
}

Task<std::vector<StockPriceRow>> StockDataRepository::get_historical_data(
    DbSession& session, std::string symbol, std::optional<lib::DateTime> start_date,
    std::optional<lib::DateTime> end_date, std::optional<std::int64_t> limit) const {
    const std::string sym = normalize_symbol(symbol);
    std::vector<StockPriceRow> rows;
    if (limit && *limit <= 0) co_return rows;
    // Newest `limit` bars of the window, handed back oldest first.
    auto st = session.connection().prepare(
        std::string("SELECT * FROM (SELECT ") + STOCK_COLUMNS +
        " FROM stock_prices WHERE symbol = ?1 AND (?2 IS NULL OR timestamp >= ?2) "
        "AND (?3 IS NULL OR timestamp <= ?3) ORDER BY timestamp DESC LIMIT ?4) ORDER BY timestamp");
    st.bind(1, std::string_view(sym));
    bind_opt_time(st, 2, start_date);
    bind_opt_time(st, 3, end_date);
    st.bind(4, limit ? *limit : std::int64_t{-1});  // SQLite: a negative LIMIT is no limit
    while (st.step()) rows.push_back(read_stock_row(st));
    co_return rows;
}

// ---- layer ----

DatabaseLayer make_database_layer(std::string path, DatabaseOptions options,
                                  std::shared_ptr<const lib::Clock> clock) {
    DatabaseLayer layer;
    layer.get_db_session = SessionFactory(std::make_shared<Database>(std::move(path), options));
    layer.strikeboard_repo = std::make_shared<OptionChainRepository>(std::move(clock));
    layer.pricetape_repo = std::make_shared<StockDataRepository>();
    return layer;
}

}  // namespace quillon::host::database
