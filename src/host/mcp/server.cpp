#include "host/mcp/server.hpp"

#include <exception>

#include "host/mcp/template_internal.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

namespace quillon::host::mcp {

namespace {

const lib::log::Logger& logger() {
    static const lib::log::Logger l = lib::log::get("quillon.mcp.server");
    return l;
}

// A protocol error raised while serving one request.
struct RpcError : std::runtime_error {
    RpcError(int code, const std::string& message, Json data = nullptr)
        : std::runtime_error(message), code(code), data(std::move(data)) {}
    int code;
    Json data;
};

Json error_reply(const Json& id, int code, const std::string& message, const Json& data = nullptr) {
    Json error = {{"code", code}, {"message", message}};
    if (!data.is_null()) error["data"] = data;
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
}

// Deepest nesting of arrays and objects a message may have. Deeper documents are refused
// before parsing: the parser and the document's destruction recurse per level.
constexpr int MAX_DEPTH = 64;

bool too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_DEPTH) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// The one protocol version whose clients may send JSON-RPC batches; later versions
// dropped them.
constexpr const char* BATCH_PROTOCOL_VERSION = "2025-03-26";

// A request id the protocol accepts: a string or an integer.
bool valid_id(const nlohmann::json& id) { return id.is_string() || id.is_number_integer(); }

std::string params_text(const nlohmann::json& params, const char* key) {
    if (!params.is_object() || !params.contains(key) || !params[key].is_string())
        throw RpcError(INVALID_PARAMS, std::string("Invalid params: '") + key + "' must be a string");
    return params[key].get<std::string>();
}

// Cursors are never handed out (one page holds everything), so any cursor is unknown.
void refuse_cursor(const nlohmann::json& params) {
    if (params.is_object() && params.contains("cursor") && !params["cursor"].is_null())
        throw RpcError(INVALID_PARAMS, "Invalid params: unknown cursor");
}

}  // namespace

const RequestContext& Context::request_context() const {
    if (!request_) throw lib::RuntimeError("Context is not available outside of a request");
    return *request_;
}

const std::vector<std::string>& FastMCP::supported_protocol_versions() {
    static const std::vector<std::string> versions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
    return versions;
}

FastMCP::FastMCP(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {}

FastMCP::~FastMCP() = default;

void FastMCP::add_resource(FunctionResource resource) {
    if (resource.uri.empty()) throw lib::ValueError("Resource URI must not be empty");
    if (!resource.fn) throw lib::ValueError("Resource " + resource.uri + " has no operation");
    auto key = resource.uri;
    manager_.resources.set(std::move(key), std::move(resource));
}

void FastMCP::add_resource(ResourceTemplate resource) {
    if (resource.uri_template.empty()) throw lib::ValueError("Resource URI template must not be empty");
    if (!resource.fn) throw lib::ValueError("Resource " + resource.uri_template + " has no operation");
    if (!resource.parameters.is_object()) throw lib::ValueError("Template parameters must be a mapping");
    for (const auto& part : detail::parse_template(resource.uri_template)) {
        if (part.variable && !resource.parameters.contains(part.text))
            throw lib::ValueError("URI template variable '" + part.text + "' has no parameter");
    }
    auto key = resource.uri_template;
    manager_.templates.set(std::move(key), std::move(resource));
}

std::string FastMCP::message_too_long_reply(std::size_t limit) const {
    return dump(error_reply(nullptr, INVALID_REQUEST,
                            "Invalid Request: message longer than " + std::to_string(limit) + " bytes"));
}

lib::Task<void> FastMCP::handle_message(std::string message, const ReplySink& sink) {
    if (too_deep(message)) {
        sink(dump(error_reply(nullptr, INVALID_REQUEST, "Invalid Request: nested too deeply")), true);
        co_return;
    }
    Message msg;
    try {
        msg = Message::parse(message);
    } catch (const Message::exception&) {
        sink(dump(error_reply(nullptr, PARSE_ERROR, "Parse error")), true);
        co_return;
    }
    message = std::string();  // not needed any more: freed before a batch is served
    if (msg.is_array()) {
        if (protocol_version_ != BATCH_PROTOCOL_VERSION) {
            sink(dump(error_reply(nullptr, INVALID_REQUEST, "Invalid Request: batches are not supported")), true);
            co_return;
        }
        if (msg.empty()) {
            sink(dump(error_reply(nullptr, INVALID_REQUEST, "Invalid Request")), true);
            co_return;
        }
        // Served one after another, in order; notifications and responses get no reply.
        // Each reply goes out as soon as it is made, after "[" or ",".
        bool begun = false;
        for (const Message& one : msg) {
            std::optional<Json> reply = co_await handle_one(one);
            if (!reply) continue;
            std::string piece(1, begun ? ',' : '[');
            begun = true;
            dump_to(piece, *reply);
            reply.reset();
            if (!sink(piece, false)) co_return;
        }
        if (begun) sink("]", true);
        co_return;
    }
    std::optional<Json> reply = co_await handle_one(msg);
    if (reply) sink(dump(*reply), true);
}

lib::Task<std::optional<std::string>> FastMCP::handle_message(std::string message) {
    std::optional<std::string> line;
    co_await handle_message(std::move(message), [&](std::string_view piece, bool) {
        if (!line) line.emplace();
        line->append(piece);
        return true;
    });
    co_return line;
}

lib::Task<std::optional<Json>> FastMCP::handle_one(const Message& msg) {
    if (!msg.is_object()) co_return error_reply(nullptr, INVALID_REQUEST, "Invalid Request");

    const bool has_id = msg.contains("id");
    const Json id = has_id && valid_id(msg["id"]) ? Json(msg["id"]) : Json(nullptr);
    if (!msg.contains("jsonrpc") || msg["jsonrpc"] != "2.0" || (has_id && !valid_id(msg["id"])))
        co_return error_reply(id, INVALID_REQUEST, "Invalid Request");
    if (!msg.contains("method")) {
        // A client's response: this server sends no requests, so there is nothing to match.
        if (has_id && (msg.contains("result") || msg.contains("error"))) co_return std::nullopt;
        co_return error_reply(id, INVALID_REQUEST, "Invalid Request");
    }
    if (!msg["method"].is_string()) co_return error_reply(id, INVALID_REQUEST, "Invalid Request");
    const std::string method = msg["method"].get<std::string>();
    static const Message no_params;
    const Message& params = msg.contains("params") ? msg["params"] : no_params;

    if (!has_id) {
        logger().debug("MCP notification | method={method}", {{"method", lib::echo_cut(method)}});
        co_return std::nullopt;
    }
    if (!params.is_null() && !params.is_object())
        co_return error_reply(id, INVALID_PARAMS, "Invalid params: params must be an object");

    std::optional<Json> result;
    std::optional<RpcError> failure;
    try {
        result = co_await dispatch(method, params, id);
    } catch (const RpcError& e) {
        failure.emplace(e);
    } catch (const InvalidParams& e) {
        failure.emplace(INVALID_PARAMS, std::string("Invalid params: ") + e.what());
    } catch (...) {
        const auto error = std::current_exception();
        if (lib::is_cancellation(error)) throw;
        logger().error_exc("MCP request failed | method={method}", {{"method", lib::echo_cut(method)}}, error);
        failure.emplace(INTERNAL_ERROR, "Internal error");
    }
    if (failure) {
        logger().debug("MCP request refused | method={method} code={code} reason={reason}",
                       {{"method", lib::echo_cut(method)},
                        {"code", failure->code},
                        {"reason", std::string(failure->what())}});
        co_return error_reply(id, failure->code, failure->what(), failure->data);
    }
    co_return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(*result)}};
}

