#include "host/services/pricetape.hpp"

namespace quillon::host {

lib::Task<std::vector<lib::Record>> StockDataService::get_historical_data(std::string symbol,
                                                                          std::optional<lib::DateTime> start_date,
                                                                          std::optional<lib::DateTime> end_date,
                                                                          std::optional<std::int64_t> limit) {
    auto repo = database.pricetape_repo;
    if (!repo || !database.get_db_session) throw database::DatabaseNotAvailable("Stock repository is not available");
    auto read = [&](database::DbSession& session) -> lib::Task<std::vector<database::StockPriceRow>> {
        co_return co_await repo->get_historical_data(session, symbol, start_date, end_date, limit);
    };
    auto rows = co_await database.get_db_session(read);
    std::vector<lib::Record> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(row.to_dict());
    co_return out;
}

}  // namespace quillon::host
