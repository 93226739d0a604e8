/*
 * Encodes spans into OTLP protobuf Span bytes, sizing each exactly. add first has WholeWriter
 * write the span into the thread-reused wire_ buffer value by value, giving up at the first value
 * that would need capping or that it does not handle. Then add plans the span as Attr rows in
 * attrs_ grouped by lists_, capped, marked as truncated, given base64 companions and sized message
 * by message. write copies the whole bytes or emits the plan, matching add's sizes exactly. A span
 * the plan cannot carry rolls every table back and add returns nullopt; mapped builds the span
 * through the general mapping.
 */
#include "velmor/codec/otlp/otlp_direct.hpp"

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <variant>

#include "velmor/codec/field_wire.hpp"
#include "velmor/codec/otlp/otlp_caps.hpp"
#include "velmor/codec/otlp/otlp_map.hpp"
#include "velmor/codec/otlp/spare_vectors.hpp"
#include "velmor/codec/vocab.hpp"
#include "velmor/core/base64.hpp"

namespace velmor::otlp {

namespace {

using codec::delimited_size;
using codec::varint_size;
using codec::WireType;

// A field key of the OTLP messages written here; all of them take one byte.
constexpr std::uint8_t key(std::uint32_t number, WireType type) {
  // In a constant expression the throw turns any key of two or more bytes into a compile error, so
  // every constant below is checked at build time; e.g. field 15 LengthDelimited is (15 << 3) | 2
  // = 122, one byte.
  const std::uint32_t value = codec::make_key(number, type);
  return value < 0x80 ? static_cast<std::uint8_t>(value) : throw "a field key of more than one byte";
}
constexpr auto kDelimited = WireType::LengthDelimited;

// KeyValue, AnyValue, ArrayValue.
constexpr std::uint8_t kKey = key(1, kDelimited), kValue = key(2, kDelimited);
// Keys of different messages share values (kKey equals kString, kValue equals kBool's number with
// another wire type), so each constant only means something inside its own message.
constexpr std::uint8_t kString = key(1, kDelimited), kBool = key(2, WireType::Varint), kInt = key(3, WireType::Varint),
                       kDouble = key(4, WireType::SixtyFourBit), kArray = key(5, kDelimited);
constexpr std::uint8_t kArrayValues = key(1, kDelimited);
// Span, Span.Event, Span.Link, Status.
constexpr std::uint8_t kTraceId = key(1, kDelimited), kSpanId = key(2, kDelimited), kParentSpanId = key(4, kDelimited),
                       kName = key(5, kDelimited), kKind = key(6, WireType::Varint),
                       kStart = key(7, WireType::SixtyFourBit), kEnd = key(8, WireType::SixtyFourBit),
                       kAttributes = key(9, kDelimited), kEvents = key(11, kDelimited), kLinks = key(13, kDelimited),
                       kStatus = key(15, kDelimited);
constexpr std::uint8_t kEventTime = key(1, WireType::SixtyFourBit), kEventName = key(2, kDelimited),
                       kEventAttributes = key(3, kDelimited);
constexpr std::uint8_t kLinkAttributes = key(4, kDelimited);
constexpr std::uint8_t kStatusMessage = key(2, kDelimited), kStatusCode = key(3, WireType::Varint);

// One key byte plus the value's varint; a negative number is sized as its 64-bit two's-complement
// form, as protobuf int64 encodes it.
std::size_t varint_field(std::int64_t value) noexcept { return 1 + varint_size(static_cast<std::uint64_t>(value)); }

template <class Text>
std::size_t optional_field(std::uint8_t field, const Text& text) noexcept {
  return text.empty() ? 0 : delimited_size(field, text.size());
}

template <class Text>
void write_optional_field(codec::Writer& w, std::uint8_t field, const Text& text) {
  // Same rule as optional_field, so a planned size always matches what is written here.
  if (text.empty()) return;
  w.varint(field);
  w.varint(text.size());
  w.raw(text.data(), text.size());
}

std::string_view view_of(const Bytes& bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

const std::uint8_t* data_of(std::string_view text) noexcept {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace

// The span's field rows as planned attributes viewing the span's data.
struct DirectSpans::RowSink {
  DirectSpans& out;

  // Appends an Attr to the list being built (the range add's open and close lambdas mark) and
  // returns its Value for the caller to fill in.
  Value& add(std::string_view key, Kind kind) {
    Attr& attr = out.attrs_.emplace_back();
    attr.key = key;
    attr.value.kind = kind;
    return attr.value;
  }
  std::string_view name(const codec::EnumInfo& info, std::int32_t number) { return out.name(info, number); }
  void text(std::string_view key, std::string_view value) { out.add_text(key, value); }
  void view(std::string_view key, std::string_view value) { out.add_text(key, value); }
  void integer(std::string_view key, std::int64_t value) { add(key, Kind::Int).number = value; }
  void boolean(std::string_view key, bool value) { add(key, Kind::Bool).number = value ? 1 : 0; }
  void real(std::string_view key, double value) { add(key, Kind::Double).real = value; }
  void bytes(std::string_view key, std::string_view value) { add(key, Kind::Blob).text = value; }
  // The names are appended together at the end of names_, so first and count locate them; the
  // attribute carries no marker yet, mark_truncated may add one.
  void names(const std::vector<std::int32_t>& codes) {
    Value& value = add(kLimitationsKey, Kind::Names);
    value.first = static_cast<std::uint32_t>(out.names_.size());
    value.count = static_cast<std::uint32_t>(codes.size());
    for (std::int32_t code : codes) out.names_.push_back(out.name(codec::kLimitation, code));
  }
};

namespace {

// The thread's spare span bytes (spare_vectors.hpp keeps vectors; these are
// written before they are read, so they are not a vector, which zero-fills).
struct SpareWire {
  DirectSpans::WireBytes data;
  std::size_t capacity = 0;
};

SpareWire& spare_wire() noexcept {
  thread_local SpareWire kept;
  return kept;
}

}  // namespace

// Takes the thread's spare vectors and wire buffer so successive instances on one thread reuse
// their storage; zeroing the spare capacity marks the spare buffer as taken.
DirectSpans::DirectSpans(std::uint64_t max_attribute_bytes, const ViewStore& store) noexcept
    : max_(max_attribute_bytes),
      store_(store),
      attrs_(take_spare<Attr>()),
      bytes_(take_spare<BytesPlan>()),
      lists_(take_spare<List>()),
      spans_(take_spare<Planned>()),
      wire_(std::move(spare_wire().data)),
      wire_capacity_(std::exchange(spare_wire().capacity, 0)) {}

// Hands the storage back to the thread for the next instance.
DirectSpans::~DirectSpans() {
  give_back(attrs_);
  give_back(bytes_);
  give_back(lists_);
  give_back(spans_);
  SpareWire& spare = spare_wire();
  // The wire buffer is kept only if it is no larger than kMaxSpareBytes and larger than the one
  // already kept; otherwise wire_'s own destructor disposes of it.
  if (wire_capacity_ <= kMaxSpareBytes && wire_capacity_ > spare.capacity) {
    spare.data = std::move(wire_);
    spare.capacity = wire_capacity_;
  }
}

void DirectSpans::grow_wire(std::size_t size) {
  // Doubles the capacity but at least fits the request and is at least 64 KiB; e.g. capacity
  // 65536, size 60000 and 10000 asked gives max(131072, 70000, 65536) = 131072.
  const std::size_t capacity = std::max({wire_capacity_ * 2, wire_size_ + size, std::size_t{1} << 16});
  // realloc: a large block is moved by remapping its pages, not by copying them.
  void* grown = std::realloc(wire_.get(), capacity);
  // On failure the old block is still owned by wire_ and intact, so the throw loses nothing
  // already written.
  if (grown == nullptr) throw std::bad_alloc();
  // realloc has already taken over or freed the old block, so wire_ gives it up without freeing it
  // before owning the grown one.
  static_cast<void>(wire_.release());
  wire_.reset(static_cast<std::uint8_t*>(grown));
  wire_capacity_ = capacity;
}

// Writes a span whole into wire_, each value as it comes; `ok` turns false at
// the first value that would be cut (or that only the attribute-by-attribute
// plan handles), and nothing more is written.
struct DirectSpans::WholeWriter {
  DirectSpans& out;
  // open switches this to the event or link attribute key for those lists.
  std::uint8_t field = kAttributes;  // of the open attribute list
  bool ok = true;

  // The head of a KeyValue field with a key and a value of `value_size`
  // bytes whose pair is under 128 bytes (most attributes), so that every
  // length takes one byte; where the value's body goes.
  [[gnu::always_inline]] std::uint8_t* small_head(std::string_view key, std::string_view suffix,
                                                  std::size_t value_size) {
    const std::size_t key_size = key.size() + suffix.size();
    // Layout: list key, pair length, key tag, key length, key bytes, value tag, value length; the
    // caller writes the value body at the returned pointer. E.g. key "model" with a 5-byte value:
    // pair length 4 + 5 + 5 = 14, 16 bytes in all.
    std::uint8_t* p = out.wire_room(2 + 4 + key_size + value_size);
    p[0] = field;
    p[1] = static_cast<std::uint8_t>(4 + key_size + value_size);
    p[2] = kKey;
    p[3] = static_cast<std::uint8_t>(key_size);
    p = codec::copy_bytes(codec::copy_bytes(p + 4, key.data(), key.size()), suffix.data(), suffix.size());
    p[0] = kValue;
    p[1] = static_cast<std::uint8_t>(value_size);
    return p + 2;
  }

  // One KeyValue field: its key (with `suffix`) and, when `has_value`, an
  // AnyValue of `value_size` bytes that `body` writes.
  template <class Body>
  [[gnu::always_inline]] void put(std::string_view key, std::string_view suffix, bool has_value, std::size_t value_size,
                                  Body&& body) {
    const std::size_t key_size = key.size() + suffix.size();
    // The small path needs a key (small_head always writes one) and a value, and keeps 4 + key +
    // value under 128 so both lengths fit in one varint byte.
    if (has_value && key_size != 0 && key_size + value_size < 128 - 4) {
      codec::Writer w(small_head(key, suffix, value_size));
      body(w);
      // wire_room does not advance wire_size_, so it follows the writer's end here.
      out.wire_size_ = static_cast<std::size_t>(w.position() - out.wire_.get());
      return;
    }
    // Otherwise lengths are sized as varints; an empty key omits the key field and an absent value
    // omits the value field.
    const std::size_t pair =
        (key_size == 0 ? 0 : delimited_size(kKey, key_size)) + (has_value ? delimited_size(kValue, value_size) : 0);
    codec::Writer w(out.wire_room(delimited_size(field, pair)));
    w.varint(field);
    w.varint(pair);
    if (key_size != 0) {
      w.varint(kKey);
      w.varint(key_size);
      w.raw(key.data(), key.size());
      w.raw(suffix.data(), suffix.size());
    }
    if (has_value) {
      w.varint(kValue);
      w.varint(value_size);
      body(w);
    }
    out.wire_size_ = static_cast<std::size_t>(w.position() - out.wire_.get());
  }

  void put_text(std::string_view key, std::string_view suffix, std::string_view text) {
    const std::size_t key_size = key.size() + suffix.size();
    // The AnyValue here is string tag, one-byte length and text, 2 + text bytes, so 122 is put's
    // bound of 124 less those two bytes.
    if (key_size != 0 && key_size + text.size() < 128 - 6) {  // as put does, without sizing varints
      std::uint8_t* p = small_head(key, suffix, 2 + text.size());
      p[0] = kString;
      p[1] = static_cast<std::uint8_t>(text.size());
      out.wire_size_ = static_cast<std::size_t>(codec::copy_bytes(p + 2, text.data(), text.size()) - out.wire_.get());
      return;
    }
    put(key, suffix, true, delimited_size(kString, text.size()), [&](codec::Writer& w) {
      w.varint(kString);
      w.varint(text.size());
      w.raw(text.data(), text.size());
    });
  }

  void text(std::string_view key, std::string_view value) {
    if (!ok) return;
    // A text longer than max_ would be cut, which only the planned path records, so the whole
    // attempt stops.
    if (value.size() > out.max_) {
      ok = false;
      return;
    }
    put_text(key, {}, value);
  }
  void view(std::string_view key, std::string_view value) { text(key, value); }
  void integer(std::string_view key, std::int64_t value) {
    if (!ok) return;
    put(key, {}, true, varint_field(value), [&](codec::Writer& w) {
      w.varint(kInt);
      w.varint(static_cast<std::uint64_t>(value));
    });
  }
  void boolean(std::string_view key, bool value) {
    if (!ok) return;
    put(key, {}, true, 2, [&](codec::Writer& w) {
      w.varint(kBool);
      w.varint(value ? 1 : 0);
    });
  }
  void real(std::string_view key, double value) {
    if (!ok) return;
    put(key, {}, true, 9, [&](codec::Writer& w) {
      w.varint(kDouble);
      w.fixed64(std::bit_cast<std::uint64_t>(value));
    });
  }
  void bytes(std::string_view key, std::string_view value) {
    if (!ok) return;
    // bytes_form decides whether the bytes would be cut at max_ and whether they go as text or as
    // base64.
    const BytesForm form = bytes_form(data_of(value), value.size(), out.max_);
    if (form.cut) {
      ok = false;
    } else if (form.text) {
      put_text(key, {}, value);
    } else {
      put_text(key, {}, base64::encode(data_of(value), value.size()));
      // Recorded so close can add this key's encoding companion after the list's other attributes.
      out.whole_base64_.push_back(key);
    }
  }
  // An array of texts, none of them cut.
  void texts(std::string_view key, const std::string_view* items, std::size_t count) {
    if (!ok) return;
    // The ArrayValue body is sized before writing because its length precedes it; each item is a
    // values entry holding a one-field AnyValue string.
    std::size_t array = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (items[i].size() > out.max_) {
        ok = false;
        return;
      }
      array += delimited_size(kArrayValues, delimited_size(kString, items[i].size()));
    }
    put(key, {}, true, delimited_size(kArray, array), [&](codec::Writer& w) {
      w.varint(kArray);
      w.varint(array);
      for (std::size_t i = 0; i < count; ++i) {
        w.varint(kArrayValues);
        w.varint(delimited_size(kString, items[i].size()));
        w.varint(kString);
        w.varint(items[i].size());
        w.raw(items[i].data(), items[i].size());
      }
    });
  }
  void names(const std::vector<std::int32_t>& codes) {
    if (!ok) return;
    // whole_names_ is scratch reused on every call; texts reads it at once, so its views only need
    // to last this call.
    out.whole_names_.clear();
    for (std::int32_t code : codes) out.whole_names_.push_back(out.name(codec::kLimitation, code));
    texts(kLimitationsKey, out.whole_names_.data(), out.whole_names_.size());
  }
  std::string_view name(const codec::EnumInfo& info, std::int32_t number) { return out.name(info, number); }

  // An entry of the envelope's lists, as add_entry takes it.
  void entry(const KeyValueView& entry) {
    using From = ValueView::Kind;
    if (!ok) return;
    const ValueView& value = entry.value;
    // A key ending in the encoding suffix is treated as Other and stops the attempt, the same case
    // add_entry refuses.
    switch (entry.key.ends_with(kEncodingSuffix) ? From::Other : value.kind) {
      // Absent writes a KeyValue with only its key; Empty writes a value field of length zero, an
      // AnyValue with no field set.
      case From::Absent: put(entry.key, {}, false, 0, [](codec::Writer&) {}); break;
      case From::Empty: put(entry.key, {}, true, 0, [](codec::Writer&) {}); break;
      case From::Text: text(entry.key, value.text); break;
      case From::Bool: boolean(entry.key, value.number != 0); break;
      case From::Int: integer(entry.key, value.number); break;
      case From::Double: real(entry.key, value.real); break;
      case From::Blob: bytes(entry.key, value.text); break;
      case From::Texts: texts(entry.key, store().texts.data() + value.first, value.count); break;
      case From::Array:  // planned attribute by attribute
      case From::Other: ok = false; break;
    }
  }
  void entries(ViewRange range) {
    // Stops at the first entry that fails.
    for (std::uint32_t i = range.begin; i < range.end && ok; ++i) entry(store().entries[i]);
  }

  // Opens an attribute list written under `list_field`.
  void open(std::uint8_t list_field) {
    // Clears the recorded base64 keys so close adds companions only for this list.
    field = list_field;
    out.whole_base64_.clear();
  }
  // Ends the open list with the companions of its base64 values.
  void close() {
    if (!ok) return;
    for (std::string_view key : out.whole_base64_) put_text(key, kEncodingSuffix, "base64");
  }

  // A nested message under `tag` whose body `body()` writes: written after
  // room for the largest tag and length, then moved down to its place.
  template <class Body>
  void message(std::uint8_t tag, Body&& body) {
    // One tag byte and room for a length of up to ten varint bytes.
    constexpr std::size_t kHead = 1 + 10;
    const std::size_t start = out.wire_size_;
    // wire_room may move the buffer, so positions are kept as offsets from its start, never as
    // pointers across the body.
    out.wire_room(kHead);
    out.wire_size_ += kHead;
    body();
    // A failed body leaves the gap behind; write_whole then cuts wire_size_ back to the span's
    // start.
    if (!ok) return;
    const std::size_t size = out.wire_size_ - start - kHead;
    codec::Writer w(out.wire_.get() + start);
    w.varint(tag);
    w.varint(size);
    // E.g. a 300-byte body needs a 2-byte length, so the head takes 3 of the 11 reserved bytes and
    // the body moves 8 bytes down; memmove handles the overlap.
    std::memmove(w.position(), out.wire_.get() + start + kHead, size);
    out.wire_size_ = static_cast<std::size_t>(w.position() - out.wire_.get()) + size;
  }

  void optional_field(std::uint8_t tag, std::string_view text) {
    if (text.empty()) return;
    codec::Writer w(out.wire_room(delimited_size(tag, text.size())));
    write_optional_field(w, tag, text);
    out.wire_size_ = static_cast<std::size_t>(w.position() - out.wire_.get());
  }
  void fixed64(std::uint8_t tag, std::uint64_t value) {
    codec::Writer w(out.wire_room(9));
    w.varint(tag);
    w.fixed64(value);
    out.wire_size_ = static_cast<std::size_t>(w.position() - out.wire_.get());
  }
  void varint(std::uint8_t tag, std::int64_t value) {
    codec::Writer w(out.wire_room(varint_field(value)));
    w.varint(tag);
    w.varint(static_cast<std::uint64_t>(value));
    out.wire_size_ = static_cast<std::size_t>(w.position() - out.wire_.get());
  }

  const ViewStore& store() const noexcept { return out.store_; }
};

// Writes the fields in Span field-number order: ids and name, kind, times, attributes, events,
// links, then Status. On failure everything written since start is dropped and planned.whole is
// left as it was; on success planned records where its bytes lie in wire_ and their count.
bool DirectSpans::write_whole(Planned& planned, bool tool_call) {
  const SpanView& span = planned.span;
  const std::size_t start = wire_size_;
  WholeWriter w{*this};
  w.optional_field(kTraceId, span.trace_id);
  w.optional_field(kSpanId, span.span_id);
  w.optional_field(kParentSpanId, span.parent_span_id);
  w.optional_field(kName, planned.name);
  if (const std::int32_t kind = span_kind(span.kind); kind != 0) w.varint(kKind, kind);
  if (span.start_time_unix_nano != 0) w.fixed64(kStart, span.start_time_unix_nano);
  if (span.end_time_unix_nano != 0) w.fixed64(kEnd, span.end_time_unix_nano);

  w.open(kAttributes);
  // Extra entries are tried in order, stopping at the first that fails.
  for (std::uint32_t i = span.extra.begin; i < span.extra.end && w.ok; ++i) {
    const KeyValueView& entry = store_.entries[i];
    if (entry.key == kLimitationsKey) w.ok = false;  // marking would edit it: planned attribute by attribute
    w.entry(entry);
  }
  // field_rows emits the span's own fields through the same calls RowSink takes; it runs only if
  // every extra entry was written.
  if (w.ok) field_rows(span, tool_call, w);
  w.close();
  for (std::uint32_t e = span.events.begin; e < span.events.end && w.ok; ++e) {
    const EventView& event = store_.events[e];
    w.message(kEvents, [&] {
      if (event.time_unix_nano != 0) w.fixed64(kEventTime, event.time_unix_nano);
      w.optional_field(kEventName, event.name);
      w.open(kEventAttributes);
      w.entries(event.attributes);
      w.close();
    });
  }
  for (std::uint32_t k = span.links.begin; k < span.links.end && w.ok; ++k) {
    const LinkView& link = store_.links[k];
    w.message(kLinks, [&] {
      w.optional_field(kTraceId, link.trace_id);
      w.optional_field(kSpanId, link.span_id);
      w.open(kLinkAttributes);
      w.entries(link.attributes);
      const std::string_view reason = name(codec::kLinkReason, link.reason);
      if (!reason.empty()) w.text("velmor.link.reason", reason);
      w.close();
    });
  }
  // Any failed value discards the partial span so add can plan it from the start.
  if (!w.ok) {
    wire_size_ = start;
    return false;
  }
  w.message(kStatus, [&] {  // always present
    // With no status the body is empty, giving a tag and a zero length, which add's sizing also
    // counts.
    if (!span.status) return;
    w.optional_field(kStatusMessage, span.status->message);
    if (const std::int32_t code = status_code(span.status->code); code != 0) w.varint(kStatusCode, code);
  });
  planned.whole = start;
  planned.size = wire_size_ - start;
  return true;
}

// Reserves for a batch: two lists and two bytes plans a span, kAttributesPerSpan attributes.
void DirectSpans::reserve(std::size_t spans) {
  constexpr std::size_t kAttributesPerSpan = 32;  // a model call's extra and field rows, with room for events
  spans_.reserve(spans);
  lists_.reserve(spans * 2);
  attrs_.reserve(spans * kAttributesPerSpan);
  bytes_.reserve(spans * 2);
}

// Looks the pair up in a short linear cache; a miss stores a new text in texts_ and returns a view
// of it, so every miss once the cache is full stores another copy.
std::string_view DirectSpans::name(const codec::EnumInfo& info, std::int32_t number) {
  for (const KnownName& known : known_names_) {
    if (known.info == &info && known.number == number) return known.name;
  }
  texts_.push_back(codec::value_name(info, number));
  // A few names serve every span; numbers past them are kept without a look-up entry.
  if (known_names_.size() < kKnownNames) known_names_.push_back({&info, number, texts_.back()});
  return texts_.back();
}

void DirectSpans::add_text(std::string_view key, std::string_view text) {
  Attr& attr = attrs_.emplace_back();
  attr.key = key;
  attr.value.kind = Kind::Text;
  attr.value.text = text;
}

// Copies one entry into an Attr; false means the span cannot be planned and add declines it. An
// Array value points at the source message's values.
bool DirectSpans::add_entry(const KeyValueView& entry) {
  using From = ValueView::Kind;
  if (entry.key.ends_with(kEncodingSuffix)) return false;
  Attr& attr = attrs_.emplace_back();
  attr.key = entry.key;
  const ValueView& from = entry.value;
  Value& value = attr.value;
  switch (from.kind) {
    case From::Absent: break;
    case From::Empty: value.kind = Kind::Empty; break;
    case From::Text:
      value.kind = Kind::Text;
      value.text = from.text;
      break;
    case From::Bool:
    case From::Int:
      value.kind = from.kind == From::Bool ? Kind::Bool : Kind::Int;
      value.number = from.number;
      break;
    case From::Double:
      value.kind = Kind::Double;
      value.real = from.real;
      break;
    case From::Blob:
      value.kind = Kind::Blob;
      value.text = from.text;
      break;
    case From::Array:
      value.kind = Kind::Array;
      // When kind is Array, from.any must hold an ArrayValue; std::get throws otherwise.
      value.array = &std::get<v1::ArrayValue>(from.any->value).values;
      break;
    case From::Texts:
      value.kind = Kind::Texts;
      value.first = static_cast<std::uint32_t>(names_.size());
      value.count = from.count;
      // The texts are copied into names_ so Texts and Names values both locate their items by
      // first and count there.
      names_.insert(names_.end(), store_.texts.begin() + from.first, store_.texts.begin() + from.first + from.count);
      break;
    case From::Other: return false;  // a key-value list, or an array inside an array
  }
  return true;
}

bool DirectSpans::add_entries(ViewRange entries) {
  for (std::uint32_t i = entries.begin; i < entries.end; ++i) {
    if (!add_entry(store_.entries[i])) return false;
  }
  return true;
}

// Caps the value: settles the form of its bytes and says whether anything is cut.
bool DirectSpans::settle(Value& value) {
  // Each Blob, and each bytes element of an Array in element order, appends one BytesPlan;
  // element_size and write_element consume them in the same order.
  const auto settle_bytes = [&](std::string_view bytes) {
    const BytesForm form = bytes_form(data_of(bytes), bytes.size(), max_);
    bytes_.push_back({form.kept, form.text});
    return form.cut;
  };
  switch (value.kind) {
    // A text is only reported as cut here; text_size gives its kept length when it is sized and
    // written.
    case Kind::Text: return value.text.size() > max_;
    case Kind::Blob: value.first = static_cast<std::uint32_t>(bytes_.size()); return settle_bytes(value.text);
    case Kind::Array: {
      value.first = static_cast<std::uint32_t>(bytes_.size());
      bool cut = false;
      for (const v1::AnyValue& element : *value.array) {
        if (const auto* text = std::get_if<std::string>(&element.value)) {
          cut |= text->size() > max_;
        } else if (const auto* bytes = std::get_if<Bytes>(&element.value)) {
          cut |= settle_bytes(view_of(*bytes));
        }
      }
      return cut;
    }
    case Kind::Names:
    // Names and Texts items are each capped when sized and written.
    case Kind::Texts: {
      bool cut = false;
      for (std::uint32_t i = 0; i < value.count; ++i) cut |= names_[value.first + i].size() > max_;
      return cut;
    }
    default: return false;
  }
}

// The marker goes into the span's "velmor.limitations" array, once, or in a
// new such attribute at the end of the list.
void DirectSpans::mark_truncated(List& list) {
  // Only the first Names attribute in the list is looked at, and only its kept prefix is compared,
  // since that is what gets written.
  for (std::uint32_t i = list.begin; i < list.end; ++i) {
    Attr& attr = attrs_[i];
    Value& value = attr.value;
    if (value.kind != Kind::Names) continue;
    for (std::uint32_t n = 0; n < value.count; ++n) {
      const std::string_view name = names_[value.first + n];
      if (name.substr(0, text_size(name, true)) == kTruncatedMarker) return;
    }
    // The marker item changes the attribute's size, so its old field size is taken off and the new
    // one added, keeping attrs_size exact.
    list.attrs_size -= delimited_size(kAttributes, attr.size);
    value.marker = true;
    list.attrs_size += sized(attr);
    return;
  }
  // With no Names attribute, a fresh limitations attribute holding only the marker goes into the
  // list's tail, after its own attributes.
  Attr& attr = attrs_.emplace_back();
  attr.key = kLimitationsKey;
  attr.value.kind = Kind::Names;
  attr.value.capped = false;
  attr.value.marker = true;
  list.attrs_size += sized(attr);
}

// A bytes value that became base64 gets its "<key>.encoding" companion.
void DirectSpans::add_companions(List& list) {
  if (!list.base64) return;
  for (std::uint32_t i = list.begin; i < list.end; ++i) {
    const Attr& entry = attrs_[i];
    // Only Blob attributes whose plan chose base64 need a companion.
    if (entry.value.kind != Kind::Blob || bytes_[entry.value.first].text) continue;
    // The key is copied out before emplace_back, which may reallocate attrs_ and leave `entry`
    // dangling.
    const std::string_view key = entry.key;
    Attr& companion = attrs_.emplace_back();  // may move `entry`
    companion.key = key;
    companion.key_suffix = kEncodingSuffix;
    companion.value.kind = Kind::Text;
    companion.value.capped = false;
    companion.value.text = "base64";
    list.attrs_size += sized(companion);
  }
}

// Length a text takes when written: capped_text_size's kept length at max_ when capped, its full
// size otherwise.
std::size_t DirectSpans::text_size(std::string_view text, bool capped) const noexcept {
  return capped ? capped_text_size(text, max_) : text.size();
}

std::size_t DirectSpans::text_size(const Value& value) const noexcept {
  return value.capped ? capped_text_size(value.text, max_) : value.text.size();
}

// Bytes kept as text are written as they are; otherwise the kept bytes are written as base64,
// sized by base64::encoded_size.
std::size_t DirectSpans::blob_size(std::uint32_t plan) const noexcept {
  const BytesPlan& bytes = bytes_[plan];
  return bytes.text ? bytes.kept : base64::encoded_size(bytes.kept);
}

std::size_t DirectSpans::element_size(const v1::AnyValue& element, std::uint32_t& plan) const noexcept {
  // `plan` is the index of the next BytesPlan and advances once per bytes element, so calls must
  // walk the array in order.
  return std::visit(
      [&]<class V>(const V& item) -> std::size_t {
        if constexpr (std::same_as<V, std::string>) {
          return delimited_size(kString, capped_text_size(item, max_));
        } else if constexpr (std::same_as<V, bool>) {
          return 2;
        } else if constexpr (std::same_as<V, std::int64_t>) {
          return varint_field(item);
        } else if constexpr (std::same_as<V, double>) {
          return 9;
        } else if constexpr (std::same_as<V, Bytes>) {
          return delimited_size(kString, blob_size(plan++));
        } else {
          return 0;  // no value (nested lists and arrays are declined)
        }
      },
      element.value);
}

// Size of an AnyValue body; Absent and Empty both give zero, and for Absent sized writes no value
// field at all.
std::size_t DirectSpans::value_size(const Value& value) const noexcept {
  switch (value.kind) {
    case Kind::Text: return delimited_size(kString, text_size(value));
    case Kind::Bool: return 2;
    case Kind::Int: return varint_field(value.number);
    case Kind::Double: return 9;
    case Kind::Blob: return delimited_size(kString, blob_size(value.first));
    case Kind::Array:
    case Kind::Names:
    case Kind::Texts: return delimited_size(kArray, array_size(value));
    default: return 0;  // no value, or an empty one
  }
}

// The ArrayValue message of an Array, Names or Texts value.
std::size_t DirectSpans::array_size(const Value& value) const noexcept {
  // For Array the plan index starts at value.first, where settle placed that array's bytes plans.
  std::size_t body = 0;
  if (value.kind == Kind::Array) {
    std::uint32_t plan = value.first;
    for (const v1::AnyValue& element : *value.array) body += delimited_size(kArrayValues, element_size(element, plan));
    return body;
  }
  for (std::uint32_t n = 0; n < value.count; ++n) {
    body += delimited_size(kArrayValues, delimited_size(kString, text_size(names_[value.first + n], value.capped)));
  }
  // The marker is written uncapped, so its full size counts.
  if (value.marker) body += delimited_size(kArrayValues, delimited_size(kString, kTruncatedMarker.size()));
  return body;
}

// Sizes the attribute; the bytes of its field in an attribute list (every
// list's field key takes one byte).
std::size_t DirectSpans::sized(Attr& attr) const noexcept {
  static_assert(kAttributes < 0x80 && kEventAttributes < 0x80 && kLinkAttributes < 0x80);
  const std::size_t key_size = attr.key.size() + attr.key_suffix.size();
  // attr.size is the KeyValue body: key field if any, then value field unless Absent; value_size
  // is kept for write_list.
  attr.size = key_size == 0 ? 0 : delimited_size(kKey, key_size);
  if (attr.value.kind != Kind::Absent) {
    attr.value_size = value_size(attr.value);
    attr.size += delimited_size(kValue, attr.value_size);
  }
  // kAttributes stands for every list's key here, which holds because only the key's one-byte
  // width enters the count.
  return delimited_size(kAttributes, attr.size);
}

// Caps and sizes the attributes of [begin, end) in one pass; whether anything is cut.
bool DirectSpans::settle_list(List& list) {
  // attrs_size accumulates over the list; base64 is set once any Blob takes base64, so
  // add_companions can skip the other lists.
  bool cut = false;
  for (std::uint32_t i = list.begin; i < list.end; ++i) {
    Attr& attr = attrs_[i];
    cut |= settle(attr.value);
    if (attr.value.kind == Kind::Blob && !bytes_[attr.value.first].text) list.base64 = true;
    list.attrs_size += sized(attr);
  }
  return cut;
}

// Plans a span and returns its index for write and mapped, or nullopt when a value can't be
// planned, leaving every table as it was before the call.
std::optional<std::size_t> DirectSpans::add(const SpanView& span) {
  const std::size_t attrs_mark = attrs_.size(), bytes_mark = bytes_.size(), lists_mark = lists_.size(),
                    names_mark = names_.size(), texts_mark = texts_.size(), known_mark = known_names_.size();
  // Restores every table to its size at entry, so a declined span leaves no rows, names or texts
  // behind.
  const auto decline = [&]() -> std::optional<std::size_t> {
    attrs_.resize(attrs_mark);
    bytes_.resize(bytes_mark);
    lists_.resize(lists_mark);
    names_.resize(names_mark);
    while (texts_.size() > texts_mark) texts_.pop_back();
    known_names_.resize(known_mark);  // they may view the texts just removed
    return std::nullopt;
  };

  // planned.lists is the span's first list: its attributes, then one list per event, then one per
  // link, in that order.
  Planned planned;
  planned.span = span;
  planned.lists = static_cast<std::uint32_t>(lists_.size());
  // A model name from the extra entries replaces the span's name; texts_ keeps the string that
  // planned.name views.
  SpanTraits traits = span_traits(span.extra, store_);
  if (traits.model_name) {
    texts_.push_back(std::move(*traits.model_name));
    planned.name = texts_.back();
  } else {
    planned.name = span.name;
  }

  // The whole path is tried first; it needs none of the list tables.
  if (write_whole(planned, traits.tool_call)) {
    spans_.push_back(planned);
    return spans_.size() - 1;
  }

  // The attribute lists as the mapping makes them.
  const auto open = [&] { lists_.emplace_back().begin = static_cast<std::uint32_t>(attrs_.size()); };
  const auto close = [&] { lists_.back().end = static_cast<std::uint32_t>(attrs_.size()); };
  RowSink sink{*this};
  open();
  for (std::uint32_t i = span.extra.begin; i < span.extra.end; ++i) {
    const KeyValueView& entry = store_.entries[i];
    // Here the limitations key declines the whole span, not just the whole attempt.
    if (entry.key == kLimitationsKey || !add_entry(entry)) return decline();
  }
  field_rows(span, traits.tool_call, sink);
  close();
  for (std::uint32_t e = span.events.begin; e < span.events.end; ++e) {
    open();
    if (!add_entries(store_.events[e].attributes)) return decline();
    close();
  }
  for (std::uint32_t k = span.links.begin; k < span.links.end; ++k) {
    const LinkView& link = store_.links[k];
    open();
    if (!add_entries(link.attributes)) return decline();
    const std::string_view reason = name(codec::kLinkReason, link.reason);
    if (!reason.empty()) add_text("velmor.link.reason", reason);
    close();
  }

  // Capping (and sizing), then marking the span, then stripping's companions,
  // list by list; marking and companions keep the lists' sizes in step.
  bool cut = false;
  // Every list is settled before any marking, since the marker depends on a cut anywhere in the
  // span, events and links included.
  for (std::size_t l = planned.lists; l < lists_.size(); ++l) cut |= settle_list(lists_[l]);
  for (std::size_t l = planned.lists; l < lists_.size(); ++l) {
    List& list = lists_[l];
    // Tail rows land at the end of attrs_, after every list's range, so each list records its own
    // tail range.
    list.tail_begin = static_cast<std::uint32_t>(attrs_.size());
    // Only the span's own attribute list gets the marker.
    if (l == planned.lists && cut) mark_truncated(list);
    add_companions(list);
    list.tail_end = static_cast<std::uint32_t>(attrs_.size());
  }

  // Sizes, in the order of the Span message's fields.
  std::size_t size = optional_field(kTraceId, span.trace_id) + optional_field(kSpanId, span.span_id) +
                     optional_field(kParentSpanId, span.parent_span_id) + optional_field(kName, planned.name);
  if (const std::int32_t kind = span_kind(span.kind); kind != 0) size += varint_field(kind);
  // A fixed64 field takes a key byte plus eight.
  if (span.start_time_unix_nano != 0) size += 9;
  if (span.end_time_unix_nano != 0) size += 9;
  // attrs_size already counts each attribute field's key and length, so it adds directly.
  size += lists_[planned.lists].attrs_size;
  std::size_t l = planned.lists + 1;
  for (std::uint32_t e = span.events.begin; e < span.events.end; ++e) {
    const EventView& event = store_.events[e];
    List& list = lists_[l++];
    // list.size keeps the Event body length for write to reuse.
    list.size = (event.time_unix_nano != 0 ? 9 : 0) + optional_field(kEventName, event.name) + list.attrs_size;
    size += delimited_size(kEvents, list.size);
  }
  for (std::uint32_t k = span.links.begin; k < span.links.end; ++k) {
    const LinkView& link = store_.links[k];
    List& list = lists_[l++];
    list.size = optional_field(kTraceId, link.trace_id) + optional_field(kSpanId, link.span_id) + list.attrs_size;
    size += delimited_size(kLinks, list.size);
  }
  if (span.status) {
    const std::int32_t code = status_code(span.status->code);
    // status_size stays zero with no status, as Status is written regardless.
    planned.status_size = optional_field(kStatusMessage, span.status->message) + (code != 0 ? varint_field(code) : 0);
  }
  size += delimited_size(kStatus, planned.status_size);  // always present
  planned.size = size;
  spans_.push_back(planned);
  return spans_.size() - 1;
}

// Writes only the first `size` bytes, which is how a capped text is cut.
void DirectSpans::write_text(codec::Writer& w, std::string_view text, std::size_t size) const {
  w.varint(kString);
  w.varint(size);
  w.raw(text.data(), size);
}

// Encodes only the kept bytes, so the result matches blob_size.
void DirectSpans::write_blob(codec::Writer& w, std::string_view bytes, std::uint32_t plan) const {
  const BytesPlan& form = bytes_[plan];
  if (form.text) {
    write_text(w, bytes, form.kept);
    return;
  }
  const std::string encoded = base64::encode(data_of(bytes), form.kept);
  write_text(w, encoded, encoded.size());
}

// Advances plan for bytes elements exactly as element_size does.
void DirectSpans::write_element(codec::Writer& w, const v1::AnyValue& element, std::uint32_t& plan) const {
  std::visit(
      [&]<class V>(const V& item) {
        if constexpr (std::same_as<V, std::string>) {
          write_text(w, item, capped_text_size(item, max_));
        } else if constexpr (std::same_as<V, bool>) {
          w.varint(kBool);
          w.varint(item ? 1 : 0);
        } else if constexpr (std::same_as<V, std::int64_t>) {
          w.varint(kInt);
          w.varint(static_cast<std::uint64_t>(item));
        } else if constexpr (std::same_as<V, double>) {
          w.varint(kDouble);
          w.fixed64(std::bit_cast<std::uint64_t>(item));
        } else if constexpr (std::same_as<V, Bytes>) {
          write_blob(w, view_of(item), plan++);
        }
      },
      element.value);
}

void DirectSpans::write_value(codec::Writer& w, const Value& value) const {
  switch (value.kind) {
    case Kind::Text: write_text(w, value.text, text_size(value)); break;
    case Kind::Bool:
      w.varint(kBool);
      w.varint(static_cast<std::uint64_t>(value.number));
      break;
    case Kind::Int:
      w.varint(kInt);
      w.varint(static_cast<std::uint64_t>(value.number));
      break;
    case Kind::Double:
      w.varint(kDouble);
      w.fixed64(std::bit_cast<std::uint64_t>(value.real));
      break;
    case Kind::Blob: write_blob(w, value.text, value.first); break;
    case Kind::Array: {
      w.varint(kArray);
      w.varint(array_size(value));
      std::uint32_t plan = value.first;
      for (const v1::AnyValue& element : *value.array) {
        // A copy, so sizing an element doesn't advance the index write_element uses.
        std::uint32_t sized = plan;
        w.varint(kArrayValues);
        w.varint(element_size(element, sized));
        write_element(w, element, plan);
      }
      break;
    }
    case Kind::Names:
    case Kind::Texts: {
      w.varint(kArray);
      w.varint(array_size(value));
      const auto write_name = [&](std::string_view name, std::size_t kept) {
        w.varint(kArrayValues);
        w.varint(delimited_size(kString, kept));
        write_text(w, name, kept);
      };
      for (std::uint32_t n = 0; n < value.count; ++n) {
        const std::string_view name = names_[value.first + n];
        write_name(name, text_size(name, value.capped));
      }
      if (value.marker) write_name(kTruncatedMarker, kTruncatedMarker.size());
      break;
    }
    default: break;  // no value, or an empty one
  }
}

// Writes the list's own rows, then its tail of marker and companions, each as a field under
// `field`, using sizes sized stored.
void DirectSpans::write_list(codec::Writer& w, const List& list, std::uint8_t field) const {
  const auto write_attr = [&](const Attr& attr) {
    w.varint(field);
    w.varint(attr.size);
    const std::size_t key_size = attr.key.size() + attr.key_suffix.size();
    if (key_size != 0) {
      w.varint(kKey);
      w.varint(key_size);
      w.raw(attr.key.data(), attr.key.size());
      w.raw(attr.key_suffix.data(), attr.key_suffix.size());
    }
    if (attr.value.kind == Kind::Absent) return;
    w.varint(kValue);
    w.varint(attr.value_size);
    write_value(w, attr.value);
  };
  for (std::uint32_t i = list.begin; i < list.end; ++i) write_attr(attrs_[i]);
  for (std::uint32_t i = list.tail_begin; i < list.tail_end; ++i) write_attr(attrs_[i]);
}

// Must write exactly planned.size bytes, as add sized them.
void DirectSpans::write(std::size_t index, codec::Writer& w) const {
  const Planned& planned = spans_[index];
  // A whole span's bytes are copied from wire_ unchanged.
  if (planned.whole != kNotWhole) {
    w.raw(wire_.get() + planned.whole, planned.size);
    return;
  }
  // Fields follow the same order and conditions as add's sizing, so the lengths it computed hold.
  const SpanView& span = planned.span;
  write_optional_field(w, kTraceId, span.trace_id);
  write_optional_field(w, kSpanId, span.span_id);
  write_optional_field(w, kParentSpanId, span.parent_span_id);
  write_optional_field(w, kName, planned.name);
  if (const std::int32_t kind = span_kind(span.kind); kind != 0) {
    w.varint(kKind);
    w.varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(kind)));
  }
  if (span.start_time_unix_nano != 0) {
    w.varint(kStart);
    w.fixed64(span.start_time_unix_nano);
  }
  if (span.end_time_unix_nano != 0) {
    w.varint(kEnd);
    w.fixed64(span.end_time_unix_nano);
  }
  write_list(w, lists_[planned.lists], kAttributes);
  std::size_t l = planned.lists + 1;
  for (std::uint32_t e = span.events.begin; e < span.events.end; ++e) {
    const EventView& event = store_.events[e];
    const List& list = lists_[l++];
    w.varint(kEvents);
    w.varint(list.size);
    if (event.time_unix_nano != 0) {
      w.varint(kEventTime);
      w.fixed64(event.time_unix_nano);
    }
    write_optional_field(w, kEventName, event.name);
    write_list(w, list, kEventAttributes);
  }
  for (std::uint32_t k = span.links.begin; k < span.links.end; ++k) {
    const LinkView& link = store_.links[k];
    const List& list = lists_[l++];
    w.varint(kLinks);
    w.varint(list.size);
    write_optional_field(w, kTraceId, link.trace_id);
    write_optional_field(w, kSpanId, link.span_id);
    write_list(w, list, kLinkAttributes);
  }
  w.varint(kStatus);
  w.varint(planned.status_size);
  if (span.status) {
    write_optional_field(w, kStatusMessage, span.status->message);
    if (const std::int32_t code = status_code(span.status->code); code != 0) {
      w.varint(kStatusCode);
      w.varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(code)));
    }
  }
}

// Builds the span through the general Span mapping, capping at max_ before stripping.
Span DirectSpans::mapped(std::size_t index) const {
  Span out = span(to_span(spans_[index].span, store_));
  cap_span(out, max_);
  strip_span(out);
  return out;
}

}  // namespace velmor::otlp
