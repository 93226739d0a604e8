/*
 * Builds the envelope's wire bytes in one growing buffer. clear leaves kHeaderRoom free bytes at
 * the front, and add_item appends each length-delimited item after them. set_header then writes
 * the header backwards into that room and shifts the items up only when the header does not fit.
 */
#include "velmor/codec/envelope_wire.hpp"

#include <algorithm>
#include <cstring>

#include "velmor/codec/field_wire.hpp"
#include "velmor/codec/schema_spec.hpp"

namespace velmor::codec {

namespace {

constexpr std::uint32_t kItemsKey = delimited(wire_of<&v1::Envelope::items>.number);
constexpr std::uint32_t kHeaderKey = delimited(wire_of<&v1::Envelope::header>.number);
constexpr std::uint32_t kItemHeaderKey = delimited(wire_of<&v1::EnvelopeItem::header>.number);
constexpr std::uint32_t kTypeKey = delimited(wire_of<&v1::EnvelopeItemHeader::type>.number);

}  // namespace

// Zeroing size_ first makes reserve copy nothing while it makes sure the front room exists; the
// room is then marked as skipped.
void EnvelopeWireWriter::clear() {
  begin_ = size_ = 0;
  reserve(kHeaderRoom);
  begin_ = size_ = kHeaderRoom;
}

void EnvelopeWireWriter::reserve(std::size_t more) {
  if (more <= capacity_ - size_) return;
  // Grows at least twofold, to no less than four header rooms. The copy keeps every byte from 0,
  // so any header room in front survives.
  const std::size_t capacity = std::max({capacity_ * 2, size_ + more, kHeaderRoom * 4});
  auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  capacity_ = capacity;
}

void EnvelopeWireWriter::add_item(std::string_view type, std::uint32_t payload_field, WireBuilder& payload) {
  const std::size_t payload_size = payload.size();
  const std::uint32_t payload_key = delimited(payload_field);
  const std::size_t item_header = delimited_size(kTypeKey, type.size());
  // Every length is computed before writing, because each prefix comes before its body. With
  // one-byte keys and lengths, the type "span" gives an item header of 1 + 1 + 4 = 6 bytes.
  const std::size_t item = delimited_size(kItemHeaderKey, item_header) + delimited_size(payload_key, payload_size);
  const std::size_t total = delimited_size(kItemsKey, item);
  reserve(total);
  Writer w(data_.get() + size_);
  w.varint(kItemsKey);
  w.varint(item);
  w.varint(kItemHeaderKey);
  w.varint(item_header);
  w.varint(kTypeKey);
  w.varint(type.size());
  w.raw(type.data(), type.size());
  w.varint(payload_key);
  w.varint(payload_size);
  payload.copy_to(w.position());
  size_ += total;
}

void EnvelopeWireWriter::set_header(WireBuilder& header) {
  const std::size_t body = header.size();
  const std::size_t total = delimited_size(kHeaderKey, body);
  if (total > begin_) {
    // Larger than the room kept: move the items up.
    const std::size_t shift = total - begin_;
    // Example: a 1100-byte header with begin_ at 1024 shifts the items up by 76 bytes. begin_
    // becomes 1100 and ends at 0 once the header is placed.
    reserve(shift);
    std::memmove(data_.get() + begin_ + shift, data_.get() + begin_, size_ - begin_);
    size_ += shift;
    begin_ += shift;
  }
  begin_ -= total;
  Writer w(data_.get() + begin_);
  w.varint(kHeaderKey);
  w.varint(body);
  header.copy_to(w.position());
}

}  // namespace velmor::codec
