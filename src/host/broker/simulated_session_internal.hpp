#pragma once
// State of SimulatedBrokerSession and the quote logic behind its requests. Internal to the
// broker folder; kept free of Asio's heavy headers.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/broker/market_model_internal.hpp"
#include "host/broker/simulated_session.hpp"

namespace quillon::host::broker {

namespace sim {

// The day whose close the spot is, and the instant the quote is valued at.
struct AsOf {
    std::int32_t spot_day;
    std::int64_t time_us;
};

inline AsOf at_close(std::int32_t weekday) { return {weekday, weekday * DAY_US + CLOSE_OFFSET_US}; }

struct OptionKey {
    const UnderlyingInfo* u;
    const ExchangeInfo* ex;
    std::int32_t expiry;
    double strike;
    bool call;
};

[[noreturn]] void raise(const std::string& message, int code);
Ticker nan_ticker(ContractPtr contract);
// Unique per symbol, exchange, right, expiry and strike; far above any stock conId.
std::int64_t option_con_id(const OptionKey& k);
std::string occ_symbol(const OptionKey& k);

}  // namespace sim

struct SimulatedBrokerSession::Impl {
    struct PendingSnapshot {
        std::shared_ptr<Ticker> target;
        Ticker value;
        bool done = false;
    };

    SimulationSettings settings;
    sim::PriceWalk walk;
    int market_data_type = 1;
    SessionCounters counters;
    int qualify_call_number = 0;
    std::size_t in_flight = 0;
    std::size_t peak = 0;
    std::optional<boost::asio::any_io_executor> executor;
    std::vector<std::shared_ptr<PendingSnapshot>> pending;
    mutable std::mutex mutex;

    explicit Impl(SimulationSettings s);

    struct InFlight {
        Impl& impl;
        explicit InFlight(Impl& i) : impl(i) {
            std::lock_guard lock(impl.mutex);
            impl.peak = std::max(impl.peak, ++impl.in_flight);
        }
        ~InFlight() {
            std::lock_guard lock(impl.mutex);
            --impl.in_flight;
        }
    };

    void check_connected() const;
    std::int64_t now_us() const;
    std::int32_t today() const;  // calendar date of the clock
    sim::AsOf live() const;
    sim::AsOf last_close() const;  // the last session close at or before now
    sim::AsOf quote_time(int type) const;
    double spot_of(const sim::UnderlyingInfo& u) const;

    std::optional<sim::OptionKey> resolve_option(const Contract& c) const;
    ContractPtr qualify_one(const ContractPtr& c) const;
    ContractPtr complete(const ContractPtr& c) const;  // qualify_one without remembering
    // The completed contract of a bare id (no symbol), else `c` itself.
    ContractPtr complete_by_con_id(const ContractPtr& c) const;
    // The completed contract of any id of the listing (stock or option), else nullptr.
    ContractPtr contract_of_con_id(std::int64_t id) const;
    std::vector<ContractPtr> qualify(const std::vector<ContractPtr>& contracts, int call_number) const;
    // Option value at `as_of`, with the smile volatility used.
    std::pair<sim::Greeks, double> option_value(const sim::OptionKey& k, sim::AsOf as_of) const;
    Ticker ticker(const ContractPtr& c, int type) const;
    std::vector<Ticker> tickers(const std::vector<ContractPtr>& contracts, int type) const;
    std::vector<OptionChain> chains(const std::string& symbol, const std::string& fut_fop_exchange,
                                    const std::string& sec_type) const;
    std::vector<BarData> bars(const ContractPtr& contract, const std::string& end_text,
                              const std::string& duration_text, const std::string& bar_size) const;
};

}  // namespace quillon::host::broker
