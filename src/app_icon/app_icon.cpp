/*
 * Decodes a compiled-in logo PNG with a GdkPixbuf loader and checks that it arrived whole by
 * tracking the rows the decoder reports. It then gives the picture an alpha channel, scales it to
 * every entry of `kIconSizes` and hands borrowed views of those pixbufs to the main window.
 * `set_app_icon` runs these steps in order and stops at the first failure. A compile-time check
 * keeps the combined sizes within `kMaxIconValues`.
 */
#include "app_icon/app_icon.h"

#include <algorithm>
#include <string>

#include "app_icon/logo_table.h"

namespace halvane::app_icon {

namespace {

// `constexpr`, so the `static_assert` below sums `icon_values` over every size at compile time.
constexpr std::size_t total_values() {
  std::size_t values = 0;
  for (int size : kIconSizes) values += icon_values(size, size);
  return values;
}
static_assert(total_values() <= kMaxIconValues, "the window system would drop an icon of these sizes");

// Borrows the pixbuf's pixel bytes without copying them. A row spans `rowstride` bytes, which can
// exceed width times four, so the view must not outlive the pixbuf.
IconImage view_of(GdkPixbuf* pixbuf) {
  return IconImage{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), gdk_pixbuf_get_rowstride(pixbuf),
                   std::span(gdk_pixbuf_read_pixels(pixbuf), gdk_pixbuf_get_byte_length(pixbuf))};
}

// GdkPixbuf answers a PNG cut short with the rows it got and no error, so the
// decoder's progress tells whether the picture arrived whole.
void note_rows(GdkPixbufLoader*, int, int y, int, int height, gpointer rows_done) {
  // Updates can repeat or arrive out of order, so the farthest row end seen is kept. For example,
  // y=0 h=16 and then y=16 h=16 leave 32.
  int& done_rows = *static_cast<int*>(rows_done);
  done_rows = std::max(done_rows, y + height);
}

}  // namespace

Outcome<ObjectPtr<GdkPixbuf>> decode_logo(std::span<const std::uint8_t> png) {
  GError* raw = nullptr;
  ObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", &raw));
  ErrorPtr made_error(raw);
  if (!loader) return fail(message_or(made_error, "the PNG decoder is not available"));
  int rows_done = 0;
  g_signal_connect(loader.get(), "area-updated", G_CALLBACK(note_rows), &rows_done);
  // A GError slot must be null before each call that may set it, so `raw` is cleared after each
  // previous result is taken.
  raw = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &raw);
  ErrorPtr write_error(raw);
  // Closed whatever the write answered: a loader dropped open warns.
  raw = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader.get(), &raw);
  ErrorPtr close_error(raw);
  // If the write failed, its error is reported ahead of any error from closing.
  if (!written) return fail(message_or(write_error, "the logo image could not be decoded"));
  if (!closed) return fail(message_or(close_error, "the logo image could not be decoded"));
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (decoded == nullptr) return fail("the logo image could not be decoded");
  // A 512-row picture cut off after 300 rows answers "the logo image ends after 300 of its 512
  // rows".
  if (rows_done < gdk_pixbuf_get_height(decoded)) {
    return fail("the logo image ends after " + std::to_string(rows_done) + " of its " +
                std::to_string(gdk_pixbuf_get_height(decoded)) + " rows");
  }
  // Without a substitute colour every pixel of an RGB picture gets alpha 255.
  ObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!rgba) return fail("the logo image could not be given an alpha channel");
  return rgba;
}

Outcome<std::vector<ObjectPtr<GdkPixbuf>>> icon_sizes(GdkPixbuf* decoded) {
  std::vector<ObjectPtr<GdkPixbuf>> sizes;
  for (int size : kIconSizes) {
    ObjectPtr<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(decoded, size, size, GDK_INTERP_HYPER));
    // A failure at any one size discards every size already scaled.
    if (!scaled)
      return fail("the logo image could not be scaled to " + std::to_string(size) + " x " + std::to_string(size));
    sizes.push_back(std::move(scaled));
  }
  return sizes;
}

Status set_app_icon(const AppHandle& app, std::string_view id) {
  const Logo* logo = find_logo(id);
  if (logo == nullptr) return fail("unknown app icon: " + std::string(id));
  AppWindow* window = app.window("main");
  if (window == nullptr) return fail("the main window is not open");
  HALVANE_TRY(decoded, decode_logo(logo->png));
  HALVANE_TRY(sizes, icon_sizes(decoded.get()));
  std::vector<IconImage> images;
  // The views point into `sizes`, which stays alive until `set_icon` has returned.
  for (const auto& size : sizes) images.push_back(view_of(size.get()));
  return window->set_icon(images);
}

}  // namespace halvane::app_icon
