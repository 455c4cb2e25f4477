#include "host/mcp/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host/database/models.hpp"
#include "lib/clock.hpp"

namespace quillon::host::mcp {
namespace {

// Texts around the sixteen-byte blocks the writer works in: escapes at the first and last
// byte of a block, runs of them, long plain runs, a tail shorter than a block.
std::vector<std::string> texts() {
    std::vector<std::string> out = {"", "a", "\"", "\\", "plain text of exactly 32 bytes!!"};
    for (std::size_t len : {15u, 16u, 17u, 31u, 33u, 100u}) {
        for (std::size_t at : {std::size_t{0}, len / 2, len - 1}) {
            for (const char special : {'"', '\\'}) {
                std::string s(len, 'x');
                s[at] = special;
                out.push_back(s);
            }
        }
        out.push_back(std::string(len, '"'));
        out.push_back(std::string(len, '\\'));
    }
    out.push_back(Json{{"symbol", "SPY"}, {"rows", {{{"k", "a\"b"}}}}}.dump());  // JSON inside JSON
    out.push_back(std::string(40, 'y') + "\xc3\xa9t\xc3\xa9");                   // UTF-8
    return out;
}

TEST(JsonText, StringsAreWrittenAsNlohmannWritesThem) {
    for (const auto& s : texts()) {
        const std::string expected = Json(s).dump();
        EXPECT_EQ(dump(Json(s)), expected) << s;
        std::string appended = "[";
        append_json(appended, s);
        EXPECT_EQ(appended, "[" + expected) << s;
        EXPECT_EQ(Json::parse(dump(Json(s))), s) << s;
    }
}

TEST(JsonText, ControlCharactersAndBrokenUtf8) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string("a\nb\r\tc"), R"("a\nb\r\tc")"},
        {std::string(20, 'x') + "\x01\"" + std::string(20, 'x'),
         "\"" + std::string(20, 'x') + "\\u0001\\\"" + std::string(20, 'x') + "\""},
        {std::string("\x08\x0c\x1f"), R"("\u0008\u000c\u001f")"},
        {std::string(20, 'x') + "\xff", "\"" + std::string(20, 'x') + "\xef\xbf\xbd\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(dump(Json(in)), out) << in;
}

// Numbers are written as std::to_chars writes their shortest form (plus ".0" on integral
// values): random bit patterns over the whole range, short decimals, powers of ten around
// the switch between fixed and scientific notation, and the extremes.
TEST(JsonText, NumbersAsToChars) {
    auto expected = [](double v) {
        if (!std::isfinite(v)) return std::string("null");
        char buf[64];
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        std::string s(buf, end);
        if (s.find_first_of(".eE") == std::string::npos) s += ".0";
        return s;
    };
    std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.1 + 0.2, 500.0, 2.7, 1e21, 5e-7,
                                  std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                                  std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    for (int e = -330; e <= 310; ++e) {
        for (const double m : {1.0, 1.5, 9.999, 123.0, 0.3}) values.push_back(m * std::pow(10.0, e));
    }
    std::mt19937_64 rng(20261217);
    for (int i = 0; i < 200000; ++i) values.push_back(std::bit_cast<double>(rng()));
    for (int i = 0; i < 100000; ++i) {
        const auto digits = static_cast<double>(rng() % 100000000);
        values.push_back(digits / std::pow(10.0, static_cast<double>(rng() % 12)));
    }
    int wrong = 0;
    for (const double v : values) {
        std::string got;
        append_json(got, v);
        if (got != expected(v) && ++wrong <= 10) ADD_FAILURE() << got << " != " << expected(v);
        if (got != dump(Json(v)) && ++wrong <= 10) ADD_FAILURE() << got << " != dump " << dump(Json(v));
    }
    EXPECT_EQ(wrong, 0);
}

// append_json writes a record as dump(to_json(record)) does, for every kind of value.
TEST(JsonText, RecordsAsTheirDocuments) {
    const lib::Record r{{"none", lib::Value::none()},
                        {"flag", true},
                        {"int", std::int64_t{-42}},
                        {"double", 0.1 + 0.2},
                        {"whole", 500.0},
                        {"big", 1e21},
                        {"tiny", 5e-7},
                        {"nan", std::numeric_limits<double>::quiet_NaN()},
                        {"text", "CALL \"x\""},
                        {"date", lib::make_date(2030, 1, 18)},
                        {"time", lib::as_utc(lib::make_datetime(2030, 1, 2, 15, 30))},
                        {"implied_volatility", 0.18000637449352658}};
    std::string text;
    append_json(text, r);
    EXPECT_EQ(text, dump(to_json(r)));
    EXPECT_EQ(Json::parse(text)["nan"], nullptr);
    std::string empty;
    append_json(empty, lib::Record{});
    EXPECT_EQ(empty, "{}");
}

// A stored row written as text is its to_dict() as the server writes it, with every value
// present and with every optional one none.
TEST(JsonText, OptionRowAsItsMapping) {
    database::OptionContractRow full;
    full.id = 103;
    full.symbol = "SPY";
    full.expiry = lib::make_date(2030, 1, 18);
    full.strike = 501.0;
    full.option_type = "CALL";
    full.bid = 2.7;
    full.ask = 2.7837;
    full.mark = 2.7418500000000003;
    full.delta = 0.4982017976035942;
    full.gamma = 1e-9;
    full.vega = 0.30999720558975197;
    full.theta = -0.083;
    full.rho = 0.0;
    full.implied_volatility = 0.180001596805856;
    full.underlying_price = 500.0;
    full.price = 1e21;
    full.timestamp = lib::as_utc(lib::make_datetime(2030, 1, 2, 15, 30));
    database::OptionContractRow bare;
    bare.symbol = "BRK.B";
    bare.option_type = "PUT";
    bare.strike = 0.1 + 0.2;
    for (const auto* row : {&full, &bare}) {
        std::string text;
        row->append_json(text);
        EXPECT_EQ(text, dump(to_json(row->to_dict())));
    }
}

}  // namespace
}  // namespace quillon::host::mcp
