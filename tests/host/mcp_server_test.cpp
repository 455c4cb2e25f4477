#include "host/mcp/server.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "host/mcp/stdio.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "../test_files.hpp"

namespace quillon::host::mcp {
namespace {

using lib::Value;

ResourceTemplate price_template() {
    return ResourceTemplate{
        .uri_template = "ibkr://stock/price/{symbol}",
        .name = "price",
        .description = "d",
        .fn = [](const Arguments& a) -> lib::Task<Json> { co_return Json{{"args", to_json(a)}}; },
        .parameters = Json{{"symbol", {{"type", "string"}, {"description", "s"}}},
                           {"days", {{"type", "integer"}, {"description", "n"}, {"default", 1}}}},
    };
}

TEST(ResourceTemplate, MatchesPathAndQueryWithTypedParameters) {
    const auto t = price_template();
    struct Case {
        const char* uri;
        std::optional<lib::Record> args;  // nullopt: no match
    };
    const Case cases[] = {
        {"ibkr://stock/price/AAPL", lib::Record{{"symbol", "AAPL"}, {"days", 1}}},
        {"ibkr://stock/price/AAPL?days=5", lib::Record{{"symbol", "AAPL"}, {"days", 5}}},
        {"ibkr://stock/price/AAPL?days=-3", lib::Record{{"symbol", "AAPL"}, {"days", -3}}},
        {"ibkr://stock/price/AAPL?days=2.9", lib::Record{{"symbol", "AAPL"}, {"days", 2.9}}},
        {"ibkr://stock/price/AAPL?days=+.5e1", lib::Record{{"symbol", "AAPL"}, {"days", 5.0}}},
        // Past the ends of their types numbers are held there: still very large, or very small.
        {"ibkr://stock/price/AAPL?days=9223372036854775808",
         lib::Record{{"symbol", "AAPL"}, {"days", std::numeric_limits<std::int64_t>::max()}}},
        {"ibkr://stock/price/AAPL?days=-99999999999999999999999",
         lib::Record{{"symbol", "AAPL"}, {"days", std::numeric_limits<std::int64_t>::min()}}},
        {"ibkr://stock/price/AAPL?days=1e999", lib::Record{{"symbol", "AAPL"}, {"days", std::numeric_limits<double>::max()}}},
        {"ibkr://stock/price/%20aapl", lib::Record{{"symbol", " aapl"}, {"days", 1}}},
        {"ibkr://stock/price/BRK.B?", lib::Record{{"symbol", "BRK.B"}, {"days", 1}}},
        {"ibkr://stock/price/", std::nullopt},
        {"ibkr://stock/price/A/B", std::nullopt},
        {"ibkr://stock/prices/AAPL", std::nullopt},
        {"IBKR://stock/price/AAPL", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = t.match(c.uri);
        ASSERT_EQ(got.has_value(), c.args.has_value()) << c.uri;
        if (!got) continue;
        ASSERT_EQ(got->keys(), c.args->keys()) << c.uri;
        for (const auto& [k, v] : *c.args) EXPECT_TRUE(got->at(k).identical(v)) << c.uri << " " << k;
    }
}

TEST(ResourceTemplate, RefusesUnusableArgumentsOfAMatchingUri) {
    const auto t = price_template();
    for (const char* uri : {"ibkr://stock/price/AAPL?days=abc", "ibkr://stock/price/AAPL?days=",
                            "ibkr://stock/price/AAPL?days=inf", "ibkr://stock/price/AAPL?days=nan",
                            "ibkr://stock/price/AAPL?days=.", "ibkr://stock/price/AAPL?days=1e",
                            "ibkr://stock/price/AAPL?days=1.2.3", "ibkr://stock/price/AAPL?days=0x10",
                            "ibkr://stock/price/AAPL?days=-", "ibkr://stock/price/AAPL?days=5%20",
                            "ibkr://stock/price/AAPL?days=1&days=2", "ibkr://stock/price/AAPL?limit=5",
                            "ibkr://stock/price/AAPL?symbol=MSFT", "ibkr://stock/price/A%2", "ibkr://stock/price/A%zz",
                            "ibkr://stock/price/%FF", "ibkr://stock/price/A%0AB"}) {
        EXPECT_THROW(t.match(uri), InvalidParams) << uri;
    }
    auto required = t;
    required.parameters["days"].erase("default");
    EXPECT_THROW(required.match("ibkr://stock/price/AAPL"), InvalidParams);
}

TEST(FastMCP, RefusesTemplatesItCannotServe) {
    FastMCP server("t");
    auto t = price_template();
    t.uri_template = "ibkr://x/{other}";
    EXPECT_THROW(server.add_resource(t), lib::ValueError);
    t.uri_template = "ibkr://x/{symbol";
    EXPECT_THROW(server.add_resource(t), lib::ValueError);
    t.fn = nullptr;
    t.uri_template = "ibkr://x/{symbol}";
    EXPECT_THROW(server.add_resource(t), lib::ValueError);
    EXPECT_THROW(server.add_resource(FunctionResource{.uri = "", .name = "x", .description = "", .fn = price_template().fn}), lib::ValueError);
    EXPECT_EQ(server.resource_manager().templates.size(), 0u);
}

// A server with one fixed resource and one template, driven message by message.
class Dispatch : public ::testing::Test {
protected:
    Dispatch() {
        server.add_resource(FunctionResource{
            .uri = "test://fixed",
            .name = "fixed",
            .description = "a fixed one",
            .fn = [this](const Arguments&) -> lib::Task<Json> {
                // The request's context carries the lifespan object.
                const auto& ctx = server.get_context().request_context();
                co_return Json{{"lifespan", std::any_cast<int>(ctx.lifespan_context)}, {"id", ctx.request_id}};
            },
        });
        server.add_resource(FunctionResource{
            .uri = "test://broken",
            .name = "broken",
            .description = "",
            .fn = [](const Arguments&) -> lib::Task<Json> {
                throw lib::RuntimeError("disk on fire at /secret/path");
                co_return Json();
            },
        });
        server.add_resource(price_template());
        server.set_lifespan_context(42);
    }

    Json send(const std::string& line) {
        auto reply = loop.run(server.handle_message(line));
        return reply ? Json::parse(*reply) : Json();
    }
    Json request(const std::string& method, const Json& params, int id = 7) {
        Json msg{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
        if (!params.is_null()) msg["params"] = params;
        return send(msg.dump());
    }
    void initialize() {
        ASSERT_TRUE(request("initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}})
                        .contains("result"));
        EXPECT_TRUE(send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").is_null());
    }

    FastMCP server{"quillon-test", "1.2.3"};
    lib::EventLoop loop;
};

TEST_F(Dispatch, InitializeNegotiatesTheProtocolVersion) {
    // Only ping is served before initialize.
    EXPECT_EQ(request("resources/list", nullptr)["error"]["code"], INVALID_REQUEST);
    EXPECT_EQ(request("ping", nullptr)["result"], Json::object());
    EXPECT_EQ(request("initialize", {{"capabilities", Json::object()}})["error"]["code"], INVALID_PARAMS);

    const Json r = request("initialize", {{"protocolVersion", "1999-01-01"}, {"capabilities", Json::object()}});
    EXPECT_EQ(r["id"], 7);
    EXPECT_EQ(r["result"]["protocolVersion"], FastMCP::supported_protocol_versions().front());
    EXPECT_EQ(r["result"]["serverInfo"], (Json{{"name", "quillon-test"}, {"version", "1.2.3"}}));
    EXPECT_TRUE(r["result"]["capabilities"].contains("resources"));
    EXPECT_EQ(request("initialize", {{"protocolVersion", "2025-06-18"}})["error"]["code"], INVALID_REQUEST);

    for (const auto& v : FastMCP::supported_protocol_versions()) {
        FastMCP other("x");
        Json msg{{"jsonrpc", "2.0"}, {"id", "a"}, {"method", "initialize"}, {"params", {{"protocolVersion", v}}}};
        EXPECT_EQ(Json::parse(*loop.run(other.handle_message(msg.dump())))["result"]["protocolVersion"], v);
    }
}

TEST_F(Dispatch, MalformedMessagesGetJsonRpcErrors) {
    initialize();
    struct Case {
        const char* line;
        int code;
        Json id;
    };
    const Case cases[] = {
        {"not json", PARSE_ERROR, nullptr},
        {R"({"jsonrpc":"2.0","id":1,"method":)", PARSE_ERROR, nullptr},
        {"[]", INVALID_REQUEST, nullptr},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", INVALID_REQUEST, nullptr},
        {"42", INVALID_REQUEST, nullptr},
        {R"({"id":1,"method":"ping"})", INVALID_REQUEST, 1},
        {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", INVALID_REQUEST, 1},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", INVALID_REQUEST, nullptr},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", INVALID_REQUEST, nullptr},
        {R"({"jsonrpc":"2.0","id":"x","method":7})", INVALID_REQUEST, "x"},
        {R"({"jsonrpc":"2.0","id":2})", INVALID_REQUEST, 2},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})", METHOD_NOT_FOUND, 3},
        {R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":[1]})", INVALID_PARAMS, 4},
        {R"({"jsonrpc":"2.0","id":5,"method":"resources/read","params":{}})", INVALID_PARAMS, 5},
        {R"({"jsonrpc":"2.0","id":5,"method":"resources/read","params":{"uri":5}})", INVALID_PARAMS, 5},
        {R"({"jsonrpc":"2.0","id":6,"method":"resources/list","params":{"cursor":"abc"}})", INVALID_PARAMS, 6},
    };
    for (const auto& c : cases) {
        const Json r = send(c.line);
        EXPECT_EQ(r["jsonrpc"], "2.0") << c.line;
        EXPECT_EQ(r["error"]["code"], c.code) << c.line;
        EXPECT_EQ(r["id"], c.id) << c.line;
    }
    // Nesting that would exhaust the stack is refused before parsing; ordinary depth is fine.
    const std::string deep = R"({"jsonrpc":"2.0","id":8,"method":"ping","params":{"x":)" + std::string(200000, '[') +
                             std::string(200000, ']') + "}}";
    EXPECT_EQ(send(deep)["error"]["code"], INVALID_REQUEST);
    EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":8,"method":"ping","params":{"x":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["}})")["result"],
              Json::object());
    // Notifications and a client's responses are never answered.
    EXPECT_TRUE(send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})").is_null());
    EXPECT_TRUE(send(R"({"jsonrpc":"2.0","method":"resources/read"})").is_null());
    EXPECT_TRUE(send(R"({"jsonrpc":"2.0","id":9,"result":{}})").is_null());
    EXPECT_EQ(request("ping", nullptr)["result"], Json::object());
}

