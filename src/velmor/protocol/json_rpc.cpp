#include "velmor/protocol/json_rpc.hpp"

#include <utility>

#include "velmor/core/json_dom.hpp"
#include "velmor/core/json_dom_writer.hpp"

namespace velmor::protocol {

namespace {

namespace dom = simdjson::dom;

// What reading lines takes besides the lines: one for a feed, so that no
// memory outlives it.
struct LineReader {
  json::DomReader parser;
  json::DomWriter writer;
};

constexpr std::string_view kStreamBufferExceeded = "stream_buffer_exceeded";

// A held line this large is not worth keeping the capacity of once consumed.
constexpr std::size_t kRetainedBufferBytes = std::size_t{64} * 1024;

// The member re-serialised, in one exact allocation.
std::optional<Bytes> raw_json(const std::optional<dom::element>& value, json::DomWriter& writer) {
  if (!value) return std::nullopt;
  const auto text = writer.write(*value);
  if (!text) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
  return Bytes(bytes, bytes + text->size());
}

// Fills `message` straight from the parsed document: lines are many and
// mostly small, and only three members are ever re-serialised. False when the
// line is not a JSON-RPC message.
bool extract(dom::element root, JsonRpcMessage& message, json::DomWriter& writer) {
  dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return false;  // batches and scalars included

  // One pass; a repeated key keeps its last value.
  std::optional<dom::element> id, method, params, result, error;
  for (dom::key_value_pair member : object) {
    const std::string_view key = member.key;
    if (key == "id") {
      id = member.value;
    } else if (key == "method") {
      method = member.value;
    } else if (key == "params") {
      params = member.value;
    } else if (key == "result") {
      result = member.value;
    } else if (key == "error") {
      error = member.value;
    }
  }

  if (method) {
    if (auto text = json::string_of(*method)) message.method.emplace(*text);
  }
  if (!message.method && !result && !error) return false;
  if (id) {
    if (auto text = json::string_of(*id)) {
      message.id.emplace(*text);
    } else if (id->is_number()) {
      if (const auto number = writer.write(*id)) message.id.emplace(*number);
    }
  }
  if (message.method) {
    message.kind = message.id ? JsonRpcKind::request : JsonRpcKind::notification;
  } else {
    message.kind = JsonRpcKind::response;  // the id may be null, e.g. for a parse error reply
  }
  message.params = raw_json(params, writer);
  message.result = raw_json(result, writer);
  message.error = raw_json(error, writer);
  return true;
}

// Parses one line into `message`; false when it is not a JSON-RPC message.
// `padded`: json::kReadPadding bytes after the line may be read.
bool parse_line(LineReader& reader, std::string_view line, bool padded, JsonRpcMessage& message) {
  bool taken = false;
  (void)reader.parser.read(line, padded, [&](dom::element root) { taken = extract(root, message, reader.writer); });
  return taken;
}

// Appends the message of one line (its line feed removed), if it holds one.
// `padded`: json::kReadPadding bytes after `line` may be read.
void take_line(LineReader& reader, std::string_view line, bool padded, std::vector<JsonRpcMessage>& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  // Built in place; dropped again when the line is not a message.
  if (!parse_line(reader, line, padded, out.emplace_back())) out.pop_back();
}

}  // namespace

std::string_view json_rpc_kind_name(JsonRpcKind kind) noexcept {
  switch (kind) {
    case JsonRpcKind::request: return "request";
    case JsonRpcKind::response: return "response";
    case JsonRpcKind::notification: break;
  }
  return "notification";
}

std::optional<JsonRpcMessage> parse_json_rpc_line(std::string_view line) {
  JsonRpcMessage message;
  LineReader reader;
  if (!parse_line(reader, line, false, message)) return std::nullopt;
  return message;
}

JsonRpcStream::JsonRpcStream(const Limits& limits) : limits_(limits) {}

std::vector<JsonRpcMessage> JsonRpcStream::feed(std::string_view data) {
  std::vector<JsonRpcMessage> out;
  if (disabled_reason_) return out;
  LineReader reader;  // one parser and one writer for every line of this feed

  // Complete the held line first; everything after it is read in place, so
  // only an incomplete tail is ever copied.
  if (!buffer_.empty()) {
    const std::size_t end = data.find('\n');
    if (end == std::string_view::npos) {
      // The held tail never exceeds the bound, so the subtraction cannot wrap.
      if (data.size() > limits_.max_stream_buffer_bytes - buffer_.size()) {
        disabled_reason_ = std::string(kStreamBufferExceeded);
        std::string().swap(buffer_);
        return out;
      }
      buffer_.append(data);
      return out;
    }
    buffer_.append(data.substr(0, end));
    take_line(reader, buffer_, false, out);
    if (buffer_.capacity() > kRetainedBufferBytes) {
      std::string().swap(buffer_);
    } else {
      buffer_.clear();
    }
    data.remove_prefix(end + 1);
  }

  // A line followed by enough of `data` is parsed where it lies.
  for (std::size_t end; (end = data.find('\n')) != std::string_view::npos; data.remove_prefix(end + 1)) {
    take_line(reader, data.substr(0, end), data.size() - end >= json::kReadPadding, out);
  }
  if (data.size() > limits_.max_stream_buffer_bytes) {
    disabled_reason_ = std::string(kStreamBufferExceeded);
    return out;
  }
  buffer_.assign(data);
  return out;
}

}  // namespace velmor::protocol
