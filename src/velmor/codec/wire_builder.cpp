/*
 * Fields go straight into one arena as runs, one run per change of field number. open pushes a
 * frame with prefix room, close folds the innermost frame's body into one length-prefixed field of
 * its parent, and copy_to gathers the top frame; a frame owns every run from its first_run to the
 * end of runs_.
 */
#include "velmor/codec/wire_builder.hpp"

#include <algorithm>

namespace velmor::codec {

void WireBuilder::clear() {
  size_ = 0;
  runs_.clear();
  frames_.clear();
  frames_.push_back(Frame{0, 0, 0, 0});
}

void WireBuilder::reserve(std::size_t more) {
  if (more <= capacity_ - size_) return;
  const std::size_t capacity = std::max({capacity_ * 2, size_ + more, std::size_t{4096}});
  auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  capacity_ = capacity;
}

void WireBuilder::open(std::uint32_t field) {
  const std::size_t room = varint_size(make_key(field, WireType::LengthDelimited)) + kLengthRoom;
  reserve(room);
  const std::size_t start = size_;
  size_ += room;
  frames_.push_back(Frame{field, runs_.size(), start, size_});
}

std::uint8_t* WireBuilder::gather(const Frame& frame, std::uint8_t* out) {
  const auto first = runs_.begin() + static_cast<std::ptrdiff_t>(frame.first_run);
  // The last run ends at the arena's end, so size_ must not yet be reset to the frame's start when
  // this runs.
  for (auto it = first; it != runs_.end(); ++it) it->end = it + 1 == runs_.end() ? size_ : (it + 1)->begin;
  // Insertion sort: a message has a few dozen runs at most (a field's
  // values are written in a row), and it must be stable.
  for (auto it = first; it != runs_.end(); ++it) {
    const Run run = *it;
    auto hole = it;
    for (; hole != first && (hole - 1)->field > run.field; --hole) *hole = *(hole - 1);
    *hole = run;
  }
  // Runs that lie end to end in the arena (fields that came in number order)
  // are copied as one piece.
  for (auto it = first; it != runs_.end();) {
    const std::size_t begin = it->begin;
    std::size_t end = it->end;
    // Runs 3 at [0,4), 1 at [4,6) and 2 at [6,10) sort to 1, 2, 3 and are copied as [4,10), then
    // [0,4).
    for (++it; it != runs_.end() && it->begin == end; ++it) end = it->end;
    Writer w(out);
    w.raw(data_.get() + begin, end - begin);
    out = w.position();
  }
  return out;
}

void WireBuilder::close() {
  const Frame frame = frames_.back();
  frames_.pop_back();
  const std::size_t body = size_ - frame.body_start;
  const std::uint32_t key = make_key(frame.field, WireType::LengthDelimited);
  const std::size_t prefix = varint_size(key) + varint_size(body);
  // A one-byte key gives 6 bytes of room; a 10-byte body then takes a 2-byte prefix and slides
  // left by 4.
  if (frame.in_order && prefix <= frame.body_start - frame.start) {
    if (body != 0) std::memmove(data_.get() + frame.start + prefix, data_.get() + frame.body_start, body);
  } else {
    // Runs out of order overlap their destination, so they are staged first; the staging buffer
    // only ever grows.
    if (gather_capacity_ < body) {
      gather_ = std::make_unique_for_overwrite<std::uint8_t[]>(body);
      gather_capacity_ = body;
    }
    gather(frame, gather_.get());
    const std::size_t end = frame.start + prefix + body;
    if (end > size_) reserve(end - size_);
    if (body != 0) std::memcpy(data_.get() + frame.start + prefix, gather_.get(), body);
  }
  // The body is now one piece in field order: its runs go, and the parent gets one run at
  // frame.start.
  runs_.resize(frame.first_run);
  size_ = frame.start;
  start_field(frame.field);
  Writer w(data_.get() + size_);
  w.varint(key);
  w.varint(body);
  size_ += prefix + body;
}

std::uint8_t* WireBuilder::copy_to(std::uint8_t* out) { return gather(frames_.front(), out); }

}  // namespace velmor::codec
