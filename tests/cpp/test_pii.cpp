// The redaction engine: categories with their validators, overlaps, Unicode
// around findings, the engine cache, threads, and the rewritten scans held to
// the plain expressions on generated texts.
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "velmor/pii/engine.hpp"
#include "velmor/pii/patterns.hpp"

using namespace velmor::pii;

namespace {

std::shared_ptr<const PiiEngine> make_engine(std::vector<std::string> disabled = {}, EngineOptions options = {}) {
  auto engine = PiiEngine::create(disabled, options);
  if (!engine) {
    std::fprintf(stderr, "engine build failed: %s\n", engine.error().message().c_str());
    std::abort();
  }
  return *engine;
}

const PiiEngine& default_engine() {
  static const auto engine = make_engine();
  return *engine;
}

// The masked text, or the input itself when nothing was found; "<error>" on failure.
std::string mask(const PiiEngine& engine, std::string_view text) {
  auto result = engine.mask_text(text);
  if (!result) return "<error>";
  return *result ? **result : std::string(text);
}

std::string mask(std::string_view text) { return mask(default_engine(), text); }

bool unchanged(std::string_view text) {
  auto result = default_engine().mask_text(text);
  return result && !*result;
}

std::vector<Finding> findings(const PiiEngine& engine, std::string_view text, bool* ok = nullptr) {
  std::vector<Finding> out;
  const auto status = engine.find(text, out);
  if (ok) *ok = static_cast<bool>(status);
  return out;
}

bool same(const std::vector<Finding>& a, const std::vector<Finding>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].start != b[i].start || a[i].end != b[i].end || a[i].row != b[i].row) return false;
  return true;
}

std::string repeat(std::string_view piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out.append(piece);
  return out;
}

}  // namespace

TEST_CASE(pii_masks_each_category) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"write to john.doe+tag@mail.example.co.uk today", "write to [EMAIL] today"},
      {"call (555) 123-4567 now", "call [PHONE] now"},
      {"call +1 555.123.4567", "call [PHONE]"},
      {"card 4111 1111 1111 1111.", "card ****-****-****-1111."},
      {"card 4111-1111-1111-1111", "card ****-****-****-1111"},
      {"card 4111 1111 1111 1111 22", "card ****-****-****-1111 22"},
      {"ssn 123-45-6789", "ssn [SSN]"},
      {"host 10.0.0.1:80", "host [IP_ADDRESS]:80"},
      {"v6 2001:db8::1 and fe80::1ff:fe23:4567:890a.", "v6 [IP_ADDRESS] and fe80::1ff:fe23:4567:890a."},
      {"full 2001:0db8:85a3:0000:0000:8a2e:0370:7334", "full [IP_ADDRESS]"},
      {"aba 021000021", "aba [BANK_ROUTING]"},
      {"iban GB82WEST12345698765432 ok", "iban [IBAN] ok"},
      {"iban DE89370400440532013000", "iban [IBAN]"},
      {"key sk-proj_AbCdEfGhIjKlMnOpQrSt", "key [SECRET]"},
      {"aws AKIAIOSFODNN7EXAMPLE", "aws [SECRET]"},
      {"gh ghp_0123456789abcdefghijABCDEFGHIJ012345", "gh [SECRET]"},
      {"slack xoxb-1234567890-abcdef", "slack [SECRET]"},
      {"google AIzaSyA-1234567890abcdefghijklmnopqrstu", "google [SECRET]"},
      {"Authorization: Bearer abcdefghijklmnop1234==", "Authorization: [SECRET]"},
      {"h: BEARER\t\tabcdefghijklmnop1234", "h: [SECRET]"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n-----END RSA PRIVATE KEY-----\nafter", "[SECRET]\nafter"},
      {"-----BEGIN PRIVATE KEY-----x-----END EC PRIVATE KEY----- -----END PRIVATE KEY-----",
       "[SECRET] -----END PRIVATE KEY-----"},
  };
  for (const auto& c : cases) {
    const std::string got = mask(c.text);
    if (got != c.expected) std::fprintf(stderr, "  %s\n  -> %s\n  != %s\n", c.text, got.c_str(), c.expected);
    CHECK(got == c.expected);
  }
}

