#include "common/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace tolvane {

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string() + ": " + std::strerror(errno));
  std::string bytes;
  char chunk[16 * 1024];
  while (bytes.size() < max_bytes && in) {
    in.read(chunk, static_cast<std::streamsize>(std::min(sizeof chunk, max_bytes - bytes.size())));
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return fail("cannot read " + path.string());
  return bytes;
}

}  // namespace tolvane
