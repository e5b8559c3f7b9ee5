/*
 * Reads and writes the saved window states as one JSON object keyed by label, and moves a restored
 * state back onto a monitor when its position lies off every screen. Reading tolerates damage
 * field by field: a missing or mistyped field keeps its default, and a record that is not an
 * object is skipped. Writing puts all ten fields in a fixed order and reports whether the text was
 * flushed.
 */
#include "shell/window_state_file.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace halvane {

namespace {

template <class T>
void take(const nlohmann::json& record, const char* field, T& into) {
  // A missing field leaves `into` untouched, so the WindowState default stands.
  auto it = record.find(field);
  if (it == record.end()) return;
  try {
    // A value of the wrong type, e.g. "width": "800", throws here and is dropped, again keeping
    // the default.
    into = it->get<T>();
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace

WindowStates read_window_states(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, bad JSON gives a discarded value, which is not an object, so the file
  // then yields no states; ordered_json keeps the labels in file order.
  nlohmann::ordered_json root = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (!root.is_object()) return {};
  WindowStates states;
  for (const auto& [label, record] : root.items()) {
    if (!record.is_object()) continue;
    WindowState state;
    nlohmann::json plain = record;
    take(plain, "width", state.width);
    take(plain, "height", state.height);
    take(plain, "x", state.x);
    take(plain, "y", state.y);
    take(plain, "prev_x", state.prev_x);
    take(plain, "prev_y", state.prev_y);
    take(plain, "maximized", state.maximized);
    take(plain, "visible", state.visible);
    take(plain, "decorated", state.decorated);
    take(plain, "fullscreen", state.fullscreen);
    states.emplace_back(label, state);
  }
  return states;
}

bool write_window_states(const std::filesystem::path& file, const WindowStates& states) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [label, state] : states) {
    nlohmann::ordered_json record;
    record["width"] = state.width;
    record["height"] = state.height;
    record["x"] = state.x;
    record["y"] = state.y;
    record["prev_x"] = state.prev_x;
    record["prev_y"] = state.prev_y;
    record["maximized"] = state.maximized;
    record["visible"] = state.visible;
    record["decorated"] = state.decorated;
    record["fullscreen"] = state.fullscreen;
    // A label repeated in `states` overwrites the earlier record but keeps its first place.
    root[label] = std::move(record);
  }
  std::error_code ignored;
  // A failure here is ignored; the open below reports it.
  std::filesystem::create_directories(file.parent_path(), ignored);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << root.dump(2);
  // True only if the stream is still good after flushing, so a short write gives false.
  return static_cast<bool>(out.flush());
}

WindowState place_on_monitors(WindowState state, const std::vector<MonitorArea>& monitors) {
  if (monitors.empty()) return state;
  const auto visible_on = [&](const MonitorArea& m) {
    // Some of the window's top area (where its title bar is) must be on the monitor.
    const int right = state.x + static_cast<int>(std::max<std::uint32_t>(state.width, 1));
    // Only the top 48 pixels count, and a zero size counts as 1; y 100 and height 600 give bottom
    // 148.
    const int bottom = state.y + std::min(static_cast<int>(std::max<std::uint32_t>(state.height, 1)), 48);
    // The top may sit up to 8 pixels above the monitor; x 2000 on a monitor at 0 that is 1920 wide
    // fails.
    return state.x < m.x + m.width && right > m.x && state.y < m.y + m.height && bottom > m.y && state.y >= m.y - 8;
  };
  if (std::any_of(monitors.begin(), monitors.end(), visible_on)) return state;
  const MonitorArea& primary = monitors.front();
  const int width = static_cast<int>(state.width), height = static_cast<int>(state.height);
  // Centred, never left of or above the monitor's origin: width 800 on 1920 gives x 560.
  state.x = primary.x + std::max(0, (primary.width - width) / 2);
  state.y = primary.y + std::max(0, (primary.height - height) / 2);
  return state;
}

}  // namespace halvane