TEST_CASE(pii_leaves_rejected_candidates) {
  const char* texts[] = {
      "4111 1111 1111 1112",  // Luhn fails, no shorter candidate of 13 digits passes
      "000-12-3456",
      "666-12-3456",
      "900-12-3456",
      "123-00-4567",
      "123-45-0000",
      "999.1.1.1",
      "1.2.3.4.5",
      "01.2.3.4",
      "1.2.3.256",
      "a:b:c",
      "1:2:3:4:5:6:7:8:9",  // not IPv6 addresses
      "000000000",
      "123456789",               // routing: all zero, checksum fails
      "GB82WEST12345698765433",  // IBAN checksum
      "sk-short",
      "AKIAIOSFODNN7EXAMPLEX",
      "bearer short",
      "ghp_tooShort",
      "-----BEGIN RSA PRIVATE KEY----- no end",
      "xjohn@example.c",
      "nobody@localhost",
      "nothing to see here",
      "",
  };
  for (const char* text : texts) {
    if (!unchanged(text)) std::fprintf(stderr, "  changed: %s -> %s\n", text, mask(text).c_str());
    CHECK(unchanged(text));
  }
}

TEST_CASE(pii_validators) {
  CHECK(luhn_valid("4111111111111111"));
  CHECK(luhn_valid("4111-1111-1111-1111"));
  CHECK(luhn_valid("378282246310005"));  // 15 digits
  CHECK(luhn_valid("6011111111111117"));
  CHECK(!luhn_valid("4111111111111112"));
  CHECK(!luhn_valid("0000000000"));            // too few digits
  CHECK(!luhn_valid("00000000000000000000"));  // 20 digits
  CHECK(luhn_valid("0000000000000"));          // 13 zeros pass the sum

  CHECK(ssn_valid("123-45-6789"));
  CHECK(ssn_valid("899-99-9999"));
  CHECK(!ssn_valid("000-12-3456"));
  CHECK(!ssn_valid("666-12-3456"));
  CHECK(!ssn_valid("900-12-3456"));
  CHECK(!ssn_valid("123-00-4567"));
  CHECK(!ssn_valid("123-45-0000"));
  CHECK(!ssn_valid("123456789"));

  CHECK(ipv4_valid("0.0.0.0"));
  CHECK(ipv4_valid("255.255.255.255"));
  CHECK(ipv4_valid("10.0.0.1"));
  CHECK(!ipv4_valid("256.1.1.1"));
  CHECK(!ipv4_valid("01.2.3.4"));
  CHECK(!ipv4_valid("1.2.3"));
  CHECK(!ipv4_valid("1.2.3.4.5"));
  CHECK(!ipv4_valid("1..3.4"));
  CHECK(!ipv4_valid("1.2.3.4."));

  for (const char* good : {"2001:db8::1", "::", "::1", "1::", "1:2:3:4:5:6:7:8", "1::8", "1:2:3:4:5:6:7::",
                           "::2:3:4:5:6:7:8", "::ffff:10.0.0.1", "1:2:3:4:5:6:1.2.3.4", "fe80::1ff:fe23:4567:890a"}) {
    if (!ipv6_valid(good)) std::fprintf(stderr, "  rejected %s\n", good);
    CHECK(ipv6_valid(good));
  }
  for (const char* bad : {"1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1::2::3", ":::", "1:::2", "12345::", "g::1",
                          "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "1.2.3.4::", "1:2:3:4:5:6:7:1.2.3.4",
                          ":1:2:3:4:5:6:7", "1:2:3:4:5:6:7:", "", "::01.2.3.4"}) {
    if (ipv6_valid(bad)) std::fprintf(stderr, "  accepted %s\n", bad);
    CHECK(!ipv6_valid(bad));
  }

  CHECK(aba_valid("021000021"));
  CHECK(aba_valid("011000015"));
  CHECK(!aba_valid("000000000"));
  CHECK(!aba_valid("021000022"));
  CHECK(!aba_valid("02100002"));

  for (const char* good : {"GB82WEST12345698765432", "DE89370400440532013000", "FR1420041010050500013M02606",
                           "NL91ABNA0417164300", "CH9300762011623852957"})
    CHECK(iban_valid(good));
  CHECK(!iban_valid("GB82WEST12345698765433"));
  CHECK(!iban_valid("GB82west12345698765432"));
  CHECK(!iban_valid("GB8"));

  CHECK(velmor::pii::apply(std::nullopt, "4111 1111 1111 1111") == "****-****-****-1111");
  CHECK(velmor::pii::apply(std::nullopt, "12") == "****-****-****-12");
  CHECK(velmor::pii::apply(std::string_view("[SSN]"), "123-45-6789") == "[SSN]");
}