// Protocol version 2025-03-26 has JSON-RPC batches; the versions before and after it do not.
TEST_F(Dispatch, BatchesAreServedOnlyUnderTheVersionThatHasThem) {
    const std::string batch =
        R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}},)"
        R"({"jsonrpc":"2.0","id":"b","method":"resources/read","params":{"uri":"test://fixed"}},)"
        R"({"jsonrpc":"2.0","id":9,"result":{}},)"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call"},)"
        R"(42,)"
        R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":{"uri":"test://broken"}}])";
    for (const char* version : {"2024-11-05", "2025-06-18", "2025-11-25"}) {
        FastMCP other("x");
        Json init{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", {{"protocolVersion", version}}}};
        loop.run(other.handle_message(init.dump()));
        const Json r = Json::parse(*loop.run(other.handle_message(batch)));
        EXPECT_EQ(r["error"]["code"], INVALID_REQUEST) << version;
        EXPECT_TRUE(r["id"].is_null()) << version;
    }
    // Before initialize no version is agreed: refused as well.
    EXPECT_EQ(send(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])")["error"]["code"], INVALID_REQUEST);

    ASSERT_TRUE(request("initialize", {{"protocolVersion", "2025-03-26"}})["result"]["protocolVersion"] == "2025-03-26");
    const Json replies = send(batch);
    ASSERT_TRUE(replies.is_array()) << replies.dump();
    ASSERT_EQ(replies.size(), 5u);  // no reply to the notification or to the client's response
    EXPECT_EQ(replies[0], (Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}}));
    EXPECT_EQ(replies[1]["id"], "b");
    EXPECT_EQ(replies[1]["result"]["contents"][0]["text"], R"({"lifespan":42,"id":"b"})");
    EXPECT_EQ(replies[2]["id"], 3);
    EXPECT_EQ(replies[2]["error"]["code"], METHOD_NOT_FOUND);
    EXPECT_TRUE(replies[3]["id"].is_null());
    EXPECT_EQ(replies[3]["error"]["code"], INVALID_REQUEST);
    EXPECT_EQ(replies[4]["id"], 4);
    EXPECT_EQ(replies[4]["error"]["code"], INTERNAL_ERROR);

    struct Case {
        const char* line;
        Json reply;  // null: no reply at all
    };
    const Case cases[] = {
        // An empty batch is one invalid request, not an empty array.
        {"[]", Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", INVALID_REQUEST}, {"message", "Invalid Request"}}}}},
        {R"([1,2])", Json::array({Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", INVALID_REQUEST}, {"message", "Invalid Request"}}}},
                                  Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", INVALID_REQUEST}, {"message", "Invalid Request"}}}}})},
        // Notifications and responses only: nothing is written back.
        {R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":5,"result":{}}])", nullptr},
        // A batch inside a batch is one invalid message.
        {R"([[{"jsonrpc":"2.0","id":1,"method":"ping"}]])",
         Json::array({Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", INVALID_REQUEST}, {"message", "Invalid Request"}}}}})},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"})", Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", PARSE_ERROR}, {"message", "Parse error"}}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(send(c.line), c.reply) << c.line;
    EXPECT_EQ(request("initialize", {{"protocolVersion", "2025-03-26"}})["error"]["code"], INVALID_REQUEST);
}

// An incoming message is read without keeping its key order: a parse that keeps it looks
// every key up one by one, and a message of a few hundred thousand keys took minutes.
// Repeated keys keep meaning what they did: the last one counts.
TEST_F(Dispatch, AMessageOfManyKeysIsRead) {
    initialize();
    constexpr int KEYS = 100000;
    std::string many;
    for (int i = 0; i < KEYS; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{)" + many + R"("last":0}})"),
              (Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}}));
    const Json read = send(R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{)" + many +
                           R"("uri":"test://none","uri":"test://fixed"}})");
    EXPECT_EQ(read["result"]["contents"][0]["uri"], "test://fixed") << read.dump().substr(0, 200);
}

