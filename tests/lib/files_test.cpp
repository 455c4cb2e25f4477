/*
 * Tries file publishing, size-limited reading and folder making against the real file system, in a
 * scratch folder of each test's own. Results are judged by the names and bytes found on disk as
 * well as by return values and errors. Publishing is tried first from one process and then from
 * several at once, since a name can be taken between a check and a write.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "lib/errors.hpp"
#include "lib/files.hpp"
#include "../test_files.hpp"

using namespace quillon::lib;
using quillon::testing::read_text;
using quillon::testing::ScratchDir;

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Sorted because directory_iterator yields entries in no set order. Callers compare the whole
// list, so a stray leftover file makes them fail.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(PublishNew, TakenNamesAreNeverReplaced) {
    ScratchDir dir;
    EXPECT_EQ(files::publish_new(dir.path(), "A_1", ".parquet", bytes_of("one")), dir / "A_1.parquet");
    // Numbering starts at 2: the plain name counts as the first, so the second file becomes A_1_2.
    EXPECT_EQ(files::publish_new(dir.path(), "A_1", ".parquet", bytes_of("two")), dir / "A_1_2.parquet");
    // Anything under a name counts as taken: a dangling link, a folder.
    std::filesystem::create_symlink(dir / "nowhere", dir / "A_1_3.parquet");
    std::filesystem::create_directory(dir / "A_1_4.parquet");
    EXPECT_EQ(files::publish_new(dir.path(), "A_1", ".parquet", bytes_of("three")), dir / "A_1_5.parquet");
    EXPECT_EQ(read_text(dir / "A_1.parquet"), "one");
    EXPECT_EQ(read_text(dir / "A_1_2.parquet"), "two");
    EXPECT_EQ(read_text(dir / "A_1_5.parquet"), "three");
    // Had the third call written through the dangling link, its target would now exist.
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"A_1.parquet", "A_1_2.parquet", "A_1_3.parquet",
                                                              "A_1_4.parquet", "A_1_5.parquet"}));  // no temporaries
    // A missing target folder is an error; it is not made on the way.
    EXPECT_THROW(files::publish_new(dir / "absent", "A", ".parquet", bytes_of("x")), RuntimeError);
}

TEST(PublishNew, ProcessesStoringOneNameAtOnceKeepEveryFile) {
    ScratchDir dir;
    constexpr int kProcesses = 8;
    // Each process stores its own number, so a file lost or overwritten shows up as a digit
    // missing from the sorted contents.
    quillon::testing::run_in_processes(kProcesses, [&](int p) {
        files::publish_new(dir.path(), "SPY_20250102_143005", ".parquet", bytes_of(std::to_string(p)));
    });
    std::vector<std::string> contents;
    for (const auto& name : names_in(dir.path())) contents.push_back(read_text(dir / name));
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
}

// Readers of operator-named files must not wait on a FIFO nor read a device without end.
TEST(ReadRegularFile, RefusesAnythingButARegularFileWithinTheLimit) {
    ScratchDir dir;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(dir / "ten.txt") << "0123456789";
    std::filesystem::create_symlink(dir / "ten.txt", dir / "link.txt");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");

    // The limit is inclusive: ten bytes pass with 10 and are refused with 9.
    EXPECT_EQ(files::read_regular_file(dir / "ten.txt", 10), "0123456789");
    EXPECT_EQ(files::read_regular_file(dir / "link.txt", 100), "0123456789") << "a link counts by its target";
    EXPECT_THROW(files::read_regular_file(dir / "ten.txt", 9), files::FileTooLargeError);
    EXPECT_THROW(files::read_regular_file(dir / "absent", 10), FileNotFoundError);

    struct Refused {
        std::filesystem::path path;
        const char* why;
    };
    const Refused refused[] = {{dir / "fifo", "FIFO"}, {"/dev/zero", "device"}, {dir / "folder", "folder"}};
    for (const auto& r : refused) {
        try {
            files::read_regular_file(r.path, 1 << 20);
            ADD_FAILURE() << r.why << " was read";
        } catch (const files::FileTooLargeError&) {
            // Reaching the limit would mean bytes were taken from the path before its kind was
            // checked.
            ADD_FAILURE() << r.why << " was read up to the limit";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << r.why << ": " << e.what();
        }
    }
}

// Folders are made level by level to any depth the system takes; what is already there is
// taken, and a file in the way is refused naming the folder asked for.
TEST(MakeFolders, MakesEveryMissingLevelAndRefusesAFileInTheWay) {
    ScratchDir dir;
    std::string deep;
    for (int i = 0; i < 1500; ++i) deep += "d/";
    // Covers a trailing slash, 1500 nested levels and dot segments. The second path has already
    // made a/b, which the ".." in the last one steps out of to reach a/e.
    const std::filesystem::path made[] = {dir / "a", dir / "a/b/c/", dir / deep, dir / "a/./b/../e"};
    for (const auto& path : made) {
        files::make_folders(path);
        EXPECT_TRUE(std::filesystem::is_directory(path)) << path.string().size();
        files::make_folders(path);  // there already
    }
    std::ofstream(dir / "file") << "x";
    // Both the file itself and a path beneath it must give the same reason, with the full path
    // asked for.
    for (const auto& path : {dir / "file", dir / "file/sub"}) {
        try {
            files::make_folders(path);
            ADD_FAILURE() << path << " was made";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "cannot make the folder " + path.string() + ": Not a directory");
        }
    }
}

}  // namespace
