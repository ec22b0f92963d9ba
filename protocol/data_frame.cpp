/*
 * Packs stream bytes into binary frames and takes such frames apart. Both encoders go through the
 * one header writer, and the decoder mirrors its byte order, so the two must change together. A
 * decoded payload is not copied and is valid only as long as the message's bytes are.
 */
#include "tolvane/protocol/data_frame.hpp"

#include <algorithm>

namespace tolvane::protocol {

void write_data_frame_header(std::span<std::uint8_t, data_frame_header_size> out, std::uint32_t stream_id) {
  out[0] = data_frame_kind;
  // Shifting gives the same order on every host: stream 258 is written as 0, 0, 1, 2.
  out[1] = static_cast<std::uint8_t>(stream_id >> 24);
  out[2] = static_cast<std::uint8_t>(stream_id >> 16);
  out[3] = static_cast<std::uint8_t>(stream_id >> 8);
  out[4] = static_cast<std::uint8_t>(stream_id);
}

void encode_data_frame_into(std::vector<std::uint8_t>& out, std::uint32_t stream_id,
                            std::span<const std::uint8_t> payload) {
  // Cuts or grows `out` to the header, so the payload is appended right behind it. `payload` must
  // not point into `out`, which may reallocate.
  out.resize(data_frame_header_size);
  write_data_frame_header(std::span<std::uint8_t, data_frame_header_size>(out.data(), data_frame_header_size), stream_id);
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<std::uint8_t> encode_data_frame(std::uint32_t stream_id, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  encode_data_frame_into(frame, stream_id, payload);
  return frame;
}

std::optional<DataFrame> decode_data_frame(std::span<const std::uint8_t> message) {
  if (message.empty() || message[0] != data_frame_kind || message.size() < data_frame_header_size) return std::nullopt;
  // Widened before shifting, since a byte of 128 or more promoted to int would reach the sign bit
  // at << 24.
  const std::uint32_t id = (std::uint32_t{message[1]} << 24) | (std::uint32_t{message[2]} << 16) |
                           (std::uint32_t{message[3]} << 8) | std::uint32_t{message[4]};
  // A message of exactly five bytes gives an empty payload.
  return DataFrame{id, message.subspan(data_frame_header_size)};
}

}  // namespace tolvane::protocol
