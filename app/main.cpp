// quillon: the main job. Each subcommand lives in its own file and registers itself
// (app/cli.hpp); this file only dispatches and turns errors into exit codes.
#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "lib/errors.hpp"
#include "lib/files.hpp"
#include "lib/heap.hpp"
#include "lib/text.hpp"

// QUILLON_VERSION comes from the build (the project version).

namespace {

std::string usage() {
    std::string text =
        "usage: quillon COMMAND [options] [SYMBOL...]\n"
        "       quillon COMMAND --help     the options of one command\n"
        "       quillon --version\n"
        "An option takes its value as --name VALUE or --name=VALUE; after -- every argument is\n"
        "a symbol. A mistake on the command line exits 2, naming it; an option the command\n"
        "would not use in the mode asked is one (each command's help says which combine).\n";
    for (const auto& c : quillon::app::commands()) text += std::string("\n") + c.usage;
    return text;
}

int usage_error(const std::string& reason, const std::string& usage_text) {
    std::fprintf(stderr, "quillon: %s\n\n%s", quillon::app::terminal_safe(reason).c_str(), usage_text.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quillon::app;
    // Before anything is opened: a file must never take the place of a closed stdout or
    // stderr, where the answer or the log would go into it.
    quillon::lib::files::hold_closed_standard_streams();
    quillon::lib::keep_freed_heap();
    // A reader that went away (quillon ... | head) is a failed write, reported like a full
    // disk, rather than a silent end by signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.empty()) {
            std::fputs(usage().c_str(), stderr);
            return 2;
        }
        if (args[0] == "--help" || args[0] == "-h") {
            write_output(usage());
            return 0;
        }
        if (args[0] == "--version") {
            write_output("quillon " QUILLON_VERSION "\n");
            return 0;
        }
        for (const auto& c : commands()) {
            if (args[0] != c.name) continue;
            // A usage error shows this command's usage only.
            try {
                return c.run({args.begin() + 1, args.end()});
            } catch (const HelpRequested&) {
                write_output(c.usage);
                return 0;
            } catch (const UsageError& e) {
                return usage_error(e.what(), std::string("usage:\n") + c.usage);
            }
        }
        return usage_error("unknown command " + quillon::lib::echo_cut(args[0]), usage());
    } catch (const std::bad_alloc&) {
        std::fputs("quillon: out of memory\n", stderr);
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillon: %s\n", terminal_safe(quillon::lib::describe_exception(e)).c_str());
        return 1;
    }
}
