// encode_envelope_py: envelope object graph -> zstd-compressed velmor.v1 bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "codec/encode_front.hpp"
#include "codec/envelope_from_py.hpp"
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

// The frame is compressed without the lock into the thread's kept scratch
// buffer (`serialized` belongs to this call), then copied into a bytes
// object of its exact size: cheaper than compressing into a fresh object
// at the frame's bound, whose pages all fault in on first write.
PyObject* compress_to_bytes(std::span<const std::uint8_t> serialized, const Limits& limits) {
  std::optional<Result<codec::ScratchFrame, codec::CodecError>> frame;
  {
    GilRelease unlocked;
    frame.emplace(codec::compress_envelope_scratch(serialized, limits));
  }
  if (!*frame) return raise_value_error((*frame).error().to_string());
  const std::span<const std::uint8_t> bytes = (**frame).bytes();
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
}

// The thread's wire buffers, kept between calls up to this size: mapping and
// faulting in fresh ones costs more than writing a typical envelope.
constexpr std::size_t kKeptWireBytes = std::size_t{16} << 20;
thread_local std::unique_ptr<EnvelopeWire> t_wire;

// Unmasked, the graph is written straight into its wire form while it is
// read: no envelope structs are built. The buffers are taken out of the
// thread's slot for the call, since Python code run by the reads may enter
// this encoder again on the same thread.
PyObject* encode_unmasked(const EncodeArguments& arguments) {
  std::unique_ptr<EnvelopeWire> wire = std::move(t_wire);
  if (!wire) wire = std::make_unique<EnvelopeWire>();
  PyObject* result = nullptr;
  if (envelope_to_wire(arguments.envelope, *wire))
    result = compress_to_bytes(wire->envelope.serialized(), arguments.limits);
  if (wire->payload.capacity() + wire->envelope.capacity() <= kKeptWireBytes) t_wire = std::move(wire);
  return result;
}

PyObject* encode_envelope_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"envelope", "pii_mode", "pii_disabled", "limits"};
  static constexpr Params params{"encode_envelope_py", names, 4, 1};
  return guarded([&]() -> PyObject* {
    PyObject* bound[4];
    EncodeArguments arguments;
    if (!bind_encode_arguments(params, {args, nargs, kwnames}, bound, arguments)) return nullptr;
    if (arguments.pii_mode == "off") return encode_unmasked(arguments);

    v1::Envelope envelope;
    if (!envelope_to_proto(arguments.envelope, /*include_snapshots=*/true, envelope)) return nullptr;
    // Checked only now: an envelope that does not convert reports that first.
    auto mode = codec::parse_pii_mode(arguments.pii_mode);
    if (!mode) return raise_value_error(mode.error());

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
