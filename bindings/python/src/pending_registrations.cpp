// Members whose implementation has not landed yet register nothing. Each
// definition here is removed when the real one arrives.
#include "registration.hpp"

namespace velmor::py {

}  // namespace velmor::py
