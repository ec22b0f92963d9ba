// Reading a file whole; making a folder that is the user's alone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

#include "tolvane/result.hpp"

namespace tolvane {

// The file's bytes, at most `max_bytes` of them (the rest is not read), or why it cannot be read.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Makes `folder` with its missing ancestors, each one made here owner-only (0700) whatever the umask; a folder that
// exists keeps its mode. Fails with the reason when one cannot be made.
Result<void> make_private_folder(const std::filesystem::path& folder);

}  // namespace tolvane
