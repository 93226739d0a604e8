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

std::uint8_t* WireBuilder::field_room(std::uint32_t field, std::size_t size) {
  reserve(size);
  const std::size_t begin = size_;
  size_ += size;
  add_run(field, begin, size_);
  return data_.get() + begin;
}

void WireBuilder::add_run(std::uint32_t field, std::size_t begin, std::size_t end) {
  Frame& frame = frames_.back();
  frame.body_size += end - begin;
  if (runs_.size() > frame.first_run) {
    Run& last = runs_.back();
    if (last.end == begin && last.field == field) {
      last.end = end;
      return;
    }
    if (field < last.field || last.end != begin) frame.in_order = false;
  } else if (begin != frame.body_start) {
    frame.in_order = false;
  }
  runs_.push_back(Run{field, begin, end});
}

void WireBuilder::open(std::uint32_t field) {
  const std::size_t room = varint_size(make_key(field, WireType::LengthDelimited)) + kLengthRoom;
  reserve(room);
  const std::size_t start = size_;
  size_ += room;
  frames_.push_back(Frame{field, runs_.size(), start, size_});
}

void WireBuilder::sort_runs(const Frame& frame) {
  // Insertion sort: a message has a few dozen runs at most (runs of one
  // field merge), and it must be stable.
  const auto first = runs_.begin() + static_cast<std::ptrdiff_t>(frame.first_run);
  for (auto it = first; it != runs_.end(); ++it) {
    const Run run = *it;
    auto hole = it;
    for (; hole != first && (hole - 1)->field > run.field; --hole) *hole = *(hole - 1);
    *hole = run;
  }
}

std::uint8_t* WireBuilder::copy_runs(const Frame& frame, std::uint8_t* out) const {
  for (std::size_t i = frame.first_run; i < runs_.size(); ++i) {
    const Run& run = runs_[i];
    std::memcpy(out, data_.get() + run.begin, run.end - run.begin);
    out += run.end - run.begin;
  }
  return out;
}

void WireBuilder::close() {
  const Frame frame = frames_.back();
  frames_.pop_back();
  const std::uint32_t key = make_key(frame.field, WireType::LengthDelimited);
  const std::size_t prefix = varint_size(key) + varint_size(frame.body_size);
  const std::size_t end = frame.start + prefix + frame.body_size;
  if (frame.in_order && prefix <= frame.body_start - frame.start) {
    // The body lies in one piece right after the room kept for the prefix.
    if (frame.body_size != 0) {
      std::memmove(data_.get() + frame.start + prefix, data_.get() + frame.body_start, frame.body_size);
    }
  } else {
    if (gather_capacity_ < frame.body_size) {
      gather_ = std::make_unique_for_overwrite<std::uint8_t[]>(frame.body_size);
      gather_capacity_ = frame.body_size;
    }
    sort_runs(frame);
    copy_runs(frame, gather_.get());
    if (end > size_) reserve(end - size_);
    if (frame.body_size != 0) std::memcpy(data_.get() + frame.start + prefix, gather_.get(), frame.body_size);
  }
  Writer w(data_.get() + frame.start);
  w.varint(key);
  w.varint(frame.body_size);
  size_ = end;
  runs_.resize(frame.first_run);
  add_run(frame.field, frame.start, end);
}

std::uint8_t* WireBuilder::copy_to(std::uint8_t* out) {
  sort_runs(frames_.front());
  return copy_runs(frames_.front(), out);
}

}  // namespace velmor::codec
