// Any datagram: parsing gives a printer or nothing; a printer never has a blocked address.
#include <cstdlib>

#include "lan/discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace tolvane;
  const LocalNet net{"192.168.1", "192.168.1.37", "192.168.1.2"};
  auto printer = parse_ssdp_datagram(std::string_view(reinterpret_cast<const char*>(data), size), "192.168.1.99", net);
  if (printer && is_blocked_ip(printer->ip, net)) std::abort();
  return 0;
}
