// HPACK (RFC 7541) header block decoding for one direction of a connection.
// The dynamic table starts at 4096 bytes and follows whatever size updates
// the encoder sends (up to 2^32 - 1): a passive observer never sees which
// SETTINGS were acknowledged, so it cannot hold the encoder to one.
#pragma once

#include <memory>
#include <string_view>
#include <type_traits>

#include "velmor/core/result.hpp"

namespace velmor::protocol::http2 {

enum class HpackError {
  malformed,  // not a valid header block for this decoding context
  stopped,    // the field sink asked to stop
};

class HpackDecoder {
 public:
  HpackDecoder();  // throws std::bad_alloc
  ~HpackDecoder();
  HpackDecoder(HpackDecoder&& other) noexcept;
  HpackDecoder& operator=(HpackDecoder&& other) noexcept;
  HpackDecoder(const HpackDecoder&) = delete;
  HpackDecoder& operator=(const HpackDecoder&) = delete;

  // Decodes one complete header block, calling `sink(name, value)` for each
  // field in order (the views live only during the call); a sink returning
  // false stops decoding with HpackError::stopped. The table carries over to
  // the next block; after any error the decoder must not be used again.
  template <class Sink>
  Status<HpackError> decode(std::string_view block, Sink&& sink) {
    using S = std::remove_reference_t<Sink>;
    return decode_raw(
        block,
        [](void* ctx, std::string_view name, std::string_view value) {
          return static_cast<bool>((*static_cast<S*>(ctx))(name, value));
        },
        const_cast<void*>(static_cast<const void*>(&sink)));
  }

 private:
  using RawSink = bool (*)(void* ctx, std::string_view name, std::string_view value);
  Status<HpackError> decode_raw(std::string_view block, RawSink sink, void* ctx);

  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace velmor::protocol::http2
