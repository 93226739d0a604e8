// Owned binary payloads (bodies, raw JSON held as bytes). Text is std::string
// holding UTF-8; binary data is Bytes, so the two can never be confused when
// they cross into Python (str versus bytes).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velmor {

using Bytes = std::vector<std::uint8_t>;

inline std::string_view as_view(const Bytes& bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline void append(Bytes& out, std::string_view data) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  out.insert(out.end(), p, p + data.size());
}

inline Bytes to_bytes(std::string_view data) {
  Bytes out;
  append(out, data);
  return out;
}

}  // namespace velmor
