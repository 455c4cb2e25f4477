// quillon: the main job. Each subcommand lives in its own file and registers itself
// (app/cli.hpp); this file only dispatches and turns errors into exit codes.
#include <cstdio>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "lib/errors.hpp"
#include "lib/heap.hpp"

namespace {

std::string usage() {
    std::string text = "usage: quillon COMMAND [options] [SYMBOL...]\n";
    for (const auto& c : quillon::app::commands()) text += std::string("\n") + c.usage;
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quillon::app;
    quillon::lib::keep_freed_heap();
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.empty() || args[0] == "--help" || args[0] == "-h") {
            std::fputs(usage().c_str(), args.empty() ? stderr : stdout);
            return args.empty() ? 2 : 0;
        }
        for (const auto& c : commands()) {
            if (args[0] == c.name) return c.run({args.begin() + 1, args.end()});
        }
        throw UsageError("unknown command " + args[0]);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "quillon: %s\n\n%s", e.what(), usage().c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillon: %s\n", quillon::lib::describe_exception(e).c_str());
        return 1;
    }
}
