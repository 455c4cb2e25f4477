#include "services/scanroster.hpp"

#include <exception>

#include "lib/log.hpp"
#include "lib/text.hpp"
#include "strategies/debitscan.hpp"
#include "strategies/diagonalscan.hpp"
#include "strategies/floorscan.hpp"
#include "strategies/wingscan.hpp"
#include "strategies/yieldscan.hpp"

namespace quillon::services {

using host::strategies::Settings;
using namespace quillon::strategies;

namespace {

const lib::log::Logger LOG = lib::log::get("quillon.services.scanroster");

// Each scanner gets its own copy of the settings.
template <class Strategy>
constexpr StrategyFactory::Maker make() {
    return {[](const Settings& settings) -> StrategyFactory::Scanner {
                return std::make_unique<Strategy>(Settings(settings));
            },
            &typeid(Strategy)};
}

constexpr StrategyFactory::Entry STRATEGIES[] = {
    {"put_credit_spread", make<PutCreditSpreadStrategy>()},
    {"vertical_spread", make<VerticalSpreadStrategy>()},
    {"iron_condor", make<IronCondorStrategy>()},
    {"covered_call", make<CoveredCallStrategy>()},
    {"pmcc", make<PoorMansCoveredCallStrategy>()},
};

constexpr StrategyFactory::Alias ALIAS_TABLE[] = {
    {"put_credit", "put_credit_spread"},
    {"vertical", "vertical_spread"},
    {"iron", "iron_condor"},
    {"call", "covered_call"},
    {"poor_mans_covered_call", "pmcc"},
};

// White space as the host runtime's strip() sees it in ASCII.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

std::string normalized_name(std::string_view name) {
    const std::string lower = lib::ascii_lower(name);
    std::size_t b = 0, e = lower.size();
    while (b < e && is_space(lower[b])) ++b;
    while (e > b && is_space(lower[e - 1])) --e;
    return lower.substr(b, e - b);
}

}  // namespace

const std::span<const StrategyFactory::Entry> StrategyFactory::STRATEGY_MAP{STRATEGIES};
const std::span<const StrategyFactory::Alias> StrategyFactory::ALIASES{ALIAS_TABLE};

std::vector<std::string> StrategyFactory::get_available_strategies() const {
    std::vector<std::string> names;
    for (const Entry& e : STRATEGY_MAP) names.emplace_back(e.name);
    return names;
}

namespace {

// The entry a name or alias stands for; nullptr when it is unknown.
const StrategyFactory::Entry* entry_for(std::string_view name) {
    std::string normalized = normalized_name(name);
    for (const StrategyFactory::Alias& a : StrategyFactory::ALIASES) {
        if (a.alias == normalized) {
            normalized = a.name;
            break;
        }
    }
    for (const StrategyFactory::Entry& e : StrategyFactory::STRATEGY_MAP) {
        if (e.name == normalized) return &e;
    }
    return nullptr;
}

}  // namespace

std::string_view StrategyFactory::resolve(std::string_view name) const {
    const Entry* entry = entry_for(name);
    return entry ? entry->name : std::string_view();
}

StrategyFactory::Scanner StrategyFactory::create(std::string_view name, const Settings& settings,
                                                 std::string* error) const {
    const Entry* entry = entry_for(name);
    // The name goes in as a value, not into the template, so braces in it stay as given.
    if (!entry) {
        LOG.warning("Unknown strategy: {name}", {{"name", name}});
        if (error) *error = "unknown strategy";
        return nullptr;
    }
    try {
        return entry->make.build(settings);
    } catch (const std::exception& e) {
        LOG.error("Failed to create strategy {name}: {error}", {{"name", name}, {"error", e.what()}});
        if (error) *error = *e.what() ? e.what() : "its constructor failed";
        return nullptr;
    }
}

std::vector<StrategyFactory::Scanner> StrategyFactory::create_all(const Settings& settings) const {
    std::vector<Scanner> scanners;
    for (const Entry& e : STRATEGY_MAP) {
        if (Scanner s = create(e.name, settings)) scanners.push_back(std::move(s));
    }
    return scanners;
}

}  // namespace quillon::services