TEST_F(Dispatch, ListsAndReadsResources) {
    initialize();
    const Json list = request("resources/list", nullptr)["result"]["resources"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (Json{{"uri", "test://fixed"}, {"name", "fixed"}, {"description", "a fixed one"},
                              {"mimeType", "application/json"}}));
    const Json templates = request("resources/templates/list", Json::object())["result"]["resourceTemplates"];
    ASSERT_EQ(templates.size(), 1u);
    EXPECT_EQ(templates[0]["uriTemplate"], "ibkr://stock/price/{symbol}");

    const Json fixed = request("resources/read", {{"uri", "test://fixed"}}, 11)["result"]["contents"];
    ASSERT_EQ(fixed.size(), 1u);
    EXPECT_EQ(fixed[0]["uri"], "test://fixed");
    EXPECT_EQ(fixed[0]["mimeType"], "application/json");
    EXPECT_EQ(Json::parse(fixed[0]["text"].get<std::string>()), (Json{{"lifespan", 42}, {"id", 11}}));

    const Json priced = request("resources/read", {{"uri", "ibkr://stock/price/MSFT?days=3"}})["result"]["contents"];
    EXPECT_EQ(Json::parse(priced[0]["text"].get<std::string>())["args"], (Json{{"symbol", "MSFT"}, {"days", 3}}));
    // Outside a request there is no context.
    EXPECT_THROW(server.get_context().request_context(), lib::RuntimeError);
}

