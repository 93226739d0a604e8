// The module entry: builds _velmor_native and its protocol and codec
// sub-modules in their public order. Nothing else runs at import.
#include <cstdint>
#include <utility>

#include "registration.hpp"
#include "support/errors.hpp"
#include "support/module_support.hpp"
#include "support/py_ref.hpp"
#include "support/python.hpp"

namespace velmor::py {
namespace {

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_velmor_native",
    "",
    0,  // not -1: a repeated import must come back through the entry point (see below)
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The interpreter that first imported the module owns it: class objects are
// process-wide statics and cannot be shared with another interpreter.
PyObject* g_module = nullptr;
// -1 means no interpreter has imported the module yet; valid interpreter IDs are non-negative.
std::int64_t g_owner = -1;

// Each add_* registers its types or functions into the new module. The && chain stops at the first
// failure, and the PyRef then frees the partly filled module.
PyObject* build_protocol() {
  PyRef protocol(PyModule_New("protocol"));
  if (!protocol) return nullptr;
  PyObject* p = protocol.get();
  const bool ok = add_http1(p) && add_http2(p) && add_llm_semantics_class(p) && add_json_rpc(p) &&
                  add_parse_llm_semantics(p) && add_websocket(p) && add_grpc(p) && add_claude_stream(p) &&
                  add_aws_event_stream(p);
  return ok ? protocol.release() : nullptr;
}

PyObject* build_codec() {
  PyRef codec(PyModule_New("codec"));
  if (!codec) return nullptr;
  PyObject* c = codec.get();
  const bool ok = add_encode_envelope(c) && add_decode_envelope(c) && add_otlp_encoders(c) && add_decode_otlp(c) &&
                  add_vocabulary(c);
  if (!ok) return nullptr;
  // The *_py functions added above get second names, encode_envelope and decode_envelope, bound to
  // the same function objects. A failed lookup or add aborts the codec module.
  for (const auto& [alias, name] :
       {std::pair{"encode_envelope", "encode_envelope_py"}, std::pair{"decode_envelope", "decode_envelope_py"}}) {
    PyRef function(PyObject_GetAttrString(c, name));
    if (!function || PyModule_AddObjectRef(c, alias, function.get()) < 0) return nullptr;
  }
  return codec.release();
}

PyObject* build_module() {
  PyRef module(PyModule_Create(&kModuleDef));
  if (!module) return nullptr;
  PyObject* m = module.get();
  if (PyModule_AddStringConstant(m, "__version__", VELMOR_VERSION) < 0) return nullptr;
  if (!add_limits(m)) return nullptr;

  PyRef protocol(build_protocol());
  if (!protocol || PyModule_AddObjectRef(m, "protocol", protocol.get()) < 0) return nullptr;
  // The protocol sub-module is put into sys.modules under kProtocolModule, so it can be imported
  // by that dotted name. The codec sub-module is only reachable as an attribute here.
  PyRef sys(PyImport_ImportModule("sys"));
  if (!sys) return nullptr;
  PyRef modules(PyObject_GetAttrString(sys.get(), "modules"));
  if (!modules || PyMapping_SetItemString(modules.get(), kProtocolModule, protocol.get()) < 0) return nullptr;

  PyRef codec(build_codec());
  if (!codec || PyModule_AddObjectRef(m, "codec", codec.get()) < 0) return nullptr;
  return module.release();
}

// The first import builds the module and keeps an extra strong reference in g_module, so it is
// never freed. A later import from the same interpreter gets that same object back; any other
// interpreter gets ImportError. A negative ID means the lookup failed with an error set.
PyObject* init_module() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return nullptr;
  if (g_module) {
    if (interpreter != g_owner) {
      PyErr_SetString(PyExc_ImportError,
                      "velmor_sdk._velmor_native does not support sub-interpreters: it is already initialised "
                      "in another interpreter");
      return nullptr;
    }
    return Py_NewRef(g_module);
  }
  PyObject* module = build_module();
  if (!module) return nullptr;
  g_module = Py_NewRef(module);
  g_owner = interpreter;
  return module;
}

}  // namespace
}  // namespace velmor::py

// The entry point CPython calls on import, found by its name; all work goes through init_module
// inside `guarded`.
PyMODINIT_FUNC PyInit__velmor_native(void) {
  return velmor::py::guarded([] { return velmor::py::init_module(); });
}
