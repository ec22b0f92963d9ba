#include "tolvane/protocol/data_frame.hpp"

#include <algorithm>

namespace tolvane::protocol {

void write_data_frame_header(std::uint32_t stream_id, std::span<std::uint8_t, data_frame_header_size> header) {
  header[0] = data_frame_kind;
  header[1] = static_cast<std::uint8_t>(stream_id >> 24);
  header[2] = static_cast<std::uint8_t>(stream_id >> 16);
  header[3] = static_cast<std::uint8_t>(stream_id >> 8);
  header[4] = static_cast<std::uint8_t>(stream_id);
}

std::vector<std::uint8_t> encode_data_frame(std::uint32_t stream_id, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame(data_frame_header_size + payload.size());
  write_data_frame_header(stream_id, std::span(frame).first<data_frame_header_size>());
  std::copy(payload.begin(), payload.end(), frame.begin() + data_frame_header_size);
  return frame;
}

std::optional<DataFrame> decode_data_frame(std::span<const std::uint8_t> message) {
  if (message.empty() || message[0] != data_frame_kind || message.size() < data_frame_header_size) return std::nullopt;
  const std::uint32_t id = (std::uint32_t{message[1]} << 24) | (std::uint32_t{message[2]} << 16) |
                           (std::uint32_t{message[3]} << 8) | std::uint32_t{message[4]};
  return DataFrame{id, message.subspan(data_frame_header_size)};
}

}  // namespace tolvane::protocol
