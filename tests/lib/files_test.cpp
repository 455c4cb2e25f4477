#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/errors.hpp"
#include "lib/files.hpp"
#include "../test_files.hpp"

using namespace quillon::lib;
using quillon::testing::read_text;
using quillon::testing::ScratchDir;

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(PublishNew, TakenNamesAreNeverReplaced) {
    ScratchDir dir;
    EXPECT_EQ(files::publish_new(dir.path(), "A_1", ".parquet", bytes_of("one")), dir / "A_1.parquet");
    EXPECT_EQ(files::publish_new(dir.path(), "A_1", ".parquet", bytes_of("two")), dir / "A_1_2.parquet");
    // Anything under a name counts as taken: a dangling link, a folder.
    std::filesystem::create_symlink(dir / "nowhere", dir / "A_1_3.parquet");
    std::filesystem::create_directory(dir / "A_1_4.parquet");
    EXPECT_EQ(files::publish_new(dir.path(), "A_1", ".parquet", bytes_of("three")), dir / "A_1_5.parquet");
    EXPECT_EQ(read_text(dir / "A_1.parquet"), "one");
    EXPECT_EQ(read_text(dir / "A_1_2.parquet"), "two");
    EXPECT_EQ(read_text(dir / "A_1_5.parquet"), "three");
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"A_1.parquet", "A_1_2.parquet", "A_1_3.parquet",
                                                              "A_1_4.parquet", "A_1_5.parquet"}));  // no temporaries
    EXPECT_THROW(files::publish_new(dir / "absent", "A", ".parquet", bytes_of("x")), RuntimeError);
}

TEST(PublishNew, ProcessesStoringOneNameAtOnceKeepEveryFile) {
    ScratchDir dir;
    constexpr int kProcesses = 8;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rc = 0;
            try {
                files::publish_new(dir.path(), "SPY_20250102_143005", ".parquet", bytes_of(std::to_string(p)));
            } catch (...) {
                rc = 1;
            }
            ::_exit(rc);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> contents;
    for (const auto& name : names_in(dir.path())) contents.push_back(read_text(dir / name));
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
}

}  // namespace
