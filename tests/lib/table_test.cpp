/*
 * Puts tables through building from records or columns, turning rows back into records, sorting,
 * filtering, grouping and column arithmetic, and checks the date helpers beside them. Much of it
 * rests on one rule: a gap or a float turns a column of ints into floats, while text leaves its
 * ints alone. Values compare equal across int and float, so where the kind of number matters the
 * tests ask is_int, is_double or identical. Row labels are checked apart from cells, since
 * filtering and sorting must carry them along.
 */
#include <gtest/gtest.h>

#include <limits>
#include <numeric>

#include "lib/clock.hpp"
#include "lib/errors.hpp"
#include "lib/table.hpp"

using namespace quillon::lib;

namespace {

Value none_value() { return Value::none(); }

TEST(TableFromRecords, UnionOfKeysAndMissingCells) {
    // Columns stand in order of first appearance, so "c" comes last although its record names it
    // before "a". The empty record still makes a row, with each cell missing.
    Table t = Table::from_records({Record{{"a", 1}, {"b", "x"}}, Record{{"c", 2.5}, {"a", 2}}, Record{}});
    EXPECT_EQ(t.columns(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(t.num_rows(), 3u);
    // "a" holds a missing cell, so it is a float column: 1 becomes 1.0.
    EXPECT_TRUE(t.at(0, "a").is_double());
    EXPECT_TRUE(t.at(2, "a").is_missing());
    EXPECT_EQ(t.dtype("a"), DType::Float64);
    EXPECT_EQ(t.dtype("b"), DType::Object);
    // With no gap and no float the column keeps its ints.
    Table ints = Table::from_records({Record{{"n", 99}}, Record{{"n", 100}}});
    EXPECT_TRUE(ints.at(0, "n").is_int());
}

TEST(TableFromRecords, ShiftingKeyOrdersGapsAndRepeatedKeys) {
    // Key order changes, a key first seen late, a row lacking keys, a key given twice (the
    // later value wins, as in a mapping), an int column that a gap turns into floats.
    const Table t = Table::from_records({Record{{"a", 1}, {"b", "x"}}, Record{{"b", "y"}, {"a", 2}},
                                         Record{{"a", 3}, {"b", "z"}, {"c", 5}}, Record{{"b", "w"}},
                                         Record{{"a", 4}, {"b", "v"}, {"a", 6}}, Record{{"c", 8}}});
    EXPECT_EQ(t.columns(), (std::vector<std::string>{"a", "b", "c"}));
    // Row 3 lacks "a" and row 5 has "c" alone, so both are gaps; row 4 gives 4 and then 6, and 6
    // stays.
    EXPECT_EQ(t.column("a"), (Column{1.0, 2.0, 3.0, Value(), 6.0, Value()}));
    EXPECT_TRUE(t.at(0, "a").is_double());
    EXPECT_EQ(t.column("b"), (Column{"x", "y", "z", "w", "v", Value()}));
    EXPECT_TRUE(t.at(5, "b").is_missing());
    // "c" is first seen in row 2, so the two rows before it are filled in as missing.
    EXPECT_TRUE(t.at(0, "c").is_missing());
    EXPECT_EQ(t.at(2, "c"), Value(5.0));
    EXPECT_TRUE(t.at(2, "c").is_double());
    // A change of key order alone makes no gap, so "n" stays int.
    const Table ints = Table::from_records({Record{{"n", 1}, {"t", "a"}}, Record{{"t", "b"}, {"n", 2}}});
    EXPECT_TRUE(ints.at(1, "n").is_int());
    EXPECT_EQ(ints.column("t"), (Column{"a", "b"}));
}

TEST(TableFromRecords, EmptyCases) {
    EXPECT_TRUE(Table::from_records({}).empty());
    // Two rows without columns still count as rows, yet the table calls itself empty.
    Table no_cols = Table::from_records({Record{}, Record{}});
    EXPECT_EQ(no_cols.num_rows(), 2u);
    EXPECT_EQ(no_cols.num_columns(), 0u);
    EXPECT_TRUE(no_cols.empty());
}

TEST(TableFromRecords, RowsSharingOneLayoutFollowTheSameRules) {
    // Rows with one key layout take a faster path; it must keep every rule of the general one.
    const Value none = Value::none();
    // `cells` holds the expected columns in the order of `columns`, one cell per row.
    struct Case {
        const char* what;
        std::vector<Record> rows;
        std::vector<std::string> columns;
        std::vector<Column> cells;
    };
    // In the last case the third row swaps its keys and the fourth lacks "b". "a" is present in
    // all four rows and stays int, while "b" ends in a missing cell.
    const std::vector<Case> cases = {
        {"ints stay ints", {Record{{"n", 1}, {"t", "a"}}, Record{{"n", 2}, {"t", "b"}}}, {"n", "t"},
         {Column{1, 2}, Column{"a", "b"}}},
        {"a none turns ints into floats", {Record{{"n", 1}}, Record{{"n", none}}, Record{{"n", 3}}}, {"n"},
         {Column{1.0, none, 3.0}}},
        {"a float turns ints into floats", {Record{{"n", 1}}, Record{{"n", 2.5}}}, {"n"}, {Column{1.0, 2.5}}},
        {"text keeps ints as they are", {Record{{"n", 1}}, Record{{"n", none}}, Record{{"n", "x"}}}, {"n"},
         {Column{1, none, "x"}}},
        {"a key twice in every row: the later wins", {Record{{"a", 1}, {"a", 2}}, Record{{"a", 3}, {"a", 4}}},
         {"a"}, {Column{2, 4}}},
        {"the layout breaks after some rows",
         {Record{{"a", 1}, {"b", "x"}}, Record{{"a", 2}, {"b", "y"}}, Record{{"b", "z"}, {"a", 3}},
          Record{{"a", 4}}},
         {"a", "b"}, {Column{1, 2, 3, 4}, Column{"x", "y", "z", Value()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Table t = Table::from_records(c.rows);
        ASSERT_EQ(t.columns(), c.columns);
        // A table built from records labels its rows 0, 1, 2 and so on.
        std::vector<std::int64_t> labels(c.rows.size());
        std::iota(labels.begin(), labels.end(), 0);
        EXPECT_EQ(t.index(), labels);
        for (std::size_t col = 0; col < c.columns.size(); ++col) {
            const Column& got = t.column_at(col);
            ASSERT_EQ(got.size(), c.cells[col].size());
            for (std::size_t r = 0; r < got.size(); ++r) {
                // Plain equality would let 1 pass for 1.0, hiding a column converted when it
                // should not be, or the reverse.
                EXPECT_TRUE(got[r].identical(c.cells[col][r])) << c.columns[col] << " row " << r;
            }
        }
    }
}

TEST(TableFromRecords, ConstantsActAsSetConstantAfterwards) {
    // "sym" and "px" name columns the rows already have, so they replace those in place; "new" is
    // added at the end.
    const Record constants{{"sym", "SPY"}, {"px", 500.5}, {"new", 7}};
    const std::vector<std::vector<Record>> sources = {
        // one layout (the row's own "sym" and "px" cells are replaced)
        {Record{{"sym", "XXX"}, {"k", 1}, {"px", 1}}, Record{{"sym", "YYY"}, {"k", 2}, {"px", 2}}},
        // mixed layouts
        {Record{{"k", 1}, {"sym", "XXX"}}, Record{{"px", none_value()}, {"k", 2}}},
    };
    for (const auto& rows : sources) {
        // The reference result is made in two steps, and building with constants must match it in
        // column order, labels and each cell.
        Table expected = Table::from_records(rows);
        for (const auto& [key, value] : constants) expected.set_constant(key, value);
        const Table got = Table::from_records(rows, constants);
        ASSERT_EQ(got.columns(), expected.columns());
        EXPECT_EQ(got.index(), expected.index());
        for (std::size_t c = 0; c < got.num_columns(); ++c) {
            for (std::size_t r = 0; r < got.num_rows(); ++r) {
                EXPECT_TRUE(got.column_at(c)[r].identical(expected.column_at(c)[r])) << got.columns()[c] << r;
            }
        }
    }
    // An empty table comes back as built, without the constants.
    EXPECT_EQ(Table::from_records({}, constants).num_columns(), 0u);
    // Rows without columns count as empty here too: the two rows stay, but no constant column is
    // added.
    const Table no_cols = Table::from_records({Record{}, Record{}}, constants);
    EXPECT_EQ(no_cols.num_columns(), 0u);
    EXPECT_EQ(no_cols.num_rows(), 2u);
}

// Rows of a table share one key set (of few keys, or of enough to be indexed) and still
// behave as mappings of their own: the first column of a name keeps its place, the last one
// gives the value, and a key added to or removed from one row leaves the others alone.
TEST(TableRows, ShareKeysYetChangeOneByOne) {
    // Runs once with two distinct keys and once with INDEX_FROM more, so that the key set is large
    // enough to be indexed.
    for (const std::size_t extra : {std::size_t{0}, RecordKeys::INDEX_FROM}) {
        std::vector<std::string> names{"a", "b", "a"};
        std::vector<Column> cols{Column{1, 2, 3}, Column{"x", "y", "z"}, Column{10, 20, 30}};
        for (std::size_t i = 0; i < extra; ++i) {
            names.push_back("c" + std::to_string(i));
            cols.push_back(Column{0.5, 1.5, 2.5});
        }
        const Table t = Table::from_columns(names, cols);
        std::vector<Record> rows = t.to_records();
        ASSERT_EQ(rows.size(), 3u);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            // "a" stands first but takes its value from the third column, so row 0 gives 10 and
            // not 1.
            Record want{{"a", cols[2][r]}, {"b", cols[1][r]}};
            for (std::size_t i = 0; i < extra; ++i) want.set("c" + std::to_string(i), cols[3 + i][r]);
            EXPECT_EQ(rows[r], want) << r;
            EXPECT_EQ(rows[r].keys(), want.keys());
            EXPECT_EQ(t.row(r), want);
            EXPECT_TRUE(rows[r].shares_keys_with(rows[0]));
        }
        // The three rows are changed in different ways: a key removed, a key added, a value
        // overwritten. The checks below look for each change leaking into a neighbour.
        rows[0].erase("b");
        rows[1].set("d", 1);
        rows[2].set("a", 99);
        // The row had "a", "b" and the extra keys; one fewer is left.
        EXPECT_EQ(rows[0].keys().size(), 1 + extra);
        EXPECT_FALSE(rows[0].contains("b"));
        EXPECT_EQ(rows[1].keys().back(), "d");
        EXPECT_EQ(rows[1].at("b"), Value("y"));
        EXPECT_FALSE(rows[2].contains("d"));
        EXPECT_TRUE(rows[2].contains("b"));
        EXPECT_EQ(rows[2].at("a"), Value(99));
        EXPECT_EQ(t.at(2, "a"), Value(3));  // the table's cell, first of its name, is untouched
        // Rows back to a table, one of them changed in place only.
        rows.erase(rows.begin(), rows.begin() + 2);
        // Only the former third row remains, now at position 0 and with 99 under "a".
        const Table back = Table::from_records(rows);
        EXPECT_EQ(back.columns(), rows[0].keys());
        EXPECT_EQ(back.at(0, "a"), Value(99));
    }
}

TEST(TableColumns, ReplaceInPlaceOrAppend) {
    Table t = Table::from_records({Record{{"a", 1}, {"b", 2}}});
    // Setting a known name keeps its position and a new one goes to the end. The column may change
    // kind, here from int to text.
    t.set_constant("a", Value("z"));
    t.set_constant("c", Value(3));
    EXPECT_EQ(t.columns(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(t.at(0, "a"), Value("z"));
    EXPECT_THROW(t.column("nope"), KeyError);
    // The table has one row, so a column of two cells does not fit.
    EXPECT_THROW(t.set_column("d", Column{1, 2}), ValueError);
}

TEST(TableOps, FilterKeepsLabelsSortPutsNullsLast) {
    Table t = Table::from_records({Record{{"k", 3.0}}, Record{{"k", Value::nan()}}, Record{{"k", 1.0}},
                                   Record{{"k", 3.0}}, Record{{"k", 2.0}}});
    // Labels of the kept rows are not renumbered.
    Table f = t.filter({true, false, true, false, true});
    EXPECT_EQ(f.index(), (std::vector<std::int64_t>{0, 2, 4}));
    // By label the keys are 3, NaN, 1, 3, 2, so ascending order is 2, 4, 0, 3, with the NaN row
    // last.
    Table asc = t.sort_by("k");
    EXPECT_EQ(asc.index(), (std::vector<std::int64_t>{2, 4, 0, 3, 1}));
    // Not the ascending result reversed: the NaN row still comes last, and rows 0 and 3, both with
    // key 3, keep their order.
    Table desc = t.sort_by("k", false);
    EXPECT_EQ(desc.index(), (std::vector<std::int64_t>{0, 3, 4, 2, 1}));  // stable among equal keys
}

TEST(TableOps, GroupByAscendingDropsMissingKeys) {
    Table t = Table::from_records({Record{{"u", "MSFT"}, {"v", 1}}, Record{{"u", "AAPL"}, {"v", 2}},
                                   Record{{"v", 3}}, Record{{"u", "MSFT"}, {"v", 4}}});
    // Groups come in key order, not in order of appearance. Row 2 has no "u" and joins none, and
    // the MSFT group keeps its labels 0 and 3.
    auto groups = t.group_by("u");
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].first, Value("AAPL"));
    EXPECT_EQ(groups[1].second.index(), (std::vector<std::int64_t>{0, 3}));
    // By contrast, distinct values keep the order in which they first appear; the gap is left out.
    EXPECT_EQ(unique_values(t.column("u")), (Column{"MSFT", "AAPL"}));
}

TEST(TableColumnOps, NumericSumsAndRolling) {
    Column c{Value("1"), Value("x"), Value(2), Value::none()};
    // Text that reads as a number is converted and "x" becomes NaN, where the strict form below
    // throws. The sum skips what is not a number: 1 + 2 = 3.
    Column n = to_numeric(c);
    EXPECT_TRUE(n[0].is_double());
    EXPECT_TRUE(n[1].is_nan());
    EXPECT_THROW(to_numeric_strict(c), ValueError);
    EXPECT_DOUBLE_EQ(sum_skipna(n), 3.0);
    // A mean needs two numbers: the first cell has no full window, and the NaN at position 3
    // spoils the windows ending at 3 and 4. The last is (5 + 6) / 2 = 5.5.
    Column r = rolling_mean(Column{1.0, 2.0, 3.0, Value::nan(), 5.0, 6.0}, 2);
    EXPECT_TRUE(r[0].is_nan());
    EXPECT_DOUBLE_EQ(r[1].number(), 1.5);
    EXPECT_DOUBLE_EQ(r[2].number(), 2.5);
    EXPECT_TRUE(r[3].is_nan());
    EXPECT_TRUE(r[4].is_nan());
    EXPECT_DOUBLE_EQ(r[5].number(), 5.5);
}

TEST(TableColumnOps, UtcConversion) {
    DateTime naive = make_datetime(2025, 1, 17);
    // us counts the UTC instant, 05:00 here, and the offset only says how far local time stands
    // from it.
    DateTime minus5{make_datetime(2025, 1, 17, 5).us, true, -5 * 3600};  // 00:00 at UTC-5
    Column out = to_utc_datetime(Column{naive, minus5, Value(), "2025-01-17T10:00:00+02:00"});
    EXPECT_TRUE(out[0].datetime().aware);
    // A time without a zone is taken as UTC, so its instant does not move.
    EXPECT_EQ(out[0].datetime().us, naive.us);
    EXPECT_EQ(out[1].datetime().us, make_datetime(2025, 1, 17, 5).us);
    EXPECT_EQ(out[1].datetime().offset_s, 0);
    EXPECT_TRUE(out[2].is_missing());
    // 10:00 at two hours ahead of UTC is 08:00 UTC.
    EXPECT_EQ(out[3].datetime().us, make_datetime(2025, 1, 17, 8).us);
    EXPECT_EQ(infer_dtype(Column{out[0], out[1]}), DType::DateTimeUTC);
    // Text that is no date is an error, while a missing cell passes through as missing.
    EXPECT_THROW(to_utc_datetime(Value("soon")), ValueError);
}

TEST(ClockHelpers, StrictExpiryParsing) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"20250117", true}, {"202501", false}, {"20250117 09:30", false}, {"2025-01-17", false},
                 {"20250230", false}, {"", false}, {"2025117", true}};
    // A date needs its day, no time after it and no dashes, and the day must exist: 30 February is
    // refused. The seven-digit text is accepted, but the date it gives is not checked here.
    for (const auto& c : cases) EXPECT_EQ(parse_yyyymmdd(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(*parse_yyyymmdd("20250117"), make_date(2025, 1, 17));
}

TEST(ClockHelpers, LosAngelesZone) {
    // 08:00 UTC less eight hours is midnight of the same day.
    DateTime winter = to_zone(make_datetime(2025, 1, 17, 8).to_utc(), "America/Los_Angeles");
    EXPECT_EQ(winter.offset_s, -8 * 3600);
    EXPECT_EQ(format_time(winter, "%Y%m%d %H:%M:%S"), "20250117 00:00:00");
    // In summer the offset is seven hours, so 06:00 UTC falls at 23:00 the day before, and the
    // date printed is 30 June.
    DateTime summer = to_zone(make_datetime(2025, 7, 1, 6).to_utc(), "America/Los_Angeles");
    EXPECT_EQ(summer.offset_s, -7 * 3600);
    EXPECT_EQ(format_time(summer, "%Y%m%d"), "20250630");
}

TEST(TableGroupSum, AscendingKeysNullKeysDroppedNullCellsSkipped) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Table t = Table::from_records({
        Record{{"k", "MSFT"}, {"a", 1.0}, {"b", 10}},
        Record{{"k", "AAPL"}, {"a", 2.0}, {"b", "x"}},
        Record{{"k", Value::none()}, {"a", 100.0}, {"b", 100}},
        Record{{"k", "MSFT"}, {"a", nan}, {"b", 5}},
        Record{{"k", "AAPL"}, {"a", 0.5}, {"b", Value::none()}},
        Record{{"a", 7.0}},
    });
    // For AAPL, "a" is 2.0 + 0.5 = 2.5, and for MSFT the NaN is skipped, leaving 1.0. The rows
    // with a null or absent key add nothing, so neither 100 nor 7 shows in a sum.
    Table g = group_sum(t, "k", {"a", "b"});
    EXPECT_EQ(g.columns(), (std::vector<std::string>{"k", "a", "b"}));
    ASSERT_EQ(g.num_rows(), 2u);
    EXPECT_EQ(g.at(0, "k"), Value("AAPL"));
    EXPECT_EQ(g.at(1, "k"), Value("MSFT"));
    EXPECT_TRUE(g.at(0, "a").identical(Value(2.5)));
    EXPECT_TRUE(g.at(1, "a").identical(Value(1.0)));
    // The AAPL cells of "b" are text and none, so there is nothing to add and the sum is 0.0, not
    // missing.
    EXPECT_TRUE(g.at(0, "b").identical(Value(0.0)));
    EXPECT_TRUE(g.at(1, "b").identical(Value(15.0)));
    const Grouping rows = group_rows(t.column("k"));
    // Groups are numbered by ascending key: AAPL is 0 and MSFT is 1, so row 0 belongs to group 1.
    // NO_GROUP marks the rows without a key.
    EXPECT_EQ(rows.group_of, (std::vector<std::size_t>{1, 0, Grouping::NO_GROUP, 1, 0, Grouping::NO_GROUP}));
    // Indexed by group: AAPL first occurs in row 1 and MSFT in row 0.
    EXPECT_EQ(rows.first_row, (std::vector<std::size_t>{1, 0}));
    EXPECT_THROW(group_sum(t, "nope", {"a"}), KeyError);
    EXPECT_THROW(group_sum(t, "k", {"nope"}), KeyError);
}

TEST(TableGroupSum, NumericKeysAndEmptyTable) {
    // 3 and 3.0 are one key, so their values meet in a single group, 1 + 4 = 5.
    Table t = Table::from_records({Record{{"k", 3}, {"v", 1}}, Record{{"k", 1}, {"v", 2}}, Record{{"k", 3.0}, {"v", 4}}});
    Table g = group_sum(t, "k", {"v"});
    ASSERT_EQ(g.num_rows(), 2u);
    EXPECT_EQ(g.at(0, "k"), Value(1));
    EXPECT_EQ(g.at(1, "k"), Value(3));
    EXPECT_TRUE(g.at(1, "v").identical(Value(5.0)));
    // With no rows there are no groups, but the result still has its key and value columns.
    Table empty = Table::from_columns({"k", "v"}, {Column{}, Column{}});
    Table none = group_sum(empty, "k", {"v"});
    EXPECT_EQ(none.columns(), (std::vector<std::string>{"k", "v"}));
    EXPECT_EQ(none.num_rows(), 0u);
}

TEST(TableSeries, ValuesLabelledByAColumn) {
    Table t = Table::from_records({Record{{"k", "A"}, {"v", 0.8}}, Record{{"k", "B"}, {"v", 0.2}}});
    // The labels come from the cells of "k" and not from the table's row numbers; both column
    // names are carried over to the series.
    Series s = series_by(t, "v", "k");
    EXPECT_EQ(s.name, "v");
    EXPECT_EQ(s.index_name, "k");
    EXPECT_EQ(s.index, (Column{Value("A"), Value("B")}));
    EXPECT_EQ(s.values, (Column{Value(0.8), Value(0.2)}));
    EXPECT_THROW(series_by(t, "v", "nope"), KeyError);
}

}  // namespace