TEST_CASE(pii_no_finding_is_reported_as_such) {
  auto result = default_engine().mask_text("plain words, 12 numbers and a.b");
  CHECK(result && !*result);
  auto masked = default_engine().mask_text("mail a@b.io");
  CHECK(masked && *masked && **masked == "mail [EMAIL]");
}

TEST_CASE(pii_invalid_utf8_fails) {
  auto result = default_engine().mask_text(std::string_view("a@b.io \xff", 9));
  CHECK(!result);
  CHECK(!result && result.error().message == "text is not valid UTF-8");
}

TEST_CASE(pii_unicode_around_findings) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"Grüße an jürgen.müller@example.de — danke", "Grüße an jürgen.mü[EMAIL] — danke"},
      {"東京 10.0.0.1 🙂", "東京 [IP_ADDRESS] 🙂"},
      {"—10.0.0.1—", "—[IP_ADDRESS]—"},
      {"é10.0.0.1", "é10.0.0.1"},                    // a letter before: no word boundary
      {"10.0.0.1é", "10.0.0.1é"},                    // a letter after
      {"10.0.0.1\u00a0x", "[IP_ADDRESS]\u00a0x"},    // no-break space is not a word character
      {"4111111111111111東", "4111111111111111東"},  // CJK letter after the digits
      {"４111111111111111", "４111111111111111"},    // a full-width digit is a word character
      {"٣123-45-6789", "٣123-45-6789"},              // so is an Arabic-Indic digit
      {"«123-45-6789»", "«[SSN]»"},
      {"Bearer\u3000abcdefghijklmnop1234 ok", "[SECRET] ok"},  // ideographic space is \s
      {"ünïcödé 2001:db8::1 ünïcödé", "ünïcödé [IP_ADDRESS] ünïcödé"},
      {"xAKIAIOSFODNN7EXAMPLE", "xAKIAIOSFODNN7EXAMPLE"},
      {"ñAKIAIOSFODNN7EXAMPLE", "ñAKIAIOSFODNN7EXAMPLE"},
      {"·AKIAIOSFODNN7EXAMPLE", "·[SECRET]"},
  };
  for (const auto& c : cases) {
    const std::string got = mask(c.text);
    if (got != c.expected) std::fprintf(stderr, "  %s\n  -> %s\n  != %s\n", c.text, got.c_str(), c.expected);
    CHECK(got == c.expected);
  }
}

