/*
 * Decodes AWS event-stream messages. decode walks whole messages from the front of a buffer,
 * checking in turn the prelude CRC, the lengths, the size cap, the message CRC and the headers
 * section, and records a view of each message that passes. feed wraps decode for chunked input: it
 * keeps in buffer_ only the tail of one incomplete message and turns views into owned messages
 * before the bytes they point into change. The first bad message sets disabled_reason_, after
 * which feed returns nothing. decode_aws_event_stream runs decode once over a whole body.
 */
#include "velmor/protocol/aws_event_stream.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <utility>

namespace velmor::protocol {
namespace {

// Two u32 lengths plus the u32 prelude CRC: 4 + 4 + 4 = 12.
constexpr std::size_t kPreludeBytes = 12;  // two lengths and the prelude CRC
constexpr std::size_t kCrcBytes = 4;
constexpr std::uint8_t kByteArray = 6;
constexpr std::uint8_t kString = 7;

// Reads up to 8 big-endian bytes; for example 00 00 01 02 gives 258.
std::uint64_t read_be(const unsigned char* p, std::size_t size) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | p[i];
  return value;
}

// A start value of 0 gives a plain CRC-32 of the bytes.
std::uint32_t crc32_of(const unsigned char* p, std::size_t size) noexcept { return libdeflate_crc32(0, p, size); }

const unsigned char* bytes_of(std::string_view data) noexcept {
  return reinterpret_cast<const unsigned char*>(data.data());
}

// Fixed value sizes by header type; byte arrays and strings carry a u16 length.
constexpr std::size_t kFixedSize[] = {0, 0, 1, 2, 4, 8, 0, 0, 8, 16};

// One header as it lies in the headers section: `value` is the value's bytes
// (without the length of a byte array or string).
struct RawHeader {
  std::string_view name;
  std::uint8_t type = 0;
  std::string_view value;
};

// Walks a headers section header by header.
class HeaderCursor {
 public:
  explicit HeaderCursor(std::string_view section) noexcept : rest_(section) {}

  bool done() const noexcept { return rest_.empty(); }

  // The next header; false when the section is malformed from here.
  bool next(RawHeader& out) noexcept {
    if (rest_.empty()) return false;
    const std::size_t name_size = static_cast<unsigned char>(rest_[0]);
    if (rest_.size() < 1 + name_size + 1) return false;
    out.name = rest_.substr(1, name_size);
    out.type = static_cast<std::uint8_t>(rest_[1 + name_size]);
    rest_.remove_prefix(2 + name_size);
    // Types above 9 are rejected before they are used as an index into kFixedSize.
    if (out.type >= std::size(kFixedSize)) return false;
    std::size_t size = kFixedSize[out.type];
    // For these two types the u16 prefix replaces the table's 0, and the prefix itself is not part
    // of `value`.
    if (out.type == kByteArray || out.type == kString) {
      if (rest_.size() < 2) return false;
      size = static_cast<std::size_t>(read_be(bytes_of(rest_), 2));
      rest_.remove_prefix(2);
    }
    if (rest_.size() < size) return false;
    out.value = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
  }

 private:
  std::string_view rest_;
};

// A section is well formed only when its headers use it up exactly; a truncated last header fails.
// An empty section is well formed.
bool well_formed(std::string_view section) noexcept {
  HeaderCursor cursor(section);
  RawHeader header;
  while (!cursor.done()) {
    if (!cursor.next(header)) return false;
  }
  return true;
}

// Relies on a well-formed header, so each value holds exactly the bytes it reads. Types 0 and 1
// carry no bytes, and the default branch is reached only by type 9, which reads 16 bytes.
AwsHeaderValue value_of(const RawHeader& header) {
  const unsigned char* p = bytes_of(header.value);
  switch (header.type) {
    case 0: return true;
    case 1: return false;
    case 2: return static_cast<std::int8_t>(read_be(p, 1));
    case 3: return static_cast<std::int16_t>(read_be(p, 2));
    case 4: return static_cast<std::int32_t>(read_be(p, 4));
    case 5: return static_cast<std::int64_t>(read_be(p, 8));
    case kByteArray: return Bytes(p, p + header.value.size());
    case kString: return std::string(header.value);
    case 8: return AwsTimestamp{static_cast<std::int64_t>(read_be(p, 8))};
    default: {
      AwsUuid uuid;
      std::copy_n(p, uuid.size(), uuid.begin());
      return uuid;
    }
  }
}

// The last header named `name`, in a section known to be well formed.
std::optional<RawHeader> last_header(std::string_view section, std::string_view name) noexcept {
  // Keeps scanning after a match, so a later header with the same name replaces an earlier one.
  HeaderCursor cursor(section);
  std::optional<RawHeader> found;
  RawHeader header;
  while (cursor.next(header)) {
    if (header.name == name) found = header;
  }
  return found;
}

}  // namespace

