// Compact JSON text recognised and written without building a value. The
// judge throughout is the slow way: parse the text and write it again with
// compact_json; the check may only say "compact" when that gives the same bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/compact_json.h"
#include "base/utf8.h"
#include "sqlite/compact_text.h"

namespace halvane::sqlite {
namespace {

using nlohmann::json;

// Parses with exceptions off, so malformed text comes back as a discarded value and yields false
// instead of throwing. Otherwise compact_json must reproduce the input byte for byte. For example,
// "1e3" parses, but the table marks it not compact because the writer gives other bytes for that
// value.
bool written_back_the_same(std::string_view text) {
  json value = json::parse(text.begin(), text.end(), nullptr, false);
  return !value.is_discarded() && compact_json(value) == text;
}

// One row of the table: a text and the answer that both the fast check and the slow round trip
// must give for it.
struct TextCase {
  std::string text;
  bool compact;
};

TEST(CompactText, RecognisesExactlyWhatTheWriterWrites) {
  // clang-format off
  const TextCase cases[] = {
      // literals and white space
      {"null", true}, {"true", true}, {"false", true}, {" null", false}, {"null ", false}, {"nul", false},
      {"nulll", false}, {"", false}, {"\xEF\xBB\xBFnull", false}, {"[1, 2]", false}, {"{\"a\" :1}", false},
      // numbers as written
      {"0", true}, {"-1", true}, {"5.0", true}, {"5", true}, {"1.5", true}, {"0.1", true}, {"-0.0", true},
      {"100.0", true}, {"1e+100", true}, {"1e3", false}, {"1E3", false}, {"1000.0", true}, {"-0", false},
      {"00", false}, {"01", false}, {"1.", false}, {".5", false}, {"+1", false}, {"1e", false}, {"-", false},
      {"5.00", false}, {"0.10000000000000001", false}, {"1e400", false}, {"1e-400", false}, {"5e-324", true},
      {"1.7976931348623157e+308", true}, {"1e-07", true}, {"1.0e-7", false}, {"1e+21", true}, {"1e21", false},
      {"9007199254740993.0", false},
      {"18446744073709551615", true}, {"18446744073709551616", false}, {"-9223372036854775808", true},
      {"-9223372036854775809", false}, {"123456789012345678901234567890", false},
      // strings: raw UTF-8, and only the writer's escapes
      {"\"\"", true}, {"\"plain text\"", true}, {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", true}, {"\"\x7F\"", true},
      {R"("q\"b\\n\nt\tb\bf\fr\r")", true}, {R"("\u0000\u0001\u001f")", true}, {R"("\u001F")", false},
      {R"("\u0008")", false}, {R"("\u000a")", false}, {R"("\u00e9")", false}, {R"("\u0041")", false},
      {R"("\/")", false}, {R"("\ud83d\ude00")", false}, {R"("\x")", false}, {R"("\u00")", false},
      {"\"a\nb\"", false}, {"\"\x01\"", false}, {"\"\xFF\"", false}, {"\"\xC3\"", false}, {"\"\xC0\xAF\"", false},
      {"\"\xED\xA0\x80\"", false}, {"\"\xF4\x90\x80\x80\"", false}, {"\"unterminated", false},
      {"\"a long run of plain text that spans several words of eight bytes \\\" then more\"", true},
      // objects: members in byte order of their unescaped names, none twice
      {"{}", true}, {"[]", true}, {R"({"a":2,"b":1})", true}, {R"({"b":1,"a":2})", false}, {R"({"a":1,"a":2})", false},
      {R"({"B":1,"a":2})", true}, {R"({"a":1,"ab":2})", true}, {R"({"ab":1,"a":2})", false},
      {R"({"a\n":1,"a!":2})", true}, {R"({"a!":2,"a\n":1})", false}, {R"({"a\"":1,"a\\":2})", true},
      {"{\"\xC3\xA9\":1,\"z\":2}", false}, {"{\"z\":2,\"\xC3\xA9\":1}", true},
      {R"({"a":{"c":[1,{"d":true,"e":null}]},"b":"x"})", true}, {R"({"a":{"c":[1,{"e":null,"d":true}]}})", false},
      {R"({"a":1,})", false}, {R"([1,])", false}, {R"({"a"})", false}, {R"({1:2})", false}, {"[1]]", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Each row is judged twice. If only this line fails, the check is at fault; if the next line
    // also fails, the row itself is wrong.
    EXPECT_EQ(is_compact_json(c.text), c.compact) << c.text;
    EXPECT_EQ(written_back_the_same(c.text), c.compact) << c.text;
  }
  // Nesting beyond the check's depth is left to the parser and the writer,
  // which give the same bytes the slow way.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  EXPECT_FALSE(is_compact_json(deep));
  EXPECT_TRUE(written_back_the_same(deep));
  // Two hundred levels still lie within the check's depth, so the same shape is recognised there.
  // The limit therefore falls somewhere between 200 and 300 levels.
  EXPECT_TRUE(is_compact_json(std::string(200, '[') + std::string(200, ']')));
}

TEST(CompactText, StringsAreWrittenAsTheWriterWritesThem) {
  const std::string cases[] = {"",
                               "plain",
                               "q\"b\\",
                               "\b\t\n\f\r",
                               std::string("\0\x01\x1F\x7F", 4),
                               "/",
                               "caf\xC3\xA9 \xF0\x9F\x98\x80",
                               "\xE2\x80\xA8"};
  for (const auto& text : cases) {
    // Starting from "x" shows that append_json_string adds to the end of the output and keeps what
    // is already there.
    std::string out = "x";
    append_json_string(out, text);
    EXPECT_EQ(out, "x" + compact_json(json(text))) << text;
  }
  // Bytes that are not UTF-8 are repaired as a key read from a column is.
  for (const std::string text : {"a\xFF", "\xC3", "\xED\xA0\x80z", "\xF0\x9F\x98"}) {
    std::string out;
    append_json_string(out, text);
    // The expected bytes come from repairing the input with lossy_utf8 before writing it. The
    // append must repair invalid input in that same way and must not refuse it.
    EXPECT_EQ(out, compact_json(json(lossy_utf8(text)))) << text;
  }
}

// ---- seeded random texts ------------------------------------------------------

class RandomJson {
 public:
  // A fixed seed makes mt19937 give the same sequence each run, so a failing seed can be replayed
  // from the SCOPED_TRACE message.
  explicit RandomJson(std::uint32_t seed) : random_(seed) {}

