#pragma once
// The host's MCP server framework: fixed resources backed by a function, URI-template
// resources with typed parameters, the resource registry, the context of the request being
// served, and the JSON-RPC 2.0 dispatch of the protocol's lifecycle and resource methods.
// The transport is separate (stdio.hpp): it hands every message to handle_message.
//
// Protocol: "initialize" (version negotiation: the client's version when supported, else
// the newest supported), "notifications/initialized", "ping", "resources/list",
// "resources/templates/list", "resources/read" (one text content, the reply as compact
// JSON). Until "initialize" succeeded only "ping" is served. Errors are JSON-RPC errors;
// internal failures are logged and answered with a fixed text, never the error's own.
// A JSON-RPC batch is served only in a session that agreed on protocol version 2025-03-26
// (the one version that has them): its messages in order, answered by one array of the
// replies, or by nothing when none of them asks for one. Otherwise it is refused. Requests
// are served one at a time: the transport awaits each one before it reads the next.
#include <any>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/mcp/json.hpp"
#include "lib/async.hpp"
#include "lib/errors.hpp"
#include "lib/value.hpp"

namespace quillon::host::mcp {

// An argument the client got wrong: answered as JSON-RPC "invalid params" with this text,
// which must not carry internal details.
struct InvalidParams : lib::ValueError {
    using lib::ValueError::ValueError;
};

// JSON-RPC error codes.
enum ErrorCode : int {
    PARSE_ERROR = -32700,
    INVALID_REQUEST = -32600,
    METHOD_NOT_FOUND = -32601,
    INVALID_PARAMS = -32602,
    INTERNAL_ERROR = -32603,
    RESOURCE_NOT_FOUND = -32002,
};

// Template parameters by name (Text, or Int/Double for "integer" parameters); empty for a
// fixed resource.
using Arguments = lib::Record;
// A resource's operation; its reply becomes the text content of the read.
using ResourceFn = std::function<lib::Task<Json>(const Arguments&)>;

// A resource at one fixed URI.
struct FunctionResource {
    std::string uri;
    std::string name;
    std::string description;
    ResourceFn fn;
    std::string mime_type = "application/json";
};

// A family of resources named by a URI template. Each "{name}" matches a non-empty,
// percent-decoded run of characters without '/', '?' or '#'. `parameters` maps a parameter
// name to {"type": "string" | "integer", "description": ..., "default": ...}; a parameter
// the template has no place for is taken from the URI's query ("...?days=5"), and one not
// given takes its "default". An "integer" parameter accepts a decimal number (Int, or Double
// when it has a fraction or exponent); the operation decides what a fraction means.
struct ResourceTemplate {
    std::string uri_template;
    std::string name;
    std::string description;
    ResourceFn fn;
    Json parameters = Json::object();
    std::string mime_type = "application/json";

    // The arguments when `uri` matches the template, nullopt when it does not. Throws
    // InvalidParams when it matches but an argument is unusable (bad percent escape, text
    // that is not UTF-8 or holds control characters, unknown, repeated or missing query
    // parameter, an "integer" that is no number).
    std::optional<Arguments> match(std::string_view uri) const;
};

// Insertion-ordered table keyed by URI or URI template; setting a key again replaces the
// entry in place.
template <class T>
class Registry {
public:
    void set(std::string key, T value) {
        for (auto& [k, v] : items_) {
            if (k == key) {
                v = std::move(value);
                return;
            }
        }
        items_.emplace_back(std::move(key), std::move(value));
    }
    const T* find(std::string_view key) const {
        for (const auto& [k, v] : items_)
            if (k == key) return &v;
        return nullptr;
    }
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    std::size_t size() const { return items_.size(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<std::pair<std::string, T>> items_;
};

// The server's resource registry; public, so a host may enter a template directly.
struct ResourceManager {
    Registry<FunctionResource> resources;
    Registry<ResourceTemplate> templates;
};

// What the server knows of the request being served.
struct RequestContext {
    Json request_id;
    std::any lifespan_context;  // as given to set_lifespan_context
};

class Context {
public:
    explicit Context(const RequestContext* request) : request_(request) {}
    // RuntimeError outside a request.
    const RequestContext& request_context() const;

private:
    const RequestContext* request_;
};

class FastMCP {
public:
    // Newest first.
    static const std::vector<std::string>& supported_protocol_versions();

    explicit FastMCP(std::string name, std::string version = "0.1.0");
    virtual ~FastMCP();
    FastMCP(const FastMCP&) = delete;
    FastMCP& operator=(const FastMCP&) = delete;

    // Registers (or replaces) a resource. ValueError for an empty URI, a missing operation,
    // a template whose braces do not pair up or whose "{name}" has no parameter entry.
    virtual void add_resource(FunctionResource resource);
    virtual void add_resource(ResourceTemplate resource);

    ResourceManager& resource_manager() { return manager_; }
    const ResourceManager& resource_manager() const { return manager_; }

    // What the host's lifespan gave; every request's context carries it.
    void set_lifespan_context(std::any context) { lifespan_ = std::move(context); }
    // The context of the request being served; its request_context() fails outside one.
    Context get_context() const { return Context(current_ ? &*current_ : nullptr); }

    // Takes a reply line piece by piece, in order, without its newline; `end` marks the
    // line's last piece. False when the peer stopped reading: the rest of a batch is then
    // not served.
    using ReplySink = std::function<bool(std::string_view piece, bool end)>;

    // One JSON-RPC message in; its reply line handed to `sink`, nothing for a notification
    // or a client's response. A batch's replies are handed over one at a time as each is
    // made ("[" and the first, "," and the next, ..., "]"), so serving a batch holds one
    // reply in memory, not all of them. Throws only when the coroutine is cancelled.
    lib::Task<void> handle_message(std::string message, const ReplySink& sink);
    // The same with the reply line gathered into one string (nothing when there is none).
    lib::Task<std::optional<std::string>> handle_message(std::string message);
    // The reply to a message the transport could not take whole (too long).
    std::string message_too_long_reply(std::size_t limit) const;

    bool initialized() const { return initialized_; }
    // The version agreed by "initialize"; empty before.
    const std::string& protocol_version() const { return protocol_version_; }
    const std::string& name() const { return name_; }

private:
    // An incoming message as read: never written back, so parsed without keeping key order
    // (the ordered document looks each key up one by one, quadratic in a message's keys).
    using Message = nlohmann::json;

    // One message of the input (alone or in a batch): its reply, or nothing.
    lib::Task<std::optional<Json>> handle_one(const Message& msg);
    lib::Task<Json> dispatch(const std::string& method, const Message& params, const Json& id);
    lib::Task<Json> read_resource(const Message& params, const Json& id);
    Json initialize(const Message& params);

    std::string name_;
    std::string version_;
    ResourceManager manager_;
    std::any lifespan_;
    std::optional<RequestContext> current_;
    bool initialized_ = false;
    std::string protocol_version_;
};

}  // namespace quillon::host::mcp
