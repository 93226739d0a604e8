// The output buffer of the JSON writers (json_writer.hpp, json_dom_writer.hpp)
// and the pieces they both write into it. Writers ask for room first, write
// through a raw pointer, then commit the new end:
//
//   char* at = buffer.room(24);
//   at = std::to_chars(at, at + 24, n).ptr;
//   buffer.commit(at);
//
// Room is only ever asked for, never zeroed, so a buffer reused from text to
// text costs no allocation once it has grown to the largest of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace velmor::json {

class WriteBuffer {
 public:
  WriteBuffer() = default;
  WriteBuffer(const WriteBuffer&) = delete;
  WriteBuffer& operator=(const WriteBuffer&) = delete;

  // Where the next bytes go, with room for at least `n` of them.
  char* room(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_.get() + size_;
  }
  // Makes the bytes up to `end` (a pointer into the room) part of the text.
  void commit(char* end) noexcept { size_ = static_cast<std::size_t>(end - data_.get()); }

  void push_back(char c) {
    *room(1) = c;
    ++size_;
  }
  void append(std::string_view text) {
    char* at = room(text.size());
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    size_ += text.size();
  }

  std::string_view view() const noexcept { return {data_.get(), size_}; }
  std::size_t size() const noexcept { return size_; }
  void truncate(std::size_t size) noexcept { size_ = size < size_ ? size : size_; }
  void clear() noexcept { size_ = 0; }
  // Drops the storage when it has grown past `bytes`, so that one large text
  // does not pin its size for the buffer's life.
  void shrink_above(std::size_t bytes) noexcept {
    if (capacity_ > bytes) {
      data_.reset();
      size_ = capacity_ = 0;
    }
  }

 private:
  void grow(std::size_t n);

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Byte order of keys. Keys mostly differ in their first byte already, which
// is told without a call to memcmp.
inline bool key_less(std::string_view a, std::string_view b) noexcept {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// Appends `text` as a quoted, escaped JSON string (the rules of
// json_writer.hpp). `text` is expected to be UTF-8; its bytes are copied
// unchecked.
void append_string(WriteBuffer& out, std::string_view text);
// Appends an object member's key and its colon, after a comma when `comma`.
void append_key(WriteBuffer& out, std::string_view key, bool comma);
// Appends an integer exactly.
void append_integer(WriteBuffer& out, std::int64_t value);
void append_integer(WriteBuffer& out, std::uint64_t value);
// Appends a double in its shortest form that reads back the same, ".0" added
// to a form without fraction or exponent; false (nothing written) when it is
// not finite.
[[nodiscard]] bool append_double(WriteBuffer& out, double value);

}  // namespace velmor::json
