// A minimal test harness for the core's C++ unit tests:
//
//   TEST_CASE(grpc_frames_split) { CHECK(parse(...).messages.size() == 2); }
//
// Each test file is its own executable; main() runs every case and exits
// non-zero if any check failed.
#pragma once

#include <cstdio>
#include <functional>
#include <vector>

namespace velmor::test {

struct Case {
  const char* name;
  std::function<void()> body;
};

inline std::vector<Case>& cases() {
  static std::vector<Case> all;
  return all;
}

inline int& failures() {
  static int count = 0;
  return count;
}

struct Register {
  Register(const char* name, std::function<void()> body) { cases().push_back({name, std::move(body)}); }
};

}  // namespace velmor::test

#define TEST_CASE(name)                                                    \
  static void name();                                                      \
  static const ::velmor::test::Register name##_registration{#name, &name}; \
  static void name()

#define CHECK(condition)                                                                 \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #condition); \
      ++::velmor::test::failures();                                                      \
    }                                                                                    \
  } while (0)

int main() {
  for (const auto& c : ::velmor::test::cases()) {
    const int before = ::velmor::test::failures();
    c.body();
    std::printf("%s %s\n", ::velmor::test::failures() == before ? "ok  " : "FAIL", c.name);
  }
  return ::velmor::test::failures() == 0 ? 0 : 1;
}
