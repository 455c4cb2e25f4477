#pragma once
// Outside input that becomes part of a file name must be a plain token: no separators,
// no "..", nothing a glob or a shell would read.
#include <cstddef>
#include <string>
#include <string_view>

namespace quillon::lib {

// The longest plain token: a ticker or a file name part, never a path.
inline constexpr std::size_t PLAIN_TOKEN_MAX_LENGTH = 32;

// A letter or digit, then letters, digits, '.', '-' or '_' (at most PLAIN_TOKEN_MAX_LENGTH
// characters).
bool is_plain_token(std::string_view text);
// The rule above as every refusal states it: "letters, digits, '.', '-', '_'; a letter or
// digit first; at most 32 characters".
const std::string& plain_token_rule();
// ValueError "Invalid <what> for a file name (<rule>): '<text>'" unless is_plain_token(text).
void require_plain_token(std::string_view text, std::string_view what);

}  // namespace quillon::lib
