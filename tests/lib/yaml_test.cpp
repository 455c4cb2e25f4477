#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <string>

#include <sys/stat.h>

#include "lib/clock.hpp"
#include "lib/errors.hpp"
#include "lib/files.hpp"
#include "lib/text.hpp"
#include "lib/yaml.hpp"
#include "lib/yaml_forms.hpp"
#include "../test_files.hpp"

using namespace quillon::lib;

namespace {

const double INF = std::numeric_limits<double>::infinity();

struct ScalarCase {
    const char* text;
    Value expected;
};

// Plain scalars typed as YAML 1.1 types them.
TEST(YamlScalars, PlainScalarTyping) {
    const ScalarCase cases[] = {
        // null
        {"~", Value::none()}, {"null", Value::none()}, {"Null", Value::none()}, {"NULL", Value::none()},
        {"", Value::none()}, {"nULL", Value("nULL")},
        // booleans in the three spellings YAML 1.1 allows, nothing else
        {"yes", Value(true)}, {"Yes", Value(true)}, {"YES", Value(true)}, {"y", Value("y")}, {"Y", Value("Y")},
        {"on", Value(true)}, {"ON", Value(true)}, {"true", Value(true)}, {"True", Value(true)}, {"TRUE", Value(true)},
        {"no", Value(false)}, {"n", Value("n")}, {"N", Value("N")}, {"off", Value(false)}, {"Off", Value(false)},
        {"false", Value(false)}, {"FALSE", Value(false)}, {"yEs", Value("yEs")}, {"oN", Value("oN")},
        // integers
        {"0", Value(0)}, {"-0", Value(0)}, {"42", Value(42)}, {"+42", Value(42)}, {"-17", Value(-17)},
        {"1_000", Value(1000)}, {"0x1F", Value(31)}, {"-0x_1f", Value(-31)}, {"0b101", Value(5)},
        {"017", Value(15)}, {"-017", Value(-15)}, {"0_7", Value(7)}, {"1:30", Value(90)}, {"-1:0:0", Value(-3600)},
        // not integers in YAML 1.1
        {"0o17", Value("0o17")}, {"08", Value("08")}, {"_1", Value("_1")}, {"1_", Value(1)}, {"0x", Value("0x")},
        // floats
        {"1.5", Value(1.5)}, {"-2.", Value(-2.0)}, {".5", Value(0.5)}, {"1_000.25", Value(1000.25)},
        {"1.0e+3", Value(1000.0)}, {"6.8523015e-5", Value(6.8523015e-5)}, {"1e3", Value("1e3")},
        {"-2.E-2", Value(-0.02)}, {"-2E-2", Value("-2E-2")}, {"1.5e3", Value("1.5e3")}, {"1:30.5", Value(90.5)}, {".inf", Value(INF)}, {"-.Inf", Value(-INF)},
        {"+.INF", Value(INF)}, {".", Value(".")}, {"1.2.3", Value("1.2.3")}, {".infinity", Value(".infinity")},
        // texts
        {"abc", Value("abc")}, {"12abc", Value("12abc")}, {"1 000", Value("1 000")},
    };
    for (const auto& c : cases) {
        const Value got = resolve_plain_scalar(c.text);
        EXPECT_TRUE(got.identical(c.expected)) << "'" << c.text << "' gave kind " << kind_name(got.kind());
    }
    for (const char* nan : {".nan", ".NaN", ".NAN"}) EXPECT_TRUE(resolve_plain_scalar(nan).is_nan()) << nan;
    EXPECT_TRUE(resolve_plain_scalar(".Nan").is_text());
}

// Every word of the none, true and false tables, and nothing in between.
TEST(YamlScalars, EveryNoneAndTruthWord) {
    const ScalarCase cases[] = {
        {"", Value::none()},     {"~", Value::none()},     {"null", Value::none()}, {"Null", Value::none()},
        {"NULL", Value::none()}, {"yes", Value(true)},     {"Yes", Value(true)},    {"YES", Value(true)},
        {"true", Value(true)},   {"True", Value(true)},    {"TRUE", Value(true)},   {"on", Value(true)},
        {"On", Value(true)},     {"ON", Value(true)},      {"no", Value(false)},    {"No", Value(false)},
        {"NO", Value(false)},    {"false", Value(false)},  {"False", Value(false)}, {"FALSE", Value(false)},
        {"off", Value(false)},   {"Off", Value(false)},    {"OFF", Value(false)},   {"nO", Value("nO")},
        {"fALSE", Value("fALSE")}, {"oFF", Value("oFF")},  {"NUll", Value("NUll")}, {"~~", Value("~~")},
    };
    for (const auto& c : cases) {
        const Value got = resolve_plain_scalar(c.text);
        EXPECT_TRUE(got.identical(c.expected)) << "'" << c.text << "' gave " << to_repr(got);
    }
}

TEST(YamlScalars, Timestamps) {
    EXPECT_TRUE(resolve_plain_scalar("2025-01-17").identical(Value(make_date(2025, 1, 17))));
    EXPECT_TRUE(resolve_plain_scalar("2025-1-17 9:30:00")
                    .identical(Value(make_datetime(2025, 1, 17, 9, 30))));
    // Fractions keep six digits; an offset gives an aware value holding the UTC instant.
    const Value aware = resolve_plain_scalar("2001-12-14t21:59:43.1234567-05:00");
    ASSERT_TRUE(aware.is_datetime());
    EXPECT_TRUE(aware.datetime().aware);
    EXPECT_EQ(aware.datetime().offset_s, -5 * 3600);
    EXPECT_EQ(aware.datetime().us, make_datetime(2001, 12, 15, 2, 59, 43, 123456).us);
    const Value zulu = resolve_plain_scalar("2001-12-14 21:59:43Z");
    ASSERT_TRUE(zulu.is_datetime());
    EXPECT_TRUE(zulu.datetime().aware);
    EXPECT_EQ(zulu.datetime().us, make_datetime(2001, 12, 14, 21, 59, 43).us);
    EXPECT_TRUE(resolve_plain_scalar("2025-01-17x").is_text());
    EXPECT_THROW(resolve_plain_scalar("2025-02-30"), YamlError);
    // Year 0 is no date the reference loader (or our text forms) take.
    for (const char* year_zero : {"0000-01-01", "0000-12-31 23:00:00-05:00"})
        EXPECT_THROW(resolve_plain_scalar(year_zero), YamlError) << year_zero;
    EXPECT_TRUE(resolve_plain_scalar("0001-01-01").identical(Value(make_date(1, 1, 1))));
}

// Scalars of 200,000 characters in each form: typing one used to recurse once per character
// until the stack ran out.
TEST(YamlScalars, LongScalarsOfEveryFormAreTyped) {
    const std::size_t N = 200'000;
    const std::string ones(N, '1'), zeros(N, '0'), fives(N, '5'), seps(N, '_'), blanks(N, ' ');
    std::string base60 = "1";
    while (base60.size() < N) base60 += ":0";
    const Value half_past_nine(make_datetime(2025, 1, 17, 9, 30));
    struct Case {
        const char* name;
        std::string text;
        Value expected;
    };
    const Case cases[] = {
        {"decimal beyond 64 bits", ones, Value(INF)},
        {"negative decimal beyond 64 bits", "-" + ones, Value(-INF)},
        {"decimal with separators", "1" + seps, Value(1)},
        {"octal", zeros + "17", Value(15)},
        {"hex", "0x" + zeros + "1f", Value(31)},
        {"hex beyond 64 bits", "0x" + std::string(N, 'f'), Value("0x" + std::string(N, 'f'))},
        {"binary", "0b" + zeros + "101", Value(5)},
        {"base 60", "1" + seps + ":30", Value(90)},
        {"base 60 beyond 64 bits", base60, Value(base60)},
        {"float", "1." + ones, Value(10.0 / 9.0)},
        {"float with exponent", "1." + zeros + "e+3", Value(1000.0)},
        {"float without integer part", ".5" + zeros, Value(0.5)},
        {"float in base 60", "1" + seps + ":30." + zeros, Value(90.0)},
        {"float in base 60 beyond every double", base60 + ".5", Value(INF)},
        {"date-time after blanks", "2025-01-17" + blanks + "9:30:00", half_past_nine},
        {"date-time with a long fraction", "2025-01-17 9:30:00." + fives,
         Value(make_datetime(2025, 1, 17, 9, 30, 0, 555555))},
        {"date-time with blanks before its zone", "2025-01-17 9:30:00" + blanks + "Z",
         Value(DateTime{half_past_nine.datetime().us, true, 0})},
        {"date and blanks then text", "2025-01-17" + blanks + "x", Value("2025-01-17" + blanks + "x")},
        {"digits then a letter", ones + "x", Value(ones + "x")},
        {"point then digits then a point", "." + ones + ".", Value("." + ones + ".")},
    };
    for (const auto& c : cases) {
        const Value got = resolve_plain_scalar(c.text);
        EXPECT_TRUE(got.identical(c.expected)) << c.name << ": gave " << to_repr(got).substr(0, 80);
        const Yaml doc = parse_yaml("a: " + c.text + "\n");
        EXPECT_TRUE(doc.find("a")->scalar().identical(c.expected)) << c.name << " in a document";
    }
}

// The patterns plain scalars were once typed with, kept as the reference on short texts
// (matching one recurses once per character).
struct ReferencePatterns {
    std::regex int_{R"(^(?:[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)$)"};
    std::regex float_{R"(^(?:[-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9_]+(?:[eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))$)"};
    std::regex date_{R"(^([0-9]{4})-([0-9]{2})-([0-9]{2})$)"};
    std::regex datetime_{R"(^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})(?:[Tt]|[ \t]+)([0-9]{1,2}):([0-9]{2}):([0-9]{2})(?:\.([0-9]*))?(?:[ \t]*(Z|([-+])([0-9]{1,2})(?::([0-9]{2}))?))?$)"};
};

void expect_forms_as_reference(const ReferencePatterns& ref, const std::string& s) {
    EXPECT_EQ(yaml_forms::is_int(s), std::regex_match(s, ref.int_)) << "int '" << s << "'";
    EXPECT_EQ(yaml_forms::is_float(s), std::regex_match(s, ref.float_)) << "float '" << s << "'";
    EXPECT_EQ(yaml_forms::is_date(s), std::regex_match(s, ref.date_)) << "date '" << s << "'";
    std::smatch m;
    const auto parts = yaml_forms::datetime(s);
    ASSERT_EQ(parts.has_value(), std::regex_match(s, m, ref.datetime_)) << "date-time '" << s << "'";
    if (!parts) return;
    const std::optional<std::string_view> got[] = {parts->year,     parts->month,  parts->day,       parts->hour,
                                                   parts->minute,   parts->second, parts->fraction,  parts->zone,
                                                   parts->zone_sign, parts->zone_hour, parts->zone_minute};
    for (std::size_t i = 0; i < std::size(got); ++i) {
        const auto group = m[static_cast<int>(i) + 1];
        const auto expected = group.matched ? std::optional<std::string>(group.str()) : std::nullopt;
        const auto taken = got[i] ? std::optional<std::string>(*got[i]) : std::nullopt;
        EXPECT_EQ(taken, expected) << "'" << s << "' part " << i + 1;
    }
}

TEST(YamlScalars, FormsTakeWhatTheReferencePatternsTake) {
    const ReferencePatterns ref;
    // Every text of up to four characters from those the number forms are made of.
    const std::string alphabet = "0168_:.-xbeE";
    std::vector<std::string> texts = {""};
    for (std::size_t from = 0, length = 1; length <= 4; ++length) {
        const std::size_t to = texts.size();
        for (std::size_t i = from; i < to; ++i) {
            for (char c : alphabet) texts.push_back(texts[i] + c);
        }
        from = to;
    }
    for (const auto& s : texts) expect_forms_as_reference(ref, s);

    const char* tricky[] = {
        // integers
        "0b", "0b_", "-0b1_0", "+0b2", "+0x_", "0x1G", "-0xaBcD", "00", "0_", "08", "-0_7", "+0", "1__",
        "1:", "1:5", "1:60", "1:59", "1:7", "1:075", "1:5:", "1:5:5", "0:30", "-1:30", "+1_0:30", "1:_3",
        "10:5a", "1:5_", "+", "-", "9" "_:59:00",
        // floats
        "1.", "-1.", "+1._", "._", ".5", "-.5", "+.5", "._1", ".5e+1", ".5e1", ".5E-10", "1.e+", "1.e+5",
        "1.e-5_", "1.5e+5x", "1:30.", "1:60.5", "-1:5:30.5_", "1:30.5e+1", "+1:3.", ".inf", "+.inf", "-.INF",
        ".iNF", "-.nan", ".NaN", ".nAn", "+.Inf", "1.0.0", "1..0", "_1.0", "1_.0", ".",
        // dates and date-times
        "2025-01-17", "2025-1-17", "02025-01-17", "2025-01-177", "2025-01-1", "2025/01/17", "abcd-01-17",
        "2025-1-7T1:30:00", "2025-01-17t09:30:00", "2025-01-17 \t 09:30:00", "2025-01-17T 09:30:00",
        "2025-01-17  09:30:00", "2025-01-17 9:30:00.", "2025-01-17 9:30:00.1234567", "2025-01-17 9:30:00Z",
        "2025-01-17 9:30:00 Z", "2025-01-17 9:30:00 \tZ", "2025-01-17 9:30:00+5", "2025-01-17 9:30:00-05:30",
        "2025-01-17 9:30:00 +05:3", "2025-01-17 9:30:00+053", "2025-01-17 9:30:00+5:", "2025-01-17 9:30:00z",
        "2025-01-17 9:30:00 ", "2025-01-17 9:30:00.5 -1", "2025-01-17 123:30:00", "2025-01-17 9:3:00",
        "2025-01-17 9:30:0", "2025-01-17 9:30", "2025-01-17 9:30:00ZZ", "2025-01-17 9:30:00.+1",
        "2025-123-1 1:00:00", "2025-01-17T09:30:00.5Z", "2025-01-17 09:30:00.Z", "2025-01-17 09:30:00 .5",
        "2025-01-17 09:30:00-1:00 ", "2025-01-17 09:30:00Z+1",
    };
    for (const char* s : tricky) expect_forms_as_reference(ref, s);
}

TEST(YamlDocuments, QuotedAndTaggedScalars) {
    const Yaml doc = parse_yaml(
        "a: '12'\n"
        "b: \"yes\"\n"
        "c: 'null'\n"
        "d: !!str 0x10\n"
        "e: !!int '0x10'\n"
        "f: !!float '3'\n"
        "g: !!bool 'off'\n"
        "h: !!null ''\n"
        "i:\n");
    const std::pair<const char*, Value> expected[] = {
        {"a", Value("12")},    {"b", Value("yes")}, {"c", Value("null")},     {"d", Value("0x10")},
        {"e", Value(16)},      {"f", Value(3.0)},   {"g", Value(false)},      {"h", Value::none()},
        {"i", Value::none()},
    };
    for (const auto& [key, value] : expected) {
        const Yaml* node = doc.find(key);
        ASSERT_NE(node, nullptr) << key;
        EXPECT_TRUE(node->scalar().identical(value)) << key;
    }
    EXPECT_THROW(parse_yaml("a: !!int 'ten'\n"), YamlError);
    EXPECT_THROW(parse_yaml("a: !custom x\n"), YamlError);
}

// The non-specific tag "!" types a scalar as the plain scalar of its text, quoted or not, as
// the reference loader (PyYAML's safe loader, plain or on libyaml) does.
TEST(YamlDocuments, NonSpecificTagTypesTheScalarAsPlain) {
    const std::pair<const char*, Value> cases[] = {
        {"a: ! 12\n", Value(12)},
        {"a: ! \"12\"\n", Value(12)},
        {"a: ! '12'\n", Value(12)},
        {"a: ! yes\n", Value(true)},
        {"a: ! ~\n", Value::none()},
        {"a: ! 2.5\n", Value(2.5)},
        {"a: ! 2001-12-14\n", Value(make_date(2001, 12, 14))},
        {"a: ! text\n", Value("text")},
    };
    for (const auto& [doc, value] : cases) {
        const Yaml loaded = parse_yaml(doc);
        const Yaml* a = loaded.find("a");
        ASSERT_NE(a, nullptr) << doc;
        EXPECT_TRUE(a->scalar().identical(value)) << doc << " gave " << a->to_text();
    }
    // A "<<" so tagged is a merge key, as it is plain.
    EXPECT_TRUE(parse_yaml("a: {! <<: {b: 1}}\n") == parse_yaml("a: {b: 1}\n"));
}

// A collection takes its own standard tag or the non-specific "!"; any other tag, local ones
// included, has no constructor and is refused where it stands, as on a scalar. A merged
// mapping is taken for its entries, whatever its tag.
TEST(YamlDocuments, TagsOnCollections) {
    for (const char* doc : {"a: !!map {b: 1}\n", "a: ! {b: 1}\n"})
        EXPECT_TRUE(parse_yaml(doc) == parse_yaml("a: {b: 1}")) << doc;
    for (const char* doc : {"a: !!seq [1]\n", "a: ! [1]\n"}) EXPECT_TRUE(parse_yaml(doc) == parse_yaml("a: [1]")) << doc;
    EXPECT_TRUE(parse_yaml("a: {<<: !foo {b: 1}}\n") == parse_yaml("a: {b: 1}"));
    const std::pair<const char*, const char*> refused[] = {
        {"roll_rules: !foo {a: 1}\n", "could not determine a constructor for the tag '!foo' (line 1, column 13)"},
        {"limits: !bar\n  delta: {total: 1}\n",
         "could not determine a constructor for the tag '!bar' (line 1, column 9)"},
        {"a: [1, !foo [2]]\n", "could not determine a constructor for the tag '!foo' (line 1, column 8)"},
        {"%TAG !e! tag:example.com,2000:\n---\na: !e!list [1]\n",
         "could not determine a constructor for the tag 'tag:example.com,2000:list' (line 3, column 4)"},
        {"a: !!seq {b: 1}\n",
         "could not determine a constructor for the tag 'tag:yaml.org,2002:seq' (line 1, column 4)"},
        {"a: !!set {b: 1}\n",
         "could not determine a constructor for the tag 'tag:yaml.org,2002:set' (line 1, column 4)"},
    };
    for (const auto& [doc, error] : refused) {
        try {
            parse_yaml(doc);
            ADD_FAILURE() << "loaded " << doc;
        } catch (const YamlError& e) {
            EXPECT_STREQ(e.what(), error) << doc;
        }
    }
}

// A refused scalar is quoted in the message only by its start, however long it is.
TEST(YamlScalars, RefusalsQuoteOnlyTheStartOfALongScalar) {
    const std::string blanks(100'000, ' ');
    for (const std::string& text : {"a: !!int 'ten" + std::string(100'000, 'x') + "'\n",
                                    "a: 2025-01-17 25:00:00" + blanks + "\n"}) {
        try {
            parse_yaml(text);
            ADD_FAILURE() << "accepted " << text.substr(0, 30);
        } catch (const YamlError& e) {
            EXPECT_LT(std::string_view(e.what()).size(), 200u) << std::string_view(e.what()).substr(0, 80);
        }
    }
}

TEST(YamlDocuments, MappingsKeepOrderAndNest) {
    const Yaml doc = parse_yaml(
        "limits:\n"
        "  vega: {total: 750.0}\n"
        "  delta:\n"
        "    per_symbol: 500\n"
        "  theta_min: -50\n"
        "  tags: [a, 1, ~]\n"
        "roll_rules:\n");
    ASSERT_TRUE(doc.is_mapping());
    const Yaml* limits = doc.find("limits");
    ASSERT_NE(limits, nullptr);
    ASSERT_EQ(limits->keys().size(), 4u);
    EXPECT_EQ(limits->keys()[0], Value("vega"));
    EXPECT_EQ(limits->keys()[1], Value("delta"));
    EXPECT_TRUE(limits->find("delta")->find("per_symbol")->scalar().identical(Value(500)));
    EXPECT_TRUE(limits->find("vega")->find("total")->scalar().identical(Value(750.0)));
    const Yaml* tags = limits->find("tags");
    ASSERT_TRUE(tags->is_sequence());
    EXPECT_EQ(tags->size(), 3u);
    EXPECT_TRUE(tags->items()[2].is_none());
    EXPECT_TRUE(doc.find("roll_rules")->is_none());
    EXPECT_EQ(doc.find("Limits"), nullptr);
    EXPECT_EQ(limits->to_text(), "{'vega': {'total': 750.0}, 'delta': {'per_symbol': 500}, 'theta_min': -50, "
                                 "'tags': ['a', 1, None]}");
}

TEST(YamlDocuments, KeysAreTypedAndRepeatsKeepFirstPlace) {
    const Yaml doc = parse_yaml("on: 1\nk: 1\n2: x\nk: 2\n'3': y\n");
    ASSERT_EQ(doc.keys().size(), 4u);
    EXPECT_TRUE(doc.keys()[0].identical(Value(true)));
    EXPECT_EQ(doc.keys()[1], Value("k"));
    EXPECT_TRUE(doc.find("k")->scalar().identical(Value(2)));
    EXPECT_TRUE(doc.keys()[2].identical(Value(2)));
    EXPECT_EQ(doc.find("2"), nullptr);
    EXPECT_NE(doc.find("3"), nullptr);
    EXPECT_THROW(parse_yaml("? [1, 2]\n: 3\n"), YamlError);
}

TEST(YamlDocuments, MergeKeysAndAliases) {
    const Yaml doc = parse_yaml(
        "base: &b {p: 1, q: 2}\n"
        "other: &o {q: 3, r: 4}\n"
        "one: {<<: *b, q: 9}\n"
        "many: {<<: [*b, *o], w: 0}\n"
        "copy: *b\n");
    const Yaml* one = doc.find("one");
    EXPECT_TRUE(one->find("p")->scalar().identical(Value(1)));
    EXPECT_TRUE(one->find("q")->scalar().identical(Value(9)));
    const Yaml* many = doc.find("many");
    // Earlier merged mappings win over later ones.
    EXPECT_TRUE(many->find("q")->scalar().identical(Value(2)));
    EXPECT_TRUE(many->find("r")->scalar().identical(Value(4)));
    EXPECT_EQ(many->find("<<"), nullptr);
    EXPECT_TRUE(*doc.find("copy") == *doc.find("base"));
    // Keys are typed like values: "on" is a boolean key, "y" stays text.
    EXPECT_TRUE(parse_yaml("{on: 1}").keys().at(0).identical(Value(true)));
    EXPECT_TRUE(parse_yaml("{y: 1}").keys().at(0).identical(Value("y")));
}

TEST(YamlDocuments, EmptyBrokenAndSeveralDocuments) {
    EXPECT_TRUE(parse_yaml("").is_none());
    EXPECT_TRUE(parse_yaml("# only a comment\n").is_none());
    EXPECT_FALSE(parse_yaml("[]").truthy());
    EXPECT_TRUE(parse_yaml("[0]").truthy());
    EXPECT_FALSE(parse_yaml("0").truthy());
    EXPECT_THROW(parse_yaml("a: [1,\n"), YamlError);
    EXPECT_THROW(parse_yaml("a: 1\n---\nb: 2\n"), YamlError);
    EXPECT_THROW(parse_yaml("a: *nowhere\n"), YamlError);
}

// Text that is no YAML is refused at once: a stray comma or closing bracket once made the
// parser allocate without end, and an unclosed quote or an empty flow item was taken.
TEST(YamlDocuments, MalformedTextIsRefused) {
    for (const char* text : {",", ",]", ", ]", ",}", "a: [1,,2]\n", "a: \"x\n"}) {
        EXPECT_THROW(parse_yaml(text), YamlError) << text;
    }
}

TEST(YamlFiles, ReadsUtf8AndRefusesOtherBytes) {
    const quillon::testing::ScratchDir scratch("quillon-yaml-test-");
    const auto& dir = scratch.path();
    {
        std::ofstream(dir / "ok.yaml") << "name: caf\xc3\xa9\nlimit: 1e3\n";
        std::ofstream(dir / "bad.yaml") << "name: caf\xe9\n";
    }
    const Yaml ok = load_yaml_file(dir / "ok.yaml");
    EXPECT_EQ(ok.find("name")->scalar(), Value("caf\xc3\xa9"));
    EXPECT_TRUE(ok.find("limit")->scalar().identical(Value("1e3")));
    EXPECT_THROW(load_yaml_file(dir / "bad.yaml"), ValueError);
    EXPECT_THROW(load_yaml_file(dir / "absent.yaml"), FileNotFoundError);
    EXPECT_THROW(load_yaml_file(dir), Error);
}

TEST(YamlNodes, BuiltInCodeCompareWithParsed) {
    const Yaml built = Yaml::mapping({{"delta", Yaml::mapping({{"per_symbol", 500}})}, {"theta_min", -50.5},
                                      {"list", Yaml::sequence({1, "a"})}, {"nothing", Yaml()}});
    EXPECT_TRUE(built == parse_yaml("delta: {per_symbol: 500}\ntheta_min: -50.5\nlist: [1, a]\nnothing: ~\n"));
    EXPECT_FALSE(built == parse_yaml("delta: {per_symbol: 500.0}\ntheta_min: -50.5\nlist: [1, a]\nnothing: ~\n"));
    EXPECT_THROW(built.scalar(), TypeError);
    EXPECT_THROW(Yaml(1).set(Value("k"), Yaml()), TypeError);
}

// Anchors that repeat the one before: `levels` lines of `fanout` aliases each.
std::string alias_bomb(int levels, int fanout) {
    std::string doc = "a0: &a0 [x]\n";
    for (int l = 1; l <= levels; ++l) {
        doc += "a" + std::to_string(l) + ": &a" + std::to_string(l) + " [";
        for (int i = 0; i < fanout; ++i) doc += (i ? ", *a" : "*a") + std::to_string(l - 1);
        doc += "]\n";
    }
    return doc;
}

// The same with merge keys: each mapping merges the one before `fanout` times, so the keys
// collapse but the work does not.
std::string merge_bomb(int levels, int fanout) {
    std::string doc = "m0: &m0 {k: 1}\n";
    for (int l = 1; l <= levels; ++l) {
        doc += "m" + std::to_string(l) + ": &m" + std::to_string(l) + " {<<: [";
        for (int i = 0; i < fanout; ++i) doc += (i ? ", *m" : "*m") + std::to_string(l - 1);
        doc += "]}\n";
    }
    return doc;
}

TEST(YamlLimits, AliasExpansionIsRefusedPastTheNodeLimit) {
    struct Case {
        const char* name;
        std::string doc;
        const char* error;
    };
    const char* TOO_MANY = "document holds more than 250000 nodes once its aliases are expanded";
    const Case cases[] = {
        // Each expands to 23^4 (280,000) nodes, not far past the limit, so that losing it
        // shows as a document loaded, not as one that takes all memory.
        {"280,000 nodes from five lines", alias_bomb(4, 23), TOO_MANY},
        {"merged mappings", merge_bomb(4, 23), TOO_MANY},
        // A node that holds an alias of itself would repeat without end: the refusal names
        // the alias and where it stands.
        {"an anchor inside itself", "a: &a [*a, *a]\n",
         "found alias 'a' inside the node its anchor names, which would repeat without end (line 1, column 8)"},
        {"a mapping merged into itself", "a: &a {b: 1, <<: *a}\n",
         "found alias 'a' inside the node its anchor names, which would repeat without end (line 1, column 18)"},
        {"an anchor taken again around its alias", "a: &a 1\nb: &a [*a]\n",
         "found alias 'a' inside the node its anchor names, which would repeat without end (line 2, column 8)"},
    };
    for (const auto& c : cases) {
        try {
            parse_yaml(c.doc);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const YamlError& e) {
            EXPECT_STREQ(e.what(), c.error) << c.name;
        }
    }

    // The limit itself: a top-level list holding an anchored list of 999 items and its
    // aliases counts 1 + copies * 1000 nodes, of a single byte each, far below the byte limit.
    auto copies_of_a_thousand = [](int copies) {
        std::string doc = "- &a [";
        for (int i = 0; i < 999; ++i) doc += i ? ", 0" : "0";
        doc += "]\n";
        for (int i = 1; i < copies; ++i) doc += "- *a\n";
        return doc;
    };
    EXPECT_EQ(parse_yaml(copies_of_a_thousand(249)).size(), 249u);
    EXPECT_THROW(parse_yaml(copies_of_a_thousand(250)), YamlError);
}

TEST(YamlLimits, RepeatedTextIsRefusedPastTheByteLimit) {
    // One anchored text of a MiB and its aliases, as items or as keys: few nodes, many bytes.
    const std::string mib(std::size_t{1} << 20, 'x');
    struct Shape {
        const char* name;
        std::string first, next;
    };
    const Shape shapes[] = {
        {"items", "- &s " + mib + "\n", "- *s\n"},
        {"keys of null", "- ? &s " + mib + "\n", "- ? *s\n"},
    };
    const int fits = static_cast<int>(YAML_MAX_TEXT_BYTES / mib.size());
    for (const auto& shape : shapes) {
        auto copies = [&](int n) {
            std::string doc = shape.first;
            for (int i = 1; i < n; ++i) doc += shape.next;
            return doc;
        };
        EXPECT_EQ(parse_yaml(copies(fits)).size(), static_cast<std::size_t>(fits)) << shape.name;
        try {
            parse_yaml(copies(fits + 1));
            ADD_FAILURE() << shape.name << ": loaded";
        } catch (const YamlError& e) {
            EXPECT_STREQ(e.what(), "document holds more than 33554432 bytes of scalars once its aliases are expanded")
                << shape.name;
        }
    }
}

TEST(YamlLimits, RefusalsNameTheLimitPassed) {
    using Limit = YamlLimitError::Limit;
    // 250,001 nodes written out (no alias needed), and 33 MiB of one text named 33 times.
    std::string items = "[0";
    for (std::size_t i = 1; i < YAML_MAX_NODES; ++i) items += ",0";
    items += "]";
    std::string texts = "- &s " + std::string(std::size_t{1} << 20, 'x') + "\n";
    for (int i = 0; i < 32; ++i) texts += "- *s\n";
    const std::pair<std::string, Limit> cases[] = {
        {items, Limit::Nodes},
        {alias_bomb(4, 23), Limit::Nodes},
        {texts, Limit::TextBytes},
    };
    for (const auto& [doc, limit] : cases) {
        try {
            parse_yaml(doc);
            ADD_FAILURE() << "loaded " << doc.substr(0, 20);
        } catch (const YamlLimitError& e) {
            EXPECT_EQ(e.limit, limit) << e.what();
        }
    }
}

// A tag is text the parser spells out for each node that bears it, whatever the length of
// its handle: its bytes count in the budget, on collections and on scalars alike.
TEST(YamlLimits, TagBytesCountInTheTextBudget) {
    const std::string prefix = "%TAG !e! tag:example.com,2000:" + std::string(40'000, 'x') + "\n---\n";
    // A thousand empty lists, each tagged with the 40,000-byte prefix: 40 MB of tags in a
    // 50 KB text. Without their bytes counted, the list is read whole and refused by a tag.
    std::string lists = prefix + "[";
    for (int i = 0; i < 1000; ++i) lists += "!e!a [], ";
    lists += "]\n";
    // An anchored text and its aliases fill the budget to a little less than a scalar's
    // 40,000-byte tag, and not to its one byte of text. Without its tag counted, that
    // scalar is refused by its tag, naming no limit.
    const std::size_t aliases = 511;
    const std::size_t text = (YAML_MAX_TEXT_BYTES - 20'000) / (aliases + 1);
    ASSERT_LE(2 + (aliases + 1) * text + 1, YAML_MAX_TEXT_BYTES);
    ASSERT_GT(2 + (aliases + 1) * text + 40'000, YAML_MAX_TEXT_BYTES);
    std::string scalar = prefix + "a: &a " + std::string(text, 'y') + "\nb: [";
    for (std::size_t i = 0; i < aliases; ++i) scalar += "*a, ";
    scalar += "!e!z v]\n";
    for (const auto& [name, doc] : {std::pair{"tagged lists", lists}, std::pair{"a tagged scalar", scalar}}) {
        try {
            parse_yaml(doc);
            ADD_FAILURE() << name << ": loaded";
        } catch (const YamlLimitError& e) {
            EXPECT_EQ(e.limit, YamlLimitError::Limit::TextBytes) << name;
        } catch (const YamlError& e) {
            ADD_FAILURE() << name << ": refused naming no limit: " << e.what();
        }
    }
}

// Nodes 500 levels deep are refused in each form, 499 levels load; aliases may not nest the
// tree past 512 levels either, as its copies, comparisons and texts recurse per level.
TEST(YamlLimits, NestingIsRefusedPastItsDepth) {
    // Each form with its deepest node `depth` levels down (the top node is level 1).
    auto flow_sequences = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto flow_mappings = [](int depth) {
        std::string doc;
        for (int i = 1; i < depth; ++i) doc += "{a: ";
        return doc + "1" + std::string(depth - 1, '}');
    };
    auto block_sequences = [](int depth) {
        std::string doc;
        for (int i = 1; i < depth; ++i) doc += std::string(2 * (i - 1), ' ') + "-\n";
        return doc + std::string(2 * (depth - 1), ' ') + "x\n";
    };
    auto block_mappings = [](int depth) {
        std::string doc;
        for (int i = 1; i < depth; ++i) doc += std::string(2 * (i - 1), ' ') + "k:\n";
        return doc + std::string(2 * (depth - 1), ' ') + "x\n";
    };
    using Form = std::string (*)(int);
    for (const Form form : {Form(flow_sequences), Form(flow_mappings), Form(block_sequences), Form(block_mappings)}) {
        EXPECT_NO_THROW(parse_yaml(form(499))) << form(3);
        try {
            parse_yaml(form(500));
            ADD_FAILURE() << "loaded 500 levels of " << form(3);
        } catch (const YamlError& e) {
            EXPECT_TRUE(std::string_view(e.what()).starts_with("document nested too deeply")) << e.what();
        }
    }

    // An anchored list 300 levels high named by an alias `depth` levels down.
    auto nested_alias = [&](int depth) {
        return "- &a " + flow_sequences(300) + "\n- " + std::string(depth - 2, '[') + "*a" + std::string(depth - 2, ']') + "\n";
    };
    const Yaml deepest = parse_yaml(nested_alias(213));
    EXPECT_TRUE(deepest == parse_yaml(nested_alias(213))) << "a tree 512 levels deep is compared";
    try {
        parse_yaml(nested_alias(214));
        ADD_FAILURE() << "loaded 513 levels";
    } catch (const YamlError& e) {
        EXPECT_STREQ(e.what(), "document nested too deeply by alias 'a' (line 2, column 215)");
    }
}

// NaN keys all hash alike and equal nothing: each used to be compared with every earlier one.
TEST(YamlLimits, ManyNanKeysAreEachKept) {
    std::string doc;
    for (int i = 0; i < 50000; ++i) doc += ".nan: " + std::to_string(i) + "\n";
    const Yaml big = parse_yaml(doc);
    ASSERT_EQ(big.size(), 50000u);
    EXPECT_TRUE(big.keys()[49999].is_nan());
    EXPECT_TRUE(big.items()[49999].scalar().identical(Value(49999)));
}

TEST(YamlLimits, AWideMappingKeepsEachKeyOnce) {
    // Every key used to be compared with every earlier one.
    std::string doc;
    for (int i = 0; i < 100000; ++i) doc += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    doc += "k7: last\n";
    // Comparing every key with all earlier ones took minutes here.
    const Yaml big = parse_yaml(doc);
    ASSERT_EQ(big.size(), 100000u);
    EXPECT_EQ(big.keys()[99999], Value("k99999"));
    EXPECT_EQ(big.find("k7")->scalar(), Value("last")) << "a repeat keeps the first place, the last value";

    // Keys equal as values are one key, whatever their spelling; NaN never equals itself.
    const Yaml mixed = Yaml::mapping_of({{Value(1), 1}, {Value(1.0), 2}, {Value(true), 3}, {Value("1"), 4},
                                         {Value::nan(), 5}, {Value::nan(), 6}, {Value(-0.0), 7}, {Value(0), 8},
                                         {Value::none(), 9}, {Value::none(), 10}});
    ASSERT_EQ(mixed.size(), 6u);
    EXPECT_TRUE(mixed.keys()[0].identical(Value(1)));
    EXPECT_TRUE(mixed.items()[0].scalar().identical(Value(3)));
    EXPECT_TRUE(mixed.keys()[4].identical(Value(-0.0)));
    EXPECT_TRUE(mixed.items()[4].scalar().identical(Value(8)));
    EXPECT_TRUE(mixed.items()[5].scalar().identical(Value(10)));
}

TEST(YamlFiles, OnlyRegularFilesUpToTheSizeLimit) {
    const quillon::testing::ScratchDir scratch("quillon-yaml-test-");
    const auto& dir = scratch.path();
    ASSERT_EQ(::mkfifo((dir / "fifo.yaml").c_str(), 0600), 0);
    EXPECT_THROW(load_yaml_file(dir / "fifo.yaml"), RuntimeError);
    EXPECT_THROW(load_yaml_file("/dev/zero"), RuntimeError);
    std::ofstream(dir / "big.yaml") << "k: " << std::string(YAML_MAX_FILE_BYTES, 'x') << "\n";
    EXPECT_THROW(load_yaml_file(dir / "big.yaml"), quillon::lib::files::FileTooLargeError);
}

}  // namespace
