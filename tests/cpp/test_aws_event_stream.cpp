/*
 * Unit tests for the AWS event-stream decoder. They feed it fixed bytes and messages built here,
 * where each message is a 12-byte prelude (total length, headers length, prelude CRC), then
 * headers, payload and a trailing CRC of everything before it. The tests split the input at many
 * points and check that the messages and `buffered()` match a single whole feed. Corrupt or
 * oversized input must latch the decoder off with a named reason. The whole-body
 * `decode_aws_event_stream` views are also checked.
 */
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.hpp"
#include "velmor/protocol/aws_event_stream.hpp"

using velmor::protocol::AwsEventMessage;
using velmor::protocol::AwsEventStreamDecoder;
using velmor::protocol::AwsTimestamp;
using velmor::protocol::AwsUuid;

namespace {

// One message holding a header of every type and the payload {"x":1}, as
// written by the tests' Python encoder and read back by botocore's parser.
const std::string kEveryType(
    "\x00\x00\x00\x65\x00\x00\x00\x4e\xa5\x94\x4b\xc3\x01\x62\x00\x01\x66\x01\x01\x79\x02\xfe\x01\x73\x03\xfe\xd4"
    "\x01\x69\x04\x00\x01\x11\x70\x01\x6c\x05\xff\xff\xff\x00\x00\x00\x00\x00\x01\x61\x06\x00\x02\x00\xff\x01\x74"
    "\x07\x00\x02\x68\x69\x02\x74\x73\x08\x00\x00\x01\x8b\xcf\xe5\x68\x7b\x01\x75\x09\x00\x01\x02\x03\x04\x05\x06"
    "\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x7b\x22\x78\x22\x3a\x31\x7d\x35\xed\x83\xbe",
    0x65);

// Writes the most significant byte first, as every length and CRC in the format is big-endian.
void put_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// zlib's crc32 seeded with 0 gives the standard CRC-32 that both checksums of a message use.
std::uint32_t crc_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const unsigned char*>(data.data()), static_cast<uInt>(data.size())));
}

// A message with one string header ":event-type" and `payload`.
std::string event(std::string_view type, std::string_view payload) {
  // Header layout: name length byte, name, type byte, then for a string a two-byte big-endian
  // length and the value.
  std::string headers;
  // 11 is the length of ":event-type".
  headers.push_back(static_cast<char>(11));
  headers += ":event-type";
  // Type 7 is the string type, as the overrun case below also uses.
  headers.push_back(7);
  headers.push_back(static_cast<char>(type.size() >> 8));
  headers.push_back(static_cast<char>(type.size() & 0xff));
  headers += type;
  std::string out;
  // The total counts the 12-byte prelude and the 4-byte trailing CRC; for type "a" and payload
  // "{}" the headers take 1+11+1+2+1 = 16 bytes, so the total is 12+16+2+4 = 34.
  put_be32(out, static_cast<std::uint32_t>(12 + headers.size() + payload.size() + 4));
  put_be32(out, static_cast<std::uint32_t>(headers.size()));
  // The prelude CRC covers only the 8 bytes written so far.
  put_be32(out, crc_of(out));
  out += headers;
  out += payload;
  // The message CRC covers everything before it, prelude CRC included.
  put_be32(out, crc_of(out));
  return out;
}

// substr clamps the last piece, so any piece size covers the whole input.
std::vector<AwsEventMessage> feed_in_pieces(AwsEventStreamDecoder& decoder, std::string_view data, std::size_t piece) {
  std::vector<AwsEventMessage> out;
  for (std::size_t at = 0; at < data.size(); at += piece) {
    for (auto& message : decoder.feed(data.substr(at, piece))) out.push_back(std::move(message));
  }
  return out;
}

}  // namespace

