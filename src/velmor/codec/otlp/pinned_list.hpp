// A list whose items stay where they were made, so that pointers to them
// hold while it grows. Items are made in blocks of `kBlock`: std::deque
// gives an item as large as a span message a block (an allocation) of its
// own.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace velmor::otlp {

template <class T, std::size_t kBlock = 64>
class PinnedList {
 public:
  PinnedList() = default;
  PinnedList(PinnedList&& other) noexcept : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {}
  PinnedList& operator=(PinnedList&& other) noexcept {
    if (this != &other) {
      clear();
      blocks_ = std::move(other.blocks_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  PinnedList(const PinnedList&) = delete;
  PinnedList& operator=(const PinnedList&) = delete;
  ~PinnedList() { clear(); }

  // A new value-initialised item at the end.
  T& emplace_back() {
    if (size_ == blocks_.size() * kBlock) blocks_.push_back(std::make_unique_for_overwrite<Slot[]>(kBlock));
    T* item = ::new (static_cast<void*>(slot(size_))) T();
    ++size_;
    return *item;
  }

  std::size_t size() const noexcept { return size_; }
  T& operator[](std::size_t i) noexcept { return *std::launder(reinterpret_cast<T*>(slot(i))); }
  const T& operator[](std::size_t i) const noexcept { return *std::launder(reinterpret_cast<const T*>(slot(i))); }

  void clear() noexcept {
    for (std::size_t i = 0; i < size_; ++i) (*this)[i].~T();
    size_ = 0;
    blocks_.clear();
  }

 private:
  struct alignas(T) Slot {
    std::byte bytes[sizeof(T)];
  };
  Slot* slot(std::size_t i) const noexcept { return &blocks_[i / kBlock][i % kBlock]; }

  std::vector<std::unique_ptr<Slot[]>> blocks_;
  std::size_t size_ = 0;
};

}  // namespace velmor::otlp
