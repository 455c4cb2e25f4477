#include "services/trendlens.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "lib/errors.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

namespace quillon::services {

namespace {

const lib::log::Logger LOG = lib::log::get("quillon.services.trendlens");

// Stored bars spell the prices with a `_price` suffix; the indicators read the short names.
const std::pair<const char*, const char*> COLUMN_NAMES[] = {
    {"close_price", "close"},   {"open_price", "open"},   {"high_price", "high"},
    {"low_price", "low"},       {"timestamp", "timestamp"}, {"price_change", "price_change"},
    {"price_change_percent", "price_change_percent"},
};

std::string renamed(const std::string& name) {
    for (const auto& [from, to] : COLUMN_NAMES) {
        if (name == from) return to;
    }
    return name;
}

// A cell as a float: missing and none count as NaN, text is parsed as float() would.
double cell_float(const lib::Value& v) { return v.is_null() ? std::nan("") : lib::to_float(v); }

lib::DateTime naive_days_before(const lib::DateTime& end, std::int64_t days) {
    std::int64_t span = 0, start = 0;
    if (__builtin_mul_overflow(days, lib::US_PER_DAY, &span) || __builtin_sub_overflow(end.us, span, &start)) {
        throw lib::ValueError("date value out of range");
    }
    return lib::DateTime::naive(start);
}

}  // namespace

DataEnrichmentService::DataEnrichmentService(std::shared_ptr<host::StockDataService> pricetape_service_,
                                             std::shared_ptr<core::TechnicalIndicatorProcessor> indicator_processor,
                                             std::shared_ptr<host::MarketStateClassifier> classifier_,
                                             std::shared_ptr<const lib::Clock> clock)
    : pricetape_service(std::move(pricetape_service_)),
      processor(indicator_processor ? std::move(indicator_processor)
                                    : std::make_shared<core::TechnicalIndicatorProcessor>()),
      classifier(classifier_ ? std::move(classifier_) : std::make_shared<host::MarketStateClassifier>()),
      clock_(clock ? std::move(clock) : lib::default_clock_ptr()) {}

lib::Table DataEnrichmentService::_list_to_dataframe(const std::vector<lib::Record>& data) {
    if (data.empty()) return {};
    const lib::Table raw = lib::Table::from_records(data);

    // Renamed before the test for `close`: stored bars carry it only as `close_price`.
    // Where a row set carries both spellings, the first column of the name is kept.
    std::vector<std::string> names;
    std::vector<lib::Column> columns;
    for (std::size_t i = 0; i < raw.num_columns(); ++i) {
        std::string name = renamed(raw.columns()[i]);
        bool known = false;
        for (const auto& n : names) known = known || n == name;
        if (known) continue;
        names.push_back(std::move(name));
        columns.push_back(raw.column_at(i));
    }
    lib::Table table = lib::Table::from_columns(std::move(names), std::move(columns));
    if (!table.has_column("close")) return {};

    if (table.has_column("timestamp")) {
        table.set_column("timestamp", lib::to_utc_datetime(table.column("timestamp")));
        table = table.sort_by("timestamp");
        // The times order the rows and then leave the columns, as an index would.
        table.drop_column("timestamp");
    }
    return table;
}

lib::Task<std::optional<lib::Record>> DataEnrichmentService::enrich(std::string symbol, std::int64_t days) {
    try {
        const lib::DateTime end_date = lib::DateTime::naive(clock_->now_utc().us);
        const lib::DateTime start_date = naive_days_before(end_date, days);
        const std::vector<lib::Record> rows =
            co_await pricetape_service->get_historical_data(symbol, start_date, end_date, days);
        if (rows.empty()) {
            LOG.warning("No historical data for {symbol}", {{"symbol", symbol}});
            co_return std::nullopt;
        }

        const lib::Table history = _list_to_dataframe(rows);
        if (history.empty() || !history.has_column("close")) {
            LOG.warning("Invalid historical data format for {symbol}", {{"symbol", symbol}});
            co_return std::nullopt;
        }

        const lib::Table enriched = processor->process(history);
        if (enriched.num_rows() == 0) throw lib::ValueError("single positional indexer is out-of-bounds");
        const lib::Record latest = enriched.row(enriched.num_rows() - 1);

        lib::Record record;
        record.set("close", cell_float(latest.at("close")));
        for (int period : {5, 10, 30, 50}) {
            const std::string name = "ma" + std::to_string(period);
            const lib::Value* entry = latest.find(name);
            if (!entry || entry->is_null()) continue;
            const double value = lib::to_float(*entry);
            record.set(name, value);
            if (period == 30) record.set("moving_average_30", value);
            if (period == 50) record.set("moving_average_50", value);
        }
        if (const lib::Value* stamp = latest.find("timestamp"); stamp && !stamp->is_null()) {
            record.set("indicator_timestamp", lib::iso8601(lib::to_utc_datetime(*stamp).datetime()));
        }

        const std::optional<host::MarketStateResult> state = classifier->classify(enriched, symbol);
        if (state) {
            record.set("market_state", std::string(host::value(state->state)));
            record.set("market_state_as_of", lib::iso8601(state->as_of));
        }

        auto logged = [&](std::string_view key) {
            const lib::Value* v = record.find(key);
            return v ? *v : lib::Value::none();
        };
        LOG.info("Enriched data for {symbol} | close={close} ma5={ma5} ma10={ma10} ma30={ma30} state={state}",
                 {{"symbol", symbol},
                  {"close", logged("close")},
                  {"ma5", logged("ma5")},
                  {"ma10", logged("ma10")},
                  {"ma30", logged("ma30")},
                  {"state", logged("market_state")}});
        co_return record;
    } catch (const std::exception&) {
        auto error = std::current_exception();
        if (lib::is_cancellation(error)) throw;
        LOG.error_exc("Failed to enrich data for {symbol}", {{"symbol", symbol}}, error);
    }
    co_return std::nullopt;
}

}  // namespace quillon::services
