/*
 * Guards text that goes into a file name: a predicate states the rule, and the throwing form
 * reports a refused text together with that rule.
 */
#include "lib/paths.hpp"

#include "lib/errors.hpp"
#include "lib/text.hpp"

namespace quillon::lib {

namespace {

// Explicit ASCII ranges keep the answer independent of the locale.
bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_plain_token(std::string_view text) {
    // The empty test must come first, since front() on an empty view is undefined.
    if (text.empty() || text.size() > PLAIN_TOKEN_MAX_LENGTH || !alnum(text.front())) return false;
    for (char c : text) {
        if (!alnum(c) && c != '.' && c != '-' && c != '_') return false;
    }
    return true;
}

const std::string& plain_token_rule() {
    static const std::string rule = "letters, digits, '.', '-', '_'; a letter or digit first; at most " +
                                    std::to_string(PLAIN_TOKEN_MAX_LENGTH) + " characters";
    return rule;
}

void require_plain_token(std::string_view text, std::string_view what) {
    if (!is_plain_token(text)) {
        throw ValueError("Invalid " + std::string(what) + " for a file name (" + plain_token_rule() + "): " +
                         to_repr(Value(text)));
    }
}

}  // namespace quillon::lib
