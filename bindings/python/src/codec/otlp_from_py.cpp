#include "codec/otlp_from_py.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codec/envelope_from_py.hpp"
#include "codec/graph_values.hpp"
#include "support/from_py.hpp"
#include "velmor/codec/otlp/spare_vectors.hpp"

namespace velmor::py {

namespace {

using graph::AnyScalar;
using graph::attr;
using graph::subject;
using names::Name;
using otlp::KeyValueView;
using otlp::ValueView;

class ViewReader {
 public:
  explicit ViewReader(OtlpGraph& out) : out_(out), store_(out.viewed.store) {}

  // Room for `spans` spans like the usual ones, so that reading moves
  // nothing; a long list gets room for its head only, the rest grows.
  void expect(std::size_t spans) {
    constexpr std::size_t kEntriesPerSpan = 40;  // extra, flattened facts and event attributes
    spans = std::min<std::size_t>(spans, 1 << 14);
    out_.viewed.spans.reserve(spans);
    if (store_.entries.capacity() == 0) store_.entries = otlp::take_spare<KeyValueView>();
    store_.entries.reserve(spans * kEntriesPerSpan);
    store_.events.reserve(spans * 2);
    out_.held.reserve(spans * kEntriesPerSpan);
  }

  bool read(PyObject* object) {
    values_ = &out_.viewed.values.emplace_back();
    span_ = otlp::SpanView{};
    extra_begin_ = static_cast<std::uint32_t>(store_.entries.size());
    extra_closed_ = false;
    if (!span_to_proto_taking(object, *values_, &ViewReader::take, this)) return false;
    close_extra();
    span_.kind = values_->kind;
    span_.start_time_unix_nano = values_->start_time_unix_nano;
    span_.end_time_unix_nano = values_->end_time_unix_nano;
    span_.status = values_->status ? &*values_->status : nullptr;
    span_.transport = values_->transport ? &*values_->transport : nullptr;
    span_.server_port = values_->server_port;
    span_.capture_integrity = values_->capture_integrity ? &*values_->capture_integrity : nullptr;
    span_.correlation = values_->correlation ? &*values_->correlation : nullptr;
    out_.viewed.spans.push_back(span_);
    return true;
  }

 private:
  static Taken take(void* context, Name name, PyObject* value) {
    ViewReader& self = *static_cast<ViewReader*>(context);
    bool ok = true;
    switch (name) {
      case Name::context: ok = self.context(value); break;
      case Name::name: ok = self.text(value, name, self.span_.name); break;
      case Name::input_data: ok = self.slice<&graph::bytes_slice>(value, name, self.span_.input_data); break;
      case Name::output_data: ok = self.slice<&graph::bytes_slice>(value, name, self.span_.output_data); break;
      case Name::parent_span_id:
        ok = self.slice<&graph::optional_slice<&graph::identifier_slice>>(value, name, self.span_.parent_span_id);
        break;
      case Name::error_type:
        ok = self.slice<&graph::optional_slice<&graph::text_slice>>(value, name, self.span_.error_type);
        break;
      case Name::server_address:
        ok = self.slice<&graph::optional_slice<&graph::text_slice>>(value, name, self.span_.server_address);
        break;
      case Name::extra: ok = self.pairs(value, name); break;
      case Name::gen_ai:
      case Name::agent:
      case Name::tool: ok = span_facts(value, name, &ViewReader::fact, &self); break;
      case Name::events: ok = self.events(value); break;
      case Name::links: ok = self.links(value); break;
      case Name::capture_sources: ok = self.capture_sources(value); break;
      case Name::capture_integrity: ok = self.integrity(value); break;
      default: return Taken::no;
    }
    return ok ? Taken::yes : Taken::failed;
  }

  // Keeps what `slice` (read from `object`) views valid for the export: an
  // immutable object is held, anything else (a bytearray, a sequence of
  // integers) copied.
  std::string_view keep(PyObject* object, graph::Slice& slice) {
    if (slice.data.empty()) return {};
    if (!slice.owned.empty()) return copy(slice.data);
    PyObject* source = slice.held ? slice.held.get() : object;
    if (!PyBytes_Check(source) && !PyUnicode_Check(source)) return copy(slice.data);
    out_.held.push_back(slice.held ? std::move(slice.held) : PyRef::borrow(object));
    return slice.data;
  }

  std::string_view copy(std::string_view data) { return out_.viewed.copies.emplace_back(data); }

