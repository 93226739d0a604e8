// Read-only bytes that copies share instead of duplicating: a body the
// semantic record keeps. Either the record made the bytes itself (a decoded
// or reassembled body, held here) or a caller handed them in and keeps them
// alive through `keeper` (the response exactly as received), so a large body
// is never copied just to be kept.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velmor::protocol {

class SharedBytes {
 public:
  SharedBytes() = default;

  // Takes the bytes over.
  explicit SharedBytes(std::string bytes) {
    auto held = std::make_shared<const std::string>(std::move(bytes));
    view_ = *held;
    keeper_ = std::move(held);
  }

  // Bytes that stay valid, and unchanged, for as long as `keeper` lives.
  SharedBytes(std::string_view bytes, std::shared_ptr<const void> keeper) noexcept
      : keeper_(std::move(keeper)), view_(bytes) {}

  std::string_view view() const noexcept { return view_; }
  std::size_t size() const noexcept { return view_.size(); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept { return a.view_ == b.view_; }

 private:
  std::shared_ptr<const void> keeper_;
  std::string_view view_;
};

}  // namespace velmor::protocol