TEST_CASE(pii_overlaps_and_containment) {
  // The bearer credential contains the OpenAI key: one mask.
  CHECK(mask("Bearer sk-abcdefghijklmnopqrstuvwx") == "[SECRET]");
  // The e-mail contains the phone number before its '@'.
  CHECK(mask("+1-555-123-4567@example.com") == "[EMAIL]");
  const std::string text = "0123456789abcdef";
  const auto row_email = static_cast<std::uint8_t>(0);
  const auto row_ssn = static_cast<std::uint8_t>(3);
  // Equal spans: the earlier row wins (find() keeps table order for ties).
  const std::vector<Finding> tie = {{2, 6, row_email}, {2, 6, row_ssn}};
  CHECK(assemble(text, tie) == "01[EMAIL]6789abcdef");
  // Longer first at the same start; a finding inside it is dropped.
  const std::vector<Finding> nested = {{2, 10, row_ssn}, {2, 6, row_email}, {3, 5, row_email}};
  CHECK(assemble(text, nested) == "01[SSN]abcdef");
  // A partial overlap: the second mask follows the first directly.
  const std::vector<Finding> partial = {{2, 8, row_email}, {5, 12, row_ssn}};
  CHECK(assemble(text, partial) == "01[EMAIL][SSN]cdef");
}

TEST_CASE(pii_partial_overlap_from_text) {
  // The phone number (row 2) ends inside the card number (row 3) that starts
  // in its middle: the card mask follows the phone mask directly.
  const std::string text = "(428) 699-5199-2 0 3 0 2 6 0 3 8 0 3 9=naïveé";
  const auto found = findings(default_engine(), text);
  CHECK(found.size() == 2 && found[0].row == 1 && found[1].row == 2 && found[1].start < found[0].end &&
        found[1].end > found[0].end);
  CHECK(mask(text) == "[PHONE]****-****-****-6038 0 3 9=naïveé");
}

TEST_CASE(pii_disabled_categories) {
  const auto no_email = make_engine({"email"});
  CHECK(mask(*no_email, "a@example.com 123-45-6789") == "a@example.com [SSN]");
  const auto no_secret = make_engine({"secret", "ip_address"});
  CHECK(mask(*no_secret, "AKIAIOSFODNN7EXAMPLE 10.0.0.1 a@b.io") == "AKIAIOSFODNN7EXAMPLE 10.0.0.1 [EMAIL]");
  CHECK(no_secret->rows().size() == 6);

  auto bad = PiiEngine::create(std::vector<std::string>{"email", "Email"});
  CHECK(!bad);
  CHECK(!bad && bad.error().message() ==
                    "unknown PII category: \"Email\" (known: email, phone_number, credit_card, us_ssn, ip_address, "
                    "us_bank_routing, iban, secret)");
  auto quoted = PiiEngine::create(std::vector<std::string>{"a\"b\\c\n\x01"});
  CHECK(!quoted && quoted.error().message().starts_with("unknown PII category: \"a\\\"b\\\\c\\n\\u{1}\" (known: "));
}

TEST_CASE(pii_engine_cache) {
  auto a = engine_for(std::vector<std::string>{"secret", "email", "secret"});
  auto b = engine_for(std::vector<std::string>{"email", "secret"});
  CHECK(a && b && a->get() == b->get());
  auto all1 = engine_for(std::vector<std::string>{});
  auto all2 = engine_for(std::vector<std::string>{});
  CHECK(all1 && all2 && all1->get() == all2->get() && all1->get() != a->get());
  // A failed build stores nothing and fails the same way again.
  for (int i = 0; i < 2; ++i) {
    auto bad = engine_for(std::vector<std::string>{"email", "nope"});
    CHECK(!bad && bad.error().kind == PiiError::Kind::unknown_category && bad.error().name == "nope");
  }
}

