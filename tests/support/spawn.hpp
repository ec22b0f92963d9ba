// Starting another program, as the tests and the benchmark do it: its output and errors into one file, its input
// from a file or from this process's own.
#pragma once

#include <sys/types.h>

#include <cstdlib>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::testing {

// Starts `argv` (the first word is looked up on PATH when it names no folder) and gives the child's id. Throws
// when it cannot start, so that no caller ever waits for or signals a process id that is not its child.
// For its life, lets the programs started take --printer addresses of this machine, where the stand-in printers of
// the tests and the benchmark listen.
class LocalPrintersAllowed {
 public:
  LocalPrintersAllowed() { ::setenv("TOLVANE_ALLOW_LOCAL_PRINTERS", "1", 1); }
  ~LocalPrintersAllowed() { ::unsetenv("TOLVANE_ALLOW_LOCAL_PRINTERS"); }
  LocalPrintersAllowed(const LocalPrintersAllowed&) = delete;
  LocalPrintersAllowed& operator=(const LocalPrintersAllowed&) = delete;
};

pid_t spawn_process(const std::vector<std::string>& argv, const std::filesystem::path& output = "/dev/null",
                    const std::optional<std::filesystem::path>& input = std::nullopt);

}  // namespace tolvane::testing
