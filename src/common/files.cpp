/*
 * Reads a file in chunks up to a limit, and builds a folder chain from its nearest existing
 * ancestor downwards.
 */
#include "common/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <vector>

namespace tolvane {

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string() + ": " + std::strerror(errno));
  std::string bytes;
  char chunk[16 * 1024];
  while (bytes.size() < max_bytes && in) {
    // The last request is shortened to fit: a limit of 20000 asks for 16384 bytes, then 3616.
    // Reaching the end of the file stops the loop and is no error.
    in.read(chunk, static_cast<std::streamsize>(std::min(sizeof chunk, max_bytes - bytes.size())));
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return fail("cannot read " + path.string());
  return bytes;
}

Result<void> make_private_folder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  // Collects what is missing, deepest first: for a/b/c with only `a` present, a/b/c and then a/b.
  // The second loop therefore runs backwards, making parents first.
  for (auto at = folder; !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return fail("cannot create " + folder.string() + ": " + std::strerror(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return fail("cannot create " + folder.string() + ": " + std::strerror(errno));
    missing.push_back(at);
    // The root is its own parent, so without this the walk would not end.
    if (at == at.parent_path()) break;
  }
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    if (::mkdir(at->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else, who chose its mode
      return fail("cannot create " + at->string() + ": " + std::strerror(errno));
    }
    // A umask that takes the owner's own bits away does not get its way here.
    ::chmod(at->c_str(), 0700);
  }
  return {};
}

}  // namespace tolvane
