#include "velmor/codec/envelope_codec.hpp"

#include <zstd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "velmor/codec/decode_budget.hpp"
#include "velmor/codec/message.hpp"
#include "velmor/codec/schema_spec.hpp"

namespace velmor::codec {

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* ctx) const noexcept { ZSTD_freeCCtx(ctx); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* ctx) const noexcept { ZSTD_freeDCtx(ctx); }
};

CodecError zstd_error(CodecError::Kind kind, std::size_t code) { return {kind, ZSTD_getErrorName(code)}; }

// What an encoding thread keeps between calls: its compression context and
// the buffer envelopes are serialized into. A fresh context and buffer are
// mapped, faulted in and cleared on every call (about 1 MiB and the whole
// serialized size), which costs more than the compression of a typical
// envelope's tables. Kept only up to kKeptScratchBytes each; zstd's output
// does not depend on what a context compressed before.
constexpr std::size_t kKeptScratchBytes = std::size_t{8} << 20;

using Context = std::unique_ptr<ZSTD_CCtx, CCtxFree>;

struct Scratch {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;
};

struct ThreadScratch {
  Context context;
  Scratch buffer;
};
thread_local ThreadScratch t_kept;

// Taken out while in use, so the thread's scratch is never shared.
Context take_context() {
  if (Context ctx = std::move(t_kept.context)) {
    ZSTD_CCtx_reset(ctx.get(), ZSTD_reset_session_and_parameters);
    return ctx;
  }
  return Context(ZSTD_createCCtx());
}

void keep_context(Context ctx) {
  if (ZSTD_sizeof_CCtx(ctx.get()) <= kKeptScratchBytes) t_kept.context = std::move(ctx);
}

Scratch take_buffer(std::size_t size) {
  if (t_kept.buffer.capacity >= size) return std::exchange(t_kept.buffer, {});
  const std::size_t capacity = size == 0 ? 1 : size;
  return {std::make_unique_for_overwrite<std::uint8_t[]>(capacity), capacity};
}

void keep_buffer(Scratch buffer) {
  if (buffer.capacity <= kKeptScratchBytes && buffer.capacity > t_kept.buffer.capacity) {
    t_kept.buffer = std::move(buffer);
  }
}

// One call over the whole serialized envelope, straight into the caller's
// buffer: the frame records the content size and needs no staging copy.
Result<std::size_t, CodecError> compress_into(const std::uint8_t* data, std::size_t size, std::span<std::uint8_t> out,
                                              int level) {
  Context ctx = take_context();
  if (!ctx) return unexpected(CodecError{CodecError::Kind::Compress, "Allocation error : not enough memory"});
  const std::size_t set = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(set)) return unexpected(zstd_error(CodecError::Kind::Compress, set));
  const std::size_t written = ZSTD_compress2(ctx.get(), out.data(), out.size(), data, size);
  if (ZSTD_isError(written)) return unexpected(zstd_error(CodecError::Kind::Compress, written));
  keep_context(std::move(ctx));
  return written;
}

CodecError size_exceeded() {
  return {CodecError::Kind::Decompress,
          "decompressed size exceeds " + std::to_string(kMaxDecompressedEnvelopeBytes) + " bytes"};
}

Result<Bytes, CodecError> decompress(std::span<const std::uint8_t> data) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return unexpected(CodecError{CodecError::Kind::Decompress, "Allocation error : not enough memory"});

  Bytes out;
  std::size_t produced = 0;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  bool frame_open = true;  // also true before any frame: empty input is incomplete
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= kMaxDecompressedEnvelopeBytes) return unexpected(size_exceeded());
      std::size_t grow = out.empty() ? ZSTD_DStreamOutSize() : out.size();
      grow = std::min(grow, kMaxDecompressedEnvelopeBytes - out.size());
      out.resize(out.size() + grow);
    }
    ZSTD_outBuffer chunk{out.data() + produced, out.size() - produced, 0};
    const std::size_t hint = ZSTD_decompressStream(ctx.get(), &chunk, &in);
    if (ZSTD_isError(hint)) return unexpected(zstd_error(CodecError::Kind::Decompress, hint));
    produced += chunk.pos;
    if (hint == 0) {
      // A frame ended and is fully flushed; the context is ready for the next one.
      frame_open = false;
      if (in.pos == in.size) break;
      frame_open = true;
      continue;
    }
    if (in.pos == in.size && chunk.pos < chunk.size) break;  // needs input that is not there
  }
  if (frame_open) return unexpected(CodecError{CodecError::Kind::Decompress, "incomplete frame"});
  out.resize(produced);
  return out;
}

