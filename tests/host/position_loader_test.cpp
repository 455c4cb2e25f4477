#include "host/position_loader.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>

#include "host/broker/simulated_session.hpp"
#include "host/playbooks.hpp"
#include "lib/log.hpp"
#include "../test_files.hpp"

namespace quillon::host {
namespace {

namespace fs = std::filesystem;
using lib::Value;

// A fresh folder per test, removed at the end.
class ScratchFolder : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const std::string& text) {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    quillon::testing::ScratchDir scratch{"quillon-positions-"};
    const fs::path& dir = scratch.path();
};

using PositionsCsv = ScratchFolder;

TEST_F(PositionsCsv, TypesCellsByColumnAndKeepsTheFileColumns) {
    // BOM, CRLF, a blank line, quoted fields with a comma and a doubled quote.
    const fs::path file = write("p.csv",
                                "\xEF\xBB\xBFunderlying, quantity ,multiplier,delta,conid,expiry,note\r\n"
                                "AAA,100,1,,265598,,\"long, core\"\r\n"
                                "\r\n"
                                "\"BBB\",-2, ,0.5,1.5e3,20250321,\"say \"\"hi\"\"\"\r\n");
    const lib::Table t = read_positions_csv(file);
    EXPECT_EQ(t.columns(), (std::vector<std::string>{"underlying", "quantity", "multiplier", "delta", "conid", "expiry", "note"}));
    ASSERT_EQ(t.num_rows(), 2u);
    EXPECT_TRUE(t.at(0, "quantity").identical(Value(100.0)));
    EXPECT_TRUE(t.at(1, "quantity").identical(Value(-2.0)));
    EXPECT_TRUE(t.at(1, "multiplier").is_nan()) << "a blank number is missing";
    EXPECT_TRUE(t.at(0, "delta").is_nan());
    EXPECT_TRUE(t.at(0, "conid").identical(Value(265598)));
    EXPECT_TRUE(t.at(1, "conid").identical(Value(1500.0)));
    EXPECT_TRUE(t.at(0, "expiry").is_none()) << "an empty text is none";
    EXPECT_TRUE(t.at(1, "expiry").identical(Value("20250321"))) << "an expiry stays text";
    EXPECT_EQ(t.at(1, "underlying"), Value("BBB"));
    EXPECT_EQ(t.at(0, "note"), Value("long, core"));
    EXPECT_EQ(t.at(1, "note"), Value("say \"hi\""));
    EXPECT_FALSE(t.has_column("gamma")) << "absent columns stay absent";

    const lib::Table header_only = read_positions_csv(write("h.csv", "quantity,underlying\n"));
    EXPECT_EQ(header_only.num_rows(), 0u);
    EXPECT_EQ(header_only.columns().size(), 2u);
}

TEST_F(PositionsCsv, BadFilesAreRefusedWithoutQuotingCells) {
    write("folder.csv/x", "");
    const std::pair<std::string, std::string> cases[] = {
        {"", "has no header line"},
        {"\n\n", "has no header line"},
        {"underlying,quantity\nAAA,s3cr3t\n", "line 2: quantity is not a number"},
        {"underlying,quantity\nAAA,1\nBBB\n", "line 3: 1 fields, the header has 2"},
        {"underlying,quantity\nAAA,1,2\n", "line 2: 3 fields, the header has 2"},
        {"underlying,symbol\nAAA,\"open\n", "line 2: unterminated quoted field"},
        {"underlying,symbol\nAAA,\"x\"y\n", "line 2: text after a closing quote"},
        {"underlying,quantity,underlying\n", "column 3 repeats an earlier name"},
        {"underlying,,quantity\n", "column 2 has no name"},
        {"symbol,quantity\nAAA,1\n", "has no underlying column"},
        {"underlying,conid\nAAA,s3cr3t\n", "line 2: conid is not a number"},
    };
    int n = 0;
    for (const auto& [text, message] : cases) {
        const fs::path file = write("bad" + std::to_string(n++) + ".csv", text);
        try {
            read_positions_csv(file);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const PositionDataError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(read_positions_csv(dir / "none.csv"), PositionDataError);
    EXPECT_THROW(read_positions_csv(dir / "folder.csv"), PositionDataError);
}

// Cells that would count as nothing or turn sums into NaN are refused by line and column;
// a missing multiplier, Greek or price stays missing (the calculator counts a multiplier 1,
// asks the broker for Greeks or counts 0).
TEST_F(PositionsCsv, NonFiniteNumbersAndMissingQuantitiesAreRefused) {
    const std::string header = "underlying,quantity,multiplier,delta,market_value,conid\n";
    const std::string good = "AAA,1,100,0.5,10,7\n";
    struct Case {
        std::string row;
        std::string message;  // empty: accepted
    };
    const Case cases[] = {
        {"BBB,nan,100,0.5,10,7", "line 3: quantity is not a finite number"},
        {"BBB,NaN,100,0.5,10,7", "line 3: quantity is not a finite number"},
        {"BBB,,100,0.5,10,7", "line 3: quantity is missing"},
        {"BBB, ,100,0.5,10,7", "line 3: quantity is missing"},
        {"BBB,inf,100,0.5,10,7", "line 3: quantity is not a finite number"},
        {"BBB,1,Infinity,0.5,10,7", "line 3: multiplier is not a finite number"},
        {"BBB,1,-inf,0.5,10,7", "line 3: multiplier is not a finite number"},
        {"BBB,1,100,inf,10,7", "line 3: delta is not a finite number"},
        {"BBB,1,100,0.5,inf,7", "line 3: market_value is not a finite number"},
        {"BBB,1,100,0.5,-inf,7", "line 3: market_value is not a finite number"},
        {"BBB,1,100,0.5,1e400,7", "line 3: market_value is not a finite number"},
        {"BBB,1,100,0.5,+INF,7", "line 3: market_value is not a finite number"},
        {"BBB,1,100,0.5,10,inf", "line 3: conid is not a finite number"},
        {"BBB,1,,0.5,10,7", ""},
        {"BBB,1, ,0.5,10,7", ""},
        {"BBB,1,nan,0.5,10,7", ""},
        {"BBB,1,-nan,0.5,10,7", ""},
        {"BBB,1,100,,10,7", ""},
        {"BBB,1,100,nan,nan,nan", ""},
        {"BBB,-2.5,1,0.5,,", ""},
    };
    int n = 0;
    for (const auto& [row, message] : cases) {
        const fs::path file = write("cells" + std::to_string(n++) + ".csv", header + good + row + "\n");
        if (message.empty()) {
            const lib::Table t = read_positions_csv(file);
            ASSERT_EQ(t.num_rows(), 2u) << row;
            EXPECT_TRUE(std::isfinite(t.at(1, "quantity").number())) << row;
            for (const char* column : {"multiplier", "delta", "market_value", "conid"}) {
                const Value& v = t.at(1, column);
                EXPECT_TRUE(v.is_nan() || std::isfinite(v.number())) << row << " " << column;
            }
            continue;
        }
        try {
            read_positions_csv(file);
            ADD_FAILURE() << "accepted: " << row;
        } catch (const PositionDataError& e) {
            EXPECT_NE(std::string(e.what()).find(file.string() + " " + message), std::string::npos) << e.what();
        }
    }
    // Without the columns nothing is required: the calculator's own defaults apply.
    EXPECT_EQ(read_positions_csv(write("bare.csv", "underlying,delta\nAAA,\n")).num_rows(), 1u);
}

// An option without a multiplier counts 1.0 per contract, as the calculator has it; the file
// gets one warning with its first such line, a share row without one none.
TEST_F(PositionsCsv, OptionRowsWithoutAMultiplierAreNamedOnce) {
    const std::string warning = "Option rows without a multiplier count 1.0 per contract | file={file} line={line} rows={rows}";
    struct Case {
        const char* name;
        std::string text;
        std::int64_t line;  // 0: no warning
        std::int64_t rows;
    };
    const Case cases[] = {
        {"empty, nan and blank cells, a lower-case type, after a blank line",
         "underlying,sec_type,quantity,multiplier\nAAA,STK,100,\nAAA,OPT,1,100\n\nBBB,OPT,4,\nBBB,opt,1,nan\nCCC,OPT,1, \n", 5, 3},
        {"no multiplier column", "underlying,sec_type,quantity\nAAA,STK,1\nAAA,OPT,1\n", 3, 1},
        {"shares only", "underlying,sec_type,quantity,multiplier\nAAA,STK,1,\nBBB,STK,2,nan\n", 0, 0},
        {"no type column", "underlying,quantity,multiplier\nAAA,1,\n", 0, 0},
        {"every option sized", "underlying,sec_type,quantity,multiplier\nAAA,OPT,1,100\nBBB,,1,\n", 0, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lib::log::CaptureSink capture;
        const fs::path file = write("m" + std::to_string(n++) + ".csv", c.text);
        const lib::Table t = read_positions_csv(file);
        const auto lines = capture.with_template(warning);
        if (c.line == 0) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, lib::log::Level::warning);
        EXPECT_EQ(lines[0].message, "Option rows without a multiplier count 1.0 per contract | file=" + file.string() +
                                        " line=" + std::to_string(c.line) + " rows=" + std::to_string(c.rows));
    }
}

TEST_F(PositionsCsv, AccountSelectsRowsOnlyWhenTheFileHasAnAccountColumn) {
    const fs::path with = write("a.csv", "account,underlying,quantity\nU1,AAA,1\nU2,BBB,2\nU1,CCC,3\n");
    const fs::path without = write("b.csv", "underlying,quantity\nAAA,1\nBBB,2\n");
    const PositionLoader loader(PositionSource::csv_file(with));
    EXPECT_EQ(loader.load("")->num_rows(), 3u);
    const lib::Table u1 = *loader.load("U1");
    ASSERT_EQ(u1.num_rows(), 2u);
    EXPECT_EQ(u1.at(1, "underlying"), Value("CCC"));
    EXPECT_EQ(loader.load("U9")->num_rows(), 0u);
    // Without the column an account selects nothing it could name: refused, not the whole file.
    const PositionLoader no_accounts(PositionSource::csv_file(without));
    EXPECT_EQ(no_accounts.load("")->num_rows(), 2u);
    try {
        (void)no_accounts.load("U1");
        ADD_FAILURE() << "an account was taken from a file without an account column";
    } catch (const PositionDataError& e) {
        EXPECT_EQ(std::string(e.what()), "Positions file has no account column to select account 'U1' by: " +
                                             without.string());
    }

    auto held = std::make_shared<const lib::Table>(read_positions_csv(with));
    EXPECT_EQ(PositionLoader(PositionSource::table(held)).load("U2")->num_rows(), 1u);
    EXPECT_EQ(PositionLoader(PositionSource::table(held)).load("").get(), held.get()) << "handed out, not copied";
}

TEST(BrokerPositions, SamplePortfolioAsAPositionsTable) {
    auto session = std::make_shared<broker::SimulatedBrokerSession>();
    const lib::Table t = *PositionLoader(PositionSource(session)).load("");
    ASSERT_EQ(t.num_rows(), session->sample_portfolio().size());
    for (const char* column : {"underlying", "symbol", "sec_type", "quantity", "multiplier", "delta", "gamma", "vega",
                               "theta", "rho", "underlying_price", "market_price", "market_value", "cost_basis",
                               "conid", "expiry", "strike", "right"}) {
        EXPECT_TRUE(t.has_column(column)) << column;
    }
    const auto portfolio = session->sample_portfolio();
    for (std::size_t i = 0; i < t.num_rows(); ++i) {
        const auto& p = portfolio[i];
        EXPECT_EQ(t.at(i, "underlying"), Value(p.symbol));
        EXPECT_NEAR(t.at(i, "cost_basis").number(), p.quantity * p.avgCost, 1e-9);
        if (p.secType == "OPT") {
            EXPECT_EQ(t.at(i, "multiplier"), Value(100.0));
            EXPECT_TRUE(std::isfinite(t.at(i, "delta").number())) << p.symbol;
        } else {
            EXPECT_TRUE(t.at(i, "delta").is_nan()) << "a share carries no model Greek";
            EXPECT_TRUE(t.at(i, "expiry").is_none());
        }
    }
    EXPECT_EQ(PositionLoader(PositionSource(session)).load(broker::SimulatedBrokerSession::ACCOUNT_ID)->num_rows(),
              t.num_rows());
    EXPECT_EQ(PositionLoader(PositionSource(session)).load("U0000000")->num_rows(), 0u);
    EXPECT_THROW(PositionLoader(PositionSource(nullptr)).load(""), PositionDataError);
}

struct Breach {
    std::string metric;
    std::optional<std::string> symbol;
    std::string detail;
};

TEST(Playbooks, OneReviewPerBreachInBreachOrder) {
    const lib::Yaml rules = lib::parse_yaml("short_call: {roll_below_dte: 21}");
    const PlaybookEngine engine(PlaybookContext{rules});
    const std::vector<Breach> breaches = {{"Delta total", std::nullopt, "Portfolio delta 300.00 exceeds 250"},
                                          {"Concentration", "MSFT", "MSFT gross pct 64.00% exceeds 40.00%"}};
    const auto actions = engine.generate(lib::Table(), breaches);
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0], (PlaybookAction{"REVIEW", "Delta total", std::nullopt, "Portfolio delta 300.00 exceeds 250"}));
    EXPECT_EQ(actions[1].symbol, "MSFT");
    EXPECT_TRUE(engine.generate(lib::Table(), std::vector<Breach>{}).empty());
}

}  // namespace
}  // namespace quillon::host
