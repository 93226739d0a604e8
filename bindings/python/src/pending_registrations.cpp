// Members whose implementation has not landed yet register nothing. Each
// definition here is removed when the real one arrives.
#include "registration.hpp"

namespace velmor::py {

bool add_otlp_encoders(PyObject*) { return true; }
bool add_decode_otlp(PyObject*) { return true; }

}  // namespace velmor::py
