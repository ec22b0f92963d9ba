// Reading a file whole.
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

}  // namespace tolvane