  template <bool (*Read)(PyObject*, Subject, graph::Slice&)>
  bool slice(PyObject* value, Name name, std::string_view& out) {
    graph::Slice read;
    if (!Read(value, subject(name), read)) return false;
    out = keep(value, read);
    return true;
  }

  bool text(PyObject* value, Name name, std::string_view& out) { return slice<&graph::text_slice>(value, name, out); }

  // A context object: trace_id, then span_id.
  bool context(PyObject* value) {
    PyRef trace_id = attr(value, Name::trace_id);
    if (!trace_id || !slice<&graph::identifier_slice>(trace_id.get(), Name::trace_id, span_.trace_id)) return false;
    PyRef span_id = attr(value, Name::span_id);
    return span_id && slice<&graph::identifier_slice>(span_id.get(), Name::span_id, span_.span_id);
  }

  void add(std::string_view key, AnyScalar& value) {
    KeyValueView& entry = store_.entries.emplace_back();
    entry.key = key;
    ValueView& out = entry.value;
    switch (value.type) {
      case AnyScalar::Type::text:
        out.kind = ValueView::Kind::Text;
        out.text = value.text;
        break;
      case AnyScalar::Type::flag:
        out.kind = ValueView::Kind::Bool;
        out.number = value.flag ? 1 : 0;
        break;
      case AnyScalar::Type::integer:
        out.kind = ValueView::Kind::Int;
        out.number = value.integer;
        break;
      case AnyScalar::Type::number:
        out.kind = ValueView::Kind::Double;
        out.real = value.number;
        break;
      case AnyScalar::Type::texts:
        out.kind = ValueView::Kind::Texts;
        out.first = static_cast<std::uint32_t>(store_.texts.size());
        out.count = static_cast<std::uint32_t>(value.texts.size());
        for (std::string& text : value.texts) store_.texts.push_back(out_.viewed.copies.emplace_back(std::move(text)));
        break;
    }
  }

  // A flattened fact; its key is a string literal, its text held by `held`.
  static void fact(void* context, std::string_view key, AnyScalar& value) {
    ViewReader& self = *static_cast<ViewReader*>(context);
    if (value.type == AnyScalar::Type::text && !value.text.empty()) self.out_.held.push_back(std::move(value.held));
    self.add(key, value);
  }

  // A pairs iterable ((str, value) items) as entries, read as
  // graph::for_each_pair reads it, with the key and value objects held.
  bool pairs(PyObject* value, Name name) {
    const Subject s = subject(name);
    return graph::for_each(value, [&](PyObject* pair) {
      PyRef key(graph::index_item(pair, 0));
      std::string_view key_text;
      if (!key || !text_view(key.get(), s, key_text)) return false;
      PyRef item(graph::index_item(pair, 1));
      AnyScalar converted;
      if (!item || !graph::to_pair_value(item.get(), key_text, converted)) return false;
      if (!key_text.empty()) out_.held.push_back(std::move(key));
      if (converted.type == AnyScalar::Type::text && !converted.text.empty()) out_.held.push_back(std::move(item));
      add(key_text, converted);
      return true;
    });
  }

  // The span's extra ends with the entries its conversion added (texts of
  // unmapped limitations), before any list of its events.
  void close_extra() {
    if (extra_closed_) return;
    extra_closed_ = true;
    for (const v1::KeyValue& entry : values_->extra)
      store_.entries.push_back({entry.key, otlp::view_value(entry.value)});
    span_.extra = store_.range_from(extra_begin_);
  }

  // Each event: name, timestamp_ns, attributes.
  bool events(PyObject* value) {
    close_extra();
    span_.events.begin = static_cast<std::uint32_t>(store_.events.size());
    const bool ok = graph::for_each(value, [&](PyObject* item) {
      otlp::EventView event;
      PyRef name = attr(item, Name::name);
      if (!name || !text(name.get(), Name::name, event.name)) return false;
      PyRef time = attr(item, Name::timestamp_ns);
      if (!time || !to_int(time.get(), subject(Name::timestamp_ns), event.time_unix_nano)) return false;
      PyRef attributes = attr(item, Name::attributes);
      const auto begin = static_cast<std::uint32_t>(store_.entries.size());
      if (!attributes || !pairs(attributes.get(), Name::attributes)) return false;
      event.attributes = store_.range_from(begin);
      store_.events.push_back(event);
      return true;
    });
    span_.events.end = static_cast<std::uint32_t>(store_.events.size());
    return ok;
  }

