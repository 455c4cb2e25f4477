/*
 * Holds JsonWriter to the text that nlohmann's dump(2) gives, plus a final newline. Each document
 * is written in up to four ways: whole, by begin, key and end calls, with its first member made in
 * a callback, and with members copied in from temporary files. The sink callback collects the
 * text, which is compared once finish has run.
 */
#include "lib/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace quillon::lib {
namespace {

using json = nlohmann::ordered_json;

// Writes v piece by piece: every object and array opened, filled and closed by hand.
void write_by_pieces(JsonWriter& out, const json& v) {
    // Recurses down to the scalars, which go to value. A member's key must be written just before
    // its value, and an empty container is a begin followed at once by its end.
    if (v.is_object()) {
        out.begin_object();
        for (const auto& [name, member] : v.items()) {
            out.key(name);
            write_by_pieces(out, member);
        }
        out.end();
    } else if (v.is_array()) {
        out.begin_array();
        for (const json& element : v) write_by_pieces(out, element);
        out.end();
    } else {
        out.value(v);
    }
}

// Written whole, piece by piece, or with one member made as it is written, a document
// comes out as dump(2) prints it, bad UTF-8 replaced, and reaches the sink in blocks.
TEST(JsonWriter, WritesWhatDumpWouldPrint) {
    // The byte 0xE9 followed by a space is no valid UTF-8 and must be replaced, while the
    // four-byte sequence after it is valid and must survive.
    const std::string bad_utf8 = std::string("caf") + '\xe9' + " \xf0\x9f\x98\x80";
    // Empty containers, bare scalars, negative zero and NaN, which dump prints as null, each take
    // their own path through the formatting.
    std::vector<json> documents = {
        json::parse(R"({"ok": true, "mode": "local", "snapshots": [], "missing_symbols": ["A", "B"], "n": 2})"),
        json::parse(R"([{"a": {}, "b": [[], [1, 2.5, -0.0, 1e300]], "c": null}, "text \"quoted\"\n", {}])"),
        json::object(),
        json::array(),
        json(3),
        json("plain"),
        json{{"nan", std::numeric_limits<double>::quiet_NaN()}, {bad_utf8, bad_utf8}, {"deep", {{"x", {{"y", {1}}}}}}},
    };
    // The names alone take 5000 * 30 = 150000 bytes, more than the 131072 (128 << 10) from which
    // several blocks are expected.
    json large = json::array();
    for (int i = 0; i < 5000; ++i) large.push_back({{"row", i}, {"name", std::string(30, 'x')}});
    documents.push_back(large);
    for (const json& doc : documents) {
        // Without the replace handler, dump would throw on the invalid byte.
        const std::string expected = doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
        std::string whole, pieces, streamed;
        std::size_t blocks = 0;
        {
            JsonWriter out([&](std::string_view text) {
                whole += text;
                ++blocks;
            });
            out.value(doc);
            out.finish();
        }
        {
            JsonWriter out([&](std::string_view text) { pieces += text; });
            write_by_pieces(out, doc);
            out.finish();
        }
        // Only an object with a member has something to stream; for other documents the comparison
        // below is met by assignment.
        if (doc.is_object() && !doc.empty()) {
            const std::string streamed_key = doc.items().begin().key();
            JsonWriter out([&](std::string_view text) { streamed += text; });
            out.object(doc, streamed_key, [&] { write_by_pieces(out, doc.begin().value()); });
            out.finish();
        } else {
            streamed = expected;
        }
        // Each member's value written apart, one level down, and then copied in.
        std::string copied;
        {
            JsonWriter out([&](std::string_view text) { copied += text; });
            if (doc.is_object()) {
                out.begin_object();
                for (const auto& [name, member] : doc.items()) {
                    std::FILE* aside = std::tmpfile();
                    ASSERT_NE(aside, nullptr);
                    // The final 1 starts this writer one level deep, so nested lines already carry
                    // the indentation they need inside the outer object.
                    JsonWriter apart([&](std::string_view text) { std::fwrite(text.data(), 1, text.size(), aside); }, 1);
                    write_by_pieces(apart, member);
                    // Text still held by the writer must reach the file before it is rewound and
                    // copied.
                    apart.flush();
                    std::rewind(aside);
                    out.key(name);
                    out.value_from(aside);
                    std::fclose(aside);
                }
                out.end();
            } else {
                out.value(doc);
            }
            out.finish();
        }
        EXPECT_EQ(whole, expected);
        EXPECT_EQ(pieces, expected);
        EXPECT_EQ(streamed, expected);
        EXPECT_EQ(copied, expected);
        if (expected.size() > (128 << 10)) {
            EXPECT_GT(blocks, 1u);
        }
    }
}

}  // namespace
}  // namespace quillon::lib
