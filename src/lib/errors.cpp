#include "lib/errors.hpp"

#include <exception>
#include <string_view>

namespace quillon::lib {
namespace {

void append_causes(const std::exception& e, std::string& out) {
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
        // A wrapper that only gives its cause a kind or a code repeats its text: said once.
        if (std::string_view(cause.what()) != e.what()) {
            out += "\ncaused by: ";
            out += cause.what();
        }
        append_causes(cause, out);
    } catch (...) {
        out += "\ncaused by: unknown exception";
    }
}

}  // namespace

std::string describe_exception(const std::exception& e) {
    std::string out = e.what();
    append_causes(e, out);
    return out;
}

std::string describe_exception(std::exception_ptr e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return describe_exception(ex);
    } catch (...) {
        return "unknown exception";
    }
}

std::string exception_message(std::exception_ptr e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace quillon::lib