  // Each member read and converted as the struct path does; the OTLP span
  // has no place for the numbers, so no list is made of them.
  bool capture_sources(PyObject* value) {
    const Subject s = subject(Name::capture_sources);
    return graph::for_each(value, [&](PyObject* member) {
      std::int32_t number = 0;
      return graph::enumerated<&graph::member_object, codec::kCaptureSource>(member, s, number);
    });
  }

  // A capture-integrity object: its limitations (members or texts), then
  // its flags. A limitation without a number of its own becomes the
  // unmapped number plus one `extra` entry, after the entries so far.
  bool integrity(PyObject* value) {
    if (value == Py_None) return true;
    v1::CaptureIntegrity& out = values_->capture_integrity.emplace();
    PyRef limitations = attr(value, Name::limitations);
    if (!limitations) return false;
    std::vector<std::string> unmapped;
    const bool ok = graph::for_each(limitations.get(), [&](PyObject* item) {
      PyRef text = graph::member_or_text_object(item);
      std::optional<std::int32_t> number;
      if (!text || !limitation_number(text, number)) return false;
      if (number) {
        out.limitation_codes.push_back(*number);
      } else {
        out.limitation_codes.push_back(v1::LIMITATION_VOCABULARY_UNMAPPED);
        std::string_view view;
        static_cast<void>(text_view(text.get(), subject(Name::limitations), view));  // read before, cannot fail
        unmapped.emplace_back(view);
      }
      return true;
    });
    if (!ok || !integrity_flags_to_proto(value, out)) return false;
    for (std::string& text : unmapped) {
      values_->extra.push_back(v1::KeyValue{std::string(codec::kUnmappedLimitationKey), v1::AnyValue{std::move(text)}});
    }
    return true;
  }

  // The number of a limitation's text (none when it has no number of its
  // own), remembered for the last few str objects met: a str is immutable,
  // so its identity, while it is held, stands for its text.
  bool limitation_number(PyRef& text, std::optional<std::int32_t>& out) {
    for (const KnownLimitation& known : limitations_) {
      if (known.text.get() == text.get()) {
        out = known.number;
        return true;
      }
    }
    std::string_view view;
    if (!text_view(text.get(), subject(Name::limitations), view)) return false;
    out = codec::limitation_to_proto(view);
    if (PyUnicode_CheckExact(text.get())) {
      limitations_[next_limitation_] = {PyRef::borrow(text.get()), out};
      next_limitation_ = (next_limitation_ + 1) % limitations_.size();
    }
    return true;
  }

  // Each link: trace_id, span_id, reason.
  bool links(PyObject* value) {
    close_extra();
    span_.links.begin = static_cast<std::uint32_t>(store_.links.size());
    const bool ok = graph::for_each(value, [&](PyObject* item) {
      otlp::LinkView link;
      PyRef trace_id = attr(item, Name::trace_id);
      if (!trace_id || !slice<&graph::identifier_slice>(trace_id.get(), Name::trace_id, link.trace_id)) return false;
      PyRef span_id = attr(item, Name::span_id);
      if (!span_id || !slice<&graph::identifier_slice>(span_id.get(), Name::span_id, link.span_id)) return false;
      PyRef reason = attr(item, Name::reason);
      if (!reason || !graph::enumerated<&graph::member_or_text_object, codec::kLinkReason>(
                         reason.get(), subject(Name::reason), link.reason)) {
        return false;
      }
      link.attributes = store_.range_from(static_cast<std::uint32_t>(store_.entries.size()));
      store_.links.push_back(link);
      return true;
    });
    span_.links.end = static_cast<std::uint32_t>(store_.links.size());
    return ok;
  }

  OtlpGraph& out_;
  otlp::ViewStore& store_;
  v1::Span* values_ = nullptr;  // what is converted by value, in out_.viewed.values
  otlp::SpanView span_;
  std::uint32_t extra_begin_ = 0;
  bool extra_closed_ = false;
  struct KnownLimitation {
    PyRef text;
    std::optional<std::int32_t> number;
  };
  std::array<KnownLimitation, 4> limitations_;
  std::size_t next_limitation_ = 0;
};

}  // namespace

bool envelope_to_views(PyObject* envelope, OtlpGraph& out) {
  ViewReader reader(out);
  const SpanReader hooks{
      [](void* context, std::size_t spans) { static_cast<ViewReader*>(context)->expect(spans); },
      [](void* context, PyObject* span) { return static_cast<ViewReader*>(context)->read(span); },
      &reader,
  };
  return envelope_spans_and_header(envelope, hooks, out.viewed.header.emplace());
}

}  // namespace velmor::py
