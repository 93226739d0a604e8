// LlmSemantics and parse_llm_semantics.
#include "velmor/protocol/semantic/llm_semantics.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "limits_class.hpp"
#include "registration.hpp"
#include "support/arguments.hpp"
#include "support/module_support.hpp"
#include "support/native_class.hpp"
#include "support/record_type.hpp"
#include "velmor/protocol/semantic/dispatch.hpp"

namespace velmor::py {

using protocol::LlmSemantics;
using protocol::SharedBytes;

namespace {

// A fresh bytes object on every read, as every record attribute gives.
PyObject* decoded_response(const LlmSemantics& record) {
  // A record without a decoded response reads as None.
  if (!record.decoded_response) Py_RETURN_NONE;
  // The view may point into the caller's own bytes object, kept alive by shared_response; the new
  // bytes object copies it either way.
  const std::string_view bytes = record.decoded_response->view();
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

// The response as the record may keep it: an exact bytes object is immutable
// and holds no references, so the record keeps a reference to it instead of
// a copy; a subclass (which may carry attributes, and so a cycle back to the
// record) is copied.
SharedBytes shared_response(PyObject* resp, std::string_view bytes) {
  // For a bytes subclass the data is copied into a std::string that the SharedBytes owns.
  if (!PyBytes_CheckExact(resp)) return SharedBytes(std::string(bytes));
  // Released under the interpreter lock: records die in their deallocator.
  std::shared_ptr<const void> keeper(
      Py_NewRef(resp), [](const void* object) { Py_DECREF(static_cast<PyObject*>(const_cast<void*>(object))); });
  // The SharedBytes views the bytes object's own buffer; the keeper's added reference keeps that
  // buffer alive until the last shared_ptr copy is gone and Py_DECREF runs.
  return SharedBytes(bytes, std::move(keeper));
}

}  // namespace

template <>
struct RecordSpec<LlmSemantics> {
  static constexpr const char* name = "LlmSemantics";
  static constexpr const char* module = kProtocolModule;
  static constexpr const char* doc = "LLM body semantic extraction result (wrapper around core LlmSemantics).";
  // Every attribute but decoded_response is read straight from the record; decoded_response builds
  // a new bytes object on each read.
  static constexpr auto fields = std::to_array<PyGetSetDef>({
      field<&LlmSemantics::provider>("provider"),
      field<&LlmSemantics::operation>("operation"),
      field<&LlmSemantics::request_model>("request_model"),
      field<&LlmSemantics::response_model>("response_model"),
      field<&LlmSemantics::response_id>("response_id"),
      field<&LlmSemantics::input_tokens>("input_tokens"),
      field<&LlmSemantics::output_tokens>("output_tokens"),
      field<&LlmSemantics::cache_read_input_tokens>("cache_read_input_tokens"),
      field<&LlmSemantics::cache_creation_input_tokens>("cache_creation_input_tokens"),
      field<&LlmSemantics::reasoning_output_tokens>("reasoning_output_tokens"),
      field<&LlmSemantics::temperature>("temperature"),
      field<&LlmSemantics::top_p>("top_p"),
      field<&LlmSemantics::top_k>("top_k"),
      field<&LlmSemantics::frequency_penalty>("frequency_penalty"),
      field<&LlmSemantics::presence_penalty>("presence_penalty"),
      field<&LlmSemantics::max_tokens>("max_tokens"),
      field<&LlmSemantics::seed>("seed"),
      field<&LlmSemantics::choice_count>("choice_count"),
      field<&LlmSemantics::stop_sequences>("stop_sequences"),
      field<&LlmSemantics::stream>("stream"),
      field<&LlmSemantics::finish_reasons>("finish_reasons"),
      field<&LlmSemantics::output_type>("output_type"),
      computed<LlmSemantics, &decoded_response>("decoded_response"),
      field<&LlmSemantics::reassembled_from_stream>("reassembled_from_stream"),
      field<&LlmSemantics::output_messages>("output_messages"),
      field<&LlmSemantics::tool_args_unparsed>("tool_args_unparsed"),
      field<&LlmSemantics::output_messages_has_unmapped>("output_messages_has_unmapped"),
      field<&LlmSemantics::input_messages>("input_messages"),
      field<&LlmSemantics::system_instructions>("system_instructions"),
      field<&LlmSemantics::input_messages_has_unmapped>("input_messages_has_unmapped"),
  });
};

namespace {

PyObject* parse_llm_semantics(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"host", "path", "req", "resp", "limits"};
  // Five parameters, four required: host, path, req and resp must be given, and limits may be left
  // out.
  static constexpr Params params{"parse_llm_semantics", names, 5, 4};
  PyObject* bound[5];
  std::string_view host, path, req, resp;
  Limits limits;
  // host and path must be str while req and resp must be bytes; the chain returns nullptr at the
  // first argument that fails.
  if (!bind_fastcall(params, args, nargs, kwnames, bound) || !arg_str(bound[0], "host", host) ||
      !arg_str(bound[1], "path", path) || !arg_bytes(bound[2], "req", req) || !arg_bytes(bound[3], "resp", resp) ||
      !arg_limits(bound[4], "limits", limits)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    // bound[3] is the original resp object, passed with the view taken from it, so an exact bytes
    // response is kept by reference rather than copied; req goes in as a view only.
    auto record = protocol::parse_llm(host, path, req, shared_response(bound[3], resp), limits);
    // A body pair that parse_llm extracts nothing from gives None.
    if (!record) Py_RETURN_NONE;
    // The parsed result is moved into the new record rather than copied.
    return new_record(std::move(*record));
  });
}

PyMethodDef kParseLlmSemanticsDef = {"parse_llm_semantics", fastcall(&parse_llm_semantics),
                                     METH_FASTCALL | METH_KEYWORDS,
                                     "parse_llm_semantics(host, path, req, resp, limits=None)\n--\n\n"};

}  // namespace

// The record class and the parse function are registered by separate calls, each returning false
// if its own registration fails.
bool add_llm_semantics_class(PyObject* protocol) { return add_type(protocol, record_type<LlmSemantics>()); }

bool add_parse_llm_semantics(PyObject* protocol) { return add_function(protocol, &kParseLlmSemanticsDef); }

}  // namespace velmor::py
