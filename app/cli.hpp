#pragma once
// Shared pieces of the quillon program's commands: option parsing, JSON output of table
// cells and snapshots, and the command registry each command file adds itself to.
#include <nlohmann/json.hpp>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/files.hpp"
#include "lib/value.hpp"

namespace quillon::core {
struct OptionChainSnapshot;
enum class LeftOut;
}
namespace quillon::lib {
class JsonWriter;
}
namespace quillon::host::database {
struct DatabaseLayer;
}

namespace quillon::app {

using json = nlohmann::ordered_json;

// Bad command line: exit 2 with the reason and the command's usage text.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// --help or -h among a command's options: its usage on stdout, exit 0.
struct HelpRequested {};

// Options of one command: "--name value" or "--name=value" pairs, "--flag" switches, the
// rest are operands (symbols); after "--" every argument is an operand. Any other argument
// that starts with "-" is an unknown option. A separate value may not start with "--", so a
// forgotten value is not taken from the next option. --help or -h anywhere an option may
// stand asks for the usage (HelpRequested), whatever else is wrong with the line.
struct CommandLine {
    std::vector<std::pair<std::string, std::string*>> values;
    std::vector<std::pair<std::string, bool*>> flags;
    // Options that may be given several times; every value is kept in order.
    std::vector<std::pair<std::string, std::vector<std::string>*>> lists;
    bool operands_required = true;
    // Filled by parse: the options that were given.
    std::set<std::string, std::less<>> given = {};

    std::vector<std::string> parse(const std::vector<std::string>& args);
    // An option the command would not use is refused, never dropped: UsageError "OPTION does
    // not combine with WITH" for the first of `options` that was given.
    void refuse(std::initializer_list<std::string_view> options, std::string_view with) const;
};

// --mode live|local in any case, as the option data service takes it; answered in lower case.
std::string mode_option(const std::string& text);
// --quote-type LIVE|FROZEN in any case, as the broker fetchers take it; answered in upper case.
std::string quote_type_option(const std::string& text);

// Symbols as fetch takes them: blanks trimmed, upper case, each once in its first place.
// Unless every one is then a plain ticker, a RuntimeError with fetch's refusal, naming the
// rule and the others.
std::vector<std::string> plain_tickers(const std::vector<std::string>& given);

// A folder option (--data-dir, --history-dir) whose path, or the nearest part of it that
// exists, is no folder: RuntimeError "OPTION PATH is not a folder", before anything is made.
void check_folder_option(std::string_view option, const std::string& path);

// The same for a folder the command reads when it is there (a local load's --data-dir): the
// user must be able to list it and open its files: RuntimeError "OPTION PATH: the folder
// cannot be read (reason)".
void check_folder_to_read(std::string_view option, const std::string& path);

// The same for a folder the command stores in: the folder, or the nearest part of its path
// that exists, must also take a new file or folder (not /proc, a read-only mount or another
// user's folder): RuntimeError "OPTION PATH: no folder can be made in PART (reason)", or
// "no file" when the folder is there; and the names stored in it must fit in a path
// ("OPTION PATH: File name too long"). Nothing is made, and no name is left even if killed.
void check_folder_to_store(std::string_view option, const std::string& path);

// A path option the system cannot take at all (a name too long): RuntimeError
// "OPTION PATH: reason", so that no later message quotes it whole.
void check_path_option(std::string_view option, const std::string& path);

json cell_json(const lib::Value& v);
json snapshot_json(const core::OptionChainSnapshot& s, bool with_rows);

// The result could not be written (a full disk, a closed pipe): the command fails with it.
using lib::files::OutputError;

// Writes text to stdout and flushes it; OutputError when any of it is lost.
void write_output(std::string_view text);

// Prints a JSON document to stdout, two-space indented; invalid UTF-8 in a text is replaced
// (U+FFFD) rather than losing the whole document.
void print_json(const json& doc);

// The --db of a command that stores, checked as it will be opened before anything is
// fetched or stored, links followed to the file SQLite opens or makes: an SQLite database
// (an empty file is a new one) that the writer would open and may write, or a path where
// one can be made. Anything else (SQLite's ":memory:", a device, a path naming a folder,
// another kind of file, a file SQLite cannot read or whose tables are not quillon's, a
// link into a missing folder, a folder where no file can be made) is refused with an error
// naming the path. Nothing is left behind.
void check_database_to_store(const std::string& path);

// The database of a command that reads (read_only) or cleans up what others stored, opened
// now: a missing file, a path that is no regular file and a file without quillon's tables
// are refused with an error naming the path, and nothing is created. A reader changes no
// byte of the file or its folder; a cleanup's file is first checked as the storing
// commands check theirs (it and its folder writable), and one refused is left as it was.
host::database::DatabaseLayer open_stored_database(const std::string& path, bool read_only);

// fetch's summary, written as its snapshots come: a line per symbol on stderr and, on
// stdout, {"symbols": [...], "snapshots": [...], "failed": [...]}, each snapshot's summary
// written as it is given. Give every symbol in order, as a snapshot or as left out.
class FetchReport {
public:
    // `local`: the snapshots are reloaded, and the lines of the symbols left out say so.
    FetchReport(std::vector<std::string> symbols, bool with_rows, bool local);
    ~FetchReport();
    FetchReport(const FetchReport&) = delete;
    FetchReport& operator=(const FetchReport&) = delete;

    // A snapshot mapping of the option data service's reply; its rows move into the summary.
    void snapshot(const std::string& symbol, json& mapping);
    // A snapshot as loaded: the service's mapping of each row is made as it is written.
    void snapshot(const std::string& symbol, const core::OptionChainSnapshot& snapshot);
    void left_out(const std::string& symbol, core::LeftOut why);
    // Ends the summary. 1 when nothing was fetched (`ok` false), else 0, even when some
    // symbols failed: the failed ones are listed.
    int finish(bool ok);

private:
    // Starts the summary, when not yet started: its symbols, and the list of snapshots.
    void open();
    void summary(const std::string& symbol, const json& head, const json& expiries, std::size_t rows,
                 const std::function<void()>& write_rows);

    const std::vector<std::string> symbols_;
    const bool with_rows_;
    const bool local_;
    std::unique_ptr<lib::JsonWriter> out_;
    json failed_;
};

// When a fetch reply fails before any symbol (its checks refused it, or the fetch itself
// failed), prints its message and answers true: there is no summary to print.
bool report_fetch_refusal(const json& reply);

// A fetch reply as fetch and update print it, through a FetchReport, or only the reply's
// message when it names no symbols. `left_out` tells why a symbol has no snapshot (none:
// it has no chain). The rows move from the reply into the summary.
int report_fetch_reply(const std::vector<std::string>& symbols, json reply, bool with_rows,
                       const std::map<std::string, core::LeftOut>& left_out = {});

// A subcommand: `order` places it in the usage text, `usage` is its block there.
struct Command {
    const char* name;
    int order;
    const char* usage;
    int (*run)(const std::vector<std::string>& args);
};

// Text from outside (a symbol, an error naming one) for a line of our own on stderr: control
// characters escaped, so it cannot clear the terminal or forge a line.
std::string terminal_safe(std::string_view text);

// A value from the command line as a message quotes it, so that it reads back as the shell
// took it: cut as every echo is, in single quotes, a quote inside written '\''.
std::string shell_quoted(std::string_view text);

// Called from a static object in each command's file.
struct RegisterCommand {
    explicit RegisterCommand(Command command);
};

const std::vector<Command>& commands();

}  // namespace quillon::app
