#include "host/mcp/stdio.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/uio.h>
#include <unistd.h>

#include "host/mcp/server.hpp"
#include "lib/async.hpp"
#include "lib/errors.hpp"
#include "lib/log.hpp"

namespace quillon::host::mcp {

namespace {

// False when the output takes no more (errno says why): the peer closed its end, the disk
// is full; the server cannot answer anyone then.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A reply and its newline in one system call, without copying the reply to append it.
bool write_line(int fd, std::string_view data) {
    static constexpr char NL = '\n';
    iovec parts[2] = {{const_cast<char*>(data.data()), data.size()}, {const_cast<char*>(&NL), 1}};
    std::size_t first = 0;
    for (;;) {
        const ssize_t n = ::writev(fd, parts + first, 2 - static_cast<int>(first));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto done = static_cast<std::size_t>(n);
        while (first < 2 && done >= parts[first].iov_len) done -= parts[first++].iov_len;
        if (first == 2) return true;
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
        parts[first].iov_len -= done;
    }
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

StdioEnd serve_stdio(FastMCP& server, lib::EventLoop& loop, int in_fd, int out_fd, StdioOptions options) {
    std::signal(SIGPIPE, SIG_IGN);
    const auto logger = lib::log::get("quillon.mcp.stdio");
    std::string pending;  // the message read so far
    bool skipping = false;  // inside a message that was too long
    bool open = true;
    int write_error = 0;  // why the output took no more
    auto written = [&](bool ok) {
        if (!ok) write_error = errno;
        return ok;
    };

    auto serve = [&](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (blank(line)) return;
        // A batch's replies are written as they are made; the line's last piece goes out
        // with its newline.
        const FastMCP::ReplySink sink = [&](std::string_view piece, bool end) {
            if (open) open = written(end ? write_line(out_fd, piece) : write_all(out_fd, piece));
            return open;
        };
        loop.run(server.handle_message(std::move(line), sink));
    };

    char buf[65536];
    while (open) {
        const ssize_t n = ::read(in_fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw lib::RuntimeError(std::string("Reading MCP messages failed: ") + std::strerror(errno));
        }
        if (n == 0) break;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        while (open && !chunk.empty()) {
            const auto nl = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, nl);
            if (!skipping) {
                if (pending.size() + piece.size() > options.max_message_bytes) {
                    logger.warning("MCP message too long, skipped | limit={limit}",
                                   {{"limit", static_cast<std::int64_t>(options.max_message_bytes)}});
                    pending.clear();
                    skipping = true;
                    open = written(write_all(out_fd, server.message_too_long_reply(options.max_message_bytes) + "\n"));
                } else {
                    pending.append(piece);
                }
            }
            if (nl == std::string_view::npos) break;
            chunk.remove_prefix(nl + 1);
            if (skipping) {
                skipping = false;
            } else {
                serve(std::move(pending));
                pending.clear();
            }
        }
    }
    if (open && !skipping && !pending.empty()) serve(std::move(pending));
    if (!open) {
        logger.error("MCP output closed, a reply was lost | error={error}", {{"error", std::strerror(write_error)}});
        return {StdioEnd::output_closed, write_error};
    }
    logger.info("MCP input ended");
    return {StdioEnd::input_ended};
}

}  // namespace quillon::host::mcp
