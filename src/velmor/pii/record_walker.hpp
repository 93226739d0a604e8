// Masking of structured records, independent of any schema: the texts, bytes
// and attribute values of one record go through one engine's mask_text, and a
// value is replaced only when something was found. The record walks of the
// envelope and OTLP schemas (codec/envelope_redaction, codec/otlp/
// otlp_redaction) are written with these pieces.
//
// Masking fails closed: a record whose masking fails is replaced by its
// schema's skeleton (mask_fail_closed reports the failure); a text outside
// any record that cannot be masked becomes kFilterError (mask_unguarded).
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velmor/core/bytes.hpp"
#include "velmor/pii/engine.hpp"

namespace velmor::pii {

inline constexpr std::string_view kFilterError = "[PII_FILTER_ERROR]";

// A value of the AnyValue shape shared by both schemas: a `value` variant of
// scalars, text, bytes, an array (`values` of the same value type) and a
// key-value list (`values` of pairs with a `key` and an optional `value`).
template <class Any>
concept AttributeValue = requires(Any& v) {
  v.value.index();
};

// Masks the texts of one record. A failure is sticky: later texts are left
// alone, since the record is then replaced as a whole.
class RecordWalker {
 public:
  explicit RecordWalker(const PiiEngine& engine) noexcept : engine_(engine) {}

  bool failed() const noexcept { return failed_; }

  // Each returns whether the value changed.
  bool text(std::string& value);
  bool texts(std::vector<std::string>& values);
  // Bytes are masked only when they are UTF-8 text; the result stays bytes.
  bool bytes(Bytes& value);

  // One value at any depth: strings, and bytes that are UTF-8; arrays element
  // by element, key-value lists by present value; bools and numbers untouched.
  template <AttributeValue Any>
  bool any(Any& value) {
    return std::visit([this](auto& held) { return this->template alternative<Any>(held); }, value.value);
  }

  // Values only: keys are never masked.
  template <class KeyValue>
  bool attributes(std::vector<KeyValue>& values) {
    bool changed = false;
    for (KeyValue& kv : values)
      if (kv.value) changed |= any(*kv.value);
    return changed;
  }

 private:
  template <class Any, class Held>
  bool alternative(Held& held) {
    if constexpr (std::same_as<Held, std::string>) {
      return text(held);
    } else if constexpr (std::same_as<Held, Bytes>) {
      return bytes(held);
    } else if constexpr (requires { held.values; }) {
      using Element = typename decltype(held.values)::value_type;
      if constexpr (std::same_as<Element, Any>) {
        bool changed = false;
        for (Any& element : held.values) changed |= any(element);
        return changed;
      } else {
        return attributes(held.values);
      }
    } else {
      return false;
    }
  }

  const PiiEngine& engine_;
  bool failed_ = false;
};

// Masks one record's fields with a fresh walker: mask_fields(walker, record)
// returns whether anything changed. nullopt when masking failed (the caller
// then replaces the record), else whether anything was masked.
template <class Record, class MaskFields>
std::optional<bool> mask_fail_closed(const PiiEngine& engine, Record& record, MaskFields mask_fields) noexcept {
  try {
    RecordWalker walker(engine);
    const bool changed = mask_fields(walker, record);
    if (walker.failed()) return std::nullopt;
    return changed;
  } catch (...) {
    return std::nullopt;
  }
}

// The part of a span that a skeleton keeps when the span's masking failed:
// identity and timing, never captured content. Both schemas name these
// fields alike.
template <class Span>
Span span_skeleton(Span& span) {
  Span skeleton;
  skeleton.trace_id = std::move(span.trace_id);
  skeleton.span_id = std::move(span.span_id);
  skeleton.parent_span_id = std::move(span.parent_span_id);
  skeleton.kind = span.kind;
  skeleton.start_time_unix_nano = span.start_time_unix_nano;
  skeleton.end_time_unix_nano = span.end_time_unix_nano;
  skeleton.name = std::string(kFilterError);
  return skeleton;
}

// Texts outside any record have nothing to fall back to: a text that cannot
// be masked is replaced by kFilterError, each on its own.
void mask_unguarded(const PiiEngine& engine, std::string& value);
void mask_unguarded(const PiiEngine& engine, std::vector<std::string>& values);

template <class KeyValue>
void mask_unguarded_attributes(const PiiEngine& engine, std::vector<KeyValue>& values) {
  for (KeyValue& kv : values) {
    if (!kv.value) continue;
    RecordWalker walker(engine);
    walker.any(*kv.value);
    if (walker.failed()) kv.value->value = std::string(kFilterError);
  }
}

}  // namespace velmor::pii
