// Checks dereference typed accessors right after asserting the type; GCC's
// flow analysis cannot see that and warns on every one.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "check.hpp"
#include "velmor/core/json_dom.hpp"
#include "velmor/core/json_dom_writer.hpp"
#include "velmor/core/json_reader.hpp"
#include "velmor/core/json_value.hpp"
#include "velmor/core/json_writer.hpp"
#include "velmor/core/utf8.hpp"

namespace json = velmor::json;

namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// read() then write(), or "<invalid>".
std::string rewrite(std::string_view text) {
  auto value = json::read(text);
  if (!value) return "<invalid>";
  auto out = json::to_string(*value);
  return out ? *out : "<unwritable>";
}

std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

}  // namespace

TEST_CASE(json_test_suite_corpus) {
  const std::filesystem::path dir = "../shared/testdata/JSONTestSuite/test_parsing";
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = slurp(entry.path());
    auto value = json::read(text);
    CHECK(json::is_valid(text) == value.has_value());
    if (name.starts_with("y_")) {
      if (!value) std::fprintf(stderr, "rejected %s\n", name.c_str());
      CHECK(value.has_value());
    } else if (name.starts_with("n_")) {
      if (value) std::fprintf(stderr, "accepted %s\n", name.c_str());
      CHECK(!value.has_value());
    }
    if (value) {
      // Whatever is accepted writes out as JSON that reads back to the same text.
      auto written = json::to_string(*value);
      CHECK(written.has_value());
      if (written) CHECK(rewrite(*written) == *written);
    }
    ++seen;
  }
  CHECK(seen > 300);
}

TEST_CASE(json_numbers_keep_their_kind) {
  auto v = json::read(R"([0, -1, 9223372036854775807, -9223372036854775808, 9223372036854775808,
                          18446744073709551615, 18446744073709551616, 1024.0, 1e2, -0, 0.1])");
  CHECK(v.has_value());
  const auto& a = *v->as_array();
  CHECK(a.size() == 11);
  CHECK(a[0].type() == json::Type::int64 && *a[0].as_int64() == 0);
  CHECK(a[2].to_int64() == std::numeric_limits<std::int64_t>::max());
  CHECK(a[3].to_int64() == std::numeric_limits<std::int64_t>::min());
  CHECK(a[4].type() == json::Type::uint64 && !a[4].to_int64().has_value());
  CHECK(*a[5].as_uint64() == std::numeric_limits<std::uint64_t>::max());
  CHECK(a[6].type() == json::Type::number);  // past 64 bits: a double
  CHECK(a[7].type() == json::Type::number && !a[7].to_int64().has_value());
  CHECK(a[8].type() == json::Type::number);
  CHECK(a[10].to_double() == 0.1);
  CHECK(json::to_string(a[7]) == "1024.0");
  CHECK(json::to_string(a[8]) == "100.0");
  CHECK(json::to_string(a[10]) == "0.1");
  CHECK(json::to_string(a[5]) == "18446744073709551615");
  CHECK(json::to_string(a[3]) == "-9223372036854775808");
  // Integers past 64 bits read as doubles, wherever they stand; digits in
  // strings are left alone.
  CHECK(rewrite(R"({"n":[-9223372036854775809,"123456789012345678901234",100000000000000000000000]})") ==
        R"({"n":[-9223372036854775808.0,"123456789012345678901234",1e+23]})");
  CHECK(!json::read("[00000000000000000000000000001]").has_value());
  CHECK(!json::read("[18446744073709551616x]").has_value());
  CHECK(rewrite("[1e300,5e-324,-0.0,123456.789,1.7976931348623157e308]") ==
        "[1e+300,5e-324,-0.0,123456.789,1.7976931348623157e+308]");
}

TEST_CASE(json_objects_sort_keys_and_keep_last_duplicate) {
  auto v = json::read(R"({"b":1,"a":{"d":[{"z":0,"y":1}],"c":2},"b":3,"Z":null,"\u00e9":1,"z":2})");
  CHECK(v.has_value());
  CHECK(v->count("b") == 2);
  CHECK(v->find("b")->to_int64() == 3);
  CHECK(v->find("missing") == nullptr);
  CHECK(v->as_object()->size() == 6);  // source members, repeats included
  CHECK(json::to_string(*v) == R"({"Z":null,"a":{"c":2,"d":[{"y":1,"z":0}]},"b":3,"z":2,"é":1})");

  json::Object o{{"k", 1}, {"j", 2}, {"k", 3}};
  json::set_member(o, "k", "x");
  CHECK(o.size() == 2 && o[0].key == "k" && *o[0].value.as_string() == "x");
  json::set_member(o, "new", true);
  CHECK(json::to_string(json::Value(o)) == R"({"j":2,"k":"x","new":true})");
}