TEST_F(Dispatch, ReadErrorsNameNoInternals) {
    initialize();
    lib::log::CaptureSink logs;
    const Json missing = request("resources/read", {{"uri", "test://none"}});
    EXPECT_EQ(missing["error"]["code"], RESOURCE_NOT_FOUND);
    EXPECT_EQ(missing["error"]["data"]["uri"], "test://none");
    EXPECT_EQ(request("resources/read", {{"uri", "ibkr://stock/price/A?days=x"}})["error"]["code"], INVALID_PARAMS);

    const Json broken = request("resources/read", {{"uri", "test://broken"}});
    EXPECT_EQ(broken["error"]["code"], INTERNAL_ERROR);
    EXPECT_EQ(broken["error"]["message"], "Internal error");
    const auto logged = logs.at_level(lib::log::Level::error);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].exception.find("disk on fire"), std::string::npos);
    // The server keeps serving.
    EXPECT_EQ(request("ping", nullptr)["result"], Json::object());
}

// Received values are quoted by their start in replies and log lines alike: a huge method,
// URI, query parameter or client name never comes back whole.
TEST_F(Dispatch, ReceivedValuesAreQuotedCut) {
    const std::string huge(100'000, 'k');
    const std::string cut = std::string(lib::ECHO_MAX_CHARS, 'k') + "\u2026";
    lib::log::CaptureSink logs;
    ASSERT_TRUE(request("initialize", {{"protocolVersion", "2025-06-18"}, {"clientInfo", {{"name", huge}}}})
                    .contains("result"));
    struct Case {
        const char* name;
        Json message;
        int code;
        std::string text;  // the error message
        Json data;
    };
    auto read = [](const std::string& uri) {
        return Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "resources/read"}, {"params", {{"uri", uri}}}};
    };
    const Case cases[] = {
        {"unknown query parameter", read("ibkr://stock/price/AAPL?" + huge + "=1"), INVALID_PARAMS,
         "Invalid params: Unknown query parameter '" + cut + "'", nullptr},
        {"unknown URI", read(huge), RESOURCE_NOT_FOUND, "Resource not found", Json{{"uri", cut}}},
        {"unknown method", Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", huge}}, METHOD_NOT_FOUND,
         "Method not found", nullptr},
    };
    for (const auto& c : cases) {
        const std::string line = *loop.run(server.handle_message(c.message.dump()));
        EXPECT_LT(line.size(), 1000u) << c.name;
        const Json r = Json::parse(line);
        EXPECT_EQ(r["error"]["code"], c.code) << c.name;
        EXPECT_EQ(r["error"]["message"], c.text) << c.name;
        EXPECT_EQ(r["error"].contains("data") ? r["error"]["data"] : Json(nullptr), c.data) << c.name;
    }
    EXPECT_TRUE(send(Json{{"jsonrpc", "2.0"}, {"method", huge}}.dump()).is_null());  // a notification
    const auto entries = logs.entries();
    EXPECT_GE(entries.size(), 5u);
    for (const auto& e : entries) EXPECT_LT(e.message.size(), 1000u) << e.tmpl;
}

