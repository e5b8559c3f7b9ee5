#pragma once
// The saved geometry of the windows, by window label, in ".window-state.json".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvane {

struct WindowState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;  // position from before maximising
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const WindowState&) const = default;
};

// Which parts of the state are saved and restored (all of them by default).
enum StateFlag : unsigned {
  kStateSize = 1 << 0,
  kStatePosition = 1 << 1,
  kStateMaximized = 1 << 2,
  kStateVisible = 1 << 3,
  kStateDecorations = 1 << 4,
  kStateFullscreen = 1 << 5,
  kStateAll = 63,
};

using WindowStates = std::vector<std::pair<std::string, WindowState>>;

inline constexpr const char* kWindowStateFileName = ".window-state.json";

// Missing, unreadable or malformed: no saved states.
WindowStates read_window_states(const std::filesystem::path& file);
// Pretty-printed, fields in their fixed order. Makes the folder when needed.
bool write_window_states(const std::filesystem::path& file, const WindowStates& states);

struct MonitorArea {
  int x = 0, y = 0, width = 0, height = 0;
};

// A saved position that lies on no monitor would put the window out of reach:
// such a state is moved onto the first (primary) monitor, keeping its size.
WindowState place_on_monitors(WindowState state, const std::vector<MonitorArea>& monitors);

}  // namespace halvane
