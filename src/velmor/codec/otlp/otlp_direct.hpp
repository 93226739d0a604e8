// Envelope spans written straight to their OTLP wire form.
//
// The mapped path builds the OTLP span as structs (otlp_map), caps and strips
// it (otlp_caps) and encodes it (message.hpp). For an export that is not
// masked, this writer gives the same bytes from a view of the envelope span
// (otlp_span_view.hpp): it plans every attribute as a view of the span's data with its capped,
// stripped form settled, sizes the span, and writes it when asked. No
// attribute is copied or allocated on the way (a value that travels as
// base64 is encoded when written).
//
// Most spans have nothing cut: such a span is written whole while it is
// planned, its attributes sized and written in one pass into the export's
// span bytes, and writing it later is a copy. A span with anything cut, or
// with an array value, is planned attribute by attribute as described above.
//
// A span holding what only the mapped path handles is declined: a key-value
// list or an array inside an array as a value, a key ending in ".encoding"
// (stripping removes such stale companions), or a "velmor.limitations" entry
// of its own (marking a truncation edits the first one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/codec/otlp/otlp_schema.hpp"
#include "velmor/codec/otlp/otlp_span_view.hpp"
#include "velmor/codec/schema.hpp"
#include "velmor/codec/vocab.hpp"
#include "velmor/codec/wire.hpp"

namespace velmor::otlp {

class DirectSpans {
 public:
  // `store` holds the lists of the spans added.
  // The lists' memory is the thread's spare (spare_vectors.hpp), and goes
  // back to it.
  DirectSpans(std::uint64_t max_attribute_bytes, const ViewStore& store) noexcept;
  ~DirectSpans();
  DirectSpans(const DirectSpans&) = delete;
  DirectSpans& operator=(const DirectSpans&) = delete;

  // Span bytes from malloc, so that growing them may remap rather than copy.
  struct FreeBytes {
    void operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }
  };
  using WireBytes = std::unique_ptr<std::uint8_t[], FreeBytes>;

  // Room for about `spans` typical spans, so that planning them moves nothing.
  void reserve(std::size_t spans);

  // Plans `span`, whose data must stay in place and unchanged while this
  // object is used. Its index, or nothing when the span is declined.
  std::optional<std::size_t> add(const SpanView& span);

  // The OTLP Span message of a planned span, without its tag and length.
  std::size_t size(std::size_t index) const noexcept { return spans_[index].size; }
  void write(std::size_t index, codec::Writer& w) const;

  // The same span through the mapped path (mapped, capped, stripped), for
  // the splitter to edit.
  Span mapped(std::size_t index) const;

 private:
  // Texts: a list of texts that is not the limitation names.
  enum class Kind : std::uint8_t { Absent, Empty, Text, Bool, Int, Double, Blob, Array, Names, Texts };

  struct Value {
    Kind kind = Kind::Absent;
    bool capped = true;   // false for what is added after capping: companions, the marker
    bool marker = false;  // Names: the truncation marker follows the names
    std::uint32_t first =
        0;  // Blob: its form; Array: the form of its first bytes element; Names, Texts: the first name
    std::uint32_t count = 0;  // Names, Texts
    std::string_view text;    // Text; Blob: the raw bytes
    std::int64_t number = 0;  // Bool, Int
    double real = 0;          // Double
    const std::vector<v1::AnyValue>* array = nullptr;
  };

  struct Attr {
    std::string_view key;
    std::string_view key_suffix;  // ".encoding" for a companion
    Value value;
    std::size_t value_size = 0;  // the AnyValue message
    std::size_t size = 0;        // the KeyValue message
  };

  // A bytes value as it travels: the first `kept` bytes, as text or base64.
  struct BytesPlan {
    std::size_t kept;
    bool text;
  };

  // One attribute list: attrs_[begin, end), then what stripping and marking
  // append, attrs_[tail_begin, tail_end).
  struct List {
    std::uint32_t begin = 0, end = 0, tail_begin = 0, tail_end = 0;
    std::size_t attrs_size = 0;  // the bytes of the attribute fields, tail included
    std::size_t size = 0;        // the Event or Link message; unused for the span's own list
    bool base64 = false;         // a bytes value of [begin, end) travels as base64
  };

  struct Planned {
    SpanView span;
    std::string_view name;
    std::uint32_t lists = 0;  // lists_[lists]: the span's attributes, then one per event, then one per link
    std::size_t status_size = 0;
    std::size_t size = 0;
    std::size_t whole = kNotWhole;  // where the span's bytes start in wire_, when written whole
  };
  static constexpr std::size_t kNotWhole = static_cast<std::size_t>(-1);

  struct RowSink;
  struct WholeWriter;

  // Writes the span whole into wire_ when nothing in it is cut; false (with
  // wire_ as it was) when it must be planned attribute by attribute.
  bool write_whole(Planned& planned, bool tool_call);
  // Room for `size` more bytes at the end of wire_.
  std::uint8_t* wire_room(std::size_t size) {
    if (wire_capacity_ - wire_size_ < size) grow_wire(size);
    return wire_.get() + wire_size_;
  }
  void grow_wire(std::size_t size);

  // codec::value_name, made once per export for the names every span repeats.
  std::string_view name(const codec::EnumInfo& info, std::int32_t number);
  bool add_entry(const KeyValueView& entry);
  bool add_entries(ViewRange entries);
  void add_text(std::string_view key, std::string_view text);
  bool settle(Value& value);
  bool settle_list(List& list);
  std::size_t sized(Attr& attr) const noexcept;
  void mark_truncated(List& list);
  void add_companions(List& list);
  std::size_t text_size(const Value& value) const noexcept;
  std::size_t text_size(std::string_view text, bool capped) const noexcept;
  std::size_t blob_size(std::uint32_t plan) const noexcept;
  std::size_t value_size(const Value& value) const noexcept;
  std::size_t array_size(const Value& value) const noexcept;
  std::size_t element_size(const v1::AnyValue& element, std::uint32_t& plan) const noexcept;
  void write_text(codec::Writer& w, std::string_view text, std::size_t size) const;
  void write_blob(codec::Writer& w, std::string_view bytes, std::uint32_t plan) const;
  void write_value(codec::Writer& w, const Value& value) const;
  void write_element(codec::Writer& w, const v1::AnyValue& element, std::uint32_t& plan) const;
  void write_list(codec::Writer& w, const List& list, std::uint8_t tag) const;

  std::uint64_t max_;
  const ViewStore& store_;
  std::vector<Attr> attrs_;
  std::vector<BytesPlan> bytes_;
  std::vector<List> lists_;
  struct KnownName {
    const codec::EnumInfo* info;
    std::int32_t number;
    std::string_view name;
  };
  static constexpr std::size_t kKnownNames = 32;

  std::vector<std::string_view> names_;  // limitation names, and the texts of Texts values
  std::deque<std::string> texts_;        // texts made while planning; a deque keeps views of them valid
  std::vector<KnownName> known_names_;
  std::vector<Planned> spans_;
  // The bytes of the spans written whole; the thread's spare, like the lists.
  WireBytes wire_;
  std::size_t wire_size_ = 0, wire_capacity_ = 0;
  std::vector<std::string_view> whole_names_;   // scratch: the names of one value
  std::vector<std::string_view> whole_base64_;  // scratch: the keys of one list's base64 values
};

}  // namespace velmor::otlp
