#pragma once
// A realistic option chain for the scanner benchmarks: the Black-Scholes chain of the scanner
// tests, 18,000 rows over eight snapshots (15 expiries from a week to a year and a half,
// 75 strikes per side around the money), as a live fetch would hand them over.
#include <vector>

#include "../tests/strategies/chain_fixture.hpp"

namespace quillon::bench {

inline std::vector<core::OptionChainSnapshot> realistic_chain_18k(lib::DateTime at = fixture::NOW) {
    const std::vector<int> days = {7, 14, 21, 28, 35, 42, 49, 56, 63, 91, 119, 182, 273, 365, 540};
    const std::vector<fixture::ChainSpec> specs = {
        {"SPY", 500.0, 0.16, 2.5, 37, days},  {"QQQ", 430.0, 0.20, 2.5, 37, days},
        {"IWM", 200.0, 0.22, 1.0, 37, days},  {"AAPL", 190.0, 0.25, 1.0, 37, days},
        {"MSFT", 410.0, 0.24, 2.5, 37, days}, {"NVDA", 120.0, 0.45, 1.0, 37, days},
        {"AMZN", 175.0, 0.30, 1.0, 37, days}, {"TSLA", 180.0, 0.55, 2.5, 37, days},
    };
    std::vector<core::OptionChainSnapshot> out;
    for (const auto& spec : specs) out.push_back(fixture::snapshot(spec, at));
    return out;  // 8 x 15 x 2 x 75 = 18,000 rows
}

}  // namespace quillon::bench
