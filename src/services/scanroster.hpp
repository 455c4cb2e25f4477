#pragma once
// Factory for creating strategy instances: the five scanners by canonical name or alias,
// built with the named settings handed on unchanged.
//
//     StrategyFactory factory;
//     auto condor = factory.create(" Iron ", {{"spread_width", 5.0}});  // nullptr when it fails
//     auto all = factory.create_all({{"enabled", true}});               // map order
//
// A name is lower-cased, then stripped of surrounding white space, then looked up once
// among the aliases; inner characters are not normalised ("put-credit" is unknown). An
// unknown name and a failing scanner constructor answer nullptr with one log line
// ("Unknown strategy: NAME" at warning level, "Failed to create strategy NAME: ERROR" at
// error level, NAME as given); nothing is thrown. create_all hands the whole set of settings
// to every scanner, so a setting one scanner refuses leaves only that scanner out.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "host/strategies/base.hpp"

namespace quillon::services {

class StrategyFactory {
public:
    using Scanner = std::unique_ptr<host::strategies::BaseOptionStrategy>;

    // How one scanner class is built, and which class it is.
    struct Maker {
        Scanner (*build)(const host::strategies::Settings&);
        const std::type_info* type;
    };
    struct Entry {
        std::string_view name;
        Maker make;
    };
    struct Alias {
        std::string_view alias;
        std::string_view name;
    };

    // Canonical names in their fixed order, and the aliases in theirs.
    static const std::span<const Entry> STRATEGY_MAP;
    static const std::span<const Alias> ALIASES;

    // The canonical names in map order (aliases not listed).
    std::vector<std::string> get_available_strategies() const;
    // The canonical name a name or alias stands for; empty when it is unknown.
    std::string_view resolve(std::string_view name) const;
    // With error given, the reason of a nullptr lands there too ("unknown strategy" or the
    // constructor's refusal), for a caller that reports it.
    Scanner create(std::string_view name, const host::strategies::Settings& settings = {},
                   std::string* error = nullptr) const;
    // One create per canonical name in map order; the scanners that were built.
    std::vector<Scanner> create_all(const host::strategies::Settings& settings = {}) const;
};

}  // namespace quillon::services
