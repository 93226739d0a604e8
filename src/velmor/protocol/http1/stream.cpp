/*
 * Drives one direction of an HTTP/1.x connection through a small state machine. feed hands bytes
 * to run, run calls step repeatedly, and step dispatches on state_ to the head, fixed-length body
 * or chunked handler; each handler advances a shared position and answers NeedMore, Complete or
 * LatchOff. Unconsumed bytes wait in buffer_ and are topped up on the next feed, while body bytes
 * are copied straight into the message, up to a cap chosen from its Content-Type. In the response
 * direction, a queue of request kinds decides which final response answers which request, whether
 * it has a body and whether HTTP ends after it. A parse failure or an exceeded bound latches the
 * stream off and releases its storage.
 */
#include "velmor/protocol/http1/stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "velmor/core/utf8.hpp"
#include "velmor/protocol/http1/media_type.hpp"

namespace velmor::protocol {

namespace {

// Reason texts reported by disabled_reason once the stream latches off.
constexpr std::string_view kNotHttp = "not_http";
constexpr std::string_view kHeadersExceeded = "headers_exceeded";
constexpr std::string_view kChunkSizeExceeded = "chunk_size_exceeded";
constexpr std::string_view kStreamBufferExceeded = "stream_buffer_exceeded";

// Chunk sizes above 2^40 bytes latch the stream off with kChunkSizeExceeded, although parse_u64
// accepts values up to 2^64-1.
constexpr std::uint64_t kMaxChunkSize = std::uint64_t{1} << 40;
// A body whose length is declared up front gets its storage at once, up to
// this much; a larger one grows as it arrives, so a declared length alone
// cannot make the parser allocate.
constexpr std::uint64_t kBodyReserve = std::uint64_t{4} << 20;
// When bytes are held over from the previous feed, the new chunk is added to
// them in steps of at least this size until the held item completes; the rest
// is parsed in place.
constexpr std::size_t kTopUp = 4096;
// A held buffer whose capacity dwarfs its contents is given back.
constexpr std::size_t kShrinkAbove = 64 * 1024;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `lower_name` is already lower-case.
bool name_is(std::string_view name, std::string_view lower_name) {
  // Only `name` is lowered, so "Content-Type" matches "content-type", but a `lower_name` holding
  // upper-case letters never matches.
  if (name.size() != lower_name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (lower(name[i]) != lower_name[i]) return false;
  }
  return true;
}

bool contains_chunked(std::string_view value) {
  static constexpr std::string_view kChunked = "chunked";
  if (value.size() < kChunked.size()) return false;
  // Slides a seven-byte window over the whole value and ignores case, so "gzip, chunked" and
  // "CHUNKED" both match, as does any value that merely contains those letters.
  for (std::size_t i = 0; i + kChunked.size() <= value.size(); ++i) {
    if (name_is(value.substr(i, kChunked.size()), kChunked)) return true;
  }
  return false;
}

// A decimal or hexadecimal unsigned 64-bit number with one optional leading
// '+'; nothing on overflow or any other character.
std::optional<std::uint64_t> parse_u64(std::string_view text, unsigned base) {
  // For example, "+1A" in base 16 gives 26, while "" or a lone "+" gives nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && lower(c) >= 'a' && lower(c) <= 'f') {
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    // Checks for overflow before multiplying. In base 10, value 1844674407370955161 with digit 5
    // passes and gives UINT64_MAX, but with digit 6 the bound (UINT64_MAX-6)/10 =
    // 1844674407370955160 is exceeded and nothing is returned.
    if (value > (UINT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// Offset of the first CR LF at or after `from`, or npos. `from` is advanced
// to where a later search may resume.
std::size_t find_crlf(std::string_view s, std::size_t& from) {
  std::size_t i = from;
  while (i < s.size()) {
    const void* hit = std::memchr(s.data() + i, '\r', s.size() - i);
    if (!hit) break;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    // A CR in the final byte may be the first half of a CR LF split across feeds, so the next
    // search resumes at that CR rather than past it.
    if (i + 1 == s.size()) {
      from = i;  // the LF may arrive next
      return std::string_view::npos;
    }
    if (s[i + 1] == '\n') return i;
    ++i;
  }
  // No CR remains, so a later search skips everything already scanned.
  from = s.size();
  return std::string_view::npos;
}

// These responses never carry a body, whatever their headers say: every 1xx, 204 and 304.
bool no_body_status(std::uint16_t status) { return (status >= 100 && status <= 199) || status == 204 || status == 304; }

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

RequestKind request_kind(std::string_view method) noexcept {
  // Methods are case-sensitive.
  if (method == "HEAD") return {RequestKind::Method::Head, true};
  if (method == "CONNECT") return {RequestKind::Method::Connect, true};
  // Every result taken from the method alone has may_switch set.
  return {RequestKind::Method::Other, true};
}

RequestKind request_kind(const ParsedHttp& request) noexcept {
  // Recomputes may_switch from the head: it is true for CONNECT, or when any header is named
  // Upgrade in any case. The loop stops at the first match.
  RequestKind kind = request_kind(request.view(request.method_span));
  kind.may_switch = kind.method == RequestKind::Method::Connect;
  for (std::size_t i = 0; i < request.header_count() && !kind.may_switch; ++i) {
    kind.may_switch = name_is(request.header_name(i), "upgrade");
  }
  return kind;
}

bool is_interim(std::uint16_t status, bool may_switch) noexcept {
  // For example, a 100 is interim for any request, and a 101 is interim only when the request
  // could not switch.
  return status >= 100 && status <= 199 && !(status == 101 && may_switch);
}

bool switches_protocols(RequestKind answered, std::uint16_t status) noexcept {
  // For example, a 101 to an Upgrade request or a 200 to a CONNECT ends HTTP, but a 101 to a plain
  // GET does not.
  return (status == 101 && answered.may_switch) ||
         (answered.method == RequestKind::Method::Connect && is_success(status));
}

ParsedHttp ParsedHttp::copy() const {
  ParsedHttp out;
  out.head = head.copy();
  out.method_span = method_span;
  out.path_span = path_span;
  // The copy gets a fresh buffer from the same allocator with exactly the body's size reserved.
  // The spans are offsets into the head, so they stay valid once the head block is copied.
  out.body = BodyBuffer(body.allocator());
  out.body.reserve(body.size());
  out.body.append(body.view());
  out.limitations = limitations;
  out.header_len = header_len;
  out.status = status;
  out.version = version;
  out.is_request = is_request;
  out.truncated = truncated;
  return out;
}

// Only the address of `bodies` is kept, and start_message dereferences it for every message, so
// the allocator must outlive the stream.
Http1Stream::Http1Stream(bool is_request, const Limits& limits, const BodyAllocator& bodies)
    : limits_(limits), bodies_(&bodies), is_request_(is_request) {}

std::optional<std::string_view> Http1Stream::disabled_reason() const noexcept {
  if (state_ != State::Disabled) return std::nullopt;
  return reason_;
}

std::vector<ParsedHttp> Http1Stream::feed(std::string_view data) {
  std::vector<ParsedHttp> out;
  auto collect = [&out](ParsedHttp&& message) { out.push_back(std::move(message)); };
  feed(data, collect);
  return out;
}

void Http1Stream::feed(std::string_view data, MessageSink sink) {
  // A latched stream ignores all further input.
  if (state_ == State::Disabled) return;

  if (!buffer_.empty()) {
    // Finish the held item by topping the buffer up from `data`; once every
    // held byte is consumed, the rest of `data` is parsed where it lies.
    std::size_t held = buffer_.size();
    std::size_t taken = 0;
    for (;;) {
      // Each round appends at least kTopUp bytes, or as many as are already held if that is more.
      // For example, with 10 bytes held and a 100000-byte chunk, 4096 bytes are appended first.
      const std::size_t take = std::min(data.size() - taken, std::max(buffer_.size(), kTopUp));
      append(buffer_, data.substr(taken, take));
      taken += take;
      const std::size_t consumed = run(as_view(buffer_), sink);
      if (state_ == State::Disabled) return;
      // Once parsing passes every originally held byte, whatever is left in buffer_ came from
      // `data`, and resume is the offset in `data` of its first unconsumed byte. For example, with
      // 10 held, 4096 taken, 4106 buffered and 50 consumed, resume = 4096 - (4106 - 50) = 40.
      if (consumed >= held) {
        const std::size_t resume = taken - (buffer_.size() - consumed);
        buffer_.clear();
        data.remove_prefix(resume);
        break;
      }
      // Otherwise the consumed prefix is dropped and a larger top-up is tried. When `data` runs
      // out, all of it stays held in buffer_.
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
      held -= consumed;
      if (taken == data.size()) {
        data = {};
        break;
      }
    }
  }
  // With nothing held, `data` is parsed where it lies and only its unconsumed tail is copied into
  // buffer_.
  if (buffer_.empty() && !data.empty()) {
    const std::size_t consumed = run(data, sink);
    if (state_ == State::Disabled) return;
    append(buffer_, data.substr(consumed));
  }

  // The bound is checked only after the whole feed. Shrinking happens only above 64 KiB of
  // capacity with less than a quarter of it in use.
  if (buffer_.size() > limits_.max_stream_buffer_bytes) {
    latch(kStreamBufferExceeded);
  } else if (buffer_.capacity() > kShrinkAbove && buffer_.size() < buffer_.capacity() / 4) {
    buffer_.shrink_to_fit();
  }
}

std::optional<ParsedHttp> Http1Stream::flush_truncated() {
  if (is_request_) return std::nullopt;
  return take_in_progress();
}

bool Http1Stream::expect_response_to(RequestKind kind) {
  if (state_ == State::Disabled) return false;
  if (expected_.size() >= limits_.max_streams) {
    latch(kStreamBufferExceeded);
    return false;
  }
  expected_.push_back(kind);
  return true;
}

void Http1Stream::resume(MessageSink sink) {
  stopped_ = false;
  // Feeding empty data parses only the held bytes.
  if (!buffer_.empty()) feed({}, sink);
}

Bytes Http1Stream::take_buffered() {
  // release_buffer also resets the head-scan and chunk-line offsets, which indexed into the bytes
  // just handed over.
  Bytes out = std::move(buffer_);
  release_buffer();
  return out;
}

const ParsedHttp* Http1Stream::in_progress() const noexcept {
  return state_ == State::Body || state_ == State::Chunked ? &message_ : nullptr;
}

std::optional<ParsedHttp> Http1Stream::take_in_progress() {
  if (state_ != State::Body && state_ != State::Chunked) return std::nullopt;
  // The stream restarts at AwaitHead with nothing held, so the next feed is parsed as a new head.
  ParsedHttp message = std::exchange(message_, ParsedHttp{});
  message.truncated = true;
  state_ = State::AwaitHead;
  release_buffer();
  return message;
}

std::size_t Http1Stream::run(std::string_view input, MessageSink sink) {
  // Steps until one needs more input or latches off, and returns how far `input` was consumed.
  std::size_t pos = 0;
  for (;;) {
    switch (step(input, pos)) {
      case Outcome::NeedMore:
      case Outcome::LatchOff: return pos;
      case Outcome::Complete:
        state_ = State::AwaitHead;
        // stopped_ is set before the message goes to the sink. From then on step_head answers
        // NeedMore, so the bytes after a switching message are left unconsumed.
        if (stop_at_switches_ && ends_http(message_)) stopped_ = true;
        sink(std::exchange(message_, ParsedHttp{}));
        // A message that ends exactly at the end of the input returns at once. Otherwise the loop
        // goes on and the next step parses the following head.
        if (pos == input.size()) return pos;
        break;
    }
  }
}

Http1Stream::Outcome Http1Stream::step(std::string_view input, std::size_t& pos) {
  switch (state_) {
    case State::AwaitHead: return step_head(input, pos);
    case State::Body: return step_body(input, pos);
    case State::Chunked: return step_chunked(input, pos);
    case State::Disabled: break;
  }
  return Outcome::LatchOff;
}

Http1Stream::Outcome Http1Stream::step_head(std::string_view input, std::size_t& pos) {
  const std::string_view rest = input.substr(pos);
  if (rest.empty()) return Outcome::NeedMore;
  // Returning here consumes nothing, so these bytes stay held for resume.
  if (stopped_ || (stop_at_switches_ && !is_request_ && expected_.empty())) return Outcome::NeedMore;
  // A head already found incomplete is parsed again only once its end has
  // arrived, or (to catch garbage early) once it holds a byte no head may
  // hold or has doubled in size since it was last parsed.
  if (head_checked_ != 0 && head_scan_.scan(rest) == 0 && !head_scan_.saw_control() &&
      rest.size() < 2 * head_checked_) {
    return Outcome::NeedMore;
  }
  http1::Head head;
  switch (http1::parse_head(rest, is_request_, limits_.max_headers, head, slots_)) {
    // The parsed length is recorded so that the check above skips re-parsing small additions.
    case http1::HeadStatus::Incomplete: head_checked_ = rest.size(); return Outcome::NeedMore;
    case http1::HeadStatus::TooManyHeaders: return latch(kHeadersExceeded);
    case http1::HeadStatus::Malformed: return latch(kNotHttp);
    case http1::HeadStatus::Complete: break;
  }
  // start_message copies the head, so the slot views into `rest` are not needed afterwards.
  start_message(rest, head);
  pos += head.length;
  head_scan_.reset();
  head_checked_ = 0;

  if (!is_request_) {
    // A final response answers the oldest request not yet answered; without
    // a queued kind it is framed by its own headers alone.
    answered_.reset();
    // Interim responses leave the queue alone. For a 100 followed by a 200 to one GET, the kind is
    // popped only at the 200.
    if (!expected_.empty() && !is_interim(head.status, expected_.front().may_switch)) {
      answered_ = expected_.front();
      expected_.pop_front();
    }
    if (no_body_status(head.status)) return Outcome::Complete;
    if (answered_ && answered_->method == RequestKind::Method::Head) return Outcome::Complete;
    // A 2xx to a CONNECT completes at once with no body.
    if (answered_ && answered_->method == RequestKind::Method::Connect && is_success(head.status)) {
      return Outcome::Complete;
    }
  }

  std::optional<std::string_view> content_type;
  bool chunked = false;
  // The first Content-Type sets the cap. Transfer-Encoding headers are checked until one of them
  // contains "chunked".
  for (const auto& slot : slots_) {
    if (!content_type && name_is(slot.name, "content-type")) content_type = slot.value;
    if (!chunked && name_is(slot.name, "transfer-encoding")) chunked = contains_chunked(slot.value);
  }
  cap_ = cap_for_content_type(content_type, limits_);

  // Chunked framing takes precedence over Content-Length, and parsing goes on in this call with
  // the bytes after the head.
  if (chunked) {
    state_ = State::Chunked;
    chunk_state_ = ChunkState::Size;
    line_scan_ = 0;
    return step_chunked(input, pos);
  }
  std::optional<std::uint64_t> length;
  // The first Content-Length that parses as decimal wins, and unparseable ones are skipped.
  for (const auto& slot : slots_) {
    if (name_is(slot.name, "content-length")) length = parse_u64(trim(slot.value), 10);
    if (length) break;
  }
  // A request with no usable length has no body. A response with none runs until the connection
  // closes.
  if (!length && is_request_) return Outcome::Complete;
  state_ = State::Body;
  until_close_ = !length;
  remaining_ = length.value_or(0);
  // Reserves the smallest of the declared length, the cap and 4 MiB. For example, Content-Length
  // 10 MiB under a 1 MiB cap reserves 1 MiB.
  if (length) message_.body.reserve(static_cast<std::size_t>(std::min({*length, cap_, kBodyReserve})));
  return step_body(input, pos);
}

void Http1Stream::start_message(std::string_view input, const http1::Head& head) {
  message_ = ParsedHttp{};
  message_.body = BodyBuffer(*bodies_);
  // The head bytes are copied into the message's own block. Offsets taken from `input.data()` are
  // therefore offsets into that copy, because both start at the head's first byte.
  message_.head = KeptHead(input.substr(0, head.length), slots_.size());
  const char* base = input.data();
  const auto span = [base](std::string_view part) {
    return HeadSpan{static_cast<std::size_t>(part.data() - base), part.size()};
  };
  HeaderSpans* spans = message_.head.spans().data();
  // spans() has exactly slots_.size() entries, the count passed to KeptHead.
  for (const auto& slot : slots_) *spans++ = {span(slot.name), span(slot.value)};
  if (is_request_) {
    message_.method_span = span(head.method);
    message_.path_span = span(head.target);
  } else {
    message_.status = head.status;
  }
  message_.version = head.minor_version;
  message_.header_len = head.length;
  message_.is_request = is_request_;
}

void Http1Stream::append_body(std::string_view bytes) {
  BodyBuffer& body = message_.body;
  // Bytes beyond the cap are still consumed, which keeps the framing in step, and the limitation
  // is recorded once. For example, with a cap of 100, a body of 90 and 20 bytes arriving, 10 are
  // kept and the message is flagged truncated.
  const std::uint64_t room = cap_ > body.size() ? cap_ - body.size() : 0;
  const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
  body.append(bytes.substr(0, keep));
  if (keep < bytes.size() && !message_.truncated) {
    message_.truncated = true;
    message_.limitations.push_back(kBodyCapExceeded);
  }
}

Http1Stream::Outcome Http1Stream::step_body(std::string_view input, std::size_t& pos) {
  const std::size_t available = input.size() - pos;
  // A close-delimited body takes every byte and never completes here. It ends only through
  // flush_truncated or take_in_progress.
  if (until_close_) {
    append_body(input.substr(pos));
    pos = input.size();
    return Outcome::NeedMore;
  }
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(available, remaining_));
  append_body(input.substr(pos, n));
  pos += n;
  remaining_ -= n;
  return remaining_ == 0 ? Outcome::Complete : Outcome::NeedMore;
}

Http1Stream::Outcome Http1Stream::step_chunked(std::string_view input, std::size_t& pos) {
  for (;;) {
    switch (chunk_state_) {
      case ChunkState::Size: {
        const std::string_view rest = input.substr(pos);
        // line_scan_ is relative to the line's start. That start stays the same across feeds
        // because unconsumed bytes are held from it onward.
        const std::size_t end = find_crlf(rest, line_scan_);
        if (end == std::string_view::npos) return Outcome::NeedMore;
        const std::string_view line = rest.substr(0, end);
        if (!utf8::is_valid(line)) return latch(kNotHttp);
        // Chunk extensions after ';' are ignored, so "1A;name=x" gives 26.
        const auto size = parse_u64(trim(line.substr(0, line.find(';'))), 16);
        if (!size) return latch(kNotHttp);
        if (*size > kMaxChunkSize) return latch(kChunkSizeExceeded);
        pos += end + 2;
        line_scan_ = 0;
        remaining_ = *size;
        // A zero-size chunk ends the data, and the trailer section follows.
        chunk_state_ = *size == 0 ? ChunkState::Trailers : ChunkState::Data;
        break;
      }
      case ChunkState::Data: {
        const std::size_t available = input.size() - pos;
        if (available == 0) return Outcome::NeedMore;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(available, remaining_));
        append_body(input.substr(pos, n));
        pos += n;
        remaining_ -= n;
        if (remaining_ != 0) return Outcome::NeedMore;
        chunk_state_ = ChunkState::DataEnd;
        break;
      }
      case ChunkState::DataEnd:
        // The two bytes after chunk data are skipped unchecked.
        if (input.size() - pos < 2) return Outcome::NeedMore;
        pos += 2;
        chunk_state_ = ChunkState::Size;
        break;
      case ChunkState::Trailers: {
        const std::size_t end = find_crlf(input.substr(pos), line_scan_);
        if (end == std::string_view::npos) return Outcome::NeedMore;
        pos += end + 2;
        line_scan_ = 0;
        // Trailer lines are skipped, and an empty line (CR LF at offset 0) ends the message.
        if (end == 0) return Outcome::Complete;
        break;
      }
    }
  }
}

bool Http1Stream::ends_http(const ParsedHttp& message) const noexcept {
  // A response ends HTTP only if it answered a queued kind and switches_protocols agrees. A
  // request ends it whenever it may switch.
  if (!is_request_) return answered_ && message.status && switches_protocols(*answered_, *message.status);
  return request_kind(message).may_switch;
}

Http1Stream::Outcome Http1Stream::latch(std::string_view reason) {
  state_ = State::Disabled;
  reason_ = reason;
  release_buffer();
  message_ = ParsedHttp{};
  // Swapping with empty containers frees their capacity as well as their contents. Later feeds
  // then return at once.
  std::vector<http1::HeaderSlot>().swap(slots_);
  std::deque<RequestKind>().swap(expected_);
  return Outcome::LatchOff;
}

void Http1Stream::release_buffer() {
  // Unlike clear(), the swap gives the capacity back. The scan offsets are reset because they
  // indexed into the dropped bytes.
  Bytes().swap(buffer_);
  head_scan_.reset();
  head_checked_ = 0;
  line_scan_ = 0;
}

}  // namespace velmor::protocol
