#pragma once
// One running instance per user session. The first instance owns
// <identifier>.SingleInstance on the session bus; a later launch hands its
// arguments and working directory to it through ExecuteCallback and ends.

#include <memory>

#include "shell/plugins/plugins.h"
#include "shell/plugins/single_instance_name.h"

namespace halvane {

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondLaunchCallback callback) : callback_(std::move(callback)) {}

  std::string_view name() const override { return "single-instance"; }
  Status initialize(Shell& shell) override;

  // The name itself, which a restart gives up and, when the restart fails,
  // takes back; null before initialisation.
  SingleInstanceName* bus_name() { return name_.get(); }

 private:
  SecondLaunchCallback callback_;
  std::unique_ptr<SingleInstanceName> name_;
};

}  // namespace halvane
