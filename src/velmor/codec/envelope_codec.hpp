// The envelope byte format: one serialized velmor.v1 Envelope, compressed as
// a zstd frame. Decoding accepts several concatenated frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "velmor/codec/message.hpp"
#include "velmor/codec/schema.hpp"
#include "velmor/core/bytes.hpp"
#include "velmor/core/limits.hpp"
#include "velmor/core/result.hpp"

namespace velmor::codec {

struct CodecError {
  enum class Kind : std::uint8_t { Compress, Decompress, Decode };
  Kind kind;
  std::string detail;  // the compressor's or parser's own text

  // "zstd compress failed: ...", "zstd decompress failed: ..." or
  // "protobuf decode failed: failed to decode Protobuf message: ...".
  std::string to_string() const;
};

// Decompressed envelopes larger than this are refused; far above anything the
// encoder makes from the kit's span buffer (Limits::max_buffer_bytes).
inline constexpr std::size_t kMaxDecompressedEnvelopeBytes = std::size_t{1} << 30;

// The decoded form is bounded too, in proportion to the decompressed size
// (decode_budget.hpp, envelope_budget): a crafted envelope expands far
// beyond its wire size (an empty item is 2 bytes on the wire and a 1.5 KB
// struct), so the decompressed bound alone leaves memory unbounded in practice.

// Serializes `envelope` into a buffer of its exact size and compresses it at
// limits.zstd_level. Touches no shared state: safe without the interpreter lock.
Result<Bytes, CodecError> encode_envelope(const v1::Envelope& envelope, const Limits& limits);

// encode_envelope in two steps, for a caller that supplies the output: the
// envelope is measured first, so the room its frame may need is known before
// anything is serialized (the Python binding sizes its bytes object by it).
struct MeasuredEnvelope {
  const v1::Envelope* envelope;
  SizeCache cache;
  std::size_t serialized_size;
  std::size_t frame_bound;  // the most bytes the compressed frame can take
};
MeasuredEnvelope measure_envelope(const v1::Envelope& envelope);
// Serializes the measured envelope and compresses it in one call into `out`,
// which holds frame_bound bytes at least; returns the size of the frame. Once
// per measurement. Touches no shared state.
Result<std::size_t, CodecError> encode_envelope_into(MeasuredEnvelope& measured, std::span<std::uint8_t> out,
                                                     const Limits& limits);

// The most bytes the frame of `serialized_size` bytes can take.
std::size_t frame_bound(std::size_t serialized_size);

// The compression step alone, for a caller that serialized the envelope
// itself (the Python binding writes the wire form while reading the graph):
// the frame of `serialized`, the same frame encode_envelope makes of the
// same bytes, in the calling thread's kept scratch buffer, for a caller that
// copies it out at once (memory the thread has written before takes no page
// faults, where a fresh buffer at the frame's bound takes one per page
// written). The buffer goes back to the thread when the frame is destroyed.
// Touches no shared state.
class ScratchFrame {
 public:
  ScratchFrame(std::unique_ptr<std::uint8_t[]> data, std::size_t capacity, std::size_t size) noexcept
      : data_(std::move(data)), capacity_(capacity), size_(size) {}
  ScratchFrame(ScratchFrame&&) noexcept = default;
  ScratchFrame& operator=(ScratchFrame&&) = delete;
  ~ScratchFrame();

  std::span<const std::uint8_t> bytes() const noexcept { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_;
  std::size_t size_;
};
Result<ScratchFrame, CodecError> compress_envelope_scratch(std::span<const std::uint8_t> serialized,
                                                           const Limits& limits);

// Decompresses every frame in `data` and parses the result as one Envelope.
Result<v1::Envelope, CodecError> decode_envelope(std::span<const std::uint8_t> data);

// The protobuf layer alone, for callers that handle compression themselves.
// `size_budget` bounds the decoded size; without it, envelope_budget(data.size()).
Bytes serialize_envelope(const v1::Envelope& envelope);
Result<v1::Envelope, CodecError> parse_envelope(std::span<const std::uint8_t> data);
Result<v1::Envelope, CodecError> parse_envelope(std::span<const std::uint8_t> data, std::size_t size_budget);

}  // namespace velmor::codec
