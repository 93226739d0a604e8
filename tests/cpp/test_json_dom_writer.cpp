// write_element must give exactly what read() + write() give.

// GCC's flow analysis warns inside std::istreambuf_iterator.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "velmor/core/json_dom.hpp"
#include "velmor/core/json_dom_writer.hpp"
#include "velmor/core/json_reader.hpp"
#include "velmor/core/json_writer.hpp"

namespace json = velmor::json;

namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string via_tree(std::string_view text) {
  auto value = json::read(text);
  if (!value) return "<invalid>";
  auto out = json::to_string(*value);
  return out ? *out : "<unwritable>";
}

std::string via_dom(std::string_view text) {
  std::string out = "<invalid>";
  json::with_dom(text, [&](simdjson::dom::element root) {
    out.clear();
    if (!json::write_element(root, out)) out = "<unwritable>";
  });
  return out;
}

}  // namespace

TEST_CASE(doubles_are_written_as_to_chars_writes_them) {
  // The writers find short forms without std::to_chars; their text must be
  // the one std::to_chars gives (shortest, fixed or scientific, whichever is
  // shorter), with ".0" after a form that has neither point nor exponent.
  std::vector<double> values = {0.5,       0.1,
                                0.0001,    0.001,
                                1e-05,     0.3,
                                1.0,       -1.0,
                                100.0,     1e6,
                                1e15,      1e16,
                                1e22,      1e23,
                                123.456,   -0.0,
                                0.0,       5e-324,
                                1e308,     1.7976931348623157e308,
                                1e12,      999999999999.9,
                                0.1 + 0.2, 1.0 / 3,
                                2.5e-7,    9.5,
                                1234567.0, 12345678.0,
                                4.35,      0.07};
  const double powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16};
  std::mt19937_64 random(20240613);
  for (int i = 0; i < 100000; ++i) {
    values.push_back(std::bit_cast<double>(random()));
    const auto digits = static_cast<double>(random() % 20000000);
    values.push_back(digits / powers[random() % std::size(powers)]);
    values.push_back(digits * powers[random() % 8]);
    values.push_back(static_cast<double>(random() % 100000) / static_cast<double>(1 + random() % 100000));
    values.push_back(std::nextafter(digits / powers[random() % std::size(powers)], 0.0));
  }
  for (int i = 0; i < 10000; ++i) values.push_back(i / 10000.0);
  std::size_t mismatches = 0;
  for (const double value : values) {
    if (!std::isfinite(value)) continue;
    char text[64];
    std::string expected(text, std::to_chars(text, text + sizeof text, value).ptr);
    if (expected.find_first_of(".e") == std::string::npos) expected += ".0";
    const auto written = json::to_string(json::Value(value));
    const bool same = written == expected && via_dom(expected) == expected;
    if (!same && ++mismatches <= 5)
      std::fprintf(stderr, "  %.17g: %s, not %s\n", value, written->c_str(), expected.c_str());
  }
  CHECK(mismatches == 0);
}

TEST_CASE(dom_writer_matches_tree_writer_on_corpus) {
  const std::filesystem::path dir = "../shared/testdata/JSONTestSuite/test_parsing";
  std::size_t compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string text = slurp(entry.path());
    const std::string expected = via_tree(text);
    const std::string got = via_dom(text);
    if (got != expected) std::fprintf(stderr, "  differs: %s\n", entry.path().filename().c_str());
    CHECK(got == expected);
    ++compared;
  }
  CHECK(compared > 300);
}

