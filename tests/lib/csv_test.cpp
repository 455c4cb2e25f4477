#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/clock.hpp"
#include "lib/csv.hpp"
#include "lib/errors.hpp"
#include "lib/paths.hpp"
#include "../test_files.hpp"

using namespace quillon::lib;
using quillon::testing::read_text;

namespace {

class CsvTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = quillon::testing::scratch_path("quillon-csv-", ".csv");
        std::filesystem::remove(path);
    }
    void TearDown() override { std::filesystem::remove(path); }
    std::filesystem::path path;
};

TEST_F(CsvTest, CellTextForms) {
    struct Case {
        Value v;
        const char* want;
    } cases[] = {{Value(450.0), "450.0"},   {Value(99), "99"},          {Value::nan(), ""},
                 {Value(), ""},             {Value::none(), ""},        {Value(true), "True"},
                 {Value(1e-05), "1e-05"},   {Value("a,b"), "\"a,b\""},  {Value("say \"hi\""), "\"say \"\"hi\"\"\""},
                 {Value("two\nlines"), "\"two\nlines\""},
                 {Value(make_datetime(2025, 1, 17).to_utc()), "2025-01-17 00:00:00+00:00"},
                 {Value(-0.0), "-0.0"},     {Value(1e16), "1e+16"},     {Value(-2.5), "-2.5"},
                 {Value(0.1), "0.1"},       {Value(123456.789), "123456.789"}};
    for (const auto& c : cases) EXPECT_EQ(csv::quote_field(csv::format_cell(c.v)), c.want) << c.want;
    // Rows written by append_table carry the same cells.
    Column column;
    std::string want = "v\n";
    for (const auto& c : cases) {
        column.push_back(c.v);
        want += std::string(c.want) + "\n";
    }
    csv::append_table(path, Table::from_columns({"v"}, {column}));
    EXPECT_EQ(read_text(path), want);
}

TEST_F(CsvTest, HeaderOnlyWhenNewAndRowsUnderTheExistingHeader) {
    Table first = Table::from_records({Record{{"a", 1}, {"b", "x"}}});
    EXPECT_TRUE(csv::append_table(path, first));
    Table reordered = Table::from_records({Record{{"b", "y"}}});
    EXPECT_FALSE(csv::append_table(path, reordered));
    EXPECT_EQ(read_text(path), "a,b\n1,x\n,y\n");
}

TEST_F(CsvTest, ForeignColumnLeavesTheFileAsItWas) {
    csv::append_table(path, Table::from_records({Record{{"a", 1}}}));
    EXPECT_THROW(csv::append_table(path, Table::from_records({Record{{"a", 2}, {"z", 3}}})), ValueError);
    EXPECT_EQ(read_text(path), "a\n1\n");
}

