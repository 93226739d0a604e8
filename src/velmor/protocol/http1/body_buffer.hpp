// A growable byte buffer for message bodies whose storage comes from a
// pluggable allocator (the C heap by default), so an embedder can place
// bodies where it will finally keep them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmor::protocol {

struct BodyAllocator {
  // A block with room for `capacity` bytes, its storage in `data`; nullptr
  // when out of memory.
  void* (*allocate)(std::size_t capacity, std::uint8_t*& data);
  // The block resized to `capacity` (it may move), contents kept up to the
  // smaller size; nullptr when out of memory, in which case `block` is gone.
  void* (*resize)(void* block, std::size_t capacity, std::uint8_t*& data);
  void (*release)(void* block) noexcept;
};

const BodyAllocator& heap_body_allocator() noexcept;

class BodyBuffer {
 public:
  BodyBuffer() noexcept = default;
  explicit BodyBuffer(const BodyAllocator& allocator) noexcept : allocator_(&allocator) {}
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  BodyBuffer(BodyBuffer&& other) noexcept;
  BodyBuffer& operator=(BodyBuffer&& other) noexcept;
  ~BodyBuffer() { reset(); }

  // Both throw std::bad_alloc when the allocator fails.
  void reserve(std::size_t capacity);
  void append(std::string_view bytes);
  // Drops unused capacity, so that the block holds exactly the body.
  void shrink_to_fit();

  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  const BodyAllocator& allocator() const noexcept { return *allocator_; }
  // The allocator's block (nullptr while nothing was allocated).
  void* block() const noexcept { return block_; }

 private:
  void resize_block(std::size_t capacity);
  void reset() noexcept;

  const BodyAllocator* allocator_ = &heap_body_allocator();
  void* block_ = nullptr;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace velmor::protocol
