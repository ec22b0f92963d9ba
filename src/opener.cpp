/*
 * Opens addresses by starting the platform's opener command as a child process. The check of
 * scheme and host sits in open_web_address, which then calls whichever opener it was given.
 */
#include "opener.hpp"

#include <boost/url/parse.hpp>

#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "text.hpp"

extern char** environ;

namespace tolvane {

Opener system_opener() {
#ifdef __APPLE__
  static constexpr const char* command = "open";
#else
  static constexpr const char* command = "xdg-open";
#endif
  return [](const std::string& address) -> Result<void> {
    char* argv[] = {const_cast<char*>(command), const_cast<char*>(address.c_str()), nullptr};
    pid_t pid = 0;
    // The error number is the return value, not errno. Success means only that the command was
    // started; how it ends is not reported.
    if (const int error = ::posix_spawnp(&pid, command, nullptr, nullptr, argv, environ); error != 0)
      return fail(std::string("cannot run ") + command + ": " + std::strerror(error));
    // Reap the opener when it is done, without waiting for it here.
    std::thread([pid] {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }).detach();
    return {};
  };
}

Result<void> open_web_address(const Opener& opener, const std::string& address) {
  auto url = boost::urls::parse_absolute_uri(address);
  // Lowercased because schemes ignore case: "HTTPS" passes as "https".
  const std::string scheme = url ? ascii_lower(url->scheme()) : "";
  if (!url || (scheme != "http" && scheme != "https") || url->host().empty())
    return fail("only http:// and https:// addresses can be opened: \"" + address + "\"");
  return opener(address);
}

}  // namespace tolvane
