#include "velmor/protocol/http2/connection.hpp"

#include <utility>

#include "velmor/protocol/http1/media_type.hpp"

namespace velmor::protocol {

namespace {

using http2::FrameView;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : std::uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kRstStream = 0x3,
  kPushPromise = 0x5,
  kContinuation = 0x9,
};

enum FrameFlag : std::uint8_t {
  kEndStream = 0x1,
  kEndHeaders = 0x4,
  kPadded = 0x8,
  kPriority = 0x20,
};

constexpr std::size_t kPriorityBytes = 5;
constexpr std::size_t kPromisedIdBytes = 4;

// The decoded size of a header block as RFC 7541 counts table entries (name,
// value and 32 bytes each). It is bounded like a gathered block, so indexed
// references cannot blow a small block up into unbounded work.
class DecodedSize {
 public:
  explicit DecodedSize(std::uint64_t limit) : limit_(limit) {}
  bool add(std::string_view name, std::string_view value) {
    used_ += name.size() + value.size() + 32;
    return used_ <= limit_;
  }

 private:
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
};

// Header values become text with each maximal invalid UTF-8 subpart replaced
// by U+FFFD (the same rule Python's "replace" error handler follows).
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c == 0xE0) {
      need = 2;
      lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      need = 2;
    } else if (c == 0xED) {
      need = 2;
      hi = 0x9F;
    } else if (c == 0xF0) {
      need = 3;
      lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need = 3;
    } else if (c == 0xF4) {
      need = 3;
      hi = 0x8F;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < n && p[j] >= (got == 0 ? lo : 0x80) && p[j] <= (got == 0 ? hi : 0xBF)) {
      ++got;
      ++j;
    }
    if (need != 0 && got == need) {
      out.append(in.substr(i, need + 1));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i = j;
  }
  return out;
}

// Length of the Unicode White_Space character that `s` starts (front) or ends
// (back) with, 0 when there is none.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.front())) return 1;
  for (std::string_view w : kWideSpaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}

std::size_t space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.back())) return 1;
  for (std::string_view w : kWideSpaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

// A decimal number with an optional sign ('-' only when `allow_minus`) whose
// value lies in [min, max], with nothing but whitespace around it.
std::optional<std::int64_t> parse_decimal(std::string_view text, bool allow_minus, std::int64_t min, std::int64_t max) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude is checked digit by digit, so it never passes 10 * 2^32.
  const std::int64_t limit = negative ? -min : max;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > limit) return std::nullopt;
  }
  return negative ? -value : value;
}

// A padded payload less its pad length byte and padding; false when the pad
// length does not fit.
bool strip_padding(std::string_view& payload) {
  if (payload.empty()) return false;
  const std::size_t pad = static_cast<unsigned char>(payload.front());
  payload.remove_prefix(1);
  if (pad > payload.size()) return false;
  payload.remove_suffix(pad);
  return true;
}

}  // namespace

Http2Connection::Http2Connection(const Limits& limits) : limits_(limits) {}

Http2FeedResult Http2Connection::feed(bool from_client, std::string_view data) {
  Http2FeedResult out;
  if (broken_) return out;
  auto visit = [&](const FrameView& frame) { return handle_frame(from_client, frame, out); };
  if (!from_client || preface_done_) {
    side(from_client).frames.feed(data, visit);
  } else {
    append(preface_, data);
    const std::string_view held = as_view(preface_);
    const std::size_t n = held.size() < kPreface.size() ? held.size() : kPreface.size();
    const bool match = held.substr(0, n) == kPreface.substr(0, n);
    if (match && n < kPreface.size()) return out;
    preface_done_ = true;
    const Bytes buffered = std::exchange(preface_, Bytes{});
    client_.frames.feed(as_view(buffered).substr(match ? kPreface.size() : 0), visit);
  }
  if (broken_) release_all();
  return out;
}

void Http2Connection::release_all() {
  // Latched off for good: nothing held is of use any more, the decoders'
  // tables included (they are never asked to decode again).
  for (Direction* direction : {&client_, &server_}) {
    http2::HpackDecoder spent(std::move(direction->hpack));
    direction->frames = http2::FrameDecoder();
    direction->pending_bytes = 0;
  }
  streams_.clear();
  pending_.clear();
}

bool Http2Connection::fits(const Direction& direction, std::uint64_t more) const noexcept {
  const std::uint64_t held = direction.hpack.held_bytes() + direction.pending_bytes;
  return held <= limits_.max_stream_buffer_bytes && more <= limits_.max_stream_buffer_bytes - held;
}

