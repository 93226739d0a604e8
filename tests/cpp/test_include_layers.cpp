// The layers of the core include only what lies below them:
//   core      -> core
//   protocol  -> core, protocol
//   pii       -> core, pii
//   codec     -> core, pii, codec
// and nothing under src/velmor includes a Python header. Runs from the
// source root (ctest's working directory) over every source file.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "check.hpp"

namespace fs = std::filesystem;

namespace {

// Maps each top directory under src/velmor to the layers its files may name through includes of
// the form "velmor/<layer>/...".
const std::map<std::string, std::set<std::string>> kAllowed = {
    {"core", {"core"}},
    {"protocol", {"core", "protocol"}},
    {"pii", {"core", "pii"}},
    {"codec", {"core", "pii", "codec"}},
};

struct Include {
  std::string target;
  int line = 0;
};

std::vector<Include> includes_of(const fs::path& file) {
  // Matches a line that begins with an include directive, allowing spaces around '#', and captures
  // the path inside angle brackets or quotes. At most one include is taken per line.
  static const std::regex directive(R"(^\s*#\s*include\s*[<"]([^>"]+)[>"])");
  std::vector<Include> out;
  std::ifstream in(file);
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    std::smatch match;
    if (std::regex_search(text, match, directive)) out.push_back({match[1].str(), line});
  }
  return out;
}

// Python C API, pybind11 and nanobind headers are refused in every layer.
bool is_python_header(const std::string& target) {
  return target == "Python.h" || target.starts_with("python3") || target.starts_with("cpython/") ||
         target == "structmember.h" || target.starts_with("pybind11/") || target.starts_with("nanobind/");
}

}  // namespace

TEST_CASE(core_layers_include_only_lower_layers) {
  const fs::path root = "src/velmor";
  CHECK(fs::is_directory(root));
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), root);
    // The first path component is the layer. A file lying directly in src/velmor gets its own name
    // here and fails as not in a known layer.
    const std::string layer = relative.begin()->string();
    const auto allowed = kAllowed.find(layer);
    if (allowed == kAllowed.end()) {
      std::fprintf(stderr, "%s: not in a known layer\n", entry.path().c_str());
      CHECK(false);
      continue;
    }
    ++files;
    for (const Include& include : includes_of(entry.path())) {
      bool ok = !is_python_header(include.target);
      if (ok && include.target.starts_with("velmor/")) {
        // Takes the component after "velmor/", so "velmor/codec/message.hpp" gives "codec".
        // Includes outside velmor/ pass unless they are Python headers.
        const std::string target_layer = include.target.substr(7, include.target.find('/', 7) - 7);
        ok = allowed->second.contains(target_layer);
      }
      if (!ok) std::fprintf(stderr, "%s:%d: includes %s\n", entry.path().c_str(), include.line, include.target.c_str());
      CHECK(ok);
    }
  }
  // Fails if the walk found nothing, such as when run from a directory other than the source root.
  CHECK(files > 0);
}