TEST_CASE(json_strings_escape_only_what_they_must) {
  CHECK(rewrite(R"("\u0001\u001f\"\\\/\u007f é \ud83d\ude00 \b\f\n\r\t")") ==
        "\"\\u0001\\u001f\\\"\\\\/\x7f \xc3\xa9 \xf0\x9f\x98\x80 \\b\\f\\n\\r\\t\"");
  auto nul = json::read(R"("a\u0000b")");
  CHECK(nul.has_value() && nul->as_string()->size() == 3);
  CHECK(json::to_string(*nul) == R"("a\u0000b")");
  CHECK(!json::read("\"\xff\"").has_value());          // invalid UTF-8
  CHECK(!json::read("\"\xed\xa0\x80\"").has_value());  // encoded surrogate
  CHECK(velmor::utf8::is_valid("\xc3\xa9"));
  CHECK(!velmor::utf8::is_valid("\xc3"));
}

TEST_CASE(json_document_framing) {
  CHECK(json::read(" \r\n\t{\"a\":[]} \n").has_value());
  CHECK(!json::read("{} {}").has_value());
  CHECK(!json::read("{}x").has_value());
  CHECK(!json::read("").has_value());
  CHECK(!json::read("   ").has_value());
  CHECK(!json::read("{\"a\":1,}").has_value());
  CHECK(json::read("7")->to_int64() == 7);
  CHECK(json::read("null")->is_null());
}

TEST_CASE(json_depth_is_bounded) {
  CHECK(json::read(nested(json::kMaxDepth, '[', ']')).has_value());
  CHECK(!json::read(nested(json::kMaxDepth + 1, '[', ']')).has_value());
  CHECK(!json::read(nested(200000, '[', ']')).has_value());
  std::string objects;
  for (std::size_t i = 0; i < json::kMaxDepth + 1; ++i) objects += "{\"a\":";
  objects += '1';
  objects.append(json::kMaxDepth + 1, '}');  // not operator+: GCC 12 misjudges it
  CHECK(!json::read(objects).has_value());

  // Hand-built trees too deep to write fail instead of overflowing.
  json::Value deep = json::Array{};
  for (std::size_t i = 0; i < json::kMaxWriteDepth + 1; ++i) deep = json::Array{std::move(deep)};
  std::string out = "keep";
  CHECK(!json::write(deep, out));
  CHECK(out == "keep");
  CHECK(!json::to_string(std::numeric_limits<double>::quiet_NaN()).has_value());
  CHECK(!json::to_string(json::Array{1, std::numeric_limits<double>::infinity()}).has_value());
}

TEST_CASE(json_large_documents_use_their_own_parser) {
  std::string big = "[";
  for (int i = 0; i < 100000; ++i) big += "{\"k\":\"value\",\"n\":" + std::to_string(i) + "},";
  big += "0]";
  auto v = json::read(big);
  CHECK(v.has_value() && v->as_array()->size() == 100001);
  CHECK((*v->as_array())[99999].find("n")->to_int64() == 99999);
  // and the small retained parser still works afterwards
  CHECK(json::read("[1]").has_value());
  CHECK(!json::read(big.substr(0, big.size() - 1)).has_value());
}

// The JSON string for `text`, escaped byte by byte.
std::string json_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

TEST_CASE(json_string_escapes_at_every_offset) {
  // The writer skips plain bytes sixteen, then eight at a time; an escape
  // must be found wherever it falls within or across blocks, after spaces
  // (the largest byte kept as is below the escaped ones) and non-ASCII bytes.
  const char specials[] = {'"', '\\', '\n', '\x01', '\x1f'};
  for (char special : specials) {
    for (std::size_t at = 0; at < 40; ++at) {
      if (at == 30 || at == 31) continue;  // the two bytes of the e-acute
      std::string text;
      for (std::size_t i = 0; i < 30; ++i) text += i % 3 == 0 ? ' ' : 'a';
      text += "\xc3\xa9 a aa aa ";
      text[at] = special;
      text += "\xc3\xa9\x7f";
      const std::string expected = json_quoted(text);
      CHECK(json::to_string(json::Value(text)) == expected);
      auto back = json::read(expected);
      const std::string* read_text = back ? back->as_string() : nullptr;
      CHECK(read_text != nullptr && read_text->compare(text) == 0);
    }
  }
}

