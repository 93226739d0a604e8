// Vector memory kept per thread from one export to the next. Planning a
// large export in fresh memory costs a page fault every 4 KiB (glibc gives
// large freed blocks back to the system), which is more than the planning
// itself; a vector taken here comes with the capacity the thread's last
// export left. A second user on the same thread meanwhile gets an empty one.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace velmor::otlp {

// A vector over this many bytes is freed rather than kept.
inline constexpr std::size_t kMaxSpareBytes = std::size_t{8} << 20;

template <class T>
std::vector<T>& spare_slot() noexcept {
  thread_local std::vector<T> kept;
  return kept;
}

// The thread's spare vector of T, empty, or a new one when there is none.
template <class T>
std::vector<T> take_spare() noexcept {
  return std::exchange(spare_slot<T>(), std::vector<T>{});
}

// Empties `used` and keeps its memory for the thread's next take_spare,
// unless it is over the bound or no larger than what is kept already.
template <class T>
void give_back(std::vector<T>& used) noexcept {
  std::vector<T>& slot = spare_slot<T>();
  if (used.capacity() * sizeof(T) > kMaxSpareBytes || used.capacity() <= slot.capacity()) return;
  used.clear();
  slot.swap(used);
}

}  // namespace velmor::otlp