bool Http2Connection::handle_frame(bool from_client, const FrameView& frame, Http2FeedResult& out) {
  bool ok = true;
  switch (frame.type) {
    case kData: handle_data(from_client, frame, out); break;
    case kHeaders: ok = handle_headers(from_client, frame, out); break;
    case kRstStream: handle_rst_stream(frame.stream_id); break;
    case kPushPromise: ok = handle_push_promise(frame); break;
    case kContinuation: ok = handle_continuation(frame, out); break;
    default:  // PRIORITY, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, extensions
      break;
  }
  if (!ok) broken_ = true;
  return ok;
}

void Http2Connection::handle_data(bool from_client, const FrameView& frame, Http2FeedResult& out) {
  std::string_view data = frame.payload;
  // Bad padding spoils only this frame.
  if ((frame.flags & kPadded) && !strip_padding(data)) return;
  StreamState& state = stream(frame.stream_id);
  Bytes& body = from_client ? state.request_body : state.response_body;
  const std::uint64_t cap = from_client ? state.request_cap : state.response_cap;
  const std::uint64_t room = body.size() < cap ? cap - body.size() : 0;
  if (data.size() > room) {
    state.truncated = true;
    data = data.substr(0, static_cast<std::size_t>(room));
  }
  append(body, data);
  if (frame.flags & kEndStream) mark_ended(from_client, frame.stream_id, out);
}

bool Http2Connection::handle_headers(bool from_client, const FrameView& frame, Http2FeedResult& out) {
  std::string_view block = frame.payload;
  std::size_t pad = 0;
  if (frame.flags & kPadded) {
    if (block.empty()) return false;
    pad = static_cast<unsigned char>(block.front());
    block.remove_prefix(1);
  }
  if (frame.flags & kPriority) {
    if (block.size() < kPriorityBytes) return false;
    block.remove_prefix(kPriorityBytes);
  }
  if (pad > block.size()) return false;
  block.remove_suffix(pad);
  const bool end_stream = (frame.flags & kEndStream) != 0;
  if (frame.flags & kEndHeaders) return decode_block(from_client, frame.stream_id, block, end_stream, out);
  return store_pending(frame.stream_id, block, from_client, end_stream);
}

bool Http2Connection::handle_push_promise(const FrameView& frame) {
  if (!(frame.flags & kEndHeaders)) return false;
  std::string_view block = frame.payload;
  std::size_t pad = 0;
  if (frame.flags & kPadded) {
    if (block.empty()) return false;
    pad = static_cast<unsigned char>(block.front());
    block.remove_prefix(1);
  }
  if (block.size() < kPromisedIdBytes) return false;
  block.remove_prefix(kPromisedIdBytes);
  if (pad > block.size()) return false;
  block.remove_suffix(pad);
  // Promised streams are not followed; the block is decoded only to keep the
  // server's table in step.
  return decode(false, block, nullptr);
}

void Http2Connection::handle_rst_stream(std::uint32_t stream_id) {
  streams_.erase(stream_id);
  // A block still being gathered is kept: the CONTINUATION frames that
  // complete it change its sender's table all the same.
  if (auto it = pending_.find(stream_id); it != pending_.end()) it->second.reset = true;
}

bool Http2Connection::handle_continuation(const FrameView& frame, Http2FeedResult& out) {
  auto it = pending_.find(frame.stream_id);
  if (it == pending_.end()) return true;
  Direction& direction = side(it->second.from_client);
  if (!fits(direction, frame.payload.size())) return false;
  append(it->second.fragment, frame.payload);
  direction.pending_bytes += frame.payload.size();
  if (!(frame.flags & kEndHeaders)) return true;
  Pending done = std::move(it->second);
  pending_.erase(it);
  // The gathered bytes stay counted while the block is decoded.
  const bool ok = done.reset
                      ? decode(done.from_client, as_view(done.fragment), nullptr)
                      : decode_block(done.from_client, frame.stream_id, as_view(done.fragment), done.end_stream, out);
  direction.pending_bytes -= done.fragment.size();
  return ok;
}

bool Http2Connection::store_pending(std::uint32_t stream_id, std::string_view fragment, bool from_client,
                                    bool end_stream) {
  auto it = pending_.find(stream_id);
  if (it != pending_.end()) {
    side(it->second.from_client).pending_bytes -= it->second.fragment.size();
  } else if (pending_.size() > limits_.max_streams) {
    // No more open header blocks than streams may be tracked: an honest
    // peer has at most one per direction.
    return false;
  }
  Direction& direction = side(from_client);
  if (!fits(direction, fragment.size())) return false;
  direction.pending_bytes += fragment.size();
  pending_.insert_or_assign(stream_id, Pending{to_bytes(fragment), from_client, end_stream});
  return true;
}

