#pragma once
// What other plug-ins may ask of the window-state plug-in: a restart writes
// the file before the new process reads it, not only on the way out.

namespace halvane {

class WindowStateSaver {
 public:
  virtual ~WindowStateSaver() = default;
  virtual void save() = 0;
};

}  // namespace halvane
