#pragma once
// Error kinds of the system. Each carries a fixed text; a cause is attached with
// std::throw_with_nested so that log lines can print the whole chain.
#include <stdexcept>
#include <string>
#include <vector>

namespace quillon::lib {

// The text with each NUL as the four characters \x00, as logs show stored text: what() is a
// C string, so a NUL from outside (a column's name) would end the message there.
std::string nul_escaped(std::string text);

struct Error : std::runtime_error {
    explicit Error(const std::string& what) : std::runtime_error(nul_escaped(what)) {}
    explicit Error(const char* what) : std::runtime_error(what) {}
};
struct ValueError : Error { using Error::Error; };
struct TypeError : Error { using Error::Error; };
struct KeyError : Error { using Error::Error; };
struct RuntimeError : Error { using Error::Error; };
struct FileNotFoundError : Error { using Error::Error; };
struct AttributeError : Error { using Error::Error; };
struct NotImplementedError : Error { using Error::Error; };

// "Message" followed by every nested cause, one per line ("caused by: ...").
std::string describe_exception(const std::exception& e);
// Same for an exception_ptr; empty text for a null pointer.
std::string describe_exception(std::exception_ptr e);
// The texts describe_exception joins, the error's own first, each whole (a text may hold a
// line break of its own); empty for a null pointer.
std::vector<std::string> exception_texts(std::exception_ptr e);
// The error's own text (what()), without causes; empty for a null pointer.
std::string exception_message(std::exception_ptr e);

}  // namespace quillon::lib
