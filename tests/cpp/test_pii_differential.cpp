// The engine against Python's `re` running the same pattern table
// (pii_reference.py): the table is written to a file from the table the
// engine compiles, the script generates texts (ASCII and common Unicode) and
// masks them, and every finding and every masked text must agree. The
// findings of each row do not depend on the other rows, so an engine with
// categories disabled must report the reference findings of the others.
#include <simdjson.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.hpp"
#include "velmor/pii/engine.hpp"
#include "velmor/pii/patterns.hpp"

using namespace velmor::pii;

namespace {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

const char* validator_name(Validator v) {
  switch (v) {
    case Validator::none: return "none";
    case Validator::luhn: return "luhn";
    case Validator::ssn: return "ssn";
    case Validator::ipv4: return "ipv4";
    case Validator::ipv6: return "ipv6";
    case Validator::aba: return "aba";
    case Validator::iban: return "iban";
  }
  return "none";
}

std::string table_json() {
  std::string out = "[";
  for (const PatternRow& row : kPatternTable) {
    if (out.size() > 1) out += ",\n";
    out += "{\"category\": " + json_string(row.category) + ", \"expression\": " + json_string(row.expression) +
           ", \"validator\": \"" + validator_name(row.validator) +
           "\", \"mask\": " + (row.mask ? json_string(*row.mask) : std::string("null")) +
           ", \"trim\": " + (row.trim ? "true" : "false") + "}";
  }
  return out + "]\n";
}

std::string script_path() {
  std::string here = __FILE__;
  return here.substr(0, here.find_last_of('/') + 1) + "pii_reference.py";
}

// Runs the reference script and returns its output (empty on failure).
std::string run_reference(int seed, int count) {
  char table_path[] = "/tmp/velmor_pii_table_XXXXXX";
  const int fd = mkstemp(table_path);
  if (fd < 0) return {};
  const std::string table = table_json();
  const bool written = write(fd, table.data(), table.size()) == static_cast<ssize_t>(table.size());
  close(fd);
  std::string output;
  if (written) {
    const char* python = std::getenv("VELMOR_PYTHON");
    const std::string command = std::string(python ? python : "python3") + " " + script_path() + " --table " +
                                table_path + " --seed " + std::to_string(seed) + " --count " + std::to_string(count);
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[65536];
      std::size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
      if (pclose(pipe) != 0) output.clear();
    }
  }
  std::remove(table_path);
  return output;
}

struct Expected {
  std::string text;
  std::vector<Finding> findings;
  std::optional<std::string> masked;
};

std::vector<Expected> parse(const std::string& output) {
  std::vector<Expected> out;
  simdjson::ondemand::parser parser;
  std::size_t begin = 0;
  while (begin < output.size()) {
    std::size_t end = output.find('\n', begin);
    if (end == std::string::npos) end = output.size();
    const simdjson::padded_string line(output.data() + begin, end - begin);
    begin = end + 1;
    auto doc = parser.iterate(line);
    Expected e;
    e.text = std::string(std::string_view(doc["text"].get_string()));
    for (auto f : doc["findings"].get_array()) {
      std::vector<std::uint64_t> v;
      for (auto n : f.get_array()) v.push_back(n.get_uint64());
      e.findings.push_back(Finding{v.at(0), v.at(1), static_cast<std::uint8_t>(v.at(2))});
    }
    auto masked = doc["masked"];
    if (!masked.is_null()) e.masked = std::string(std::string_view(masked.get_string()));
    out.push_back(std::move(e));
  }
  return out;
}

std::string describe(const std::vector<Finding>& findings) {
  std::string out;
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "[" + std::to_string(...).
  for (const Finding& f : findings) {
    out += '[';
    out += std::to_string(f.start);
    out += ',';
    out += std::to_string(f.end);
    out += ',';
    out += std::to_string(f.row);
    out += ']';
  }
  return out;
}

bool same(const std::vector<Finding>& a, const std::vector<Finding>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].start != b[i].start || a[i].end != b[i].end || a[i].row != b[i].row) return false;
  return true;
}

}  // namespace

TEST_CASE(pii_matches_python_re) {
  const std::string output = run_reference(20240601, 4000);
  CHECK(!output.empty());
  if (output.empty()) return;
  std::vector<Expected> cases;
  try {
    cases = parse(output);
  } catch (const simdjson::simdjson_error& error) {
    std::fprintf(stderr, "  reference output unreadable: %s\n", error.what());
  }
  CHECK(cases.size() == 4000);

  const auto all = *PiiEngine::create(std::vector<std::string>{});
  const std::vector<std::string> some_disabled = {"email", "credit_card", "secret"};
  const auto partial = *PiiEngine::create(some_disabled);
  auto enabled = [&](const Finding& f) {
    const std::string_view category = kPatternTable[f.row].category;
    for (const auto& name : some_disabled)
      if (name == category) return false;
    return true;
  };

  int mismatches = 0;
  for (const Expected& e : cases) {
    std::vector<Finding> got;
    const bool ok = static_cast<bool>(all->find(e.text, got));
    auto masked = all->mask_text(e.text);
    std::vector<Finding> expected_partial;
    for (const Finding& f : e.findings)
      if (enabled(f)) expected_partial.push_back(f);
    std::vector<Finding> got_partial;
    const bool ok_partial = static_cast<bool>(partial->find(e.text, got_partial));
    const bool agree = ok && same(got, e.findings) && masked && *masked == e.masked && ok_partial &&
                       same(got_partial, expected_partial);
    if (!agree && ++mismatches <= 8) {
      std::fprintf(stderr, "  text:      %s\n  expected:  %s -> %s\n  got:       %s -> %s\n", e.text.c_str(),
                   describe(e.findings).c_str(), e.masked ? e.masked->c_str() : "(none)", describe(got).c_str(),
                   masked && *masked ? (*masked)->c_str() : "(none)");
    }
  }
  if (mismatches) std::fprintf(stderr, "  %d of %zu texts differ\n", mismatches, cases.size());
  CHECK(mismatches == 0);
}
