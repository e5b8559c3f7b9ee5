#pragma once
// Switches the main window's icon to one of the compiled-in workspace logos.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/glib_ptr.h"
#include "base/outcome.h"
#include "commands/host_context.h"

namespace halvane::app_icon {

// The sizes the window gets of a logo, scaled from its 512 x 512 picture. One
// 512 x 512 size alone is more than the window system keeps
// (kMaxIconValues), and X11 would then drop the icon altogether.
inline constexpr int kIconSizes[] = {256, 128, 64, 48, 32, 16};

// The PNG decoded into 8-bit RGBA, opaque where the PNG has no alpha; a
// decoding failure answers GdkPixbuf's message.
Outcome<ObjectPtr<GdkPixbuf>> decode_logo(std::span<const std::uint8_t> png);

// The decoded picture at each of kIconSizes, largest first.
Outcome<std::vector<ObjectPtr<GdkPixbuf>>> icon_sizes(GdkPixbuf* decoded);

// The command's work: the logo by its exact id ("unknown app icon: <id>"),
// then the window labelled "main" ("the main window is not open"), then the
// decoded sizes handed to that window. Any failure leaves the icon as it was.
Status set_app_icon(const AppHandle& app, std::string_view id);

}  // namespace halvane::app_icon
