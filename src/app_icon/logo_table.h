#pragma once
// The eight workspace logos as the program holds them: one 512 x 512 PNG of
// 8-bit RGB per id, compiled in.

#include <cstdint>
#include <span>
#include <string_view>

namespace halvane::app_icon {

struct Logo {
  std::string_view id;
  std::span<const std::uint8_t> png;
};

// "logo-4", "logo-5", "logo-6", "logo-7", "logo-8", "logo-10", "logo-12",
// "logo-15", in this order (generated from src/app_icon/logos).
std::span<const Logo> logos();

// The logo whose id is exactly `id` (no case folding, no trimming), or nullptr.
const Logo* find_logo(std::string_view id);

}  // namespace halvane::app_icon
