// Opening an address in the user's browser.
#pragma once

#include <functional>
#include <string>

#include "tolvane/result.hpp"

namespace tolvane {

// Hands an address to the system's default handler without waiting for it.
using Opener = std::function<Result<void>(const std::string& address)>;

// `open` on macOS, `xdg-open` elsewhere; the address is one argument, never parsed by a shell.
Opener system_opener();

// Opens only http:// and https:// addresses: a manifest or a page must not be able to launch other handlers.
Result<void> open_web_address(const Opener& opener, const std::string& address);

}  // namespace tolvane
