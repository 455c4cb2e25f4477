#include "lib/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/errors.hpp"
#include "lib/text.hpp"

namespace quillon::lib::files {

namespace {

constexpr const char* TMP_MARK = ".tmp-";

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int err) {
    throw RuntimeError(what + " " + path.string() + ": " + std::strerror(err));
}

void write_all(int fd, std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path, errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Moves `from` to `to` unless `to` exists (as anything, a dangling link included).
// Answers false when the name is taken.
bool move_if_free(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) fail("cannot store", to, errno);
    // File systems without RENAME_NOREPLACE: a hard link fails on a taken name just as well.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        fail("cannot store", to, errno);
    }
    ::unlink(from.c_str());
    return true;
}

}  // namespace

void make_folders(const std::filesystem::path& folder) {
    auto refuse = [&folder](int err) {
        throw RuntimeError("cannot make the folder " + echo_cut(folder.string()) + ": " + std::strerror(err));
    };
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    // Each level by its own mkdir: the standard library's create_directories gives up on a
    // path of more than a thousand missing levels.
    std::filesystem::path part;
    for (const std::filesystem::path& name : folder) {
        part /= name;
        if (name.empty() || name == part.root_path() || name == "." || name == "..") continue;
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) refuse(errno);
    }
    if (::stat(folder.c_str(), &st) != 0) refuse(errno);
    if (!S_ISDIR(st.st_mode)) refuse(ENOTDIR);
}

std::filesystem::path publish_new(const std::filesystem::path& dir, const std::string& stem, const std::string& ext,
                                  std::span<const std::uint8_t> bytes) {
    std::string tmpl = (dir / ("." + stem + ext + TMP_MARK + "XXXXXX")).string();
    // mkostemp creates with O_EXCL: it never opens an existing file or follows a link.
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) fail("cannot create a temporary file for", dir / (stem + ext), errno);
    const std::filesystem::path tmp = tmpl;
    try {
        write_all(fd, bytes, tmp);
        // Readable by others as a file written in place would be, not mkostemp's private 0600.
        ::fchmod(fd, 0644);
        if (::close(fd) != 0) fail("cannot write", tmp, errno);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    try {
        for (int n = 1; n <= 10000; ++n) {
            const std::filesystem::path target = dir / (n == 1 ? stem + ext : stem + "_" + std::to_string(n) + ext);
            if (move_if_free(tmp, target)) return target;
        }
        throw RuntimeError("cannot store " + (dir / (stem + ext)).string() + ": every name is taken");
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
}

std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) throw FileNotFoundError("[Errno 2] No such file or directory: '" + path.string() + "'");
        fail("cannot read", path, errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("cannot read", path, errno);
    if (!S_ISREG(st.st_mode)) throw RuntimeError("cannot read " + path.string() + ": not a regular file");
    auto too_large = [&] {
        return FileTooLargeError("cannot read " + path.string() + ": larger than " + std::to_string(max_bytes) +
                                 " bytes");
    };
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) throw too_large();
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // Up to one byte beyond the limit, for a file that grows while it is read.
    for (;;) {
        if (got == out.size()) {
            if (out.size() > max_bytes) throw too_large();
            const std::size_t cap = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
            out.resize(std::min(cap, std::max<std::size_t>(out.size() * 2, 4096)));
        }
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot read", path, errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) throw too_large();
    out.resize(got);
    return out;
}

std::size_t remove_stale_temporaries(const std::filesystem::path& dir, std::int64_t min_age_s) {
    std::size_t removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return 0;
    const std::time_t now = std::time(nullptr);
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        const auto mark = name.rfind(TMP_MARK);
        if (name.empty() || name[0] != '.' || mark == std::string::npos || name.size() != mark + 5 + 6) continue;
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (now - st.st_mtime <= min_age_s) continue;
        if (::unlink(entry.path().c_str()) == 0) ++removed;
    }
    return removed;
}

OutputError::OutputError(int error)
    : std::runtime_error(std::string("cannot write the output: ") + std::strerror(error ? error : EIO)) {}

void hold_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is this one. A descriptor of a path alone reads and writes
        // nothing, and "/" is always there.
        const int held = ::open("/", O_PATH);
        if (held >= 0 && held != fd) ::close(held);
    }
}

void write_stdout(std::string_view text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) throw OutputError(errno);
}

void flush_stdout() {
    errno = 0;
    if (std::fflush(stdout) != 0) throw OutputError(errno);
}

}  // namespace quillon::lib::files
