// How a semantic record keeps the body it was read from: the response as
// received is shared with a caller that hands it in shared, copied from a
// plain view, and a decoded or reassembled body is the record's own.
#include <zlib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "velmor/core/json_writer.hpp"
#include "velmor/protocol/semantic/dispatch.hpp"

using velmor::Limits;
using velmor::protocol::parse_llm;
using velmor::protocol::SharedBytes;

namespace {

constexpr std::string_view kHost = "api.openai.com";
constexpr std::string_view kPath = "/v1/chat/completions";
const std::string kBody = R"({"id":"c1","choices":[{"message":{"content":"hi"},"finish_reason":"stop"}]})";

std::string zlib_packed(const std::string& plain) {
  uLongf size = compressBound(plain.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()), plain.size());
  out.resize(size);
  return out;
}

// A response held the way a caller holds one: `keeper` owns the bytes.
struct Held {
  std::shared_ptr<const std::string> keeper;
  SharedBytes shared;
  explicit Held(std::string bytes)
      : keeper(std::make_shared<const std::string>(std::move(bytes))), shared(*keeper, keeper) {}
};

}  // namespace

TEST_CASE(body_as_received_is_shared_not_copied) {
  Held response(kBody);
  const long before = response.keeper.use_count();
  auto record = parse_llm(kHost, kPath, "", response.shared, Limits{});
  CHECK(record && record->decoded_response);
  CHECK(record->decoded_response->view().data() == response.keeper->data());
  CHECK(record->response_id == "c1");
  // The record keeps the caller's bytes alive, and lets go of them with its copies.
  CHECK(response.keeper.use_count() == before + 1);
  auto copy = record;
  record.reset();
  CHECK(copy->decoded_response->view() == kBody);
  copy.reset();
  CHECK(response.keeper.use_count() == before);
}

TEST_CASE(body_from_a_plain_view_outlives_it) {
  auto response = std::make_optional<std::string>(kBody);
  auto record = parse_llm(kHost, kPath, "", *response, Limits{});
  response->assign(response->size(), 'x');
  response.reset();
  CHECK(record && record->decoded_response && record->decoded_response->view() == kBody);
}

TEST_CASE(decoded_and_reassembled_bodies_do_not_hold_the_response) {
  const std::string stream = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\ndata: [DONE]\n\n";
  for (const std::string& received : {zlib_packed(kBody), stream}) {
    Held response(received);
    const long before = response.keeper.use_count();
    auto record = parse_llm(kHost, kPath, "", response.shared, Limits{});
    CHECK(record && record->decoded_response);
    CHECK(response.keeper.use_count() == before);
    CHECK(record->decoded_response->view() != received);
    CHECK(record->output_messages && record->output_messages->find("\"hi\"") != std::string::npos);
  }
}

TEST_CASE(long_texts_come_out_alike_by_every_route_to_the_body) {
  // A long content text is written from its token in the body when it can
  // be: the body as received, one the reader rewrites before parsing (an
  // integer past 64 bits), a decoded one, and one reassembled from a stream.
  std::string text;
  for (int i = 0; text.size() < 20000; ++i) text += "line " + std::to_string(i) + ": \"q\" C:\\d\n\t\xc3\xa9 ";
  std::string token;
  velmor::json::write_string(text, token);
  const std::string expected =
      R"([{"finish_reason":"stop","parts":[{"content":)" + token + R"(,"type":"text"}],"role":"assistant"}])";
  const std::string plain =
      R"({"id":"c1","choices":[{"message":{"content":)" + token + R"(},"finish_reason":"stop"}]})";
  const std::string widened = R"({"n":123456789012345678901234567890,)" + plain.substr(1);
  const std::string stream = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":" + token +
                             "},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  for (const std::string& received : {plain, widened, zlib_packed(plain), stream}) {
    auto response = std::make_optional<std::string>(received);
    auto record = parse_llm(kHost, kPath, "", *response, Limits{});
    response.reset();
    CHECK(record && record->output_messages == expected);
  }
}
