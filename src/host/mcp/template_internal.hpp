#pragma once
// URI-template parsing shared by registration and matching.
#include <string>
#include <string_view>
#include <vector>

namespace quillon::host::mcp::detail {

struct TemplatePart {
    bool variable = false;
    std::string text;  // the literal, or the variable's name
};

// ValueError when braces do not pair up, a name is empty or two variables touch.
std::vector<TemplatePart> parse_template(std::string_view uri_template);

}  // namespace quillon::host::mcp::detail
