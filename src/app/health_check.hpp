// --health: whether the program that runs on these settings has its bridge online, asked through that program's
// page (the address and token in its ui-token file), for a container's health check: the image has no other tool.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "tolvane/result.hpp"

namespace tolvane {

struct HealthTarget {
  std::string address;  // IPv6 without brackets
  std::uint16_t port = 0;
  std::string host_header;  // as the address gives it: "127.0.0.1:8765", "[::1]:8765"
  std::string token;
};

// The ui-token file's text, "http://ADDR:PORT/#token=TOKEN"; fails with the reason (a page served over HTTPS is
// beyond loopback, where this check does not go: it would need the certificate's trust).
Result<HealthTarget> parse_token_address(std::string_view text);

// The bridge's phase word from a get_status answer; fails when the answer has none.
Result<std::string> phase_of(std::string_view status_json);

// --health's exit status: 0 when the program on these settings answers (within 5 s) that its bridge is online;
// 1 otherwise, with the reason. Writes one line either way. No program holds the instance lock: not online, and the
// token goes nowhere.
int check_health(std::ostream& out);

}  // namespace tolvane
