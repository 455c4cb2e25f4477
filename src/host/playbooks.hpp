#pragma once
// The host's playbooks: what to do about broken risk limits. This stand-in does the least:
// one action per breach, in the breaches' order, asking for the position to be reviewed.
// The roll rules stay in the context: the reply carries them once beside the actions, so a
// copy per action would only multiply the configuration by the number of breaches.
//
// The engine takes the analytics' breach records as they are (any record with the fields
// metric, symbol and detail), so the host does not depend on the analytics.
#include <optional>
#include <string>
#include <vector>

#include "lib/table.hpp"
#include "lib/yaml.hpp"

namespace quillon::host {

struct PlaybookContext {
    lib::Yaml roll_rules;  // as configured, never interpreted here
};

struct PlaybookAction {
    std::string action;  // "REVIEW"
    std::string metric;
    std::optional<std::string> symbol;
    std::string detail;

    friend bool operator==(const PlaybookAction&, const PlaybookAction&) = default;
};

class PlaybookEngine {
public:
    explicit PlaybookEngine(PlaybookContext context) : context_(std::move(context)) {}

    template <class Breach>
    std::vector<PlaybookAction> generate(const lib::Table& positions, const std::vector<Breach>& breaches) const {
        (void)positions;  // a real engine sizes its actions from the positions; this one only reviews
        std::vector<PlaybookAction> out;
        out.reserve(breaches.size());
        for (const Breach& b : breaches) out.push_back(PlaybookAction{"REVIEW", b.metric, b.symbol, b.detail});
        return out;
    }

    const PlaybookContext& context() const { return context_; }

private:
    PlaybookContext context_;
};

}  // namespace quillon::host
