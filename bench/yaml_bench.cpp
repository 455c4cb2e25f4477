// Reading a risk configuration file: a mapping of N keys (1,000 to the 40,000 that a hostile
// or generated file may hold), and the refusal of a 430-byte file whose anchors repeat each
// other nine levels deep (a billion nodes if expanded).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "lib/yaml.hpp"

namespace {

using namespace quillon;

std::filesystem::path write_config(const std::string& name, const std::string& text) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("quillon-yaml-bench-" + std::to_string(::getpid()) + "-" + name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

void BM_LoadMappingOfKeys(benchmark::State& state) {
    const auto keys = static_cast<int>(state.range(0));
    std::string text = "limits: {}\nroll_rules:\n";
    for (int i = 0; i < keys; ++i) text += "  r" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    const auto path = write_config("keys.yaml", text);
    for (auto _ : state) benchmark::DoNotOptimize(lib::load_yaml_file(path));
    std::filesystem::remove(path);
    state.SetComplexityN(keys);
    state.counters["keys"] = keys;
}
BENCHMARK(BM_LoadMappingOfKeys)->Arg(1'000)->Arg(10'000)->Arg(40'000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_RefuseAliasBomb(benchmark::State& state) {
    std::string text = "a0: &a0 [x,x,x,x,x,x,x,x,x,x]\n";
    for (int i = 1; i <= 8; ++i) {
        const std::string p = "*a" + std::to_string(i - 1);
        text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + p;
        for (int k = 1; k < 10; ++k) text += "," + p;
        text += "]\n";
    }
    const auto path = write_config("bomb.yaml", text);
    for (auto _ : state) {
        try {
            lib::load_yaml_file(path);
            state.SkipWithError("the bomb was loaded");
        } catch (const lib::YamlError&) {
        }
    }
    std::filesystem::remove(path);
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_RefuseAliasBomb)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
