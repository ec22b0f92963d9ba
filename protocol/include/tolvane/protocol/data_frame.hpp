// Binary data frames: kind byte 0x01, 32-bit big-endian stream id, then the stream bytes to the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tolvane::protocol {

inline constexpr std::uint8_t data_frame_kind = 0x01;
inline constexpr std::size_t data_frame_header_size = 5;

struct DataFrame {
  std::uint32_t stream_id = 0;
  std::span<const std::uint8_t> payload;  // a view into the decoded message
};

// The header alone, for a frame whose payload is already in place behind it.
void write_data_frame_header(std::span<std::uint8_t, data_frame_header_size> out, std::uint32_t stream_id);

std::vector<std::uint8_t> encode_data_frame(std::uint32_t stream_id, std::span<const std::uint8_t> payload);

// The same frame written into `out`, replacing its content and reusing its capacity.
void encode_data_frame_into(std::vector<std::uint8_t>& out, std::uint32_t stream_id,
                            std::span<const std::uint8_t> payload);

// Nothing when the message is not a data frame; never reads past the message.
std::optional<DataFrame> decode_data_frame(std::span<const std::uint8_t> message);

}  // namespace tolvane::protocol
