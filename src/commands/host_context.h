#pragma once
// What the host passes to a command beside its arguments. Commands never read
// these from the payload.

#include <filesystem>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace halvane {

// The running application as commands see it. The shell implements it; tests
// give a small fake rooted in a temporary folder.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // "com.halvane.desktop": names the data folder and the credential record.
  virtual const std::string& identifier() const = 0;
  // <user data dir>/<identifier>; not created by this call.
  virtual std::filesystem::path data_dir() const = 0;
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
