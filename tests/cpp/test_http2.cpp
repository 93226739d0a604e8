// The HPACK wrapper against the public hpack-test-case stories (every block
// of a story shares one decoding context), and the frame decoder's splitting.
#include <simdjson.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "velmor/protocol/http2/frame_decoder.hpp"
#include "velmor/protocol/http2/hpack_decoder.hpp"

namespace fs = std::filesystem;
using velmor::protocol::http2::FrameDecoder;
using velmor::protocol::http2::FrameView;
using velmor::protocol::http2::HpackDecoder;
using velmor::protocol::http2::HpackError;
using Fields = std::vector<std::pair<std::string, std::string>>;

namespace {

const fs::path kStories = "../shared/testdata/hpack-test-case";

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::optional<Fields> decode(HpackDecoder& decoder, std::string_view block) {
  Fields fields;
  auto status = decoder.decode(block, [&](std::string_view name, std::string_view value) {
    fields.emplace_back(name, value);
    return true;
  });
  if (!status) return std::nullopt;
  return fields;
}

// Returns the number of blocks checked; reports every mismatch.
std::size_t check_story(const fs::path& path) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.load(path.string());
  HpackDecoder decoder;
  std::size_t blocks = 0;
  for (simdjson::dom::element c : doc["cases"].get_array()) {
    Fields expected;
    for (simdjson::dom::object header : c["headers"].get_array()) {
      for (auto [key, value] : header) expected.emplace_back(std::string(key), std::string(value.get_string().value()));
    }
    const auto decoded = decode(decoder, unhex(c["wire"].get_string().value()));
    if (!decoded || *decoded != expected) {
      std::fprintf(stderr, "%s: case %lld does not decode as expected\n", path.string().c_str(),
                   static_cast<long long>(c["seqno"].get_int64().value()));
      CHECK(false);
      return blocks;
    }
    ++blocks;
  }
  return blocks;
}

}  // namespace

TEST_CASE(hpack_conformance_stories) {
  CHECK(fs::is_directory(kStories));
  std::size_t stories = 0;
  std::size_t blocks = 0;
  for (const auto& encoder : fs::directory_iterator(kStories)) {
    if (!encoder.is_directory()) continue;
    for (const auto& story : fs::directory_iterator(encoder.path())) {
      if (story.path().extension() != ".json") continue;
      blocks += check_story(story.path());
      ++stories;
    }
  }
  std::printf("hpack: %zu stories, %zu header blocks\n", stories, blocks);
  CHECK(stories >= 5 * 30);
}

TEST_CASE(hpack_size_update_beyond_default_is_accepted) {
  HpackDecoder decoder;
  // Size update to 1 MiB (0x3f e1 ff 3f), then an indexed ":method: GET".
  const auto fields = decode(decoder, std::string("\x3f\xe1\xff\x3f\x82", 5));
  CHECK(fields && fields->size() == 1 && (*fields)[0].first == ":method");
}

TEST_CASE(hpack_counts_the_memory_its_table_holds) {
  HpackDecoder decoder;
  CHECK(decoder.held_bytes() == 0);
  CHECK(decode(decoder, std::string("\x82\x84", 2)));  // static entries only
  CHECK(decoder.held_bytes() == 0);
  // A size update to 1 MiB, then 1000 literals with incremental indexing
  // (":authority", empty value), 42 bytes each as RFC 7541 counts them.
  std::string block("\x3f\xe1\xff\x3f", 4);
  for (int i = 0; i < 1000; ++i) block.append("\x41\x00", 2);
  CHECK(decode(decoder, block));
  const auto full = decoder.held_bytes();
  CHECK(full >= 1000 * 42);
  // Shrinking the table to nothing frees the entries; only their index stays.
  CHECK(decode(decoder, std::string("\x20\x82", 2)));
  CHECK(decoder.held_bytes() < full / 4);
}

TEST_CASE(hpack_rejects_malformed_blocks) {
  {
    HpackDecoder decoder;
    CHECK(!decode(decoder, std::string("\x80", 1)));  // index 0 is never valid
  }
  {
    HpackDecoder decoder;
    CHECK(!decode(decoder, std::string("\xff\x00", 2)));  // index past both tables
  }
  {
    HpackDecoder decoder;
    CHECK(!decode(decoder, std::string("\x40\x85", 2)));  // literal cut short
  }
  {
    HpackDecoder decoder;
    CHECK(!decode(decoder, std::string("\x82\x3f\xe1\x1f", 4)));  // size update after a field
  }
}

TEST_CASE(hpack_sink_can_stop_decoding) {
  HpackDecoder decoder;
  int seen = 0;
  auto status =
      decoder.decode(std::string("\x82\x84\x86", 3), [&](std::string_view, std::string_view) { return ++seen < 2; });
  CHECK(!status && status.error() == HpackError::stopped);
  CHECK(seen == 2);
}

TEST_CASE(frame_decoder_every_split) {
  // Three frames: an empty SETTINGS, a DATA of 3 bytes, a HEADERS of 1 byte.
  const std::string wire = std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9) +
                           std::string(
                               "\x00\x00\x03\x00\x01\x80\x00\x00\x01"
                               "abc",
                               12) +
                           std::string("\x00\x00\x01\x01\x04\x00\x00\x00\x03\x82", 10);
  for (std::size_t a = 0; a <= wire.size(); ++a) {
    for (std::size_t b = a; b <= wire.size(); ++b) {
      FrameDecoder decoder;
      std::vector<std::string> seen;
      auto visit = [&](const FrameView& f) {
        seen.push_back(std::to_string(f.type) + "/" + std::to_string(f.flags) + "/" + std::to_string(f.stream_id) +
                       "/" + std::string(f.payload));
        return true;
      };
      decoder.feed(std::string_view(wire).substr(0, a), visit);
      decoder.feed(std::string_view(wire).substr(a, b - a), visit);
      decoder.feed(std::string_view(wire).substr(b), visit);
      CHECK(decoder.buffered() == 0);
      CHECK((seen == std::vector<std::string>{"4/0/0/", "0/1/1/abc", "1/4/3/\x82"}));
    }
  }
}

TEST_CASE(frame_decoder_holds_only_the_incomplete_frame) {
  FrameDecoder decoder;
  int frames = 0;
  auto visit = [&](const FrameView&) { return ++frames, true; };
  // A complete empty PING-typed frame, then the header of a 16 MiB - 1 frame.
  decoder.feed(std::string("\x00\x00\x00\x06\x00\x00\x00\x00\x00"
                           "\xff\xff\xff\x00\x00\x00\x00\x00\x01"
                           "ab",
                           20),
               visit);
  CHECK(frames == 1);
  CHECK(decoder.buffered() == 11);
}