  // Returns a value from 0 to n - 1 inclusive, so n must be at least 1.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  json value(int depth) {
    // Past depth 3 only the first six choices are drawn, which leaves out the array (6) and object
    // (default) cases. Nesting therefore stops growing: at depth 4, below(6) can only yield
    // scalars.
    switch (below(depth > 3 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return below(2) == 0;
      case 2: return integer();
      case 3: return real();
      case 4:
      case 5: return text();
      case 6: {
        json array = json::array();
        // below(4) gives 0 to 3 elements, so empty arrays come up about a quarter of the time.
        for (int i = below(4); i > 0; --i) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        json object = json::object();
        // Assigning through operator[] makes a repeated generated key keep only its last value.
        // text() can return an empty string, so "" is a possible key.
        for (int i = below(4); i > 0; --i) object[text()] = value(depth + 1);
        return object;
      }
    }
  }

  // Number texts from the reader's grammar, leading zeros and all.
  std::string number_text() {
    std::string out = below(3) == 0 ? "-" : "";
    // A third of the time the integer part is 20 digits, which can pass the 64-bit range.
    // Otherwise it is 1 to 4 digits. Leading zeros are allowed, so texts such as "00" or "-01.5"
    // appear.
    for (int i = below(3) == 0 ? 20 : 1 + below(4); i > 0; --i) out += static_cast<char>('0' + below(10));
    if (below(2) == 0) {
      out += '.';
      for (int i = 1 + below(3); i > 0; --i) out += static_cast<char>('0' + below(10));
    }
    if (below(3) == 0) {
      out += below(2) == 0 ? 'e' : 'E';
      if (below(2) == 0) out += below(2) == 0 ? '+' : '-';
      for (int i = 1 + below(3); i > 0; --i) out += static_cast<char>('0' + below(10));
    }
    return out;
  }

