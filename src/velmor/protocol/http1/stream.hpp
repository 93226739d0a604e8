// Http1Stream: one direction of one HTTP/1.x connection, parsed from captured
// bytes that arrive in arbitrary chunks. It never fails on traffic: a body
// over its media-type cap is cut and flagged, and unparseable or unbounded
// input latches the stream off for good with a short reason text.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmor/core/bytes.hpp"
#include "velmor/core/limits.hpp"
#include "velmor/protocol/http1/body_buffer.hpp"
#include "velmor/protocol/http1/head_parser.hpp"

namespace velmor::protocol {

// A range of a kept head.
struct HeadSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
};

struct HeaderSpans {
  HeadSpan name;
  HeadSpan value;
};

// A head as received, with the spans of its header lines, in one block.
class KeptHead {
 public:
  KeptHead() noexcept = default;
  KeptHead(std::string_view head, std::size_t header_count)
      : block_(std::make_unique_for_overwrite<HeaderSpans[]>(header_count + (head.size() + sizeof(HeaderSpans) - 1) /
                                                                                sizeof(HeaderSpans))),
        size_(head.size()),
        count_(header_count) {
    if (!head.empty()) std::memcpy(text(), head.data(), head.size());
  }

  KeptHead copy() const {
    KeptHead out(bytes(), count_);
    if (count_ != 0) std::memcpy(out.block_.get(), block_.get(), count_ * sizeof(HeaderSpans));
    return out;
  }

  std::string_view bytes() const noexcept { return {block_ ? text() : nullptr, size_}; }
  std::span<HeaderSpans> spans() noexcept { return {block_.get(), count_}; }
  std::span<const HeaderSpans> spans() const noexcept { return {block_.get(), count_}; }

 private:
  // The bytes follow the spans; characters may live in any storage.
  char* text() const noexcept { return reinterpret_cast<char*>(block_.get() + count_); }

  std::unique_ptr<HeaderSpans[]> block_;
  std::size_t size_ = 0;
  std::size_t count_ = 0;
};

inline constexpr std::string_view kBodyCapExceeded = "body_cap_exceeded";

// One message. The head is kept as received, in one piece, and the start-line
// fields and headers are spans into it: a message costs one copy of its head
// however many headers it has. Header values and the target are raw bytes;
// they become text (invalid UTF-8 replaced) when exposed. The body is written
// once, from the captured chunks into storage of the stream's body allocator.
struct ParsedHttp {
  KeptHead head;
  HeadSpan method_span;                       // requests only
  HeadSpan path_span;                         // requests only
  BodyBuffer body;                            // at most the message's cap
  std::vector<std::string_view> limitations;  // static texts
  std::uint64_t header_len = 0;
  std::optional<std::uint16_t> status;  // responses only
  std::uint8_t version = 0;             // minor version
  bool is_request = false;
  bool truncated = false;

  std::string_view view(HeadSpan span) const noexcept { return head.bytes().substr(span.offset, span.size); }
  std::optional<std::string_view> method() const {
    if (!is_request) return std::nullopt;
    return view(method_span);
  }
  std::optional<std::string_view> path() const {
    if (!is_request) return std::nullopt;
    return view(path_span);
  }
  std::size_t header_count() const noexcept { return head.spans().size(); }
  std::string_view header_name(std::size_t i) const noexcept { return view(head.spans()[i].name); }
  std::string_view header_value(std::size_t i) const noexcept { return view(head.spans()[i].value); }
  // Bytes held: the head and the body kept.
  std::size_t weight() const noexcept { return head.bytes().size() + body.size(); }

  // A deep copy (a message owns its head and body).
  ParsedHttp copy() const;
};

// What a response answers, as far as its framing and the connection's fate go.
struct RequestKind {
  enum class Method : std::uint8_t { Other, Head, Connect };
  Method method = Method::Other;
  // A 101 may answer it: it is a CONNECT or carries an Upgrade header. A
  // server may not switch to a protocol the client did not ask for.
  bool may_switch = false;
};

// From the method alone: the headers are unknown, so a 101 may answer it.
RequestKind request_kind(std::string_view method) noexcept;
// From a request head.
RequestKind request_kind(const ParsedHttp& request) noexcept;
// A 1xx response that precedes the final response and answers no request of
// its own: any 1xx but a 101 to a request that may switch. A 101 to any other
// request switches nothing, and HTTP goes on.
bool is_interim(std::uint16_t status, bool may_switch) noexcept;
// A final response after which the connection no longer carries HTTP.
bool switches_protocols(RequestKind answered, std::uint16_t status) noexcept;

