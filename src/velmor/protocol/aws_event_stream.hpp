// AWS event-stream binary framing (application/vnd.amazon.eventstream), read
// incrementally from chunks of any size. Each message is
//
//   total length u32 BE | headers length u32 BE | prelude CRC32 (of the 8 bytes before)
//   headers             | payload               | message CRC32 (of every byte before)
//
// and each header is a name (u8 length, bytes) followed by a typed value
// (type u8: 0 true, 1 false, 2 byte, 3 short, 4 int, 5 long, 6 byte array and
// 7 string with a u16 length, 8 timestamp in milliseconds, 9 uuid); integers
// are big-endian and signed. Both CRCs are checked (CRC-32 as zlib computes
// it; libdeflate's is the faster of the two).
//
// A message declaring more than `max_message_bytes` in all, inconsistent
// lengths, a CRC that does not match or headers that do not fill their
// section exactly latch the decoder off for good, with a reason text; the
// messages completed before stay valid. Only the bytes of one incomplete
// message are ever held, so the cap bounds the buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmor/core/bytes.hpp"

namespace velmor::protocol {

struct AwsTimestamp {
  std::int64_t milliseconds = 0;  // since the Unix epoch
  friend bool operator==(const AwsTimestamp&, const AwsTimestamp&) = default;
};

using AwsUuid = std::array<std::uint8_t, 16>;

// Alternatives in header type order, except that both booleans are bool:
// bool, byte, short, int, long, byte array, string, timestamp, uuid.
using AwsHeaderValue = std::variant<bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, Bytes, std::string,
                                    AwsTimestamp, AwsUuid>;

struct AwsEventHeader {
  std::string name;
  AwsHeaderValue value;
};

struct AwsEventMessage {
  std::vector<AwsEventHeader> headers;  // in wire order
  std::string payload;

  // The value of the last header named `name` when it is a string; nullopt otherwise.
  std::optional<std::string_view> text_header(std::string_view name) const noexcept;
};

// A checked message inside the bytes it was decoded from: its headers section
// (already known to be well formed) and payload.
struct AwsEventView {
  std::string_view headers;
  std::string_view payload;

  // As AwsEventMessage::text_header, read from the raw headers.
  std::optional<std::string_view> text_header(std::string_view name) const noexcept;
  AwsEventMessage to_message() const;
};

// The smallest message: prelude, no headers, no payload, message CRC.
inline constexpr std::size_t kAwsEventMinimumBytes = 16;

class AwsEventStreamDecoder {
 public:
  explicit AwsEventStreamDecoder(std::uint64_t max_message_bytes) noexcept : max_message_bytes_(max_message_bytes) {}

  // The messages `data` completes, in order; nothing once latched off.
  std::vector<AwsEventMessage> feed(std::string_view data);

  // "prelude_crc_mismatch", "message_crc_mismatch", "invalid_lengths",
  // "invalid_headers" or "message_too_large" once latched off; nullopt before.
  const std::optional<std::string>& disabled_reason() const noexcept { return disabled_reason_; }
  // Bytes of an incomplete message held between feeds.
  std::size_t buffered() const noexcept { return buffer_.size(); }

 private:
  friend std::optional<std::vector<AwsEventView>> decode_aws_event_stream(std::string_view, std::uint64_t);

  // Checks whole messages from the front of `data`, appending a view of each
  // to `out`; returns the bytes consumed. Latches off on the first bad message.
  std::size_t decode(std::string_view data, std::vector<AwsEventView>& out);

  std::uint64_t max_message_bytes_;
  std::string buffer_;
  std::optional<std::string> disabled_reason_;
};

// The messages of a whole captured body, as views into it, up to the end or
// to the first bad or incomplete message; nullopt when it does not start with
// a whole, valid message (it is not an event stream).
std::optional<std::vector<AwsEventView>> decode_aws_event_stream(std::string_view body,
                                                                 std::uint64_t max_message_bytes);

}  // namespace velmor::protocol
