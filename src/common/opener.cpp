/*
 * Starts other programs with posix_spawnp and passes web addresses to the desktop's opener
 * command. An address goes through open_web_address, which refuses what is_web_address does not
 * accept, to the Opener it was given; the one from system_opener runs the command through
 * start_program. That child gets the environment copied before main, its standard streams and
 * default signal handling, and a detached thread waits for it.
 */
#include "common/opener.hpp"

#include <boost/url/parse.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "common/opener_platform.hpp"
#include "common/text.hpp"

extern char** environ;

namespace tolvane {
namespace {

std::vector<std::string> copy_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

// The pointers borrow from strings, which must outlive them unchanged. The null at the end is how
// posix_spawnp finds the end of the arguments and of the environment.
std::vector<char*> c_strings(std::span<const std::string> strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Taken while the static objects are made, before main: nothing of this program has set a variable yet.
[[maybe_unused]] const std::vector<std::string>& taken_at_start = startup_environment();

}  // namespace

const std::vector<std::string>& startup_environment() {
  // Built on the first call, so a static initializer elsewhere that runs earlier may call this too
  // and gets a complete copy.
  static const std::vector<std::string> at_start = copy_environment();
  return at_start;
}

Result<pid_t> start_program(std::span<const std::string> argv, const std::vector<std::string>& environment,
                            int output) {
  if (argv.empty()) return fail("no program to start");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  short flags = 0;
  keep_only_standard_streams(actions, flags, output);
  // Signals this program handles or blocks (SIGINT, SIGTERM, SIGPIPE) are the child's to decide.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // The signal sets above count only with their flags, and this call replaces all flags, so those
  // from keep_only_standard_streams are merged in.
  posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

  const auto args = c_strings(argv);
  const auto env = c_strings(environment);
  pid_t pid = 0;
  // The error comes back as the return value, not in errno.
  const int error = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail("cannot run " + argv[0] + ": " + std::strerror(error));
  return pid;
}

Opener system_opener() {
#ifdef __APPLE__
  static constexpr const char* command = "open";
#else
  static constexpr const char* command = "xdg-open";
#endif
  return [](const std::string& address) -> Result<void> {
    const std::string argv[] = {command, address};
    auto pid = start_program(argv, startup_environment());
    if (!pid) return Failure{pid.error()};
    // Reap the opener when it is done, without waiting for it here.
    std::thread([pid = *pid] {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }).detach();
    // Success means only that the command started; its exit status is dropped.
    return {};
  };
}

bool is_web_address(std::string_view address) {
  auto url = boost::urls::parse_absolute_uri(address);
  const std::string scheme = url ? ascii_lower(url->scheme()) : "";
  return url && (scheme == "http" || scheme == "https") && !url->host().empty();
}

Result<void> open_web_address(const Opener& opener, const std::string& address) {
  if (!is_web_address(address))
    return fail("only http:// and https:// addresses can be opened: \"" + address + "\"");
  return opener(address);
}

}  // namespace tolvane
