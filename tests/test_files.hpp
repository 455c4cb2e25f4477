#pragma once
// File helpers shared by the test programs. Every scratch path lies in a folder made with
// a unique name (mkdtemp) and removed at the end, so that two runs of the suite (CI, a
// developer, a benchmark) never share a file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillon::testing {

// The whole file as text.
inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh folder in the temp folder, unique to this object, removed with everything in it
// when the object goes.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "quillon-test-") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A fresh scratch folder as the working folder for this object's lifetime, for code that
// writes under relative default paths; the earlier working folder comes back and the scratch
// folder goes when the object goes.
class ScratchWorkingDir {
public:
    explicit ScratchWorkingDir(const std::string& prefix = "quillon-cwd-")
        : dir_(prefix), previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir_.path());
    }
    ~ScratchWorkingDir() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }
    ScratchWorkingDir(const ScratchWorkingDir&) = delete;
    ScratchWorkingDir& operator=(const ScratchWorkingDir&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }

private:
    ScratchDir dir_;
    std::filesystem::path previous_;
};

// This test process's own scratch folder, removed when the process ends.
inline const std::filesystem::path& process_scratch_dir() {
    static const ScratchDir dir("quillon-tests-");
    return dir.path();
}

// A path in this process's scratch folder named after the running test.
inline std::filesystem::path scratch_path(const std::string& prefix, const std::string& suffix = "") {
    return process_scratch_dir() / (prefix + ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix);
}

// Runs `work(i)` for i in [0, n) in n forked processes that all wait on one pipe and are
// released together when it closes, so that their first steps overlap; expects each to end
// well (a process whose work throws exits 1).
template <class Work>
void run_in_processes(int n, Work work) {
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            int rc = 0;
            try {
                work(i);
            } catch (...) {
                rc = 1;
            }
            ::_exit(rc);
        }
        if (pid < 0) break;
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // the release
    ASSERT_EQ(children.size(), static_cast<std::size_t>(n));
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

}  // namespace quillon::testing