TEST_CASE(pii_threads_share_one_engine) {
  auto engine = engine_for(std::vector<std::string>{});
  CHECK(static_cast<bool>(engine));
  std::vector<std::string> texts;
  std::mt19937 rng(7);
  const char* pieces[] = {"a@b.io ",
                          "4111 1111 1111 1111 ",
                          "10.0.0.1 ",
                          "2001:db8::1 ",
                          "téxt ",
                          "123-45-6789 ",
                          "Bearer abcdefghijklmnopqrstu ",
                          "GB82WEST12345698765432 ",
                          "plain ",
                          "東京 "};
  for (int i = 0; i < 200; ++i) {
    std::string t;
    for (int j = 0; j < 40; ++j) t += pieces[rng() % std::size(pieces)];
    texts.push_back(t);
  }
  std::vector<std::string> expected;
  for (const auto& t : texts) expected.push_back(mask(**engine, t));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      // Each thread also asks the cache, as the encoders do.
      auto mine = engine_for(std::vector<std::string>{});
      for (int round = 0; round < 5; ++round)
        for (std::size_t i = 0; i < texts.size(); ++i) {
          const std::size_t j = (i + static_cast<std::size_t>(k) * 31) % texts.size();
          if (mask(**mine, texts[j]) != expected[j]) ++mismatches;
        }
    });
  }
  for (auto& t : threads) t.join();
  CHECK(mismatches.load() == 0);
}

// --- The rewritten scans against the plain expressions ----------------------

namespace {

struct Alphabet {
  const char* name;
  std::vector<const char*> pieces;
};

const std::vector<Alphabet>& alphabets() {
  static const std::vector<Alphabet> all = {
      {"card", {"0", "1", "4", "7", "9", "4111", "1111", " ", " ", "-", "-", "a", "_", ".", "é", "東", "\n"}},
      {"ipv4", {"0", "1", "2", "5", "9", "25", "255", "256", "1234", ".", ".", ".", "a", " ", "é", "_", "٣"}},
      {"ipv6", {"0", "a", "f", "F", "1", "db8", "abcd", "12345", ":", ":", "::", "g", "_", "é", " ", ".", "z"}},
      {"email", {"a", "Z", "0", ".", "_", "%", "+", "-", "@", "@", "é", " ", "com", "x.io", ".c", "東"}},
      {"bearer",
       {"bearer", "BEARER", "Bearer", "bEaReR", "b", "ear", " ", " ", "\t", "\u3000", "abcdefghijklmnop", "=",
        "==", "_", "é", "x", "."}},
      {"pem",
       {"-----BEGIN ", "-----END ", "RSA ", "PRIVATE KEY-----", "PRIVATE KEY", "-", "--", "\n", "abc", " ", "EC "}},
      {"phone", {"+1", "+1 ", "(", ")", "555", "123", "4567", "12", "1", "0", " ", ".", "-", "x", "é", "_"}},
      {"digit groups", {"123", "45", "6789", "021000021", "12345678", "1", "0", "-", "-", " ", "a", "_", "é", "٣"}},
      {"iban", {"GB", "82", "WEST", "1234", "5698765432", "A", "Z", "0", "9", " ", "a", "_", "é", "-"}},
      {"secret prefixes",
       {"sk-", "AKIA", "AIza", "ghp_", "gho_", "gh", "xoxb-", "xox", "s", "k", "-", "_", "A", "Z", "abcdEFGH1234",
        "0123456789", " ", "é", "K"}},
      {"mixed",
       {"a@b.io",
        "4111 1111 1111 1111",
        "1",
        ".",
        ":",
        "-",
        " ",
        "2001:db8::",
        "10.0.0.1",
        "é",
        "x",
        "123-45-6789",
        "Bearer ",
        "abcdefghijklmnopq",
        "sk-",
        "AKIA",
        "GB82WEST12345698765432",
        "(555) ",
        "123-4567",
        "+1 ",
        "021000021",
        "\t",
        "東"}},
  };
  return all;
}

std::string random_text(std::mt19937& rng, const Alphabet& alphabet, std::size_t max_pieces) {
  std::string out;
  const std::size_t count = rng() % (max_pieces + 1);
  for (std::size_t i = 0; i < count; ++i) out += alphabet.pieces[rng() % alphabet.pieces.size()];
  return out;
}

}  // namespace

