/*
 * Exposes `set_app_icon` as a command: it reads the string argument "id", and a failure in reading
 * it or in setting the icon becomes the command's answer.
 */
#include "app_icon/command_rows.h"

#include "app_icon/app_icon.h"

namespace halvane::app_icon {

namespace {

CommandResult set_app_icon_command(const Arguments& args, HostContext& host) {
  HALVANE_TRY(id, args.string("id"));
  return null_answer(set_app_icon(host.app, id));
}

constexpr CommandEntry kRows[] = {
    {"set_app_icon", set_app_icon_command},
};

}  // namespace

CommandRows command_rows() { return kRows; }

}  // namespace halvane::app_icon
