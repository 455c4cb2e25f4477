#include "host/database/models.hpp"

#include "host/mcp/json.hpp"
#include "lib/errors.hpp"
#include "lib/text.hpp"

namespace quillon::host::database {

lib::Record OptionContractRow::to_dict() const {
    return lib::Record{
        {"id", id},
        {"symbol", symbol},
        {"expiry", lib::iso8601(expiry)},
        {"strike", strike},
        {"option_type", option_type},
        {"bid", bid},
        {"ask", ask},
        {"mark", mark},
        {"delta", delta},
        {"gamma", gamma},
        {"vega", vega},
        {"theta", theta},
        {"rho", rho},
        {"implied_volatility", implied_volatility},
        {"underlying_price", underlying_price},
        {"price", price},
        {"timestamp", lib::iso8601(timestamp)},
        {"is_call", is_call()},
    };
}

namespace {

void append_number(std::string& out, const char* key, const std::optional<double>& v) {
    out += key;
    if (v) mcp::append_json(out, *v);
    else out += "null";
}

}  // namespace

void OptionContractRow::append_json(std::string& out) const {
    // The keys of to_dict(), in its order.
    out += "{\"id\":";
    mcp::append_json(out, lib::Value(id));
    out += ",\"symbol\":";
    mcp::append_json(out, std::string_view(symbol));
    out += ",\"expiry\":";
    mcp::append_json(out, lib::iso8601(expiry));
    out += ",\"strike\":";
    mcp::append_json(out, strike);
    out += ",\"option_type\":";
    mcp::append_json(out, std::string_view(option_type));
    append_number(out, ",\"bid\":", bid);
    append_number(out, ",\"ask\":", ask);
    append_number(out, ",\"mark\":", mark);
    append_number(out, ",\"delta\":", delta);
    append_number(out, ",\"gamma\":", gamma);
    append_number(out, ",\"vega\":", vega);
    append_number(out, ",\"theta\":", theta);
    append_number(out, ",\"rho\":", rho);
    append_number(out, ",\"implied_volatility\":", implied_volatility);
    append_number(out, ",\"underlying_price\":", underlying_price);
    append_number(out, ",\"price\":", price);
    out += ",\"timestamp\":";
    mcp::append_json(out, lib::iso8601(timestamp));
    out += is_call() ? ",\"is_call\":true}" : ",\"is_call\":false}";
}

const std::vector<OptionContractRow>& CallsAndPuts::at(std::string_view key) const {
    if (key == "calls") return calls;
    if (key == "puts") return puts;
    throw lib::KeyError(std::string(key));
}

lib::Record StockPriceRow::to_dict() const {
    return lib::Record{
        {"id", id},
        {"symbol", symbol},
        {"timestamp", lib::iso8601(timestamp)},
        {"open_price", open_price},
        {"high_price", high_price},
        {"low_price", low_price},
        {"close_price", close_price},
        {"volume", volume},
        {"adjusted_close", adjusted_close},
    };
}

}  // namespace quillon::host::database