TEST_CASE(pii_rewritten_scans_equal_plain_search) {
  const auto fast = make_engine();
  const auto fast_interpreted = make_engine({}, EngineOptions{false, false});
  const auto plain = make_engine({}, EngineOptions{true, true});
  std::mt19937 rng(12345);
  int mismatches = 0;
  for (const Alphabet& alphabet : alphabets()) {
    for (int i = 0; i < 4000; ++i) {
      const std::string text = random_text(rng, alphabet, 40);
      bool ok1 = false, ok2 = false, ok3 = false;
      const auto a = findings(*fast, text, &ok1);
      const auto b = findings(*plain, text, &ok2);
      const auto c = findings(*fast_interpreted, text, &ok3);
      if (!ok1 || !ok2 || !ok3 || !same(a, b) || !same(a, c)) {
        if (++mismatches <= 5) std::fprintf(stderr, "  [%s] mismatch on: %s\n", alphabet.name, text.c_str());
      }
    }
  }
  CHECK(mismatches == 0);
}

TEST_CASE(pii_rewritten_scans_on_long_runs) {
  // Long runs, still short enough for the plain search's matcher stack.
  const auto fast = make_engine();
  const auto plain = make_engine({}, EngineOptions{true, true});
  const std::vector<std::string> texts = {
      repeat("1.", 3000),
      repeat("1.", 3000) + "1x",
      repeat("1.", 3001) + "1111 10.0.0.1",
      "10.0.0.1." + repeat("1.", 2000),
      repeat("a:", 3000),
      repeat("a:", 3000) + "g",
      "a:b:" + repeat(":", 3000) + "g 1:2::3",
      repeat("abcd:", 2000) + "zz",
      repeat("1 ", 3000),
      repeat("4111 1111 1111 1112 ", 300),
      repeat("a", 5000) + "@" + repeat("b", 5000) + "@c.io",
      repeat("a.", 3000) + "@x" + repeat(".y", 3000),
      repeat("-----BEGIN RSA PRIVATE KEY-----\n", 300) + "-----END X PRIVATE KEY-----" +
          repeat("-----BEGIN RSA PRIVATE KEY-----\n", 300),
  };
  for (const auto& text : texts) {
    bool ok1 = false, ok2 = false;
    const auto a = findings(*fast, text, &ok1);
    const auto b = findings(*plain, text, &ok2);
    if (!ok1 || !ok2 || !same(a, b))
      std::fprintf(stderr, "  long-run mismatch (%d %d, %zu vs %zu findings) on %.40s...\n", ok1, ok2, a.size(),
                   b.size(), text.c_str());
    CHECK(ok1 && ok2 && same(a, b));
  }
}

TEST_CASE(pii_adversarial_inputs_complete) {
  // Inputs that make a naive backtracking search quadratic or exhaust its
  // stack: the engine must finish them (JIT and interpreter) with no error.
  const std::size_t size = 256 * 1024;
  const std::vector<std::string> inputs = {
      repeat("a", size),
      repeat("a", size) + "@",
      repeat("a", size / 2) + "@" + repeat("b", size / 2),
      repeat("1.", size),
      repeat("1234.", size),
      repeat("a:", size),
      repeat("ab:", size) + "_",
      "a:b:" + repeat(":", size) + "g",
      repeat("4111 1111 1111 1112 ", size),
      repeat("1 ", size),
      repeat("1", size),
      repeat("-----BEGIN RSA PRIVATE KEY-----\n", size),
      repeat("bearer ", size),
      repeat("bearer" + std::string(40, ' '), size),
  };
  const auto jit = make_engine();
  const auto interpreted = make_engine({}, EngineOptions{false, false});
  for (const auto& text : inputs) {
    auto a = jit->mask_text(text);
    auto b = interpreted->mask_text(text);
    if (!a || !b)
      std::fprintf(stderr, "  failed on %.20s...: %s\n", text.c_str(), (!a ? a.error() : b.error()).message.c_str());
    CHECK(a && b && *a == *b);
  }
}