TEST_CASE(json_long_strings_escape_alike_everywhere) {
  // Long texts are written in stages: escapes must come out alike in every
  // stage and across stage ends, whether they are rare, dense or everything.
  const std::vector<std::string_view> pieces = {"plain text, r\xc3\xa9sum\xc3\xa9 ", "a\"b\\c\n",
                                                "\x01\x1f\x02\x03\x04\x05", "\t\r\b\f"};
  for (std::size_t size : {15U, 16U, 17U, 4000U, 4111U, 9000U, 70000U}) {
    for (std::size_t mix = 0; mix < pieces.size(); ++mix) {
      std::string text;
      for (std::size_t i = 0; text.size() < size; ++i) text += pieces[(i % 5 == 0) ? mix : 0];
      text.resize(size);
      if (text.back() == '\xc3') text.back() = 'x';  // no cut character at the end
      const std::string expected = json_quoted(text);
      std::string out = "[";
      json::write_string(text, out);
      CHECK(out.substr(1) == expected);
      CHECK(json::to_string(json::Value(text)) == expected);
    }
  }
}

TEST_CASE(json_strings_escape_alike_at_every_length_and_offset) {
  // Plain bytes around the escaped ones (space and '!' border the control
  // characters and the quote, '[' and ']' the reverse solidus), a two-byte
  // character, and DEL; one or two escapes anywhere in texts of every length
  // the writers handle in a different way (short words, blocks, the
  // overlapping last block after a run of plain bytes).
  const std::vector<std::string> plain = {" ", "!", "#", "[", "]", "a", "\x7f", "\xc3\xa9"};
  const std::vector<std::string> special = {"\"", "\\", "\n", "\x01", "\x1f", "\t"};
  for (std::size_t units = 0; units <= 40; ++units) {
    for (std::size_t first = 0; first <= units; ++first) {
      for (std::size_t second = first; second <= units; second += 3) {
        std::string text;
        for (std::size_t i = 0; i < units; ++i) {
          if (i == first || i == second) {
            text += special[(i + units) % special.size()];
          } else {
            text += plain[(i * 7 + units) % plain.size()];
          }
        }
        const std::string expected = json_quoted(text);
        std::string tree = "[";
        json::write_string(text, tree);
        CHECK(tree.substr(1) == expected);
        const std::string document = "{" + expected + ":[" + expected + "]}";
        std::string dom = "[";
        CHECK(json::with_dom(document, [&](simdjson::dom::element root) { CHECK(json::write_element(root, dom)); }));
        CHECK(dom.substr(1) == document);
      }
    }
  }
}

TEST_CASE(json_raw_text_is_written_verbatim) {
  json::Object part{{"type", "tool_call"}, {"arguments", json::RawJson{R"({"a":[1,2.5]})"}}};
  CHECK(json::to_string(json::Value(part)) == R"({"arguments":{"a":[1,2.5]},"type":"tool_call"})");
  CHECK(json::Value(json::RawJson{"1"}).type() == json::Type::raw);
}

TEST_CASE(json_dom_parses_nest_without_clobbering) {
  // A callback that parses another document must not disturb the outer one.
  std::string outer_seen, inner_seen;
  const bool ok = json::with_dom(R"({"outer":"first"})", [&](simdjson::dom::element root) {
    const bool inner_ok = json::with_dom(R"({"inner":"second","pad":[1,2,3]})", [&](simdjson::dom::element inner) {
      inner_seen = std::string(json::string_of(*json::member(inner, "inner")).value_or(""));
    });
    CHECK(inner_ok);
    CHECK(json::read("[1]").has_value());
    outer_seen = std::string(json::string_of(*json::member(root, "outer")).value_or(""));
  });
  CHECK(ok);
  CHECK(outer_seen == "first");
  CHECK(inner_seen == "second");
}

TEST_CASE(json_dom_deep_nesting_falls_back_to_own_parsers) {
  // Past the retained levels every nested parse gets a parser of its own.
  std::vector<std::string> seen;
  std::function<void(int)> nest = [&](int level) {
    const std::string text = "{\"level\":" + std::to_string(level) + "}";
    CHECK(json::with_dom(text, [&](simdjson::dom::element root) {
      if (level < 6) nest(level + 1);
      seen.push_back(std::to_string(json::int64_of(*json::member(root, "level")).value_or(-1)));
    }));
  };
  nest(0);
  CHECK((seen == std::vector<std::string>{"6", "5", "4", "3", "2", "1", "0"}));
}