TEST_CASE(aws_event_every_header_type) {
  AwsEventStreamDecoder decoder(1 << 20);
  const auto messages = decoder.feed(kEveryType);
  CHECK(!decoder.disabled_reason());
  CHECK(messages.size() == 1);
  // Stops before indexing past the end once the count is wrong; the failed CHECK has already been
  // counted.
  if (messages.size() != 1) return;
  const auto& h = messages[0].headers;
  CHECK(h.size() == 10);
  if (h.size() != 10) return;
  CHECK(h[0].name == "b" && std::get<bool>(h[0].value));
  CHECK(h[1].name == "f" && !std::get<bool>(h[1].value));
  CHECK(std::get<std::int8_t>(h[2].value) == -2);
  CHECK(std::get<std::int16_t>(h[3].value) == -300);
  CHECK(std::get<std::int32_t>(h[4].value) == 70000);
  CHECK(std::get<std::int64_t>(h[5].value) == -(std::int64_t{1} << 40));
  CHECK((std::get<velmor::Bytes>(h[6].value) == velmor::Bytes{0x00, 0xff}));
  CHECK(std::get<std::string>(h[7].value) == "hi");
  CHECK(std::get<AwsTimestamp>(h[8].value).milliseconds == 1700000000123);
  AwsUuid expected{};
  for (std::uint8_t i = 0; i < 16; ++i) expected[i] = i;
  CHECK(std::get<AwsUuid>(h[9].value) == expected);
  CHECK(messages[0].payload == R"({"x":1})");
  CHECK(messages[0].text_header("t") == std::string_view("hi"));
  CHECK(!messages[0].text_header("b"));
  CHECK(!messages[0].text_header("missing"));
}

TEST_CASE(aws_event_any_cut_gives_the_same_messages) {
  // The third message has an empty payload and the fourth a 300-byte one, so cuts land inside
  // headers, payloads and CRCs.
  const std::string stream = event("a", "{}") + kEveryType + event("b", "") + event("c", std::string(300, 'x'));
  // A piece of 12 ends each feed on a prelude boundary of the first message; 1 and 17 cut at odd
  // points.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{12}, std::size_t{17}, stream.size()}) {
    AwsEventStreamDecoder decoder(1 << 20);
    const auto messages = feed_in_pieces(decoder, stream, piece);
    CHECK(messages.size() == 4);
    CHECK(!decoder.disabled_reason());
    CHECK(decoder.buffered() == 0);
    if (messages.size() != 4) continue;
    CHECK(messages[0].text_header(":event-type") == std::string_view("a"));
    CHECK(messages[2].payload.empty());
    CHECK(messages[3].payload == std::string(300, 'x'));
  }
}

TEST_CASE(aws_event_incomplete_message_waits) {
  const std::string one = event("a", "{}");
  AwsEventStreamDecoder decoder(1 << 20);
  CHECK(decoder.feed(std::string_view(one).substr(0, one.size() - 1)).empty());
  CHECK(decoder.buffered() == one.size() - 1);
  CHECK(decoder.feed(std::string_view(one).substr(one.size() - 1)).size() == 1);
  CHECK(decoder.buffered() == 0);
}