TEST_CASE(dom_writer_sorts_and_keeps_last_duplicate) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"b":1,"a":2,"b":3,"c":{"z":[{"y":1,"x":2}],"a":null},"a":4})",
       R"({"a":4,"b":3,"c":{"a":null,"z":[{"x":2,"y":1}]}})"},
      {R"({"k":1,"k":2,"k":3})", R"({"k":3})"},
      {R"({"é":1,"z":2,"Z":3,"":4})", "{\"\":4,\"Z\":3,\"z\":2,\"\xc3\xa9\":1}"},
      {R"([1.5,-0.0,1e300,100000000000000000000,18446744073709551615,-9223372036854775808,2.0])",
       R"([1.5,-0.0,1e+300,1e+20,18446744073709551615,-9223372036854775808,2.0])"},
      {R"("a\"b\\c\u0001\n\u00e9\ud83d\ude00")", "\"a\\\"b\\\\c\\u0001\\n\xc3\xa9\xf0\x9f\x98\x80\""},
      {R"({"a":{"c":{"e":1,"d":2},"b":[{"g":1,"f":2},{"i":1,"h":2}]},"0":true})",
       R"({"0":true,"a":{"b":[{"f":2,"g":1},{"h":2,"i":1}],"c":{"d":2,"e":1}}})"},
  };
  for (const auto& [input, expected] : cases) {
    const std::string got = via_dom(input);
    if (got != expected) std::fprintf(stderr, "  got %s\n", got.c_str());
    CHECK(got == expected);
    CHECK(via_tree(input) == expected);
  }
}

TEST_CASE(dom_writer_handles_deepest_documents) {
  const std::size_t depth = json::kMaxDepth - 16;
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += (i % 2) ? "[" : "{\"k\":";
  for (std::size_t i = depth; i-- > 0;) text += (i % 2) ? "]" : "}";
  CHECK(via_dom(text) == via_tree(text));
  CHECK(via_dom(text) != "<invalid>");
}

namespace {

// written_string_token() of the string member "s" of `document`; "<none>"
// when it gives none, "<unread>" when the document does not parse.
std::string token_of_s(std::string_view document) {
  std::string got = "<unread>";
  (void)json::with_dom(document, [&](simdjson::dom::element root) {
    auto s = json::member(root, "s");
    auto text = s ? json::string_of(*s) : std::nullopt;
    if (!text) return;
    auto token = json::written_string_token(*text);
    got = token ? std::string(*token) : "<none>";
  });
  return got;
}

// The pieces joined (GCC 12 misjudges chains of operator+ on strings).
std::string join(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto piece : pieces) out.append(piece);
  return out;
}

// `text` after one to three random insertions, deletions or replacements
// of bytes drawn from `alphabet`.
std::string edited(std::string text, std::string_view alphabet, std::mt19937& random) {
  for (auto edits = 1 + random() % 3; edits != 0; --edits) {
    const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
    const char c = alphabet[random() % alphabet.size()];
    switch (random() % 3) {
      case 0: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
      case 1:
        if (at < text.size()) text.erase(at, 1);
        break;
      default:
        if (at < text.size()) text[at] = c;
    }
  }
  return text;
}

std::string written(std::string_view text) {
  std::string out;
  json::write_string(text, out);
  return out;
}

}  // namespace

