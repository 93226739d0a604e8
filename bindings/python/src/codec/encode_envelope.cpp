// encode_envelope_py: envelope object graph -> zstd-compressed velmor.v1 bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "codec/encode_front.hpp"
#include "registration.hpp"
#include "support/arguments.hpp"
#include "support/convert.hpp"
#include "support/errors.hpp"
#include "support/module_support.hpp"
#include "support/native_class.hpp"
#include "support/py_ref.hpp"
#include "velmor/codec/envelope_codec.hpp"
#include "velmor/codec/envelope_redaction.hpp"
#include "velmor/codec/pii_mode.hpp"

namespace velmor::py {

namespace {

// The unmasked envelope is measured with the lock held, so its bytes object
// can be made at the frame's bound before the lock is released; the frame is
// then compressed straight into it (no other code can see the new object)
// and the object is cut to the frame's size.
PyObject* encode_into_bytes(v1::Envelope& envelope, const Limits& limits) {
  codec::MeasuredEnvelope measured = codec::measure_envelope(envelope);
  if (measured.frame_bound > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(measured.frame_bound));
  if (!bytes) return nullptr;
  PyRef owned(bytes);
  const std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes)), measured.frame_bound);
  std::optional<Result<std::size_t, codec::CodecError>> written;
  {
    GilRelease unlocked;
    written.emplace(codec::encode_envelope_into(measured, out, limits));
    envelope = v1::Envelope{};  // freed here, without the lock
  }
  if (!*written) return raise_value_error(written->error().to_string());
  bytes = owned.release();
  if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(**written)) < 0) return nullptr;  // freed on failure
  return bytes;
}

PyObject* encode_envelope_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"envelope", "pii_mode", "pii_disabled", "limits"};
  static constexpr Params params{"encode_envelope_py", names, 4, 1};
  return guarded([&]() -> PyObject* {
    PyObject* bound[4];
    EncodeFront front;
    if (!encode_front(params, {args, nargs, kwnames}, bound, /*include_snapshots=*/true, front)) return nullptr;
    EncodeArguments& arguments = front.arguments;
    v1::Envelope& envelope = front.envelope;
    // Checked only now: an envelope that does not convert reports that first.
    auto mode = codec::parse_pii_mode(arguments.pii_mode);
    if (!mode) return raise_value_error(mode.error());
    if (*mode == codec::PiiMode::Off) return encode_into_bytes(envelope, arguments.limits);

    // Masking, serialisation and compression touch only owned data.
    std::optional<std::string> failure;
    Bytes encoded;
    {
      GilRelease unlocked;
      if (auto redacted = codec::redact_envelope(envelope, *mode, arguments.pii_disabled); !redacted) {
        failure = std::move(redacted.error());
      } else if (auto result = codec::encode_envelope(envelope, arguments.limits); !result) {
        failure = result.error().to_string();
      } else {
        encoded = std::move(*result);
      }
      envelope = v1::Envelope{};  // freed here, without the lock
    }
    if (failure) return raise_value_error(*failure);
    return to_py(encoded);
  });
}

PyMethodDef kEncodeEnvelopeDef = {
    "encode_envelope_py", fastcall(&encode_envelope_py), METH_FASTCALL | METH_KEYWORDS,
    "encode_envelope_py(envelope, pii_mode=\"off\", pii_disabled=..., limits=None)\n--\n\n"};

}  // namespace

bool add_encode_envelope(PyObject* codec) { return add_function(codec, &kEncodeEnvelopeDef); }

}  // namespace velmor::py
