#include "sqlite/compact_text.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace halvane::sqlite {

namespace {

// Deeper values are left to the parser and the writer, which keeps the
// check's own recursion shallow.
constexpr int kMaxDepth = 256;

// Length of the well-formed UTF-8 sequence that starts at `at`, or 0.
std::size_t utf8_length(std::string_view s, std::size_t at) {
  std::size_t stop = 0;
  return utf8_sequence_length(s, at, stop);
}

// Whether any of eight bytes is a quotation mark, a backslash, a control
// character or part of a multi-byte character: string text is mostly plain
// ASCII, and this lets the check pass over it a word at a time.
bool any_special(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  return ((word & kHighs) | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\')) | below_space) != 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the writer uses lower case only
}

// The control characters the writer gives a short escape.
char short_escape(unsigned char c) {
  switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
  }
}

// The characters of a member name whose escapes are the writer's own.
std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    const char e = raw[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'u':
        out += static_cast<char>(hex_digit(raw[i + 3]) * 16 + hex_digit(raw[i + 4]));
        i += 4;
        break;
      default: out += e; break;  // '"' and '\\'
    }
  }
  return out;
}

class CompactCheck {
 public:
  explicit CompactCheck(std::string_view text) : s_(text) {}

  bool whole() { return value(0) && at_ == s_.size(); }

 private:
  bool at(char c) const { return at_ < s_.size() && s_[at_] == c; }
  bool digit() const { return at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9'; }

  bool value(int depth) {
    if (at_ >= s_.size()) return false;
    switch (s_[at_]) {
      case '{': return depth < kMaxDepth && object(depth + 1);
      case '[': return depth < kMaxDepth && array(depth + 1);
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool word(std::string_view literal) {
    if (s_.substr(at_, literal.size()) != literal) return false;
    at_ += literal.size();
    return true;
  }

  bool array(int depth) {
    ++at_;
    if (at(']')) {
      ++at_;
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      if (at(',')) {
        ++at_;
        continue;
      }
      if (!at(']')) return false;
      ++at_;
      return true;
    }
  }

  bool object(int depth) {
    ++at_;
    if (at('}')) {
      ++at_;
      return true;
    }
    // The writer keeps members in a map: each name comes after the one
    // before it, compared as unescaped bytes, and none twice.
    std::string_view previous;
    std::string previous_unescaped;
    bool first = true;
    for (;;) {
      if (!at('"')) return false;
      const std::size_t start = at_;
      bool escaped = false;
      if (!string(escaped)) return false;
      const std::string_view raw = s_.substr(start + 1, at_ - start - 2);
      std::string unescaped;
      std::string_view name = raw;
      if (escaped) {
        unescaped = unescape(raw);
        name = unescaped;
      }
      if (!first && previous.compare(name) >= 0) return false;
      first = false;
      if (escaped) {
        previous_unescaped = std::move(unescaped);
        previous = previous_unescaped;
      } else {
        previous = raw;
      }
      if (!at(':')) return false;
      ++at_;
      if (!value(depth)) return false;
      if (at(',')) {
        ++at_;
        continue;
      }
      if (!at('}')) return false;
      ++at_;
      return true;
    }
  }

  // From the opening quotation mark to just past the closing one.
  bool string(bool& escaped) {
    ++at_;
    for (;;) {
      while (s_.size() - at_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, s_.data() + at_, sizeof word);
        if (any_special(word)) break;
        at_ += 8;
      }
      if (at_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
        escaped = true;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++at_;
      } else {
        const std::size_t length = utf8_length(s_, at_);
        if (length == 0) return false;
        at_ += length;
      }
    }
  }

  // Only the escapes the writer makes: \" \\ \b \t \n \f \r, and \u00xx for
  // the other control characters.
  bool escape() {
    if (s_.size() - at_ < 2) return false;
    const char e = s_[at_ + 1];
    if (e == '"' || e == '\\' || e == 'b' || e == 't' || e == 'n' || e == 'f' || e == 'r') {
      at_ += 2;
      return true;
    }
    if (e != 'u' || s_.size() - at_ < 6 || s_[at_ + 2] != '0' || s_[at_ + 3] != '0') return false;
    const int high = hex_digit(s_[at_ + 4]);
    const int low = hex_digit(s_[at_ + 5]);
    if (high < 0 || high > 1 || low < 0) return false;
    if (short_escape(static_cast<unsigned char>(high * 16 + low)) != 0) return false;
    at_ += 6;
    return true;
  }

  // The reader's grammar; then integers must read back within 64 bits (a
  // larger one becomes a double) without "-0", and any other number must be
  // the writer's own text for the double it reads as.
  bool number() {
    const std::size_t start = at_;
    const bool negative = at('-');
    if (negative) ++at_;
    if (at('0')) {
      ++at_;
    } else if (digit()) {
      while (digit()) ++at_;
    } else {
      return false;
    }
    bool integral = true;
    if (at('.')) {
      integral = false;
      ++at_;
      if (!digit()) return false;
      while (digit()) ++at_;
    }
    if (at('e') || at('E')) {
      integral = false;
      ++at_;
      if (at('+') || at('-')) ++at_;
      if (!digit()) return false;
      while (digit()) ++at_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + at_;
    if (integral) {
      if (negative) {
        if (last - first == 2 && first[1] == '0') return false;
        std::int64_t signed_value = 0;
        const auto [end, error] = std::from_chars(first, last, signed_value);
        return error == std::errc() && end == last;
      }
      std::uint64_t unsigned_value = 0;
      const auto [end, error] = std::from_chars(first, last, unsigned_value);
      return error == std::errc() && end == last;
    }
    double real = 0;
    const auto [end, error] = std::from_chars(first, last, real);
    if (error != std::errc() || end != last) return false;
    return nlohmann::json(real).dump() == std::string_view(first, static_cast<std::size_t>(last - first));
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace

bool is_compact_json(std::string_view text) { return CompactCheck(text).whole(); }

void append_json_string(std::string& out, std::string_view text) {
  const std::size_t mark = out.size();
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8_length(text, i);
      if (length == 0) {
        out.resize(mark);
        append_json_string(out, lossy_utf8(text));
        return;
      }
      i += length;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text, run, i - run);
    out += '\\';
    if (c == '"' || c == '\\') {
      out += static_cast<char>(c);
    } else if (const char e = short_escape(c)) {
      out += e;
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      out += "u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    run = ++i;
  }
  out.append(text, run, std::string_view::npos);
  out += '"';
}

}  // namespace halvane::sqlite
