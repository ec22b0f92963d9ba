#include "tolvane/protocol/data_frame.hpp"

#include <algorithm>

namespace tolvane::protocol {

void encode_data_frame_into(std::vector<std::uint8_t>& out, std::uint32_t stream_id,
                            std::span<const std::uint8_t> payload) {
  const std::uint8_t header[data_frame_header_size] = {
      data_frame_kind, static_cast<std::uint8_t>(stream_id >> 24), static_cast<std::uint8_t>(stream_id >> 16),
      static_cast<std::uint8_t>(stream_id >> 8), static_cast<std::uint8_t>(stream_id)};
  out.clear();
  out.reserve(data_frame_header_size + payload.size());
  out.insert(out.end(), header, header + data_frame_header_size);
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<std::uint8_t> encode_data_frame(std::uint32_t stream_id, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  encode_data_frame_into(frame, stream_id, payload);
  return frame;
}

std::optional<DataFrame> decode_data_frame(std::span<const std::uint8_t> message) {
  if (message.empty() || message[0] != data_frame_kind || message.size() < data_frame_header_size) return std::nullopt;
  const std::uint32_t id = (std::uint32_t{message[1]} << 24) | (std::uint32_t{message[2]} << 16) |
                           (std::uint32_t{message[3]} << 8) | std::uint32_t{message[4]};
  return DataFrame{id, message.subspan(data_frame_header_size)};
}

}  // namespace tolvane::protocol
