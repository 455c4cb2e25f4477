// A JSON document from stdin as nlohmann's two-space dump prints it, for the end-to-end
// scripts to compare with what the program printed.
#include <nlohmann/json.hpp>

#include <iostream>
#include <iterator>
#include <string>

int main() {
    const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    try {
        std::cout << nlohmann::ordered_json::parse(text).dump(2) << '\n';
    } catch (const std::exception& e) {
        std::cerr << "json-pretty: " << e.what() << '\n';
        return 1;
    }
    return std::cout.flush() ? 0 : 1;
}
