#include "velmor/protocol/websocket_deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <new>

namespace velmor::protocol {

namespace {

// ---- the extension header ----

bool is_tchar(char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool same_name(std::string_view a, std::string_view b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out.append(part);
  return out;
}

// Caller text in messages, cut short so a huge argument cannot make a huge error.
std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 40;
  return join({"'", text.substr(0, kShown), text.size() > kShown ? "...'" : "'"});
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool at_end() const noexcept { return at_ == text_.size(); }
  char peek() const noexcept { return text_[at_]; }
  std::string_view rest() const noexcept { return text_.substr(at_); }
  void advance() noexcept { ++at_; }
  void skip_space() noexcept {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) advance();
  }
  std::string_view token() noexcept {
    const std::size_t start = at_;
    while (!at_end() && is_tchar(peek())) advance();
    return text_.substr(start, at_ - start);
  }
  // A quoted string (after the opening quote has been seen) with its escapes
  // undone; false when it never closes.
  bool quoted_string(std::string& out) {
    advance();
    while (!at_end()) {
      char c = peek();
      advance();
      if (c == '"') return true;
      if (c == '\\') {
        if (at_end()) return false;
        c = peek();
        advance();
      }
      out += c;
    }
    return false;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// 8..15 written as decimal digits without a leading zero.
bool window_bits_value(std::string_view text, int& out) noexcept {
  if (text.empty() || text.size() > 2 || text[0] == '0') return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 8 || value > 15) return false;
  out = value;
  return true;
}

// ---- inflating ----

constexpr std::size_t kScratch = std::size_t{32} * 1024;  // also holds a whole 15-bit window
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;   // zlib counts input in 32 bits
// The sync-flush marker a sender strips from the end of every message.
constexpr std::array<std::uint8_t, 4> kMessageTail = {0x00, 0x00, 0xff, 0xff};

}  // namespace

Result<WsDeflateParams, std::string> parse_permessage_deflate(std::string_view value) {
  using Failure = Unexpected<std::string>;
  Cursor at(value);
  at.skip_space();
  const std::string_view name = at.token();
  if (name.empty()) return Failure{"expected the extension name permessage-deflate"};
  if (!same_name(name, "permessage-deflate")) return Failure{join({"unsupported extension ", quoted(name)})};

  WsDeflateParams params;
  struct Known {
    std::string_view name;
    bool* flag;
    int* bits;
    bool seen = false;
  };
  Known known[] = {
      {"server_no_context_takeover", &params.server_no_context_takeover, nullptr},
      {"client_no_context_takeover", &params.client_no_context_takeover, nullptr},
      {"server_max_window_bits", nullptr, &params.server_max_window_bits},
      {"client_max_window_bits", nullptr, &params.client_max_window_bits},
  };
  for (;;) {
    at.skip_space();
    if (at.at_end()) return params;
    if (at.peek() == ',') return Failure{"more than one extension; pass the permessage-deflate one alone"};
    if (at.peek() != ';') return Failure{join({"expected ';' before ", quoted(at.rest())})};
    at.advance();
    at.skip_space();
    const std::string_view param = at.token();
    if (param.empty()) return Failure{"expected a parameter name after ';'"};
    at.skip_space();
    bool has_value = false;
    std::string param_value;
    if (!at.at_end() && at.peek() == '=') {
      has_value = true;
      at.advance();
      at.skip_space();
      if (!at.at_end() && at.peek() == '"') {
        if (!at.quoted_string(param_value)) return Failure{join({"unterminated quoted value of ", quoted(param)})};
      } else {
        param_value = at.token();
      }
    }
    auto* entry =
        std::find_if(std::begin(known), std::end(known), [&](const Known& k) { return same_name(param, k.name); });
    if (entry == std::end(known)) return Failure{join({"unknown parameter ", quoted(param)})};
    if (entry->seen) return Failure{join({"repeated parameter ", quoted(param)})};
    entry->seen = true;
    if (entry->flag) {
      if (has_value) return Failure{join({"parameter ", quoted(param), " takes no value"})};
      *entry->flag = true;
    } else if (!has_value || !window_bits_value(param_value, *entry->bits)) {
      return Failure{join({"parameter ", quoted(param), " needs a value from 8 to 15", has_value ? ", got " : "",
                           has_value ? quoted(param_value) : ""})};
    }
  }
}

WsDeflateDirection ws_deflate_direction(const WsDeflateParams& params, bool from_client) noexcept {
  if (from_client) return {params.client_max_window_bits, !params.client_no_context_takeover};
  return {params.server_max_window_bits, !params.server_no_context_takeover};
}

std::string_view ws_deflate_status_name(WsDeflateStatus status) noexcept {
  switch (status) {
    case WsDeflateStatus::inflated: return "inflated";
    case WsDeflateStatus::sampled: return "sampled";
    case WsDeflateStatus::bound_exceeded: return "bound_exceeded";
    case WsDeflateStatus::corrupt: return "corrupt";
    case WsDeflateStatus::not_inflated: break;
  }
  return "not_inflated";
}

struct WsInflater::Stream {
  z_stream z{};
  std::array<std::uint8_t, kScratch> scratch{};
};

WsInflater::WsInflater(const WsDeflateDirection& direction)
    : stream_(std::make_unique<Stream>()), context_takeover_(direction.context_takeover) {
  // The window the receiving peer uses, 8 bits included: zlib cannot write
  // raw streams with a 256-byte window, but a sender that falls back to 9
  // bits on it never refers more than 250 bytes back.
  const int bits = std::clamp(direction.max_window_bits, 8, 15);
  if (inflateInit2(&stream_->z, -bits) != Z_OK) throw std::bad_alloc();
}

WsInflater::~WsInflater() { inflateEnd(&stream_->z); }

void WsInflater::begin_message() {
  if (!context_takeover_) inflateReset(&stream_->z);
  done_ = false;
  status_ = WsDeflateStatus::inflated;
}

void WsInflater::finish_message(Sink& sink) { inflate(kMessageTail, sink); }

void WsInflater::stream_ended() {
  // A sender may end a message with a final block. The stream can only go on
  // as a new one, which with context takeover still sees the old window.
  done_ = true;
  z_stream& z = stream_->z;
  uInt kept = 0;
  if (context_takeover_ && inflateGetDictionary(&z, stream_->scratch.data(), &kept) != Z_OK) kept = 0;
  inflateReset(&z);
  if (kept) inflateSetDictionary(&z, stream_->scratch.data(), kept);
}

void WsInflater::inflate(std::span<const std::uint8_t> input, Sink& sink) {
  z_stream& z = stream_->z;
  std::uint8_t* const scratch = stream_->scratch.data();
  const std::uint8_t* data = input.data();
  std::size_t left = input.size();
  while (!done_ && left > 0) {
    const std::size_t piece = std::min(left, kMaxPiece);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(piece);
    data += piece;
    left -= piece;
    do {
      const std::size_t sample_room = sink.sample_bound - std::min(sink.sample.size(), sink.sample_bound);
      std::size_t room = kScratch;
      // Without context takeover nothing past the sample matters: one byte
      // more only tells that the message goes on.
      if (!context_takeover_ && sample_room < room) room = sample_room + 1;
      if (sink.budget < room) room = static_cast<std::size_t>(sink.budget) + 1;
      z.next_out = scratch;
      z.avail_out = static_cast<uInt>(room);
      const int rc = ::inflate(&z, Z_SYNC_FLUSH);
      const std::size_t produced = room - z.avail_out;
      // A byte past the budget only tells that the budget is exceeded.
      const std::size_t within_budget = produced > sink.budget ? static_cast<std::size_t>(sink.budget) : produced;
      const std::size_t keep = std::min(within_budget, sample_room);
      sink.sample.insert(sink.sample.end(), scratch, scratch + keep);
      if (produced > sink.budget) {
        status_ = WsDeflateStatus::bound_exceeded;
        done_ = true;
        break;
      }
      sink.budget -= produced;
      if (produced > sample_room) {
        status_ = WsDeflateStatus::sampled;
        if (!context_takeover_) {
          done_ = true;
          break;
        }
      }
      if (rc == Z_STREAM_END) {
        stream_ended();
        break;
      }
      if (rc == Z_MEM_ERROR) throw std::bad_alloc();
      if (rc == Z_BUF_ERROR) break;  // no progress possible: the piece is used up
      if (rc != Z_OK) {
        status_ = WsDeflateStatus::corrupt;
        done_ = true;
        break;
      }
    } while (z.avail_in != 0 || z.avail_out == 0);
  }
  // Never keep pointers into the caller's bytes.
  z.next_in = nullptr;
  z.avail_in = 0;
}

}  // namespace velmor::protocol