TEST_CASE(written_string_tokens_are_the_written_form_or_none) {
  // Spellings of one string in a text: the token is handed back exactly
  // when the writers would write the string so.
  struct Case {
    std::string token;
    bool written_form;
  };
  const std::string long_text(40, 'x');
  const std::vector<Case> spellings = {
      {"\"plain \xc3\xa9 text\"", true},
      {R"("quote \" backslash \\ controls \b\f\n\r\t")", true},
      {R"("\\\\\\\"\"\\")", true},
      {R"("")", true},
      {R"("solidus \/ escaped")", false},
      {R"("\u00e9 spelled out")", false},
      {R"("\u0001 control")", false},  // the written form, but not taken as one
      {R"("\u000a newline")", false},
      {R"("surrogates \ud83d\ude00")", false},
      {join({"\"", long_text, "\\\\\""}), true},
      {join({"\"", long_text, "\\/\""}), false},
      // Longer than the written form by one escape, with an escaped quote
      // where the written form would end.
      {R"("\/\"")", false},
      {R"("\/\\\"")", false},
      {R"("\u0041\"\"\"\"\"")", false},
  };
  // Other strings before it, some with escaped quotes and backslashes;
  // integers too long for 64 bits make the reader parse a rewritten text.
  const std::vector<std::string> befores = {
      "",
      R"("a\"b":"c\\","d":["\"",{"e\\\"":"\\"}],)",
      R"("n":123456789012345678901234567890,"m":[-99999999999999999999999],)",
  };
  for (const auto& before : befores) {
    for (const auto& [token, written_form] : spellings) {
      const std::string document = join({"{", before, "\"s\":", token, ",\"t\":\"after\\\"\"}"});
      std::string decoded = "<unread>";
      (void)json::with_dom(document, [&](simdjson::dom::element root) {
        decoded = std::string(*json::string_of(*json::member(root, "s")));
      });
      const std::string got = token_of_s(document);
      if (written_form) {
        CHECK(got == token);
        CHECK(got == written(decoded));
      } else {
        CHECK(got == "<none>");
      }
    }
  }
}

TEST_CASE(written_string_tokens_rest_on_raw_control_characters_being_refused) {
  // A token is judged by its length alone, which holds only while every
  // control character in a string has to be escaped.
  for (const std::string_view control : {std::string_view("\x01"), std::string_view("\n"), std::string_view("\t"),
                                         std::string_view("\x1f"), std::string_view("\0", 1)}) {
    CHECK(token_of_s(join({R"({"s":"a)", control, R"(b"})"})) == "<unread>");
  }
}

TEST_CASE(written_string_tokens_with_escapes_at_every_offset) {
  // Escapes are taken sixteen bytes at a time: one at every offset of a
  // block, before and after, and one split across two blocks.
  for (std::size_t offset = 0; offset < 40; ++offset) {
    for (const std::string_view escape : {"\\\\", "\\\"", "\\n", "\\/", "\\u0041"}) {
      const bool written_form = escape != "\\/" && escape != "\\u0041";
      const std::string token = join({"\"", std::string(offset, 'a'), escape, std::string(offset % 19, 'b'), "\\\\\\\"",
                                      std::string(33, 'c'), "\""});
      const std::string got = token_of_s(join({"{\"s\":", token, "}"}));
      CHECK(got == (written_form ? token : "<none>"));
    }
  }
}

TEST_CASE(written_string_tokens_only_near_the_start_of_their_own_document) {
  // A string past the scanned prefix is not looked for.
  const std::string filler(json::kRawTokenScanBytes, 'f');
  CHECK(token_of_s(join({R"({"pad":")", filler, R"(","s":"late"})"})) == "<none>");
  CHECK(token_of_s(join({R"({"s":"early","pad":")", filler, R"("})"})) == "\"early\"");

  // Strings of other documents, or not from a document at all, have none.
  const std::string outside = "not parsed";
  CHECK(!json::written_string_token(outside));
  (void)json::with_dom(R"({"s":"outer"})", [&](simdjson::dom::element outer) {
    const std::string_view outer_text = *json::string_of(*json::member(outer, "s"));
    CHECK(!json::written_string_token(outside));
    (void)json::with_dom(R"({"s":"inner"})", [&](simdjson::dom::element inner) {
      CHECK(!json::written_string_token(outer_text));
      CHECK(json::written_string_token(*json::string_of(*json::member(inner, "s"))) == "\"inner\"");
    });
    CHECK(json::written_string_token(outer_text) == "\"outer\"");
  });
  CHECK(!json::written_string_token(outside));
}

