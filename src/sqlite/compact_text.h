#pragma once
// JSON text in the form `compact_json` writes, recognised and written without
// building a value. The workspace read answers stored values that are already
// in that form by copying their text: parsing each value only to write the
// same bytes again was most of the cost of reading a large bucket.

#include <string>
#include <string_view>

namespace halvane::sqlite {

// True only when `text` is exactly compact_json(parse(text)): one JSON value,
// no white space outside strings, object members in strictly ascending byte
// order of their names, strings of valid UTF-8 with only the escapes the
// writer uses, numbers as the writer prints them. Text that is JSON but would
// be written differently (1e3, -0, "\/", a repeated member, ...) answers false,
// so a caller that parses and writes it again gets the same bytes either way.
bool is_compact_json(std::string_view text);

// Appends `text` as a JSON string, byte for byte as compact_json writes it.
// Text that is not UTF-8 is first repaired as lossy_utf8 repairs it, as keys
// read from a column are.
void append_json_string(std::string& out, std::string_view text);

}  // namespace halvane::sqlite
