#pragma once
// What the host passes to a command beside its arguments. Commands never read
// these from the payload.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "base/outcome.h"

namespace halvane {

// One size of a window icon: 8-bit RGBA rows, `rowstride` bytes apart.
struct IconImage {
  int width = 0;
  int height = 0;
  int rowstride = 0;
  std::span<const std::uint8_t> pixels;
};

// The window system keeps a window's icon as 32-bit values, two (width and
// height) plus one per pixel for each size, and on X11 GDK sets none at all
// when the sizes handed to it add up to more than this many: the window then
// shows no icon while the call seemed to work.
inline constexpr std::size_t kMaxIconValues = 262'144;

constexpr std::size_t icon_values(int width, int height) {
  return 2 + static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

// A window of the application as commands see it, in no toolkit's types.
class AppWindow {
 public:
  virtual ~AppWindow() = default;
  // Makes these sizes of one picture the window's icon (the desktop picks the
  // size it shows). At most kMaxIconValues in all; on failure the window
  // keeps its previous icon and the answer is the failure's text.
  virtual Status set_icon(std::span<const IconImage> sizes) = 0;
};

// The running application as commands see it. The shell implements it; tests
// give a small fake rooted in a temporary folder.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // "com.halvane.desktop": names the data folder and the credential record.
  virtual const std::string& identifier() const = 0;
  // <user data dir>/<identifier>; not created by this call.
  virtual std::filesystem::path data_dir() const = 0;
  // The open window labelled `label` ("main"), or nullptr when there is none.
  virtual AppWindow* window(std::string_view label) const = 0;
};

// Objects the application keeps for its commands, at most one of each type,
// registered at start-up before any command runs (the registry of streamed
// recovery copies, say). The module that owns a type is the only one that
// looks it up, so nothing here knows what the objects are.
class ManagedState {
 public:
  template <class T>
  void manage(std::shared_ptr<T> state) {
    items_[std::type_index(typeid(T))] = std::move(state);
  }

  // The registered object of type T; std::out_of_range when there is none.
  template <class T>
  T& get() const {
    return *static_cast<T*>(items_.at(std::type_index(typeid(T))).get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

struct HostContext {
  AppHandle& app;
  ManagedState& state;
};

}  // namespace halvane