TEST_CASE(written_form_is_recognised_only_where_writing_keeps_the_text) {
  struct Case {
    std::string text;
    bool written_form;
  };
  const std::string deep_ok = join({std::string(json::kMaxDepth - 1, '['), std::string(json::kMaxDepth - 1, ']')});
  const std::string deep_edge = join({std::string(json::kMaxDepth, '['), std::string(json::kMaxDepth, ']')});
  const std::vector<Case> cases = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true},
      {R"([])", true},
      {R"({})", true},
      {R"("top")", true},
      {"0", true},
      {"-1", true},
      {"-9223372036854775808", true},
      {"18446744073709551615", true},
      {R"({"s":"q\" b\\ \b\f\n\r\t é 😀"})", true},
      {R"({"":1,"A":2,"a":3,"é":4})", true},
      {deep_ok, true},
      // Whitespace anywhere outside strings.
      {R"({"a": 1})", false},
      {R"({"a":1} )", false},
      {R"( {"a":1})", false},
      {"[1,\n2]", false},
      // Keys out of order, or repeated.
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"y":1,"x":2}})", false},
      // Escapes the writer does not use, or keys with escapes.
      {R"("a\/b")", false},
      {R"("\u00e9")", false},
      {R"("\u0001")", false},
      {R"({"\n":1})", false},
      // Numbers the writer writes otherwise (or that do not read as integers).
      {"-0", false},
      {"01", false},
      {"1.0", false},
      {"1e2", false},
      {"1e400", false},
      {"-0.0", false},
      {"18446744073709551616", false},
      {"-9223372036854775809", false},
      {"100000000000000000000000", false},
      // Not JSON at all.
      {"", false},
      {"{", false},
      {R"({"a":1,})", false},
      {"[1,]", false},
      {R"({"a"})", false},
      {R"({"a":1}{})", false},
      {"tru", false},
      {"nul", false},
      {"truex", false},
      {"\"unterminated", false},
      {"\"raw\ttab\"", false},
      {std::string("\"nul\0\"", 6), false},
      {"\"bad \xff utf-8\"", false},
      {"\"surrogate \xed\xa0\x80\"", false},
      {"[-]", false},
      {"+1", false},
      {deep_edge, false},  // left to the reader, which refuses it
  };
  for (const auto& [text, written_form] : cases) {
    const bool got = json::is_written_form(text);
    if (got != written_form) std::fprintf(stderr, "  %s: %d\n", text.substr(0, 60).c_str(), got);
    CHECK(got == written_form);
    if (written_form) CHECK(via_tree(text) == text);
  }
}

TEST_CASE(written_form_texts_read_and_write_back_unchanged) {
  // Whatever is_written_form() accepts must read, and write back to the
  // same bytes: over the parsing corpus, the writer's own output for it,
  // and random edits of written texts.
  const std::filesystem::path dir = "../shared/testdata/JSONTestSuite/test_parsing";
  std::vector<std::string> written_texts;
  std::size_t accepted = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string text = slurp(entry.path());
    if (json::is_written_form(text)) {
      ++accepted;
      CHECK(via_tree(text) == text);
    }
    const std::string rewritten = via_tree(text);
    if (rewritten == "<invalid>" || rewritten == "<unwritable>") continue;
    if (json::is_written_form(rewritten)) CHECK(via_tree(rewritten) == rewritten);
    written_texts.push_back(rewritten);
  }
  CHECK(accepted > 20);
  written_texts.push_back(R"({"a":[1,-2,{"b":"c\"\\\n","d":null}],"e":true,"f":"\u00e9"})");
  std::mt19937 random(7);
  const std::string alphabet = " \"\\,:[]{}0-1.eEtfnu/ab\n\x01\xc3\xa9\xff";
  for (int round = 0; round < 20000; ++round) {
    const std::string text = edited(written_texts[random() % written_texts.size()], alphabet, random);
    if (json::is_written_form(text) && via_tree(text) != text) {
      std::fprintf(stderr, "  accepted, but written otherwise: %s\n", text.substr(0, 80).c_str());
      CHECK(false);
    }
  }
}

