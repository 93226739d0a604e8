// Failure plumbing at the boundary: the internal-error exception type and the
// guard that keeps C++ exceptions from crossing into the interpreter.
#pragma once

#include <exception>
#include <new>
#include <type_traits>

#include "support/python.hpp"

namespace velmor::py {

// The exception type for broken invariants and exhausted memory; derived from
// BaseException so ordinary `except Exception` blocks do not swallow it.
PyObject* internal_error_type();

// Sets an InternalError carrying `what`; always returns nullptr.
PyObject* raise_internal(const char* what) noexcept;

// Runs `body`, turning any escaping C++ exception into an InternalError. The
// failure value is nullptr for object-returning bodies and -1 for int ones.
template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
  using R = decltype(body());
  try {
    return body();
  } catch (const std::bad_alloc&) {
    raise_internal("out of memory");
  } catch (const std::exception& e) {
    raise_internal(e.what());
  } catch (...) {
    raise_internal("unknown internal failure");
  }
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return R(-1);
  }
}

}  // namespace velmor::py
