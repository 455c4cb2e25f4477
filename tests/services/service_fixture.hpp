#pragma once
// Shared by the service tests: a scratch folder of its own per test, a temporary SQLite
// file with the host's repositories, and daily bars stored through the stock repository.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/database/repositories.hpp"
#include "lib/async.hpp"
#include "lib/clock.hpp"

#include "../test_files.hpp"

namespace quillon::testing {

// Stores one bar per calendar day ending the day before `today`, oldest first; a close of
// nullopt stores a bar without one.
inline void store_daily_bars(lib::EventLoop& loop, const host::database::DatabaseLayer& db, const std::string& symbol,
                             lib::DateTime today, const std::vector<std::optional<double>>& closes) {
    auto repo = db.pricetape_repo;
    const std::int64_t n = static_cast<std::int64_t>(closes.size());
    auto save = [&](host::database::DbSession& session) -> lib::Task<void> {
        for (std::int64_t i = 0; i < n; ++i) {
            host::database::StockBarFields bar;
            bar.symbol = symbol;
            bar.timestamp = lib::DateTime::utc(today.us - (n - i) * lib::US_PER_DAY);
            bar.close_price = closes[static_cast<std::size_t>(i)];
            bar.open_price = closes[static_cast<std::size_t>(i)];
            bar.volume = 1000.0;
            co_await repo->save_pricetape(session, std::move(bar));
        }
    };
    loop.run(db.get_db_session(save));
}

// closes start, start + step, ... (count of them).
inline std::vector<std::optional<double>> closes_from(double start, double step, int count) {
    std::vector<std::optional<double>> out;
    for (int i = 0; i < count; ++i) out.push_back(start + step * i);
    return out;
}

}  // namespace quillon::testing
