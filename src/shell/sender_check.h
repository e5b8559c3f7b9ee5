#pragma once
// Commands are answered only for the main window's web view while it shows the
// page origin: any other page that found its way into a view could otherwise
// read every secret the host holds.

#include <optional>
#include <string>
#include <string_view>

namespace halvane {

inline constexpr std::string_view kPageOrigin = "app://localhost";
inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";

// True when `uri` lies on the page origin ("app://localhost/..." or the origin itself).
bool is_page_origin_uri(std::string_view uri);

struct SenderFacts {
  bool from_main_view = false;
  std::string view_uri;               // what the view shows now
  std::optional<std::string> origin;  // the request's Origin header, when sent
};

// The error text for a refused sender, or nullopt when the request may run.
std::optional<std::string> refuse_sender(const SenderFacts& facts);

}  // namespace halvane
