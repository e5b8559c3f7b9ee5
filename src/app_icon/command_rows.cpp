// The workspace logo as the window's icon has not landed: the command takes
// its argument, then answers that this build does not have it.
#include "app_icon/command_rows.h"

namespace halvane::app_icon {

namespace {

CommandResult set_app_icon(const Arguments& args, HostContext&) {
  HALVANE_TRY(id, args.string("id"));
  return not_available();
}

constexpr CommandEntry kRows[] = {
    {"set_app_icon", set_app_icon},
};

}  // namespace

CommandRows command_rows() { return kRows; }

}  // namespace halvane::app_icon
