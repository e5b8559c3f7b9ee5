#pragma once
// JSON text as the host reads it, wherever it comes from: a command's
// arguments, a stored workspace value, the credential record.
//
// The reader never recurses, and it refuses text nested deeper than
// kMaxJsonDepth: writing a value out, copying it or comparing it recurses once
// per level, so a value of a hundred thousand levels (a body of 200 KB) would
// otherwise end the process on its stack. Values the host builds itself are
// never that deep, so every value the host holds stays within the limit.
//
// A \u escape of a lone UTF-16 surrogate (what JSON.stringify writes for text
// that was cut in the middle of a character) is read as U+FFFD, as other text
// that is not Unicode is; a strict reader would refuse the whole text.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/outcome.h"

namespace halvane {

// Arrays and objects open at once. Far deeper than any value the interface
// keeps (tens of levels), and shallow enough that writing or copying a value
// of this depth takes well under 2 MiB of the 8 MiB main-thread stack.
inline constexpr std::size_t kMaxJsonDepth = 10'000;

// The failure text for text nested deeper than kMaxJsonDepth.
inline constexpr const char* kJsonTooDeep = "JSON nested deeper than 10000 levels";

// The value, or the reader's message: the parser's own text for text that is
// not JSON, kJsonTooDeep for text nested too deep.
Outcome<nlohmann::json> parse_json(std::string_view text);

}  // namespace halvane