lib::Task<Json> FastMCP::dispatch(const std::string& method, const Message& params, const Json& id) {
    if (method == "ping") co_return Json::object();
    if (method == "initialize") {
        if (initialized_) throw RpcError(INVALID_REQUEST, "Invalid Request: already initialized");
        co_return initialize(params);
    }
    const bool known = method == "resources/list" || method == "resources/templates/list" ||
                       method == "resources/read";
    if (!known) throw RpcError(METHOD_NOT_FOUND, "Method not found");
    if (!initialized_) throw RpcError(INVALID_REQUEST, "Invalid Request: server not initialized");

    if (method == "resources/list") {
        refuse_cursor(params);
        Json list = Json::array();
        for (const auto& [uri, r] : manager_.resources) {
            list.push_back(
                {{"uri", r.uri}, {"name", r.name}, {"description", r.description}, {"mimeType", r.mime_type}});
        }
        co_return Json{{"resources", std::move(list)}};
    }
    if (method == "resources/templates/list") {
        refuse_cursor(params);
        Json list = Json::array();
        for (const auto& [key, t] : manager_.templates) {
            list.push_back({{"uriTemplate", key},
                            {"name", t.name},
                            {"description", t.description},
                            {"mimeType", t.mime_type}});
        }
        co_return Json{{"resourceTemplates", std::move(list)}};
    }
    co_return co_await read_resource(params, id);
}

Json FastMCP::initialize(const Message& params) {
    const std::string requested = params_text(params, "protocolVersion");
    const auto& versions = supported_protocol_versions();
    std::string version = versions.front();
    for (const auto& v : versions)
        if (v == requested) version = v;
    initialized_ = true;
    protocol_version_ = version;
    std::string client = "unknown";
    if (params.contains("clientInfo") && params["clientInfo"].is_object() && params["clientInfo"].contains("name") &&
        params["clientInfo"]["name"].is_string())
        client = params["clientInfo"]["name"].get<std::string>();
    logger().info("MCP session initialized | client={client} protocol={protocol}",
                  {{"client", lib::echo_cut(client)}, {"protocol", version}});
    return Json{{"protocolVersion", version},
                {"capabilities", {{"resources", {{"subscribe", false}, {"listChanged", false}}}}},
                {"serverInfo", {{"name", name_}, {"version", version_}}}};
}

lib::Task<Json> FastMCP::read_resource(const Message& params, const Json& id) {
    const std::string uri = params_text(params, "uri");
    ResourceFn fn;
    std::string mime_type;
    Arguments args;
    if (const auto* r = manager_.resources.find(uri)) {
        fn = r->fn;
        mime_type = r->mime_type;
    } else {
        for (const auto& [key, t] : manager_.templates) {
            auto matched = t.match(uri);
            if (!matched) continue;
            fn = t.fn;
            mime_type = t.mime_type;
            args = std::move(*matched);
            break;
        }
    }
    if (!fn) throw RpcError(RESOURCE_NOT_FOUND, "Resource not found", Json{{"uri", lib::echo_cut(uri)}});

    struct Serving {
        std::optional<RequestContext>& slot;
        ~Serving() { slot.reset(); }
    } serving{current_};
    current_.emplace(RequestContext{id, lifespan_});
    Json reply = co_await fn(args);
    std::string text = reply.is_string() ? std::move(reply.get_ref<std::string&>()) : dump(reply);
    co_return Json{{"contents", Json::array({Json{{"uri", uri}, {"mimeType", mime_type}, {"text", std::move(text)}}})}};
}

}  // namespace quillon::host::mcp
