// HPACK (RFC 7541) header block decoding for one direction of a connection.
// The dynamic table starts at 4096 bytes and follows whatever size updates
// the encoder sends (up to 2^32 - 1): a passive observer never sees which
// SETTINGS were acknowledged, so it cannot hold the encoder to one. What the
// table then costs is counted instead (held_bytes), for the caller to bound.
#pragma once

#include <cstdint>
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
  // A moved-from decoder holds nothing and must not decode.
  HpackDecoder(HpackDecoder&& other) noexcept;
  HpackDecoder& operator=(HpackDecoder&& other) noexcept;
  HpackDecoder(const HpackDecoder&) = delete;
  HpackDecoder& operator=(const HpackDecoder&) = delete;

  // Decodes one complete header block, calling `sink(name, value)` for each
  // field in order (the views live only during the call); a sink returning
  // false stops decoding with HpackError::stopped. The table carries over to
  // the next block; after any error the decoder must not be used again.
  //
  // Entries enter the table before their field reaches the sink, so a sink
  // that checks held_bytes() sees every entry's cost as it is added.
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

  // Memory the decoder holds beyond what it held when new: the dynamic
  // table's entries, their strings and the index over them, plus the field
  // being decoded. Every allocation is counted with its bookkeeping.
  std::uint64_t held_bytes() const noexcept;

 private:
  using RawSink = bool (*)(void* ctx, std::string_view name, std::string_view value);
  Status<HpackError> decode_raw(std::string_view block, RawSink sink, void* ctx);

  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace velmor::protocol::http2