// Runs serve_stdio over a file of input lines and answers the output lines.
// `out_fd`, when given, is set to the output's descriptor before serving starts.
std::vector<std::string> serve_text(FastMCP& server, const std::string& input, StdioOptions options = {},
                                    int* out_fd = nullptr) {
    const testing::ScratchDir dir("quillon-stdio-");
    const auto in_path = dir / "in", out_path = dir / "out";
    {
        std::FILE* f = std::fopen(in_path.c_str(), "wx");
        std::fwrite(input.data(), 1, input.size(), f);
        std::fclose(f);
    }
    const int in = ::open(in_path.c_str(), O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out_fd) *out_fd = out;
    lib::EventLoop loop;
    serve_stdio(server, loop, in, out, options);
    ::close(in);
    ::close(out);
    std::vector<std::string> lines;
    std::string text = testing::read_text(out_path), line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    EXPECT_TRUE(line.empty()) << "unterminated reply";
    return lines;
}

TEST(Stdio, ServesLineByLineAndSurvivesBadLines) {
    FastMCP server("t");
    server.add_resource(price_template());
    const std::string long_line = R"({"jsonrpc":"2.0","id":99,"method":"ping","params":{"pad":")" +
                                  std::string(300, 'x') + "\"}}";
    const std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"
        "\n\n   \n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
        "{oops\n" +
        long_line + "\n" +
        R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\r\n"
        R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"ibkr://stock/price/X?days=2"}})";
    const auto lines = serve_text(server, input, StdioOptions{.max_message_bytes = 200});
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(Json::parse(lines[0])["result"]["protocolVersion"], "2025-03-26");
    EXPECT_EQ(Json::parse(lines[1])["error"]["code"], PARSE_ERROR);
    EXPECT_EQ(Json::parse(lines[2])["error"]["code"], INVALID_REQUEST);
    EXPECT_EQ(Json::parse(lines[3]), (Json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", Json::object()}}));
    // The last message has no newline and is still served.
    EXPECT_EQ(Json::parse(lines[4])["id"], 3);
    EXPECT_TRUE(Json::parse(lines[4])["result"].contains("contents"));
}

// Each reply of a batch is written as soon as it is made, so a batch of many large replies
// never holds them all: every read sees the replies before it already in the output.
TEST(Stdio, ABatchsRepliesAreWrittenOneByOne) {
    constexpr int READS = 12;
    constexpr std::size_t TEXT = 100000;
    FastMCP server("t");
    int out = -1;
    std::vector<std::int64_t> written_before;  // output size when each read began
    server.add_resource(FunctionResource{
        .uri = "test://big",
        .name = "big",
        .description = "",
        .fn = [&](const Arguments&) -> lib::Task<Json> {
            struct stat st {};
            ::fstat(out, &st);
            written_before.push_back(st.st_size);
            co_return Json(std::string(TEXT, 'x'));
        },
    });
    std::string batch = "[";
    for (int i = 0; i < READS; ++i) {
        batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                 R"(,"method":"resources/read","params":{"uri":"test://big"}},)";
        if (i == READS / 2) batch += R"({"jsonrpc":"2.0","method":"notifications/initialized"},)";
    }
    batch += R"({"jsonrpc":"2.0","id":"last","method":"ping"}])";
    const std::string input =
        R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-03-26"}})"
        "\n" +
        batch + "\n" +
        R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])" "\n" +
        R"({"jsonrpc":"2.0","id":"after","method":"ping"})" "\n";
    const auto lines = serve_text(server, input, {}, &out);

    ASSERT_EQ(lines.size(), 3u);  // the batch of a notification alone is not answered
    ASSERT_EQ(written_before.size(), static_cast<std::size_t>(READS));
    EXPECT_EQ(written_before[0], static_cast<std::int64_t>(lines[0].size() + 1));
    for (int i = 1; i < READS; ++i)
        EXPECT_GT(written_before[i], written_before[i - 1] + static_cast<std::int64_t>(TEXT)) << i;
    // The line is the compact array of the replies in order, as it was when written whole.
    const Json replies = Json::parse(lines[1]);
    EXPECT_EQ(dump(replies), lines[1]);
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(READS + 1));
    for (int i = 0; i < READS; ++i) {
        EXPECT_EQ(replies[i]["id"], i);
        EXPECT_EQ(replies[i]["result"]["contents"][0]["text"].get_ref<const std::string&>().size(), TEXT);
    }
    EXPECT_EQ(replies[READS], (Json{{"jsonrpc", "2.0"}, {"id", "last"}, {"result", Json::object()}}));
    EXPECT_EQ(Json::parse(lines[2])["id"], "after");
}

