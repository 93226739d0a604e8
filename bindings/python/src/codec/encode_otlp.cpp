// encode_otlp_traces and encode_otlp_requests.
//
// The encoders convert the envelope object graph with the interpreter lock
// held, then release it for the whole export pipeline (map, mask, cap,
// strip, serialise, split, gzip) and take it back only to build the result.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "codec/encode_front.hpp"
#include "codec/otlp_from_py.hpp"
#include "registration.hpp"
#include "support/arguments.hpp"
#include "support/convert.hpp"
#include "support/errors.hpp"
#include "support/module_support.hpp"
#include "support/native_class.hpp"
#include "support/py_ref.hpp"
#include "velmor/codec/otlp/otlp_export.hpp"
#include "velmor/codec/otlp/otlp_split.hpp"

namespace velmor::py {

namespace {

// The call's envelope, read with the interpreter lock held: without masking
// into views of the graph (which `graph` holds until the export is done),
// otherwise converted into a v1::Envelope, which masking edits.
struct ExportSource {
  EncodeArguments arguments;
  bool viewed = false;
  OtlpGraph graph;
  v1::Envelope envelope;
};

// Binds the call, reads the further arguments with `read_rest(bound)`, then
// the envelope. False with the exception set at the first failure.
template <class ReadRest>
bool read_export_source(const Params& params, FastcallArgs call, PyObject** bound, ExportSource& out,
                        ReadRest&& read_rest) {
  if (!bind_encode_arguments(params, call, bound, out.arguments) || !read_rest(static_cast<PyObject* const*>(bound))) {
    return false;
  }
  out.viewed = out.arguments.pii_mode == "off";
  return out.viewed ? envelope_to_views(out.arguments.envelope, out.graph)
                    : envelope_to_proto(out.arguments.envelope, /*include_snapshots=*/false, out.envelope);
}

// The export of the source, which it consumes; runs without the lock. The
// error is the ValueError text.
Result<std::unique_ptr<otlp::OtlpExport>, std::string> build_export(ExportSource& source) {
  const EncodeArguments& arguments = source.arguments;
  if (source.viewed) return otlp::OtlpExport::build(std::move(source.graph.viewed), arguments.limits);
  return otlp::OtlpExport::build(std::exchange(source.envelope, v1::Envelope{}), arguments.pii_mode,
                                 arguments.pii_disabled, arguments.limits);
}

constexpr const char* kExportNames[] = {"envelope", "pii_mode", "pii_disabled", "limits", "compress"};

PyObject* encode_otlp_traces(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params params{"encode_otlp_traces", kExportNames, 4, 1};
  return guarded([&]() -> PyObject* {
    PyObject* bound[4];
    ExportSource source;
    if (!read_export_source(params, {args, nargs, kwnames}, bound, source, [](PyObject* const*) { return true; })) {
      return nullptr;
    }

    // Sized without the lock, then written without it straight into the
    // result, which no other thread can see before it is returned.
    std::unique_ptr<otlp::OtlpExport> encoding;
    std::string error;
    {
      const GilRelease unlocked;
      auto built = build_export(source);
      if (built) {
        encoding = std::move(*built);
      } else {
        error = std::move(built.error());
      }
    }
    if (!encoding) return raise_value_error(error);
    PyRef body(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(encoding->size())));
    if (!body) {
      const GilRelease unlocked;
      encoding.reset();
      return nullptr;
    }
    {
      const GilRelease unlocked;
      encoding->write(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(body.get())));
      encoding.reset();  // the envelope and the plans are freed without the lock too
    }
    return body.release();
  });
}

PyObject* encode_otlp_requests(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params params{"encode_otlp_requests", kExportNames, 5, 1};
  return guarded([&]() -> PyObject* {
    PyObject* bound[5];
    ExportSource source;
    bool compress = true;
    const auto read_compress = [&](PyObject* const* b) {
      return b[4] == nullptr || arg_bool(b[4], "compress", compress);
    };
    if (!read_export_source(params, {args, nargs, kwnames}, bound, source, read_compress)) return nullptr;

    Result<otlp::Requests, std::string> split = [&]() -> Result<otlp::Requests, std::string> {
      const GilRelease unlocked;
      auto built = build_export(source);
      if (!built) return unexpected(std::move(built.error()));
      auto requests = (*built)->split(compress);
      if (!requests) return unexpected(std::move(requests.error().message));
      return std::move(*requests);
    }();
    if (!split) return raise_value_error(split.error());
    PyRef bodies(PyList_New(static_cast<Py_ssize_t>(split->bodies.size())));
    if (!bodies) return nullptr;
    for (std::size_t i = 0; i < split->bodies.size(); ++i) {
      const std::span<const std::uint8_t> data = split->bodies[i].view();
      PyObject* body =
          PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size()));
      if (body == nullptr) return nullptr;
      PyList_SET_ITEM(bodies.get(), static_cast<Py_ssize_t>(i), body);
    }
    PyRef dropped(to_py(split->dropped));
    if (!dropped) return nullptr;
    return PyTuple_Pack(2, bodies.get(), dropped.get());
  });
}

PyMethodDef kEncodeOtlpTracesDef = {
    "encode_otlp_traces", fastcall(&encode_otlp_traces), METH_FASTCALL | METH_KEYWORDS,
    "encode_otlp_traces(envelope, pii_mode=\"off\", pii_disabled=..., limits=None)\n--\n\n"};

PyMethodDef kEncodeOtlpRequestsDef = {
    "encode_otlp_requests", fastcall(&encode_otlp_requests), METH_FASTCALL | METH_KEYWORDS,
    "encode_otlp_requests(envelope, pii_mode=\"off\", pii_disabled=..., limits=None, compress=True)\n--\n\n"
    "Envelope \u2192 `(request bodies, spans dropped)` \u2014 the export path's encoder.\n"
    "\n"
    "Several bodies rather than one because an OTLP request is rejected WHOLE: a\n"
    "batch over the receiver's limit loses every span in it, including the small\n"
    "ones. `max_otlp_request_bytes` decides where the boundary is and the core\n"
    "measures the FINAL body against it, compression included, because that is\n"
    "the number the receiver measures.\n"
    "\n"
    "The second half of the return value is a count of spans that could not be\n"
    "made to fit even alone, after their payload was dropped. It exists because\n"
    "the core has no channel to a user: a loss reported nowhere is the silent\n"
    "kind, and the caller is the only one who can say it out loud."};

}  // namespace

bool add_otlp_encoders(PyObject* codec) {
  return add_function(codec, &kEncodeOtlpTracesDef) && add_function(codec, &kEncodeOtlpRequestsDef);
}

}  // namespace velmor::py
