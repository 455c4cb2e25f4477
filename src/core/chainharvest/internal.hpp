#pragma once
// Shared by the chainharvest sources only.
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/chainharvest.hpp"
#include "lib/log.hpp"

namespace quillon::core::detail {

inline const lib::log::Logger LOG = lib::log::get("quillon.core.chainharvest");

// Logs a symbol's failed fetch with `failure_template` ({symbol}, {error}) and its traceback.
void log_failure(std::string_view failure_template, const std::string& symbol, const std::exception_ptr& error);

// Pairs the symbols with the outcomes of their fetches, in order: a failure is logged with
// `failure_template` ({symbol}, {error}) and its traceback and left out.
std::vector<OptionChainSnapshot> keep_fetched(const std::vector<std::string>& symbols,
                                              std::vector<lib::Outcome<OptionChainSnapshot>>& results,
                                              std::string_view failure_template);

}  // namespace quillon::core::detail
