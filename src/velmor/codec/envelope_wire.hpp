// A serialized velmor.v1 Envelope assembled from parts written in the order
// an envelope object graph is read: every item in turn (its payload built in
// a WireBuilder), then the header, which the wire wants first. The header
// goes into room kept in front of the items, so nothing is moved unless a
// header outgrows that room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "velmor/codec/wire_builder.hpp"

namespace velmor::codec {

class EnvelopeWireWriter {
 public:
  EnvelopeWireWriter() { clear(); }

  // Starts an empty envelope. Keeps the memory.
  void clear();

  // An item whose header holds `type` and whose payload is the top-level
  // message of `payload`: a Span or a StateSnapshot.
  void add_span(WireBuilder& payload) { add_item("span", kSpanPayload, payload); }
  void add_snapshot(WireBuilder& payload) { add_item("state_snapshot", kSnapshotPayload, payload); }

  // The header: the top-level message of `header`, an EnvelopeHeader.
  // Once per envelope, after the items.
  void set_header(WireBuilder& header);

  std::span<const std::uint8_t> serialized() const noexcept { return {data_.get() + begin_, size_ - begin_}; }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  static constexpr std::uint32_t kSpanPayload = 2;      // EnvelopeItem.span
  static constexpr std::uint32_t kSnapshotPayload = 3;  // EnvelopeItem.state_snapshot
  // Room for a header with a typical SDK record, resource and key.
  static constexpr std::size_t kHeaderRoom = 1024;

  void add_item(std::string_view type, std::uint32_t payload_field, WireBuilder& payload);
  void reserve(std::size_t more);

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t begin_ = 0;  // first byte of the envelope
  std::size_t size_ = 0;   // end of the written bytes
  std::size_t capacity_ = 0;
};

}  // namespace velmor::codec