// Headers an existing file may start with, and what an append of a={1}, b={"x"} under each
// does: the rows laid out in the header's columns, or a refusal naming the file and the
// fault that leaves the file as it was.
struct HeaderCase {
    const char* name;
    std::string header;  // the file's whole content before the append
    csv::HeaderColumns rule;
    std::string appended;  // the line the append adds
    std::string refusal;   // part of the error when refused, else empty
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

std::string many_names(std::size_t n) {
    std::string out = "a,b";
    for (std::size_t i = 2; i < n; ++i) out += ",c" + std::to_string(i);
    return out;
}

const std::vector<HeaderCase>& header_cases() {
    using enum csv::HeaderColumns;
    const std::string width = std::to_string(csv::CSV_MAX_HEADER_COLUMNS);
    const std::string bytes = std::to_string(csv::CSV_MAX_HEADER_BYTES);
    static const std::vector<HeaderCase> cases = {
        {"SameOrder", "a,b\n", TableOnly, "1,x", ""},
        {"OtherOrder", "b,a\n", TableOnly, "x,1", ""},
        {"CarriageReturn", "b,a\r\n", TableOnly, "x,1", ""},
        {"QuotedNames", "\"b\",\"a\"\n", TableOnly, "x,1", ""},
        // A byte-order mark, as spreadsheet programs save CSV, stays and is no part of a name.
        {"ByteOrderMark", "\xEF\xBB\xBF" "b,a\n", TableOnly, "x,1", ""},
        {"ByteOrderMarkQuotedName", "\xEF\xBB\xBF\"b\",a\r\n", TableOnly, "x,1", ""},
        // A last line left open (a writer killed mid-row, a header saved without a line
        // end) is closed first, so the appended row starts a line of its own.
        {"HeaderWithoutLineBreak", "b,a", TableOnly, "\nx,1", ""},
        {"TornLastRow", "a,b\n2,y\n3,", AnyMore, "\n1,x", ""},
        {"LastRowEndsInCarriageReturn", "a,b\r\n2,y\r", AnyMore, "\n1,x", ""},
        // A last line that ends inside a quoted field (a writer killed there) would take the
        // appended rows in as that field's text, whether a line break follows or not. The
        // line is read as a CSV reader reads it: a quote inside an unquoted field is text, a
        // doubled one inside quotes is a quote.
        {"TornInsideAQuotedField", "a,b\n2,\"2026-12-18", AnyMore, "", "its last line ends inside a quoted field"},
        {"LineBreakInsideAQuotedField", "a,b\n2,\"y\n", AnyMore, "", "its last line ends inside a quoted field"},
        {"DoubledQuoteInsideAQuotedField", "a,b\n2,\"y\"\"", AnyMore, "", "its last line ends inside a quoted field"},
        {"HeaderEndsInsideAQuotedName", "b,\"a", TableOnly, "", "its last line ends inside a quoted field"},
        {"TornAfterAQuotedField", "a,b\n2,\"y,\"\"z\"\"\"", AnyMore, "\n1,x", ""},
        {"QuoteInsideAnUnquotedField", "a,b\n2,y\"", AnyMore, "\n1,x", ""},
        {"QuotedLineBreakClosedOnTheLastLine", "a,b\n2,\"y\nz\"\n", AnyMore, "1,x", ""},
        {"QuotedFieldOnALongLastLine", "a,b\n" + std::string(10'000, '2') + ",\"y", AnyMore, "",
         "its last line ends inside a quoted field"},
        {"MoreColumnsWhereAllowed", "c,a,b\n", AnyMore, ",1,x", ""},
        {"WidestAllowed", many_names(csv::CSV_MAX_HEADER_COLUMNS) + "\n", AnyMore,
         "1,x" + std::string(csv::CSV_MAX_HEADER_COLUMNS - 2, ','), ""},
        {"LongestLineAllowed", "a,b," + std::string(csv::CSV_MAX_HEADER_BYTES - 4, 'c') + "\n", AnyMore, "1,x,", ""},
        {"UnknownName", "a,b,z\n", TableOnly, "", "its header has the unknown column 'z'"},
        {"TrailingEmptyFields", "a,b,,\n", AnyMore, "", "its header has an empty name in column 3"},
        {"ThousandsOfEmptyFields", "a,b" + std::string(4000, ',') + "\n", TableOnly, "",
         "its header has 4002 columns, more than " + width},
        {"EmptyName", ",a,b\n", AnyMore, "", "its header has an empty name in column 1"},
        // An empty first line is no header to append under, not the lack of one.
        {"EmptyFirstLine", "\na,b\n", AnyMore, "", "its header line is empty"},
        {"EmptyFirstLineCrLf", "\r\na,b\r\n", AnyMore, "", "its header line is empty"},
        {"OnlyAByteOrderMark", "\xEF\xBB\xBF\n", AnyMore, "", "its header line is empty"},
        {"RepeatedName", "a,b,a\n", AnyMore, "", "its header names the column 'a' twice"},
        {"TooWide", many_names(csv::CSV_MAX_HEADER_COLUMNS + 1) + "\n", AnyMore, "",
         "its header has " + std::to_string(csv::CSV_MAX_HEADER_COLUMNS + 1) + " columns, more than " + width},
        {"LineTooLong", "a,b," + std::string(csv::CSV_MAX_HEADER_BYTES, 'c') + "\n", AnyMore, "",
         "its header line is longer than " + bytes + " bytes"},
        {"NulBytesWithoutNewline", std::string(2 * csv::CSV_MAX_HEADER_BYTES, '\0'), AnyMore, "",
         "its header line is longer than " + bytes + " bytes"},
    };
    return cases;
}

class CsvHeaderTest : public CsvTest, public ::testing::WithParamInterface<HeaderCase> {
protected:
    void SetUp() override {  // the test's name holds a '/'
        path = quillon::testing::process_scratch_dir() /
               (std::string("quillon-csv-header-") + GetParam().name + ".csv");
    }
};

TEST_P(CsvHeaderTest, RowsFollowTheHeaderOrTheFileIsRefused) {
    const HeaderCase& c = GetParam();
    std::ofstream(path, std::ios::binary) << c.header;
    const Table table = Table::from_records({Record{{"a", 1}, {"b", "x"}}});
    if (c.refusal.empty()) {
        EXPECT_FALSE(csv::append_table(path, table, c.rule));
        EXPECT_TRUE(read_text(path) == c.header + c.appended + "\n") << "not the rows under the header";
        return;
    }
    try {
        csv::append_table(path, table, c.rule);
        ADD_FAILURE() << "appended";
    } catch (const csv::AppendRefused& e) {
        EXPECT_NE(std::string(e.what()).find("cannot append to " + path.string() + ": " + c.refusal), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(read_text(path) == c.header) << "the file changed";
}

INSTANTIATE_TEST_SUITE_P(Headers, CsvHeaderTest, ::testing::ValuesIn(header_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CsvTest, UnwritablePlaceIsAnErrorAndCreatesNothing) {
    auto inside_a_file = path / "x.csv";
    std::ofstream(path) << "not a folder";
    EXPECT_THROW(csv::append_table(inside_a_file, Table::from_records({Record{{"a", 1}}})), RuntimeError);
}

TEST_F(CsvTest, ProcessesAppendingAtOnceWriteOneHeader) {
    // Several processes start on a new file at the same instant; the lock makes exactly one
    // of them write the header, and no line is lost or torn. Only the first appends to a new
    // file can race, so the race is set up afresh in each round. Every other round starts
    // from a file whose last row a killed writer left open: exactly one line break closes it.
    constexpr int kRounds = 6, kProcesses = 12, kAppends = 2;
    for (int round = 0; round < kRounds; ++round) {
        const auto file = path.string() + "." + std::to_string(round);
        const bool torn = round % 2 == 1;
        if (torn) std::ofstream(file, std::ios::binary) << "who,n\n99,9";
        quillon::testing::run_in_processes(kProcesses, [&](int p) {
            for (int i = 0; i < kAppends; ++i) {
                csv::append_table(file, Table::from_records({Record{{"who", p}, {"n", i}}}));
            }
        });
        std::istringstream in(read_text(file));
        std::filesystem::remove(file);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "who,n") << "round " << round;
        if (torn) {
            std::getline(in, line);
            EXPECT_EQ(line, "99,9") << "round " << round << ": the open row was not closed alone";
        }
        int rows = 0, headers = 0;
        while (std::getline(in, line)) {
            if (line == "who,n") {
                ++headers;
                continue;
            }
            EXPECT_EQ(std::count(line.begin(), line.end(), ','), 1) << line;
            ++rows;
        }
        EXPECT_EQ(headers, 0) << "round " << round << ": more than one header";
        EXPECT_EQ(rows, kProcesses * kAppends) << "round " << round;
    }
}

TEST_F(CsvTest, LinksAndSpecialFilesAreRefused) {
    const auto target = quillon::testing::scratch_path("quillon-csv-target-", ".txt");
    std::ofstream(target) << "elsewhere\n";
    std::filesystem::create_symlink(target, path);
    try {
        csv::append_table(path, Table::from_records({Record{{"a", 1}}}));
        ADD_FAILURE() << "appended through a link";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find(path.string() + ": it is a symbolic link"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_text(target), "elsewhere\n");
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // no reader: must fail, not wait
    EXPECT_THROW(csv::append_table(path, Table::from_records({Record{{"a", 1}}})), RuntimeError);
}

TEST(PlainTokens, OnlyTickerLikeTextReachesAPath) {
    for (const char* ok : {"AAPL", "BRK.B", "BRK_B", "brk-b", "X", "SPY2", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})
        EXPECT_TRUE(is_plain_token(ok)) << ok;
    for (const char* bad : {"", "../x", "a/b", ".hidden", "-rf", "A B", "AAPL*", "a\\b", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
        EXPECT_FALSE(is_plain_token(bad)) << bad;
    }
    // The refusal states the whole rule, the length limit included.
    for (const std::string& bad : {std::string("../x"), std::string(33, 'A')}) {
        try {
            require_plain_token(bad, "symbol");
            ADD_FAILURE() << "accepted " << bad;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid symbol for a file name (letters, digits, '.', '-', '_'; a letter or "
                                             "digit first; at most 32 characters): '" + bad + "'");
        }
    }
}

}  // namespace
