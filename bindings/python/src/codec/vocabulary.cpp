// vocabulary_tables(): the declared span vocabulary, derived from the schema.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "registration.hpp"
#include "support/convert.hpp"
#include "support/errors.hpp"
#include "support/module_support.hpp"
#include "support/py_ref.hpp"
#include "velmor/codec/schema.hpp"
#include "velmor/codec/vocab.hpp"

namespace velmor::py {

namespace {

// Inserts one key and number into `dict`; false, with the Python error left set, when either
// conversion or the insert fails. PyDict_SetItem takes its own references, so the PyRefs drop
// theirs on return.
bool put(PyObject* dict, std::string_view key, std::int32_t number) {
  PyRef k(to_py(key));
  PyRef v(to_py(number));
  return k && v && PyDict_SetItem(dict, k.get(), v.get()) == 0;
}

// A fixed list of value strings, each through the conversion (0 when it names nothing).
PyObject* listed(const codec::EnumInfo& info, std::initializer_list<std::string_view> values) {
  // Each listed value string goes through codec::to_proto; a string the enum does not know is
  // stored as 0, so a mismatch shows up as a 0 entry rather than a missing key. Returns a new
  // reference, or nullptr with the error set.
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (std::string_view value : values) {
    if (!put(dict.get(), value, codec::to_proto(info, value).value_or(0))) return nullptr;
  }
  return dict.release();
}

// Every number from 1 to 200 that has a name.
PyObject* generated(const codec::EnumInfo& info) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  // Only numbers 1 to 200 are scanned, and a name containing "unrecognized" is skipped. So the
  // table holds each number in that range whose name lacks that word; anything above 200 never
  // appears.
  for (std::int32_t number = 1; number <= 200; ++number) {
    const std::string name = codec::value_name(info, number);
    if (name.find("unrecognized") != std::string::npos) continue;
    if (!put(dict.get(), name, number)) return nullptr;
  }
  return dict.release();
}

PyObject* vocabulary_tables(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    PyRef tables(PyDict_New());
    if (!tables) return nullptr;
    // `add` takes ownership of the table it is given (a new reference or nullptr), so the table is
    // released whether or not the insert succeeds. A nullptr from listed or generated fails the
    // chain with its exception kept.
    auto add = [&](const char* key, PyObject* table) {
      PyRef owned(table);
      return owned && PyDict_SetItemString(tables.get(), key, owned.get()) == 0;
    };
    // `meta` is created here but checked inside the && chain. The chain stops at the first failing
    // step, so later tables are never built; meta.release() hands ownership to `add`.
    PyRef meta(PyDict_New());
    const bool ok =
        add("OperationName",
            listed(codec::kOperationName,
                   {"chat", "text_completion", "embeddings", "execute_tool", "create_agent", "invoke_agent",
                    "invoke_workflow", "generate_content", "retrieval", "execute_step", "handoff", "evaluate"})) &&
        add("ToolExecutionType", listed(codec::kToolExecutionType, {"network", "in_process", "ipc", "unknown"})) &&
        add("LinkReason", listed(codec::kLinkReason,
                                 {"triggered_by", "handoff_from", "resumed_from", "retried_from", "cache_source"})) &&
        add("SnapshotType", listed(codec::kSnapshotType, {"span_start", "span_end", "turn_start"})) &&
        add("Limitation", generated(codec::kLimitation)) && add("ParentSource", generated(codec::kParentSource)) &&
        add("CaptureSource", generated(codec::kCaptureSource)) && meta &&
        put(meta.get(), codec::limitation_name(v1::LIMITATION_VOCABULARY_UNMAPPED),
            v1::LIMITATION_VOCABULARY_UNMAPPED) &&
        add("LimitationMeta", meta.release());
    // When `ok` is false some step left a Python exception set, and `tables` is dropped with
    // whatever it already holds.
    return ok ? tables.release() : nullptr;
  });
}

PyMethodDef kVocabularyTablesDef = {
    "vocabulary_tables", &vocabulary_tables, METH_NOARGS,
    "vocabulary_tables()\n--\n\n"
    "The declared span vocabulary, as `{enum name: {velmor value: proto number}}`.\n"
    "\n"
    "This is what makes \"proto is the single source of truth\" (\xC2\xA7"
    "6.6) checkable\n"
    "rather than aspirational. `OperationName` and `ToolExecutionType` are\n"
    "declared in `common.proto` and referenced by no message field in this schema\n"
    "version \xE2\x80\x94 deliberately, because both already travel as `Span.extra` keys and\n"
    "a typed field would double-carry them. Without an export like this the two\n"
    "registry enums would be unreachable from any test, `map_operation_name` and\n"
    "`map_tool_execution_type` would be dead code, and the Python enums could\n"
    "drift from the proto ones with nothing to notice.\n"
    "\n"
    "The tables are keyed by the VELMOR value (`\"execute_tool\"`), not the proto\n"
    "value name, because the velmor value is what actually reaches the wire today\n"
    "in `extra` \xE2\x80\x94 so a mismatch here is a mismatch a consumer would see."};

}  // namespace

// Registers vocabulary_tables as a function of the codec module.
bool add_vocabulary(PyObject* codec) { return add_function(codec, &kVocabularyTablesDef); }

}  // namespace velmor::py