TEST(Stdio, EmptyInputEndsCleanly) {
    FastMCP server("t");
    EXPECT_TRUE(serve_text(server, "").empty());
}

// Either end may close first; the log and the answer say which one did.
TEST(Stdio, TellsTheOutputClosingFromTheInputEnding) {
    FastMCP server("t");
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
    for (const bool reader_gone : {false, true}) {
        SCOPED_TRACE(reader_gone ? "output closed" : "input ended");
        lib::log::CaptureSink capture;
        int in[2], out[2];
        ASSERT_EQ(::pipe(in), 0);
        ASSERT_EQ(::pipe(out), 0);
        ASSERT_EQ(::write(in[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
        ::close(in[1]);
        if (reader_gone) ::close(out[0]);
        lib::EventLoop loop;
        const StdioEnd end = serve_stdio(server, loop, in[0], out[1]);
        ::close(in[0]);
        ::close(out[1]);
        if (!reader_gone) ::close(out[0]);
        EXPECT_EQ(end.how, reader_gone ? StdioEnd::output_closed : StdioEnd::input_ended);
        EXPECT_EQ(end.error, reader_gone ? EPIPE : 0);
        EXPECT_EQ(capture.with_template("MCP output closed, a reply was lost | error={error}").size(),
                  reader_gone ? 1u : 0u);
        EXPECT_EQ(capture.with_template("MCP input ended").size(), reader_gone ? 0u : 1u);
    }
}

// An output that takes nothing for another reason (a full disk) ends serving the same way,
// keeping the write's reason.
TEST(Stdio, AFullOutputEndsServingWithItsReason) {
    FastMCP server("t");
    lib::log::CaptureSink capture;
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::write(in[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    ::close(in[1]);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    lib::EventLoop loop;
    const StdioEnd end = serve_stdio(server, loop, in[0], full);
    ::close(in[0]);
    ::close(full);
    EXPECT_EQ(end.how, StdioEnd::output_closed);
    EXPECT_EQ(end.error, ENOSPC);
    const auto closed = capture.with_template("MCP output closed, a reply was lost | error={error}");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].message, "MCP output closed, a reply was lost | error=No space left on device");
}

}  // namespace
}  // namespace quillon::host::mcp
