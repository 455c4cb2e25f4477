// fetch's summary of its snapshots, written as they come.
#include <cstdio>
#include <set>
#include <unordered_map>

#include "app/cli.hpp"
#include "core/chainharvest.hpp"
#include "lib/json_writer.hpp"
#include "lib/text.hpp"
#include "services/quotefeed.hpp"
#include "services/reply.hpp"

namespace quillon::app {

namespace {

// The distinct expiries of a snapshot's rows, in the order they first appear; a row without
// one counts as null.
class Expiries {
public:
    // The set decides whether a value is new and the list keeps the order. Rows with expiries B,
    // A, B and null give the list B, A, null, so the count is 3.
    void add(const json& expiry) {
        if (seen_.insert(expiry).second) list_.push_back(expiry);
    }
    const json& list() const { return list_; }

private:
    json list_ = json::array();
    std::set<json> seen_;
};

// A row's expiry as its reply mapping holds it: the last value of that name.
json reply_expiry(const lib::Record& row) {
    const lib::Value* last = nullptr;
    // The loop runs to the end on purpose: a record may hold the key more than once, and stopping
    // at the first would disagree with the reply mapping.
    for (const auto& [key, value] : row) {
        if (key == "expiry") last = &value;
    }
    return last ? services::reply_value(*last) : json();
}

// Failed leaves the switch for the shared ending, the one case whose wording depends on whether
// the run was a reload.
const char* left_out_line(core::LeftOut why, bool local) {
    switch (why) {
        case core::LeftOut::RefusedForMemory: return "its snapshot did not fit in memory";
        case core::LeftOut::NotStored: return "its option chain was fetched but could not be stored";
        case core::LeftOut::Failed: break;
    }
    return local ? "no snapshot loaded" : "no option chain";
}

}  // namespace

// failed_ starts as an array, so a run without failures prints an empty list and not null.
FetchReport::FetchReport(std::vector<std::string> symbols, bool with_rows, bool local)
    : symbols_(std::move(symbols)), with_rows_(with_rows), local_(local), failed_(json::array()) {}

// Defined here, where JsonWriter is a complete type, as the unique_ptr needs to delete it.
FetchReport::~FetchReport() = default;

// Works once and returns at once after that. It leaves the outer object and the "snapshots" array
// open; finish closes both.
void FetchReport::open() {
    if (out_) return;
    out_ = std::make_unique<lib::JsonWriter>(write_output);
    out_->begin_object();
    out_->key("symbols");
    out_->value(symbols_);
    out_->key("snapshots");
    out_->begin_array();
}

// Shared by both snapshot overloads. The head must hold all the keys read here, since looking up a
// missing key in a const json is undefined. symbol only names the stderr line; the JSON takes its
// symbol from the head.
void FetchReport::summary(const std::string& symbol, const json& head, const json& expiries, std::size_t rows,
                          const std::function<void()>& write_rows) {
    const json& price = head["underlying_price"];
    std::fprintf(stderr, "%s: %zu options over %zu expiries, underlying %s\n", terminal_safe(symbol).c_str(), rows,
                 expiries.size(), price.is_number() ? lib::format_fixed(price.get<double>(), 2).c_str() : "nan");
    open();
    out_->begin_object();
    out_->key("symbol");
    out_->value(head["symbol"]);
    out_->key("underlying_price");
    out_->value(price);
    out_->key("timestamp");
    out_->value(head["timestamp"]);
    out_->key("options");
    out_->value(head["option_count"]);
    out_->key("expiries");
    out_->value(expiries);
    // A null context counts as empty too, and then the key is left out.
    if (!head["context"].empty()) {
        out_->key("context");
        out_->value(head["context"]);
    }
    if (with_rows_) {
        out_->key("rows");
        out_->begin_array();
        // The callback writes only the elements; the array is opened and closed around it.
        write_rows();
        out_->end();
    }
    out_->end();
}

// Consumes the mapping when rows are asked for, so the expiries and the row count are taken before
// the first row is written.
void FetchReport::snapshot(const std::string& symbol, json& mapping) {
    Expiries expiries;
    const json no_expiry;
    for (const auto& row : mapping["options"]) {
        const auto e = row.find("expiry");
        expiries.add(e == row.end() ? no_expiry : *e);
    }
    summary(symbol, mapping, expiries.list(), mapping["options"].size(), [&] {
        for (json& row : mapping["options"]) {
            out_->value(row);
            // Frees the row just written, so memory shrinks as the output grows. The array keeps
            // its length but holds nulls, and the mapping must not be reported again.
            row = json();
        }
    });
}

// The snapshot stays untouched here: its rows are converted one at a time as they are written.
void FetchReport::snapshot(const std::string& symbol, const core::OptionChainSnapshot& snapshot) {
    Expiries expiries;
    for (const lib::Record& row : snapshot.options) expiries.add(reply_expiry(row));
    summary(symbol, services::OptionDataService::_snapshot_head(snapshot), expiries.list(), snapshot.options.size(),
            [&] {
                for (const lib::Record& row : snapshot.options) out_->value(services::reply_record(row));
            });
}

void FetchReport::left_out(const std::string& symbol, core::LeftOut why) {
    std::fprintf(stderr, "%s: %s (see the log above)\n", terminal_safe(symbol).c_str(), left_out_line(why, local_));
    // Only noted for now, because the "snapshots" array may still be open; finish writes the list.
    failed_.push_back(symbol);
}

int FetchReport::finish(bool ok) {
    // Without any snapshot nothing is open yet, and the answer must still have its full shape with
    // an empty "snapshots". The first end closes that array, the second the outer object.
    open();
    out_->end();
    out_->key("failed");
    out_->value(failed_);
    out_->end();
    out_->finish();
    // The exit code follows the reply's ok, not failed_, so a run can list failed symbols and
    // still return 0.
    return ok ? 0 : 1;
}

bool report_fetch_refusal(const json& reply) {
    const bool ok = reply.is_object() && reply.value("ok", false);
    // A reply that is not ok but names missing symbols still gets a report, symbol by symbol.
    // Other replies that are not ok, or not an object, are refusals.
    if (ok || (reply.is_object() && reply.contains("missing_symbols"))) return false;
    const std::string message = reply.is_object() ? reply.value("message", std::string()) : std::string();
    std::fprintf(stderr, "quillon: %s\n", message.empty() ? "fetch failed" : terminal_safe(message).c_str());
    return true;
}

int report_fetch_reply(const std::vector<std::string>& symbols, json reply, bool with_rows,
                       const std::map<std::string, core::LeftOut>& left_out) {
    if (report_fetch_refusal(reply)) return 1;
    const bool ok = reply.value("ok", false);
    // The last snapshot of a symbol, as the reply lists them.
    std::unordered_map<std::string, json*> by_symbol;
    if (ok) {
        // The pointers lead into reply, which must not gain or lose snapshots until the report is
        // done. A later snapshot of the same symbol replaces the earlier pointer.
        for (auto& s : reply["snapshots"]) {
            if (s.contains("symbol") && s["symbol"].is_string()) by_symbol[s["symbol"].get<std::string>()] = &s;
        }
    }
    FetchReport report(symbols, with_rows, reply.value("mode", std::string()) == "local");
    // Walks the requested symbols, so the output follows their order and not the reply's. If the
    // reply is not ok the lookup is empty and each symbol is reported as left out.
    for (const std::string& symbol : symbols) {
        if (const auto found = by_symbol.find(symbol); found != by_symbol.end()) {
            report.snapshot(symbol, *found->second);
        } else {
            const auto why = left_out.find(symbol);
            report.left_out(symbol, why == left_out.end() ? core::LeftOut::Failed : why->second);
        }
    }
    return report.finish(ok);
}

}  // namespace quillon::app
