#pragma once
// Files that several processes share (data folders, history folders): a stored file is
// never replaced and a link planted in a folder is never followed.
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/errors.hpp"

namespace quillon::lib::files {

// A file holding more than a reader takes.
struct FileTooLargeError : RuntimeError {
    using RuntimeError::RuntimeError;
};

// The bytes of a regular file (a link counts by its target), read through one descriptor
// opened without blocking: a FIFO, a device or a folder under the name is refused at once
// instead of waiting for a writer or reading without end. FileNotFoundError when nothing is
// there; FileTooLargeError beyond `max_bytes`; RuntimeError naming the file otherwise.
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Makes the folder and each missing one above it, one level at a time (as mkdir -p does),
// so that a path of any depth the system takes can be made. An existing folder is fine,
// also one another process makes at the same moment. RuntimeError naming the path and the
// reason otherwise.
void make_folders(const std::filesystem::path& folder);

// Writes `bytes` to a temporary file created exclusively in `dir` (named
// ".<stem><ext>.tmp-XXXXXX", which no reader takes for a stored file), then gives it the
// first free name of <stem><ext>, <stem>_2<ext>, <stem>_3<ext>, ... without ever replacing
// an existing entry. Returns the path it was stored under. On failure the temporary file
// is removed and a RuntimeError names the file.
std::filesystem::path publish_new(const std::filesystem::path& dir, const std::string& stem, const std::string& ext,
                                  std::span<const std::uint8_t> bytes);

// Removes the temporary files of publish_new in `dir` that were last written more than
// `min_age_s` seconds ago (left by a run killed midway; a live writer's file is younger).
// Answers how many went; errors are ignored.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir, std::int64_t min_age_s);

// Standard output could not take what was written (a full disk, a closed pipe or
// descriptor): "cannot write the output: REASON". A program fails with it.
struct OutputError : std::runtime_error {
    explicit OutputError(int error);
};

// Keeps a closed standard stream closed for the whole run: each of descriptors 0, 1 and 2
// that is not open gets one on which every read and write fails (EBADF), so that no file
// the program opens later takes its number and its place. Call first thing in main.
void hold_closed_standard_streams();

// Writes text to standard output; OutputError when any of it is lost. Buffered text shows
// its loss only when flushed: flush_stdout once done.
void write_stdout(std::string_view text);
void flush_stdout();

}  // namespace quillon::lib::files