bool Http2Connection::decode_block(bool from_client, std::uint32_t stream_id, std::string_view block, bool end_stream,
                                   Http2FeedResult& out) {
  BlockFields fields;
  if (!decode(from_client, block, &fields)) return false;
  apply(stream(stream_id), from_client, std::move(fields));
  if (end_stream) mark_ended(from_client, stream_id, out);
  return true;
}

// Decodes one whole block with its sender's decoder, keeping the fields a
// stream needs when `fields` is given. The decoded size is bounded per block,
// and the decoder's table, checked as each entry arrives, shares the sender's
// header-block budget with its open blocks.
bool Http2Connection::decode(bool from_client, std::string_view block, BlockFields* fields) {
  Direction& direction = side(from_client);
  DecodedSize size(limits_.max_stream_buffer_bytes);
  auto sink = [&](std::string_view name, std::string_view value) {
    if (!size.add(name, value) || !fits(direction, 0)) return false;
    if (!fields) return true;
    std::optional<std::string>* slot = nullptr;
    if (name == ":path") {
      slot = &fields->path;
    } else if (name == ":method") {
      slot = &fields->method;
    } else if (name == ":status") {
      slot = &fields->status;
    } else if (name == "grpc-status") {
      slot = &fields->grpc_status;
    } else if (name == "grpc-message") {
      slot = &fields->grpc_message;
    } else if (name == "content-type") {
      slot = &fields->content_type;
    }
    if (slot) slot->emplace(value);
    return true;
  };
  return direction.hpack.decode(block, sink).has_value() && fits(direction, 0);
}

void Http2Connection::apply(StreamState& state, bool from_client, BlockFields&& fields) const {
  if (fields.path) state.path = lossy_utf8(*fields.path);
  if (fields.method) state.method = lossy_utf8(*fields.method);
  if (fields.status) {
    const auto status = parse_decimal(*fields.status, false, 0, UINT16_MAX);
    state.status = status ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*status)) : std::nullopt;
  }
  if (fields.grpc_status) {
    const auto code = parse_decimal(*fields.grpc_status, true, INT32_MIN, INT32_MAX);
    state.grpc_status = code ? std::optional<std::int32_t>(static_cast<std::int32_t>(*code)) : std::nullopt;
  }
  if (fields.grpc_message) state.grpc_message = lossy_utf8(*fields.grpc_message);
  if (fields.content_type) {
    std::string text = lossy_utf8(*fields.content_type);
    const std::uint64_t cap = cap_for_content_type(text, limits_);
    if (from_client) {
      state.request_content_type = std::move(text);
      state.request_cap = cap;
    } else {
      state.response_content_type = std::move(text);
      state.response_cap = cap;
    }
  }
}

void Http2Connection::mark_ended(bool from_client, std::uint32_t stream_id, Http2FeedResult& out) {
  StreamState& state = stream(stream_id);
  if (from_client) {
    if (!state.client_ended) {
      state.client_ended = true;
      out.ended_requests.push_back(stream_id);
    }
  } else {
    state.server_ended = true;
  }
  if (!state.server_ended) return;
  auto node = streams_.extract(stream_id);
  StreamState& done = node.mapped();
  Http2Transaction txn;
  txn.stream_id = stream_id;
  txn.method = std::move(done.method).value_or(std::string());
  txn.path = std::move(done.path).value_or(std::string());
  txn.status = done.status.value_or(0);
  txn.request_body = std::move(done.request_body);
  txn.response_body = std::move(done.response_body);
  txn.truncated = done.truncated;
  txn.content_type =
      done.response_content_type ? std::move(done.response_content_type) : std::move(done.request_content_type);
  txn.grpc_status = done.grpc_status;
  txn.grpc_message = std::move(done.grpc_message);
  out.transactions.push_back(std::move(txn));
}

Http2Connection::StreamState& Http2Connection::stream(std::uint32_t stream_id) {
  auto it = streams_.lower_bound(stream_id);
  if (it != streams_.end() && it->first == stream_id) return it->second;
  // One stream goes silently when more than max_streams are tracked as a new
  // one arrives, whether a header block, DATA or an end of stream names it:
  // at most max_streams + 1 stay tracked.
  if (streams_.size() > limits_.max_streams) {
    streams_.erase(streams_.begin());
    it = streams_.lower_bound(stream_id);
  }
  StreamState fresh;
  fresh.request_cap = limits_.max_body_bytes;
  fresh.response_cap = limits_.max_body_bytes;
  return streams_.emplace_hint(it, stream_id, std::move(fresh))->second;
}

}  // namespace velmor::protocol
