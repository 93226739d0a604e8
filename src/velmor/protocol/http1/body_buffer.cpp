/*
 * Implements BodyBuffer over the three allocator hooks, with the default hooks wrapping malloc,
 * realloc and free. Every change of capacity goes through resize_block, which calls allocate for
 * the first block and resize after that, and keeps block_, data_ and capacity_ in step. Moves hand
 * the block over and leave the source empty.
 */
#include "velmor/protocol/http1/body_buffer.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace velmor::protocol {

namespace {

void* heap_allocate(std::size_t capacity, std::uint8_t*& data) {
  // A zero capacity still asks for one byte, so shrinking an empty body to fit does not read as
  // out of memory.
  void* block = std::malloc(capacity == 0 ? 1 : capacity);
  data = static_cast<std::uint8_t*>(block);
  return block;
}

void* heap_resize(void* block, std::size_t capacity, std::uint8_t*& data) {
  void* moved = std::realloc(block, capacity == 0 ? 1 : capacity);
  // realloc keeps the old block when it fails; freeing it here gives the contract that a failed
  // resize leaves no block.
  if (!moved) std::free(block);
  data = static_cast<std::uint8_t*>(moved);
  return moved;
}

void heap_release(void* block) noexcept { std::free(block); }

constexpr BodyAllocator kHeapAllocator{&heap_allocate, &heap_resize, &heap_release};

}  // namespace

const BodyAllocator& heap_body_allocator() noexcept { return kHeapAllocator; }

BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept
    : allocator_(other.allocator_),
      block_(std::exchange(other.block_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept {
  if (this != &other) {
    // The old block goes back to the old allocator before the source's allocator is taken over.
    reset();
    allocator_ = other.allocator_;
    block_ = std::exchange(other.block_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void BodyBuffer::reset() noexcept {
  if (block_) allocator_->release(block_);
  block_ = nullptr;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void BodyBuffer::resize_block(std::size_t capacity) {
  std::uint8_t* data = nullptr;
  void* block = block_ ? allocator_->resize(block_, capacity, data) : allocator_->allocate(capacity, data);
  if (!block) {
    // A failed resize has already let go of the old block.
    block_ = nullptr;
    // reset also zeroes size and capacity, so the buffer is empty when bad_alloc leaves.
    reset();
    throw std::bad_alloc();
  }
  block_ = block;
  data_ = data;
  capacity_ = capacity;
}

void BodyBuffer::reserve(std::size_t capacity) {
  if (capacity > capacity_) resize_block(capacity);
}

void BodyBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > capacity_ - size_) {
    // Growth at least doubles. Capacity 8 with 6 used and 5 appended becomes 16; capacity 0 with
    // 10 appended becomes 10.
    std::size_t grown = capacity_ * 2;
    if (grown < size_ + bytes.size()) grown = size_ + bytes.size();
    resize_block(grown);
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void BodyBuffer::shrink_to_fit() {
  if (block_ && capacity_ != size_) resize_block(size_);
}

}  // namespace velmor::protocol
