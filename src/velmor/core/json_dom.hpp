// Direct access to the simdjson document behind json::read, for hot paths
// that look at a few members of many small documents (stream chunks) and do
// not need a json::Value tree. Everything here follows the reader's rules:
// UTF-8 validated, depth bounded by json::kMaxDepth, big integers as doubles,
// and a repeated key keeps its last value (member()).
//
//   bool ok = json::with_dom(text, [&](simdjson::dom::element root) { ... });
//
// The element and everything reached from it are valid only inside the
// callback. A callback may parse other documents (nested with_dom calls each
// get their own parser). Each thread keeps a few parsers sized for documents
// up to 256 KiB; larger documents get a parser of their own, freed after the
// call. Prefer json::read (json_reader.hpp) elsewhere.
//
// A run of small documents (the events of a stream) is cheaper through one
// DomReader, which holds one parser for all of them and reads a text in place
// when the bytes after it may be read (see kReadPadding); written_string_token
// finds none of their strings:
//
//   json::DomReader reader;
//   for (...) reader.read(text, padded, [&](simdjson::dom::element root) { ... });
#pragma once

#include <simdjson.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "velmor/core/json_reader.hpp"
#include "velmor/core/json_value.hpp"

namespace velmor::json {

static_assert(kReadPadding >= simdjson::SIMDJSON_PADDING);

namespace detail {
using DomCallback = void (*)(void* context, simdjson::dom::element root);
// Parses `text` and calls `callback(context, root)`; the error otherwise.
Status<ReadError> parse_dom(std::string_view text, DomCallback callback, void* context);

// A parser for the holder's lifetime: the calling thread's retained parser
// of the current nesting level, or one of its own past the retained levels.
// Parses started while it is held (from callbacks) use the next level.
class ParserLease {
 public:
  ParserLease();
  ~ParserLease();
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;

  // As parse_dom, with this parser; `padded`: kReadPadding bytes after `text`
  // may be read, so it is parsed in place. written_string_token finds none
  // of the document's strings: that costs a little per document, too much
  // for a run of small ones.
  Status<ReadError> parse(std::string_view text, bool padded, DomCallback callback, void* context);
  // As parse_dom, with this parser.
  Status<ReadError> parse_findable(std::string_view text, DomCallback callback, void* context);

 private:
  simdjson::dom::parser* parser_ = nullptr;  // null when it could not be allocated
  std::unique_ptr<simdjson::dom::parser> owned_;
};
}  // namespace detail

// Calls `use(root)` when `text` is one valid JSON document; false otherwise.
template <class Use>
bool with_dom(std::string_view text, Use&& use) {
  auto trampoline = [](void* context, simdjson::dom::element root) { (*static_cast<Use*>(context))(root); };
  return detail::parse_dom(text, trampoline, &use).has_value();
}

// Reads a run of documents with one parser (see the top of this file). The
// rules and the callback are those of with_dom; documents larger than the
// retained size are parsed as with_dom parses them.
class DomReader {
 public:
  // `padded`: at least kReadPadding bytes after `text` may be read (their
  // content does not matter), so the text is parsed where it lies.
  template <class Use>
  bool read(std::string_view text, bool padded, Use&& use) {
    auto trampoline = [](void* context, simdjson::dom::element root) { (*static_cast<Use*>(context))(root); };
    return lease_.parse(text, padded, trampoline, &use).has_value();
  }

 private:
  detail::ParserLease lease_;
};

// The value of the last member named `key` of an object element; nullopt when
// the element is not an object or has no such member.
std::optional<simdjson::dom::element> member(simdjson::dom::element object, std::string_view key) noexcept;

// What members() found: one optional element per key, by position
// (operator[]) or by structured binding.
template <std::size_t N>
struct Members {
  std::optional<simdjson::dom::element> operator[](std::size_t i) const noexcept {
    if ((present >> i & 1U) == 0) return std::nullopt;
    return values[i];
  }
  template <std::size_t I>
  std::optional<simdjson::dom::element> get() const noexcept {
    return (*this)[I];
  }

  // Not an array of optionals: that one the compiler clears with a slow block store.
  std::uint32_t present = 0;  // bit i: keys[i] was found
  std::array<simdjson::dom::element, N> values;
};

// member() for several keys (all different) in one pass over the object:
//   auto [id, model] = json::members(chunk, {"id", "model"});
// Always inlined, so that keys given as literals are compared as constants.
template <std::size_t N>
[[gnu::always_inline]] inline Members<N> members(simdjson::dom::element object,
                                                 const std::string_view (&keys)[N]) noexcept {
  static_assert(N <= 32);
  Members<N> found;
  simdjson::dom::object list;
  if (object.get_object().get(list) != simdjson::SUCCESS) return found;
  for (simdjson::dom::key_value_pair pair : list) {
    for (std::size_t i = 0; i < N; ++i) {
      if (pair.key == keys[i]) {
        found.values[i] = pair.value;
        found.present |= 1U << i;
        break;
      }
    }
  }
  return found;
}

// The element's string, or nullopt for any other type.
std::optional<std::string_view> string_of(simdjson::dom::element element) noexcept;
// A JSON integer within the signed 64-bit range, or nullopt.
std::optional<std::int64_t> int64_of(simdjson::dom::element element) noexcept;

// The text of a string as it stands in the document being read, quotes
// included, when that text is exactly what the writers give for the string
// (json_writer.hpp), so that it can be copied instead of escaped again.
// `parsed` must be a string read from that document (string_of() of one of
// its elements) inside the callback; nullopt when the text differs from the
// written form (an escape the writers do not use), or when finding it would
// mean scanning more than kRawTokenScanBytes of the document before it.
inline constexpr std::size_t kRawTokenScanBytes = std::size_t{64} * 1024;
std::optional<std::string_view> written_string_token(std::string_view parsed) noexcept;

// A copy of the element as a json::Value tree.
Value to_value(simdjson::dom::element element);

}  // namespace velmor::json

template <std::size_t N>
struct std::tuple_size<velmor::json::Members<N>> : std::integral_constant<std::size_t, N> {};
template <std::size_t I, std::size_t N>
struct std::tuple_element<I, velmor::json::Members<N>> {
  using type = std::optional<simdjson::dom::element>;
};