// Receives each message as it completes (a non-owning callable reference).
class MessageSink {
 public:
  template <class F>
  requires(!std::same_as<std::remove_cv_t<F>, MessageSink>) MessageSink(F& f)
  noexcept  // NOLINT: implicit by design
      : context_(&f),
        call_([](void* context, ParsedHttp&& message) { (*static_cast<F*>(context))(std::move(message)); }) {}
  void operator()(ParsedHttp&& message) const { call_(context_, std::move(message)); }

 private:
  void* context_;
  void (*call_)(void*, ParsedHttp&&);
};

class Http1Stream {
 public:
  Http1Stream(bool is_request, const Limits& limits, const BodyAllocator& bodies = heap_body_allocator());

  // Appends `data` and hands each message it completes to `sink`, in wire order.
  void feed(std::string_view data, MessageSink sink);
  // The same, collecting the messages.
  std::vector<ParsedHttp> feed(std::string_view data);
  // At connection close: the response whose body was still arriving, flagged
  // truncated. Always nothing for the request direction.
  std::optional<ParsedHttp> flush_truncated();
  // The latch-off reason, or nothing while the stream is parsing.
  std::optional<std::string_view> disabled_reason() const noexcept;

  // Response direction: the kind of the next request sent on the connection,
  // queued in order. The queue holds at most `max_streams` kinds; one more
  // latches the stream off with "stream_buffer_exceeded" and returns false.
  bool expect_response_to(RequestKind kind);
  std::size_t expected_responses() const noexcept { return expected_.size(); }

  // For a stream driven by a connection: it stops reading after a request
  // that may switch protocols (CONNECT, or one carrying Upgrade) and after a
  // response that does switch, and reads responses only while a request kind
  // is queued. Bytes it does not read are kept unconsumed, under the bound of
  // `max_stream_buffer_bytes`.
  void stop_at_switches() noexcept { stop_at_switches_ = true; }
  bool stopped() const noexcept { return stopped_; }
  // Reads on from the kept bytes (after a stop, or once a kind is queued).
  void resume(MessageSink sink);
  // The kept bytes, handed over; the buffer is released.
  Bytes take_buffered();
  // The message whose body is arriving, if any.
  const ParsedHttp* in_progress() const noexcept;
  // That message, flagged truncated, whatever the direction; the stream then
  // awaits a head and drops the bytes it kept.
  std::optional<ParsedHttp> take_in_progress();

  bool is_request() const noexcept { return is_request_; }
  // Unconsumed bytes held between feeds.
  std::size_t buffered() const noexcept { return buffer_.size(); }

 private:
  enum class State { AwaitHead, Body, Chunked, Disabled };
  enum class ChunkState { Size, Data, DataEnd, Trailers };
  enum class Outcome { NeedMore, Complete, LatchOff };

  std::size_t run(std::string_view input, MessageSink sink);
  Outcome step(std::string_view input, std::size_t& pos);
  Outcome step_head(std::string_view input, std::size_t& pos);
  Outcome step_body(std::string_view input, std::size_t& pos);
  Outcome step_chunked(std::string_view input, std::size_t& pos);
  Outcome latch(std::string_view reason);
  bool ends_http(const ParsedHttp& message) const noexcept;
  void start_message(std::string_view input, const http1::Head& head);
  void append_body(std::string_view bytes);
  void release_buffer();

  Limits limits_;
  const BodyAllocator* bodies_;
  bool is_request_;
  State state_ = State::AwaitHead;
  std::string_view reason_;

  // Unconsumed bytes carried between feeds: an incomplete head, chunk-size
  // line or trailer line, or a chunk's end. Body bytes never pass through it.
  Bytes buffer_;

  // The incomplete head: where its end search stopped, and how long it was
  // when it was last parsed for early garbage detection.
  http1::HeadEndScanner head_scan_;
  std::size_t head_checked_ = 0;
  std::vector<http1::HeaderSlot> slots_;

  // The message whose body is arriving.
  ParsedHttp message_;
  std::uint64_t cap_ = 0;
  std::uint64_t remaining_ = 0;  // of the body (Body) or of the chunk (Chunked Data)
  bool until_close_ = false;     // Body delimited by connection close
  ChunkState chunk_state_ = ChunkState::Size;
  std::size_t line_scan_ = 0;  // no CR LF starts before this offset of the pending line

  // Response direction: kinds of the requests not yet answered, and the kind
  // answered by the message in progress.
  std::deque<RequestKind> expected_;
  std::optional<RequestKind> answered_;
  bool stop_at_switches_ = false;
  bool stopped_ = false;
};

}  // namespace velmor::protocol