// The content size that `data` declares when it is exactly one frame with
// the size in its header (what encode_envelope writes); otherwise none, and
// the streaming path decides.
std::optional<unsigned long long> single_frame_size(std::span<const std::uint8_t> data) {
  const unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  if (ZSTD_findFrameCompressedSize(data.data(), data.size()) != data.size()) return std::nullopt;
  return size;
}

// One call into a buffer of the declared size, left uninitialised: a header
// that lies about the size costs address space, not memory, and fails.
Result<v1::Envelope, CodecError> decode_single_frame(std::span<const std::uint8_t> data, unsigned long long size) {
  if (size > kMaxDecompressedEnvelopeBytes) return unexpected(size_exceeded());
  std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return unexpected(CodecError{CodecError::Kind::Decompress, "Allocation error : not enough memory"});
  const auto raw = std::make_unique_for_overwrite<std::uint8_t[]>(size == 0 ? 1 : size);
  const std::size_t produced = ZSTD_decompressDCtx(ctx.get(), raw.get(), size, data.data(), data.size());
  if (ZSTD_isError(produced)) return unexpected(zstd_error(CodecError::Kind::Decompress, produced));
  return parse_envelope({raw.get(), produced});
}

}  // namespace

std::string CodecError::to_string() const {
  switch (kind) {
    case Kind::Compress: return "zstd compress failed: " + detail;
    case Kind::Decompress: return "zstd decompress failed: " + detail;
    case Kind::Decode: return "protobuf decode failed: " + detail;
  }
  return detail;
}

Bytes serialize_envelope(const v1::Envelope& envelope) { return encode_message(envelope); }

Result<v1::Envelope, CodecError> parse_envelope(std::span<const std::uint8_t> data, std::size_t size_budget) {
  auto parsed = decode_message<v1::Envelope>(data, size_budget);
  if (!parsed) return unexpected(CodecError{CodecError::Kind::Decode, parsed.error().to_string()});
  return std::move(*parsed);
}

Result<v1::Envelope, CodecError> parse_envelope(std::span<const std::uint8_t> data) {
  return parse_envelope(data, envelope_budget(data.size()));
}

MeasuredEnvelope measure_envelope(const v1::Envelope& envelope) {
  MeasuredEnvelope measured{&envelope, {}, 0, 0};
  measured.serialized_size = encoded_size(envelope, measured.cache);
  measured.frame_bound = frame_bound(measured.serialized_size);
  return measured;
}

Result<std::size_t, CodecError> encode_envelope_into(MeasuredEnvelope& measured, std::span<std::uint8_t> out,
                                                     const Limits& limits) {
  const std::size_t size = measured.serialized_size;
  Scratch buffer = take_buffer(size);
  encode_into(*measured.envelope, buffer.data.get(), measured.cache);
  auto written = compress_into(buffer.data.get(), size, out, limits.zstd_level);
  keep_buffer(std::move(buffer));
  return written;
}

Result<Bytes, CodecError> encode_envelope(const v1::Envelope& envelope, const Limits& limits) {
  MeasuredEnvelope measured = measure_envelope(envelope);
  const auto frame = std::make_unique_for_overwrite<std::uint8_t[]>(measured.frame_bound);
  const auto written = encode_envelope_into(measured, {frame.get(), measured.frame_bound}, limits);
  if (!written) return unexpected(written.error());
  return Bytes(frame.get(), frame.get() + *written);
}

std::size_t frame_bound(std::size_t serialized_size) { return ZSTD_compressBound(serialized_size); }

ScratchFrame::~ScratchFrame() {
  if (data_) keep_buffer(Scratch{std::move(data_), capacity_});
}

Result<ScratchFrame, CodecError> compress_envelope_scratch(std::span<const std::uint8_t> serialized,
                                                           const Limits& limits) {
  Scratch buffer = take_buffer(frame_bound(serialized.size()));
  auto written =
      compress_into(serialized.data(), serialized.size(), {buffer.data.get(), buffer.capacity}, limits.zstd_level);
  ScratchFrame frame(std::move(buffer.data), buffer.capacity, written ? *written : 0);
  if (!written) return unexpected(std::move(written.error()));
  return frame;
}

Result<v1::Envelope, CodecError> decode_envelope(std::span<const std::uint8_t> data) {
  if (const auto size = single_frame_size(data)) return decode_single_frame(data, *size);
  auto raw = decompress(data);
  if (!raw) return unexpected(std::move(raw.error()));
  return parse_envelope(*raw);
}

}  // namespace velmor::codec
