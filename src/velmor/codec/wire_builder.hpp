// Builds one protobuf message whose fields arrive in any order, in a single
// forward pass: for a writer that must produce fields in the order its
// source is read (an object graph read attribute by attribute) while the
// wire wants them in field-number order, with each sub-message's length
// before its body.
//
// Every field is written at once, key and value, at the end of one arena,
// so a message's body is always one piece; where the field number changes,
// a run starts (fields written in a row under one number form one run). A
// nested message is opened, filled and closed: closing puts the length in
// front of the body, sliding the body over the room kept for the prefix
// when its fields came in number order, or gathering its runs in field
// order otherwise (stable, so repeated fields keep their order). The
// top-level message is copied out in field order by copy_to.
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
  [[gnu::always_inline]] std::uint8_t* field_room(std::uint32_t field, std::size_t size) {
    if (size > capacity_ - size_) reserve(size);
    start_field(field);
    std::uint8_t* room = data_.get() + size_;
    size_ += size;
    return room;
  }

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
  std::size_t size() const noexcept { return frames_.size() == 1 ? size_ : 0; }
  std::uint8_t* copy_to(std::uint8_t* out);

  // Memory kept between uses, for the owner's bound on it.
  std::size_t capacity() const noexcept { return capacity_ + gather_capacity_; }

 private:
  struct Run {
    std::uint32_t field;
    std::size_t begin;
    std::size_t end;  // filled in when the runs are gathered
  };
  struct Frame {
    std::uint32_t field;     // its number in the enclosing message
    std::size_t first_run;   // index of its first run in runs_
    std::size_t start;       // where its key and length go
    std::size_t body_start;  // after the room kept for them
    std::uint32_t last_field = 0;
    bool in_order = true;  // field numbers never went down
  };

  // Room kept in front of a sub-message: its key and a length up to 2^35.
  static constexpr std::size_t kLengthRoom = 5;

  void reserve(std::size_t more);
  // Notes that field `field` is written next, at the end of the arena.
  [[gnu::always_inline]] void start_field(std::uint32_t field) {
    Frame& frame = frames_.back();
    if (field == frame.last_field) return;
    if (field < frame.last_field) frame.in_order = false;
    frame.last_field = field;
    runs_.push_back(Run{field, size_, 0});
  }
  // The body of `frame` (ending at the arena's end) in field order, to `out`.
  std::uint8_t* gather(const Frame& frame, std::uint8_t* out);

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::vector<Run> runs_;
  std::vector<Frame> frames_;
  std::unique_ptr<std::uint8_t[]> gather_;  // staging for out-of-order bodies
  std::size_t gather_capacity_ = 0;
};

}  // namespace velmor::codec
