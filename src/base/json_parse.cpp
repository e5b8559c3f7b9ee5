#include "base/json_parse.h"

#include <string>
#include <utility>
#include <vector>

namespace halvane {

namespace {

static_assert(std::string_view(kJsonTooDeep) == "JSON nested deeper than 10000 levels" && kMaxJsonDepth == 10'000,
              "the text names the limit");

using nlohmann::json;

// Builds the value from the parser's events with a stack of its own, so that
// neither the parse nor a failure half-way recurses. The first event past
// the depth limit stops the parse.
class ValueBuilder {
 public:
  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }
  json take() { return std::move(root_); }

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(json::number_integer_t value) { return put(value); }
  bool number_unsigned(json::number_unsigned_t value) { return put(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return put(value); }
  // The parser clears its buffer before the next token, so the text can move.
  bool string(json::string_t& value) { return put(std::move(value)); }
  bool binary(json::binary_t& value) { return put(std::move(value)); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool key(json::string_t& name) {
    member_ = &open_.back()->get_ref<json::object_t&>()[name];
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception& error) {
    error_ = error.what();
    return false;
  }

 private:
  // Where the next value goes: the root, the end of the open array, or the
  // member whose name came last.
  template <class Value>
  json* place(Value&& value) {
    if (open_.empty()) {
      root_ = json(std::forward<Value>(value));
      return &root_;
    }
    json& container = *open_.back();
    if (container.is_array()) {
      auto& elements = container.get_ref<json::array_t&>();
      elements.emplace_back(std::forward<Value>(value));
      return &elements.back();
    }
    *member_ = json(std::forward<Value>(value));
    return member_;
  }

  template <class Value>
  bool put(Value&& value) {
    place(std::forward<Value>(value));
    return true;
  }

  bool open(json::value_t type) {
    if (open_.size() >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(place(type));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  json root_;
  std::vector<json*> open_;  // the arrays and objects not yet closed
  json* member_ = nullptr;
  bool too_deep_ = false;
  std::string error_;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at `at`, or -1 when there is none.
int escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int digit = hex_value(text[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// `text` with every escape of a surrogate that is not half of a pair turned
// into the escape of U+FFFD (as long, so offsets in the reader's messages
// still fit the text given); empty when there is none. A backslash in valid
// JSON only ever starts an escape inside a string, so the search can go from
// backslash to backslash, stepping over each escape whole.
std::string repair_lone_surrogates(std::string_view text) {
  std::string repaired;
  std::size_t at = text.find('\\');
  while (at != std::string_view::npos) {
    const int unit = escaped_unit(text, at);
    std::size_t next = at + 2;
    if (high_surrogate(unit) && low_surrogate(escaped_unit(text, at + 6))) {
      next = at + 12;
    } else if (high_surrogate(unit) || low_surrogate(unit)) {
      if (repaired.empty()) repaired.assign(text);
      repaired.replace(at, 6, "\\ufffd");
      next = at + 6;
    }
    at = next < text.size() ? text.find('\\', next) : std::string_view::npos;
  }
  return repaired;
}

}  // namespace

Outcome<nlohmann::json> parse_json(std::string_view text) {
  const std::string repaired = repair_lone_surrogates(text);
  const std::string_view input = repaired.empty() ? text : std::string_view(repaired);
  ValueBuilder builder;
  if (!json::sax_parse(input.begin(), input.end(), &builder)) {
    return fail(builder.too_deep() ? std::string(kJsonTooDeep) : builder.error());
  }
  return builder.take();
}

}  // namespace halvane
