#pragma once
// The stdio transport of the MCP server: newline-delimited JSON-RPC messages on a pair of
// file descriptors. Every message is handed to FastMCP::handle_message and run on the event
// loop to completion before the next one is read; replies are written one per line (a
// batch's line piece by piece, each reply as soon as it is made).
// Only protocol messages go to the output: log lines belong on stderr.
#include <cstddef>

namespace quillon::lib {
class EventLoop;
}

namespace quillon::host::mcp {

class FastMCP;

struct StdioOptions {
    // A message longer than this is answered with an "Invalid Request" error and skipped up
    // to its end of line; the server goes on.
    std::size_t max_message_bytes = 4 * 1024 * 1024;
};

// How serving ended: the input reached its end, or the output took no more (a reply could
// not be written whole: the peer stopped reading, a full disk, a closed descriptor).
struct StdioEnd {
    enum How { input_ended, output_closed } how = input_ended;
    int error = 0;  // output_closed: the failed write's errno
};

// Serves until the end of the input or until the output takes no more, says which in the
// log and returns it. Blank lines are skipped; a trailing "\r" is dropped; a last message
// without a newline is still served. Sets SIGPIPE to ignored for the process, so a peer
// that goes away ends the loop instead of the process. Throws RuntimeError when reading
// fails.
StdioEnd serve_stdio(FastMCP& server, lib::EventLoop& loop, int in_fd = 0, int out_fd = 1, StdioOptions options = {});

}  // namespace quillon::host::mcp