namespace {

// append_compacted() of `text` after a prefix that must stay; "<refused>"
// when it turns the text away (and leaves the prefix alone).
std::string compacted(std::string_view text) {
  std::string out = "prefix";
  if (!json::append_compacted(text, out)) return out == "prefix" ? "<refused>" : "<refused, prefix spoiled>";
  return out.starts_with("prefix") ? out.substr(6) : "<prefix spoiled>";
}

}  // namespace

TEST_CASE(compacted_texts_are_what_the_writer_gives) {
  struct Case {
    std::string text;
    std::string expected;  // "<refused>" when turned away
  };
  const std::string deep_ok = join({std::string(json::kMaxDepth - 1, '['), std::string(json::kMaxDepth - 1, ']')});
  const std::string deep_edge = join({std::string(json::kMaxDepth, '['), std::string(json::kMaxDepth, ']')});
  const std::vector<Case> cases = {
      // Already written: copied.
      {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})"},
      {R"("q\" b\\ \n é")", R"("q\" b\\ \n é")"},
      {deep_ok, deep_ok},
      // Whitespace of every kind, anywhere outside strings.
      {" \t\r\n{ \"a\" : 1 ,\n\t\"b\" :[ 1 , 2 ] , \"c\" : { } , \"d\" : [ ] } \n",
       R"({"a":1,"b":[1,2],"c":{},"d":[]})"},
      {R"({"s": "keeps  inner : , spaces"})", R"({"s":"keeps  inner : , spaces"})"},
      // Members out of order, at every level, around nested objects.
      {R"({"b": 1, "a": 2})", R"({"a":2,"b":1})"},
      {R"({"id": 0, "title": "S", "pages": [0, 1]})", R"({"id":0,"pages":[0,1],"title":"S"})"},
      {R"({"z": {"y": 1, "x": {"w": 2, "v": 3}}, "a": [{"d": 4, "c": 5}]})",
       R"({"a":[{"c":5,"d":4}],"z":{"x":{"v":3,"w":2},"y":1}})"},
      {R"({"é":1,"a":2,"":3,"A":4,"aa":5})", R"({"":3,"A":4,"a":2,"aa":5,"é":1})"},
      // Repeated keys (the writer keeps the last) are left to it.
      {R"({"a": 1, "a": 2})", "<refused>"},
      {R"({"b": 1, "a": 2, "b": 3})", "<refused>"},
      // Numbers, escapes and keys the writer writes otherwise.
      {R"({"t": 0.5})", "<refused>"},
      {R"([1e2])", "<refused>"},
      {R"([-0])", "<refused>"},
      {R"(["\u00e9"])", "<refused>"},
      {R"(["a\/b"])", "<refused>"},
      {R"({"\n": 1})", "<refused>"},
      // Not JSON, or not JSON the reader takes.
      {"", "<refused>"},
      {" ", "<refused>"},
      {"{\"a\":1,}", "<refused>"},
      {"[1 2]", "<refused>"},
      {"{\"a\" 1}", "<refused>"},
      {"{\"a\":1} {}", "<refused>"},
      {"[1]\f", "<refused>"},
      {"[\x0b"
       "1]",
       "<refused>"},
      {"\"bad \xff utf-8\"", "<refused>"},
      {"[\"raw\ttab\"]", "<refused>"},
      {deep_edge, "<refused>"},
  };
  for (const auto& [text, expected] : cases) {
    const std::string got = compacted(text);
    if (got != expected) std::fprintf(stderr, "  %s: %s\n", text.substr(0, 60).c_str(), got.substr(0, 60).c_str());
    CHECK(got == expected);
    if (expected != "<refused>") CHECK(via_tree(text) == expected);
  }
}

