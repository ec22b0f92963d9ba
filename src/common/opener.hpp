// Starting other programs: the user's browser for an address, and any helper, as the user would have started them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/result.hpp"

namespace tolvane {

// Hands an address to the system's default handler without waiting for it.
using Opener = std::function<Result<void>(const std::string& address)>;

// `open` on macOS, `xdg-open` elsewhere; the address is one argument, never parsed by a shell.
Opener system_opener();

// An absolute http:// or https:// address with a host: the only kind the program hands to a browser.
bool is_web_address(std::string_view address);

// Opens only http:// and https:// addresses: a manifest or a page must not be able to launch other handlers.
Result<void> open_web_address(const Opener& opener, const std::string& address);

// The environment this process was started with ("NAME=value" entries), taken before main and so before the
// program sets any variable for itself (the webview's rendering switches): the one every program it starts
// gets. A variable the user had set keeps the user's value.
const std::vector<std::string>& startup_environment();

// Starts `argv[0]`, looked up in PATH, with `environment` and, of this process's descriptors, only standard input,
// output and error (output replaced by `output` when it is not -1), with default signal handling. A browser
// that inherited a listening socket or the service connection would hold them open after this process ends.
// Does not wait: the caller reaps the child.
Result<pid_t> start_program(std::span<const std::string> argv, const std::vector<std::string>& environment,
                            int output = -1);

}  // namespace tolvane
