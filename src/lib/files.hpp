#pragma once
// Files that several processes share (data folders, history folders): a stored file is
// never replaced and a link planted in a folder is never followed.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace quillon::lib::files {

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

}  // namespace quillon::lib::files