TEST_CASE(compacted_texts_agree_with_the_writer_on_any_text) {
  // Values of every kind the compaction takes, printed with whitespace and
  // members in a shuffled order: taken, and written as the writer writes
  // them. Then random edits of such texts: whatever is taken is written as
  // the writer writes it.
  std::mt19937 random(11);
  std::function<void(std::string&, int)> print = [&](std::string& text, int depth) {
    auto space = [&] {
      static constexpr std::string_view kSpaces[] = {"", "", " ", "\n  ", "\t", "\r\n"};
      text.append(kSpaces[random() % std::size(kSpaces)]);
    };
    space();
    switch (depth > 3 ? random() % 4 : random() % 6) {
      case 0: text.append(std::to_string(static_cast<std::int64_t>(random()) - 2147483648LL)); break;
      case 1: text.append(random() % 2 ? "true" : random() % 2 ? "false" : "null"); break;
      case 2: text.append(random() % 2 ? R"("t\"x\\t\n")" : "\"caf\xc3\xa9\""); break;
      case 3: text.append("18446744073709551615"); break;
      case 4: {
        text.push_back('[');
        for (auto n = random() % 4; n != 0; --n) {
          print(text, depth + 1);
          if (n != 1) text.push_back(',');
        }
        space();
        text.push_back(']');
        break;
      }
      default: {
        std::vector<std::string> keys = {"a", "b", "ab", "B", "", "\xc3\xa9", "id", "title", "pages"};
        std::shuffle(keys.begin(), keys.end(), random);
        keys.resize(random() % 5);
        text.push_back('{');
        for (std::size_t i = 0; i < keys.size(); ++i) {
          space();
          text.append(join({"\"", keys[i], "\""}));
          space();
          text.push_back(':');
          print(text, depth + 1);
          if (i + 1 != keys.size()) text.push_back(',');
        }
        space();
        text.push_back('}');
      }
    }
    space();
  };
  std::vector<std::string> texts;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    print(text, 0);
    const std::string got = compacted(text);
    if (got != via_tree(text)) std::fprintf(stderr, "  %s: %s\n", text.substr(0, 80).c_str(), got.c_str());
    CHECK(got == via_tree(text));
    texts.push_back(std::move(text));
  }
  const std::string alphabet = " \"\\,:[]{}0-1.eEtfnu/ab\n\t\x01\xc3\xa9\xff";
  for (int round = 0; round < 20000; ++round) {
    const std::string text = edited(texts[random() % texts.size()], alphabet, random);
    const std::string got = compacted(text);
    if (got != "<refused>" && got != via_tree(text)) {
      std::fprintf(stderr, "  taken, but written otherwise: %s\n", text.substr(0, 80).c_str());
      CHECK(false);
    }
    CHECK(got.find("spoiled") == std::string::npos);
  }
}

TEST_CASE(compacting_nested_unordered_objects_stays_bounded) {
  // Each level out of order moves the levels inside it again: past a few
  // times the text's size the compaction leaves the text to the writer.
  std::string text;
  for (int level = 0; level < 400; ++level) text.append(R"({"z":0,"a":)");
  text.append(std::string(20000, '1').insert(0, "\"").append("\""));
  for (int level = 0; level < 400; ++level) text.push_back('}');
  CHECK(compacted(text) == "<refused>");
  CHECK(via_tree(text) != "<invalid>");
}

TEST_CASE(written_string_tokens_on_two_threads_at_once) {
  // Each thread finds the strings of the document it reads itself, small
  // ones (a retained parser) and ones past the retained size alike.
  auto run = [](char fill, int rounds, bool& all_found) {
    for (int round = 0; round < rounds; ++round) {
      const std::size_t size = round % 4 == 0 ? std::size_t{300} * 1024 : 64 + static_cast<std::size_t>(round);
      const std::string text =
          join({std::string(size, fill), "\\n\\\"", std::string(static_cast<std::size_t>(round % 16), fill)});
      const std::string token = join({"\"", text, "\""});
      all_found = all_found && token_of_s(join({R"({"k":"\"",)", R"("s":)", token, "}"})) == token;
    }
  };
  bool first = true;
  bool second = true;
  std::thread other(run, 'a', 200, std::ref(second));
  run('b', 200, first);
  other.join();
  CHECK(first);
  CHECK(second);
}
