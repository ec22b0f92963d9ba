// Any text: the reader gives a message or a failure; a message read back from its own writing is the same.
#include <cstdlib>

#include "tolvane/protocol/control_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace tolvane::protocol;
  auto message = read_control_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  auto again = read_control_message(write_control_message(*message));
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
