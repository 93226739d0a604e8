#include "velmor/protocol/aws_event_stream.hpp"

#include <zlib.h>

#include <algorithm>
#include <utility>

namespace velmor::protocol {
namespace {

constexpr std::size_t kPreludeBytes = 12;  // two lengths and the prelude CRC
constexpr std::size_t kCrcBytes = 4;

std::uint64_t read_be(const unsigned char* p, std::size_t size) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | p[i];
  return value;
}

std::uint32_t crc32_of(const unsigned char* p, std::size_t size) noexcept {
  return static_cast<std::uint32_t>(::crc32(0L, p, static_cast<uInt>(size)));
}

const unsigned char* bytes_of(std::string_view data) noexcept {
  return reinterpret_cast<const unsigned char*>(data.data());
}

// Reads the headers section [p, end); false when it is malformed.
class HeaderReader {
 public:
  HeaderReader(const unsigned char* p, const unsigned char* end) noexcept : p_(p), end_(end) {}

  bool read_all(std::vector<AwsEventHeader>& out) {
    while (p_ != end_) {
      std::size_t name_size = 0;
      if (!take_size(1, name_size) || !fits(name_size)) return false;
      AwsEventHeader header;
      header.name.assign(reinterpret_cast<const char*>(p_), name_size);
      p_ += name_size;
      std::size_t type = 0;
      if (!take_size(1, type) || !read_value(type, header.value)) return false;
      out.push_back(std::move(header));
    }
    return true;
  }

 private:
  bool fits(std::size_t size) const noexcept { return static_cast<std::size_t>(end_ - p_) >= size; }

  bool take_size(std::size_t width, std::size_t& out) noexcept {
    if (!fits(width)) return false;
    out = static_cast<std::size_t>(read_be(p_, width));
    p_ += width;
    return true;
  }

  template <class Int>
  bool take_int(AwsHeaderValue& out) noexcept {
    if (!fits(sizeof(Int))) return false;
    out = static_cast<Int>(read_be(p_, sizeof(Int)));
    p_ += sizeof(Int);
    return true;
  }

  bool read_value(std::size_t type, AwsHeaderValue& out) {
    switch (type) {
      case 0: out = true; return true;
      case 1: out = false; return true;
      case 2: return take_int<std::int8_t>(out);
      case 3: return take_int<std::int16_t>(out);
      case 4: return take_int<std::int32_t>(out);
      case 5: return take_int<std::int64_t>(out);
      case 6:
      case 7: {
        std::size_t size = 0;
        if (!take_size(2, size) || !fits(size)) return false;
        if (type == 6) {
          out = Bytes(p_, p_ + size);
        } else {
          out = std::string(reinterpret_cast<const char*>(p_), size);
        }
        p_ += size;
        return true;
      }
      case 8:
        if (!fits(8)) return false;
        out = AwsTimestamp{static_cast<std::int64_t>(read_be(p_, 8))};
        p_ += 8;
        return true;
      case 9: {
        if (!fits(16)) return false;
        AwsUuid uuid;
        std::copy_n(p_, uuid.size(), uuid.begin());
        out = uuid;
        p_ += 16;
        return true;
      }
      default: return false;
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

std::optional<std::string_view> AwsEventMessage::text_header(std::string_view name) const noexcept {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (it->name == name) {
      if (const auto* text = std::get_if<std::string>(&it->value)) return std::string_view(*text);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::size_t AwsEventStreamDecoder::decode(std::string_view data, std::vector<AwsEventMessage>& out) {
  std::size_t position = 0;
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
    if (total < kAwsEventMinimumBytes || headers_size > total - kAwsEventMinimumBytes) {
      disabled_reason_ = "invalid_lengths";
      return position;
    }
    if (total > max_message_bytes_) {
      disabled_reason_ = "message_too_large";
      return position;
    }
    if (data.size() - position < total) break;
    const std::size_t size = static_cast<std::size_t>(total);
    if (crc32_of(p, size - kCrcBytes) != read_be(p + size - kCrcBytes, 4)) {
      disabled_reason_ = "message_crc_mismatch";
      return position;
    }
    AwsEventMessage message;
    const unsigned char* headers_end = p + kPreludeBytes + headers_size;
    if (!HeaderReader(p + kPreludeBytes, headers_end).read_all(message.headers)) {
      disabled_reason_ = "invalid_headers";
      return position;
    }
    message.payload.assign(reinterpret_cast<const char*>(headers_end),
                           size - kCrcBytes - kPreludeBytes - static_cast<std::size_t>(headers_size));
    out.push_back(std::move(message));
    position += size;
  }
  return position;
}

std::vector<AwsEventMessage> AwsEventStreamDecoder::feed(std::string_view data) {
  std::vector<AwsEventMessage> out;
  if (disabled_reason_) return out;
  if (!buffer_.empty()) {
    // Complete the held message from the front of `data`, taking no more
    // than it needs; the rest is decoded in place.
    auto top_up = [&](std::size_t want) {
      const std::size_t take = std::min(want - buffer_.size(), data.size());
      buffer_.append(data.substr(0, take));
      data.remove_prefix(take);
      return buffer_.size() == want;
    };
    if (buffer_.size() < kPreludeBytes && !top_up(kPreludeBytes)) return out;
    const std::uint64_t total = read_be(bytes_of(buffer_), 4);
    // A prelude that is bad, or declares a message beyond the cap, latches
    // off here before anything more is held.
    if (decode(std::string_view(buffer_).substr(0, kPreludeBytes), out); disabled_reason_) {
      buffer_.clear();
      buffer_.shrink_to_fit();
      return out;
    }
    if (!top_up(static_cast<std::size_t>(total))) return out;
    decode(buffer_, out);
    buffer_.clear();
    if (disabled_reason_) {
      buffer_.shrink_to_fit();
      return out;
    }
  }
  const std::size_t consumed = decode(data, out);
  if (!disabled_reason_) buffer_.assign(data.substr(consumed));
  return out;
}

std::optional<std::vector<AwsEventMessage>> decode_aws_event_stream(std::string_view body,
                                                                   std::uint64_t max_message_bytes) {
  AwsEventStreamDecoder decoder(max_message_bytes);
  std::vector<AwsEventMessage> messages = decoder.feed(body);
  if (messages.empty()) return std::nullopt;
  return messages;
}

}  // namespace velmor::protocol
