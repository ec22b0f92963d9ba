/*
 * Finds the default gateway by running the system's route command with its output on a pipe and
 * parsing the collected text.
 */
#include <sys/wait.h>
#include <unistd.h>

#include "common/opener.hpp"
#include "lan/discovery.hpp"

namespace tolvane {

std::optional<std::string> default_gateway() {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const std::string argv[] = {"route", "-n", "get", "default"};
  // The parent's copy of the write end must be closed after this, or the read loop would never see
  // the end of the output.
  const auto pid = start_program(argv, startup_environment(), out[1]);
  ::close(out[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; pid && (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (!pid) return std::nullopt;
  int status = 0;
  ::waitpid(*pid, &status, 0);
  return parse_route_get_default(output);
}

}  // namespace tolvane
