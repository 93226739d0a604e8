/*
 * Decompresses zlib or gzip bodies without letting the output grow past a caller-given limit.
 * decode_body picks the format from the leading bytes. inflate_bounded runs zlib over the input in
 * 32 KiB slices and grows the output in steps no larger than the room left under the limit.
 * Inflater owns the z_stream.
 */
#include "velmor/protocol/semantic/decompress.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace velmor::protocol::semantic {
namespace {

constexpr std::size_t kChunk = std::size_t{32} * 1024;

class Inflater {
 public:
  // ok_ records whether initialisation succeeded, so inflateEnd runs only on a stream that
  // inflateInit2 set up.
  explicit Inflater(int window_bits) { ok_ = inflateInit2(&stream_, window_bits) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ok() const { return ok_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

std::optional<std::string> inflate_bounded(std::string_view body, int window_bits, std::uint64_t bound) {
  Inflater inflater(window_bits);
  if (!inflater.ok()) return std::nullopt;
  z_stream& z = inflater.stream();
  // Stop once the output passes the bound; with the largest bound nothing
  // is cut short.
  const std::uint64_t cap = bound == std::numeric_limits<std::uint64_t>::max() ? bound : bound + 1;
  std::string out;
  std::size_t consumed = 0;
  for (;;) {
    // A new slice is fed only after zlib has consumed the previous one; slices of at most kChunk
    // fit in uInt.
    if (z.avail_in == 0 && consumed < body.size()) {
      const std::size_t take = std::min(kChunk, body.size() - consumed);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data() + consumed));
      z.avail_in = static_cast<uInt>(take);
      consumed += take;
    }
    const std::uint64_t room = cap - out.size();
    if (room == 0) return std::nullopt;  // past the bound
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, room));
    const std::size_t before = out.size();
    out.resize(before + step);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    z.avail_out = static_cast<uInt>(step);
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Trims the output back to the bytes inflate actually wrote.
    out.resize(before + (step - z.avail_out));
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR with all input handed over means the stream ended early; otherwise it only means
    // inflate needs another pass.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && consumed == body.size()) return std::nullopt;  // truncated
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
  }
  // Output can reach bound + 1 on the very pass that ends the stream, so the bound is checked
  // again here.
  if (out.size() > bound) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> decode_body(std::string_view body, std::uint64_t max_decoded_bytes) {
  // Fewer than two bytes can hold neither header.
  if (body.size() < 2) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(body[0]);
  const auto b1 = static_cast<unsigned char>(body[1]);
  if (b0 == 0x78) return inflate_bounded(body, MAX_WBITS, max_decoded_bytes);
  // MAX_WBITS + 16 makes zlib expect a gzip wrapper; decoding stops at the first Z_STREAM_END, so
  // later members are ignored.
  if (b0 == 0x1f && b1 == 0x8b) return inflate_bounded(body, MAX_WBITS + 16, max_decoded_bytes);
  return std::nullopt;
}

}  // namespace velmor::protocol::semantic