std::optional<std::string_view> AwsEventMessage::text_header(std::string_view name) const noexcept {
  // Searching from the back stops at the last header with the name; when that header is not a
  // string the result is nullopt, even if an earlier one was.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (it->name == name) {
      if (const auto* text = std::get_if<std::string>(&it->value)) return std::string_view(*text);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> AwsEventView::text_header(std::string_view name) const noexcept {
  auto header = last_header(headers, name);
  // The result is a view into the raw section, so it stays valid only as long as the decoded bytes
  // do.
  if (header && header->type == kString) return header->value;
  return std::nullopt;
}

AwsEventMessage AwsEventView::to_message() const {
  AwsEventMessage message;
  HeaderCursor cursor(headers);
  RawHeader header;
  while (cursor.next(header)) message.headers.push_back({std::string(header.name), value_of(header)});
  message.payload = std::string(payload);
  return message;
}

std::size_t AwsEventStreamDecoder::decode(std::string_view data, std::vector<AwsEventView>& out) {
  std::size_t position = 0;
  // Looping only while a whole prelude is available means a partial prelude simply ends the loop.
  while (data.size() - position >= kPreludeBytes) {
    const unsigned char* p = bytes_of(data) + position;
    const std::uint64_t total = read_be(p, 4);
    const std::uint64_t headers_size = read_be(p + 4, 4);
    // The prelude is checked as soon as it is here, so a corrupt stream is
    // never buffered up to the cap.
    if (crc32_of(p, 8) != read_be(p + 8, 4)) {
      disabled_reason_ = "prelude_crc_mismatch";
      return position;
    }
    // Because the first check ensures total is at least 16, the subtraction cannot wrap. For
    // example, a total of 20 allows at most 4 bytes of headers.
    if (total < kAwsEventMinimumBytes || headers_size > total - kAwsEventMinimumBytes) {
      disabled_reason_ = "invalid_lengths";
      return position;
    }
    if (total > max_message_bytes_) {
      disabled_reason_ = "message_too_large";
      return position;
    }
    // An incomplete message is not an error: decode stops and reports only the bytes of the
    // messages completed before it.
    if (data.size() - position < total) break;
    const std::size_t size = static_cast<std::size_t>(total);
    // The message CRC covers every byte except its own last 4.
    if (crc32_of(p, size - kCrcBytes) != read_be(p + size - kCrcBytes, 4)) {
      disabled_reason_ = "message_crc_mismatch";
      return position;
    }
    const std::string_view message = data.substr(position, size);
    const auto section = static_cast<std::size_t>(headers_size);
    AwsEventView view{message.substr(kPreludeBytes, section),
                      message.substr(kPreludeBytes + section, size - kPreludeBytes - section - kCrcBytes)};
    if (!well_formed(view.headers)) {
      disabled_reason_ = "invalid_headers";
      return position;
    }
    // Views point into `data`, so they become invalid once that storage changes.
    out.push_back(view);
    position += size;
  }
  return position;
}

std::vector<AwsEventMessage> AwsEventStreamDecoder::feed(std::string_view data) {
  std::vector<AwsEventMessage> out;
  if (disabled_reason_) return out;
  std::vector<AwsEventView> views;
  auto take = [&] {
    for (const auto& view : views) out.push_back(view.to_message());
    views.clear();
  };
  if (!buffer_.empty()) {
    // Complete the held message from the front of `data`, taking no more
    // than it needs; the rest is decoded in place.
    auto top_up = [&](std::size_t want) {
      const std::size_t size = std::min(want - buffer_.size(), data.size());
      buffer_.append(data.substr(0, size));
      data.remove_prefix(size);
      return buffer_.size() == want;
    };
    // The held bytes may not yet reach a whole prelude; if this chunk still cannot complete one,
    // everything stays buffered.
    if (buffer_.size() < kPreludeBytes && !top_up(kPreludeBytes)) return out;
    const std::uint64_t total = read_be(bytes_of(buffer_), 4);
    // A prelude that is bad, or declares a message beyond the cap, latches
    // off here before anything more is held.
    if (decode(std::string_view(buffer_).substr(0, kPreludeBytes), views); disabled_reason_) {
      buffer_.clear();
      buffer_.shrink_to_fit();
      return out;
    }
    // Takes only what the held message still needs; the rest of data is decoded in place below.
    if (!top_up(static_cast<std::size_t>(total))) return out;
    // These views point into buffer_, so take copies them before buffer_ is cleared.
    decode(buffer_, views);
    take();
    buffer_.clear();
    if (disabled_reason_) {
      buffer_.shrink_to_fit();
      return out;
    }
  }
  const std::size_t consumed = decode(data, views);
  take();
  // What is left is at most one incomplete message, bounded by the cap, because decode stops at
  // the first one it cannot finish. Once latched off, nothing is kept.
  if (!disabled_reason_) buffer_.assign(data.substr(consumed));
  return out;
}

std::optional<std::vector<AwsEventView>> decode_aws_event_stream(std::string_view body,
                                                                 std::uint64_t max_message_bytes) {
  // A temporary decoder is used, so its disabled reason is discarded; the views point into body,
  // which must outlive them.
  AwsEventStreamDecoder decoder(max_message_bytes);
  std::vector<AwsEventView> views;
  decoder.decode(body, views);
  // An empty body, or one whose first message is bad or incomplete, yields no views and so is not
  // treated as an event stream.
  if (views.empty()) return std::nullopt;
  return views;
}

}  // namespace velmor::protocol
