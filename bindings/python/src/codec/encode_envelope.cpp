// encode_envelope_py: envelope object graph -> zstd-compressed velmor.v1 bytes.
#include <optional>
#include <string>

#include "codec/encode_front.hpp"
#include "registration.hpp"
#include "support/arguments.hpp"
#include "support/convert.hpp"
#include "support/errors.hpp"
#include "support/module_support.hpp"
#include "support/native_class.hpp"
#include "velmor/codec/envelope_codec.hpp"
#include "velmor/codec/envelope_redaction.hpp"
#include "velmor/codec/pii_mode.hpp"

namespace velmor::py {

namespace {

PyObject* encode_envelope_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"envelope", "pii_mode", "pii_disabled", "limits"};
  static constexpr Params params{"encode_envelope_py", names, 4, 1};
  return guarded([&]() -> PyObject* {
    PyObject* bound[4];
    EncodeArguments arguments;
    if (!bind_fastcall(params, args, nargs, kwnames, bound) || !read_encode_arguments(bound, arguments)) {
      return nullptr;
    }
    v1::Envelope envelope;
    if (!envelope_to_proto(arguments.envelope, /*include_snapshots=*/true, envelope)) return nullptr;

    // Masking, serialisation and compression touch only owned data.
    std::optional<std::string> failure;
    Bytes encoded;
    {
      GilRelease unlocked;
      auto mode = codec::parse_pii_mode(arguments.pii_mode);
      if (!mode) {
        failure = std::move(mode.error());
      } else if (auto redacted = codec::redact_envelope(envelope, *mode, arguments.pii_disabled); !redacted) {
        failure = std::move(redacted.error());
      } else if (auto result = codec::encode_envelope(envelope, arguments.limits); !result) {
        failure = result.error().to_string();
      } else {
        encoded = std::move(*result);
      }
      envelope = v1::Envelope{};  // freed here, without the lock
    }
    if (failure) {
      PyErr_SetString(PyExc_ValueError, failure->c_str());
      return nullptr;
    }
    return to_py(encoded);
  });
}

PyMethodDef kEncodeEnvelopeDef = {
    "encode_envelope_py", fastcall(&encode_envelope_py), METH_FASTCALL | METH_KEYWORDS,
    "encode_envelope_py(envelope, pii_mode=\"off\", pii_disabled=..., limits=None)\n--\n\n"};

}  // namespace

bool add_encode_envelope(PyObject* codec) { return add_function(codec, &kEncodeEnvelopeDef); }

}  // namespace velmor::py
