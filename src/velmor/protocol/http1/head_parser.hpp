// The HTTP/1.x head parser: a request line or status line plus header lines,
// parsed from the first byte of a buffer. Stateless and allocation-free apart
// from the caller's header vector; every view it hands back points into the
// caller's buffer.
//
// Strict where HTTP/1.1 is strict: token characters in methods and header
// names, no whitespace before a header colon, no folded lines, CR LF or LF
// line ends but no bare CR, versions HTTP/1.0 and HTTP/1.1 only, three-digit
// status codes. Leading empty lines and a missing reason phrase are accepted.
// Every proper prefix of a valid head answers Incomplete, never Malformed, so
// a partial head can be checked early for garbage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velmor::protocol::http1 {

enum class HeadStatus {
  Complete,
  Incomplete,
  TooManyHeaders,
  Malformed,
};

struct HeaderSlot {
  std::string_view name;
  std::string_view value;  // surrounding spaces and tabs trimmed
};

struct Head {
  std::size_t length = 0;   // bytes of the head, leading empty lines and the final empty line included
  std::string_view method;  // requests only
  std::string_view target;  // requests only
  std::uint8_t minor_version = 0;
  std::uint16_t status = 0;  // responses only
};

// Parses a request head (is_request) or a response head from the start of
// `buffer`. `headers` is cleared and receives at most `max_headers` slots; a
// head with more header lines answers TooManyHeaders. `head` and `headers`
// are meaningful only for Complete.
HeadStatus parse_head(std::string_view buffer, bool is_request, std::uint64_t max_headers, Head& head,
                      std::vector<HeaderSlot>& headers);

// Finds where a head ends without parsing it, resuming where the previous
// call on the same growing buffer stopped, so a head that arrives in many
// small pieces is scanned once in total.
class HeadEndScanner {
 public:
  // The head's length once its terminating empty line is in `buffer`, else 0.
  std::size_t scan(std::string_view buffer) noexcept;
  // A scanned byte is one no head may hold (a control byte other than tab,
  // CR and LF, or DEL): the head is garbage, whatever follows.
  bool saw_control() const noexcept { return saw_control_; }
  void reset() noexcept { *this = HeadEndScanner(); }

 private:
  std::size_t line_start_ = 0;  // start of the first line not yet known to be complete
  std::size_t scan_pos_ = 0;    // no line end lies before this position
  bool seen_line_ = false;      // a non-empty line precedes line_start_
  bool saw_control_ = false;
};

}  // namespace velmor::protocol::http1
