// Builds one protobuf message whose fields arrive in any order, in a single
// forward pass: for a writer that must produce fields in the order its
// source is read (an object graph read attribute by attribute) while the
// wire wants them in field-number order, with each sub-message's length
// before its body.
//
// Every field is written at once, key and value, into one arena and
// recorded as a run (field number, byte range); runs of the same field that
// follow each other merge. A nested message is opened, filled and closed:
// closing puts the length in front of the body, sliding the body over the
// room kept for the prefix when its fields came in order, or gathering its
// runs in field order otherwise (stable, so repeated fields keep their
// order). The top-level message is copied out in field order by copy_to.
//
// The bytes are those of the schema-driven encoder (message.hpp) for the
// same values, as long as the caller applies the same omission rules (the
// typed helpers in message.hpp: detail::is_default, detail::write_scalar).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "velmor/codec/wire.hpp"

namespace velmor::codec {

class WireBuilder {
 public:
  WireBuilder() { clear(); }

  // Drops everything and starts an empty top-level message. Keeps the memory.
  void clear();

  // Room for exactly `size` bytes of field `field` (key included), which
  // the caller fills at once, before the next call on the builder.
  std::uint8_t* field_room(std::uint32_t field, std::size_t size);

  // A length-delimited field with its payload.
  void bytes(std::uint32_t field, const void* data, std::size_t size) {
    const std::uint32_t key = make_key(field, WireType::LengthDelimited);
    Writer w(field_room(field, varint_size(key) + varint_size(size) + size));
    w.varint(key);
    w.varint(size);
    w.raw(data, size);
  }
  void varint(std::uint32_t field, std::uint64_t value) {
    const std::uint32_t key = make_key(field, WireType::Varint);
    Writer w(field_room(field, varint_size(key) + varint_size(value)));
    w.varint(key);
    w.varint(value);
  }

  // A sub-message as field `field` of the message open now.
  void open(std::uint32_t field);
  void close();
  // Messages opened and not yet closed, the top-level one included.
  std::size_t depth() const noexcept { return frames_.size(); }

  // The top-level message's serialized size, and its bytes in field order
  // (the caller provides size() bytes). All sub-messages must be closed.
  std::size_t size() const noexcept { return frames_.front().body_size; }
  std::uint8_t* copy_to(std::uint8_t* out);

  // Memory kept between uses, for the owner's bound on it.
  std::size_t capacity() const noexcept { return capacity_ + gather_capacity_; }

 private:
  struct Run {
    std::uint32_t field;
    std::size_t begin;
    std::size_t end;
  };
  struct Frame {
    std::uint32_t field;      // its number in the enclosing message
    std::size_t first_run;    // index of its first run in runs_
    std::size_t start;        // where its key and length go
    std::size_t body_start;   // after the room kept for them
    std::size_t body_size = 0;
    bool in_order = true;     // runs in field order, each following the last
  };

  // Room kept in front of a sub-message: its key and a length up to 2^35.
  static constexpr std::size_t kLengthRoom = 5;

  void reserve(std::size_t more);
  void add_run(std::uint32_t field, std::size_t begin, std::size_t end);
  // The runs of `frame` in stable field order.
  void sort_runs(const Frame& frame);
  // Copies the runs of `frame`, in their current order, to `out`.
  std::uint8_t* copy_runs(const Frame& frame, std::uint8_t* out) const;

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::vector<Run> runs_;
  std::vector<Frame> frames_;
  std::unique_ptr<std::uint8_t[]> gather_;  // staging for out-of-order bodies
  std::size_t gather_capacity_ = 0;
};

}  // namespace velmor::codec
