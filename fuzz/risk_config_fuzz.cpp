// libFuzzer entry point for the risk-configuration loader: any input must either load or end
// in YamlError, and what loads keeps within the node budget and the nesting limit the loader
// promises (the tree's own walks recurse per level). Build and run with fuzz/run.sh.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/yaml.hpp"

namespace {

// Nodes of the tree, keys included, and its depth; walked without recursion.
std::pair<std::size_t, std::size_t> measure(const quillon::lib::Yaml& root) {
    std::size_t nodes = 0, depth = 0;
    std::vector<std::pair<const quillon::lib::Yaml*, std::size_t>> todo{{&root, 1}};
    while (!todo.empty()) {
        const auto [node, level] = todo.back();
        todo.pop_back();
        nodes += 1 + (node->is_mapping() ? node->size() : 0);
        depth = std::max(depth, level);
        for (const auto& item : node->items()) todo.emplace_back(&item, level + 1);
    }
    return {nodes, depth};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace lib = quillon::lib;
    try {
        const lib::Yaml doc = lib::parse_yaml(std::string_view(reinterpret_cast<const char*>(data), size));
        const auto [nodes, depth] = measure(doc);
        if (nodes > lib::YAML_MAX_NODES || depth > 512) __builtin_trap();
    } catch (const lib::YamlError&) {
    }
    return 0;
}
