// Any bytes: decoding never reads outside the message, and a decoded frame encodes back to the same bytes.
#include <algorithm>
#include <cstdlib>

#include "tolvane/protocol/data_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace tolvane::protocol;
  const std::span<const std::uint8_t> message(data, size);
  auto frame = decode_data_frame(message);
  if (!frame) return 0;
  const auto encoded = encode_data_frame(frame->stream_id, frame->payload);
  if (!std::equal(encoded.begin(), encoded.end(), message.begin(), message.end())) std::abort();
  return 0;
}
