#include "lib/errors.hpp"

#include <exception>
#include <string_view>
#include <vector>

namespace quillon::lib {
namespace {

void append_causes(const std::exception& e, std::vector<std::string>& out) {
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
        // A wrapper that only gives its cause a kind or a code repeats its text: said once.
        if (std::string_view(cause.what()) != e.what()) out.emplace_back(cause.what());
        append_causes(cause, out);
    } catch (...) {
        out.emplace_back("unknown exception");
    }
}

std::vector<std::string> texts_of(const std::exception& e) {
    std::vector<std::string> out{e.what()};
    append_causes(e, out);
    return out;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += "\ncaused by: ";
        out += texts[i];
    }
    return out;
}

}  // namespace

std::string nul_escaped(std::string text) {
    for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 4))
        text.replace(at, 1, "\\x00");
    return text;
}

std::string describe_exception(const std::exception& e) { return joined(texts_of(e)); }

std::string describe_exception(std::exception_ptr e) { return joined(exception_texts(e)); }

std::vector<std::string> exception_texts(std::exception_ptr e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return texts_of(ex);
    } catch (...) {
        return {"unknown exception"};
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