  // One byte inserted, removed or changed, or a space put in.
  std::string mutated(std::string text) {
    // The position ranges from 0 to size - 1. An empty text uses 0, where only an insert is
    // possible; the erase and change cases below skip it.
    const std::size_t at = text.empty() ? 0 : static_cast<std::size_t>(below(static_cast<int>(text.size())));
    static const char kBytes[] = {' ', '"', '\\', ',', ':', '{', '}',    '[',    ']',    '0',
                                  '1', 'e', '.',  '-', 'a', 'u', '\x01', '\x7F', '\xC3', '\xA9'};
    // kBytes is a char array, so sizeof gives its 20 entries directly.
    const char byte = kBytes[below(sizeof kBytes)];
    switch (below(3)) {
      case 0: text.insert(at, 1, byte); break;
      case 1:
        if (!text.empty()) text.erase(at, 1);
        break;
      default:
        if (!text.empty()) text[at] = byte;
        break;
    }
    return text;
  }

 private:
  json integer() {
    switch (below(4)) {
      // Half the draws are the two extremes, int64 minimum and uint64 maximum, which the table
      // marks as the edges of what is accepted.
      case 0: return std::numeric_limits<std::int64_t>::min();
      case 1: return std::numeric_limits<std::uint64_t>::max();
      default: return std::uniform_int_distribution<std::int64_t>(-100000, 100000)(random_);
    }
  }
  json real() {
    switch (below(3)) {
      // Gives multiples of 1/8 from -4.0 to 3.875, all exactly representable. For example,
      // below(64) = 3 gives 3/8 - 4 = -3.625.
      case 0: return below(64) / 8.0 - 4.0;
      // Scales a value in (-1, 1) by 2 raised to a power from -100 to 99, which spreads magnitudes
      // over many exponents.
      case 1: return std::ldexp(std::uniform_real_distribution<double>(-1, 1)(random_), below(200) - 100);
      default: {
        // Two 32-bit draws are joined into 64 bits and copied into a double, so any bit pattern
        // can occur. Infinities and NaNs are replaced by 0.5 so that the value is always finite.
        std::uint64_t bits = random_();
        bits = (bits << 32) | random_();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return std::isfinite(value) ? value : 0.5;
      }
    }
  }
  std::string text() {
    static const char* const kPieces[] = {"a",
                                          "b",
                                          "B",
                                          "key",
                                          "\"",
                                          "\\",
                                          "/",
                                          "\n",
                                          "\t",
                                          "\x01",
                                          "\x1F",
                                          "\x7F",
                                          "\xC3\xA9",
                                          "\xF0\x9F\x98\x80",
                                          "\xE2\x80\xA8",
                                          " "};
    std::string out;
    // Joins 0 to 4 pieces, each chosen from the 16 above. These mix quotes, backslashes, control
    // bytes, DEL and multi-byte UTF-8.
    for (int i = below(5); i > 0; --i) out += kPieces[below(sizeof kPieces / sizeof *kPieces)];
    return out;
  }

  std::mt19937 random_;
};

TEST(CompactText, AgreesWithParsingAndWritingOnRandomTexts) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomJson random(seed);
    const json value = random.value(0);
    const std::string text = compact_json(value);
    // Whatever compact_json writes must be recognised as compact; a failure here ends the seed.
    ASSERT_TRUE(is_compact_json(text)) << text;
    std::string key_out;
    // A string value is used as the key itself. Any other value uses its whole written text, whose
    // quotes and backslashes then need escaping.
    const std::string key = value.is_string() ? value.get<std::string>() : text;
    append_json_string(key_out, key);
    ASSERT_EQ(key_out, compact_json(json(key)));
    for (const std::string& other :
         {value.dump(1), random.mutated(text), random.mutated(random.mutated(text)), random.number_text()}) {
      // Indented dumps, one or two mutations and raw number texts may or may not be compact. The
      // check only has to agree with the slow round trip on each.
      ASSERT_EQ(is_compact_json(other), written_back_the_same(other)) << other;
    }
  }
}

}  // namespace
}  // namespace halvane::sqlite