TEST_CASE(aws_event_corruption_latches_off) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const std::string good = event("a", "{}");
  std::string bad_prelude = good;
  // Byte 9 lies inside the prelude CRC (bytes 8 to 11).
  bad_prelude[9] ^= 1;
  std::string bad_message = good;
  // The last four bytes are the CRC, so size minus 6 is the '{' of the payload "{}".
  bad_message[good.size() - 6] ^= 1;  // a payload byte
  std::string bad_trailer = good;
  bad_trailer.back() ^= 1;
  // Headers length beyond what the total length leaves.
  std::string lengths;
  // Total 16 leaves no room between the prelude and the trailing CRC, yet the headers length
  // claims 1 byte.
  put_be32(lengths, 16);
  put_be32(lengths, 1);
  put_be32(lengths, crc_of(lengths));
  lengths += std::string(4, '\0');
  std::string small;
  // 15 is below the 16 bytes of prelude plus trailing CRC that any message needs.
  put_be32(small, 15);
  put_be32(small, 0);
  put_be32(small, crc_of(small));
  // A header of unknown type 10, with both CRCs right.
  std::string bad_type;
  put_be32(bad_type, 12 + 3 + 4);
  put_be32(bad_type, 3);
  put_be32(bad_type, crc_of(bad_type));
  bad_type += std::string("\x01n\x0a", 3);
  put_be32(bad_type, crc_of(bad_type));
  // A string header whose length runs past the headers section.
  std::string overrun;
  put_be32(overrun, 12 + 5 + 4);
  put_be32(overrun, 5);
  put_be32(overrun, crc_of(overrun));
  // The string header declares 9 value bytes, but the headers section ends right after the length.
  overrun += std::string("\x01n\x07\x00\x09", 5);
  put_be32(overrun, crc_of(overrun));
  const Case cases[] = {
      {"prelude", bad_prelude, "prelude_crc_mismatch"}, {"payload", bad_message, "message_crc_mismatch"},
      {"trailer", bad_trailer, "message_crc_mismatch"}, {"lengths", lengths, "invalid_lengths"},
      {"too small", small, "invalid_lengths"},          {"header type", bad_type, "invalid_headers"},
      {"header overrun", overrun, "invalid_headers"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{1000}}) {
      AwsEventStreamDecoder decoder(1 << 20);
      const auto messages = feed_in_pieces(decoder, good + c.bytes + good, piece);
      // Names the failing case and piece size, since CHECK prints only the expression.
      if (messages.size() != 1 || decoder.disabled_reason() != std::string(c.reason)) {
        std::fprintf(stderr, "case %s, pieces of %zu\n", c.name, piece);
      }
      CHECK(messages.size() == 1);
      CHECK(decoder.disabled_reason() == std::string(c.reason));
      CHECK(decoder.buffered() == 0);
      // Once latched off, even a valid message yields nothing.
      CHECK(decoder.feed(good).empty());
    }
  }
}

TEST_CASE(aws_event_cap_bounds_the_message) {
  const std::string big = event("a", std::string(100, 'x'));
  // A cap equal to the message size admits it; one byte less refuses it.
  AwsEventStreamDecoder exact(big.size());
  CHECK(exact.feed(big).size() == 1);
  AwsEventStreamDecoder below(big.size() - 1);
  // Refused from its prelude alone, before the rest is held.
  CHECK(below.feed(std::string_view(big).substr(0, 12)).empty());
  CHECK(below.disabled_reason() == std::string("message_too_large"));
  CHECK(below.buffered() == 0);
  // A declared length near 4 GiB is refused the same way.
  std::string huge;
  put_be32(huge, 0xffffffffu);
  put_be32(huge, 0);
  put_be32(huge, crc_of(huge));
  AwsEventStreamDecoder decoder(1 << 24);
  // Fed a byte at a time, so the refusal comes as soon as the prelude is complete, without waiting
  // for the 4 GiB.
  CHECK(feed_in_pieces(decoder, huge, 1).empty());
  CHECK(decoder.disabled_reason() == std::string("message_too_large"));
}

TEST_CASE(aws_event_whole_body_views) {
  using velmor::protocol::decode_aws_event_stream;
  const std::string stream = event("a", "{}") + kEveryType + "garbage that is no message";
  const auto views = decode_aws_event_stream(stream, 1 << 20);
  // Trailing bytes that form no message still leave the two complete messages as the result.
  CHECK(views && views->size() == 2);
  if (!views || views->size() != 2) return;
  CHECK((*views)[0].text_header(":event-type") == std::string_view("a"));
  CHECK((*views)[0].payload == "{}");
  // The last header of a name counts, and only a string answers.
  CHECK((*views)[1].text_header("t") == std::string_view("hi"));
  CHECK(!(*views)[1].text_header("b") && !(*views)[1].text_header("u"));
  const AwsEventMessage owned = (*views)[1].to_message();
  CHECK(owned.headers.size() == 10 && owned.payload == R"({"x":1})");
  // A JSON body fails as a whole; so does a 10-byte cut shorter than one prelude.
  CHECK(!decode_aws_event_stream("{\"output\":{}}", 1 << 20));
  CHECK(!decode_aws_event_stream(std::string_view(stream).substr(0, 10), 1 << 20));
}
