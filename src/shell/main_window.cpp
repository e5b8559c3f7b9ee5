/*
 * Builds the single application window. make_context creates a web context with its own data and
 * cache folders, marks the page and command schemes secure and CORS-enabled, installs both scheme
 * handlers and sets the byte-channel extension folder. The constructor then creates the view with
 * locked-down settings and the event script, installs the navigation guard, binds a ByteChannel to
 * the view, places the view in a GTK window configured from WindowConfig, and sets the default
 * icon. set_icon validates the whole list before it builds any pixbuf, so a bad list leaves the
 * icon unchanged.
 */
#include "shell/main_window.h"

#include "config/build_settings.h"
#include "shell/byte_channel.h"
#include "shell/events.h"
#include "shell/ipc_scheme.h"
#include "shell/navigation_guard.h"
#include "shell/page_scheme.h"
#include "shell/program_path.h"
#include "shell/sender_check.h"
#include "shell/shell.h"
#include "shell/test_page_hooks.h"

namespace halvane {

namespace {

WebKitWebContext* make_context(Shell& shell) {
  // Site data goes under the shell's data folder; the cache goes under the user cache folder in a
  // subfolder named by the configured identifier.
  const std::string data = shell.data_dir().string();
  const std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / shell.config().identifier).string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string page(kPageScheme), ipc(kIpcScheme);
  // Marking both schemes secure makes the page a secure context. Marking them CORS-enabled lets
  // page fetches to the command scheme go through the CORS exchange that ipc_scheme answers.
  webkit_security_manager_register_uri_scheme_as_secure(security, page.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, ipc.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ipc.c_str());
  install_page_scheme(context, shell);
  install_ipc_scheme(context, shell);
  // Before the first web process starts, which loads what the folder holds.
  // Without it every answer takes the command scheme; the page's boot trace
  // tells which it found.
  if (auto folder = byte_channel_extension_folder(program_start().executable)) {
    webkit_web_context_set_web_extensions_directory(context, folder->c_str());
  }
  return context;
}

// A pixbuf of its own copy of the pixels: GTK keeps the icon's pixbufs after
// the call, the caller's buffer may not live that long.
GdkPixbuf* copy_pixbuf(const IconImage& image) {
  // g_bytes_new copies the caller's pixels, and the pixbuf holds its own reference to the bytes,
  // so dropping this one leaves them owned by the pixbuf. The format is 8-bit RGB with alpha,
  // matching the 4 bytes per pixel that set_icon checks.
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.rowstride);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

MainWindow::MainWindow(Shell& shell, const WindowConfig& config, bool controlled_by_automation)
    : shell_(shell), label_(config.label) {
  context_ = make_context(shell);

  WebKitSettings* settings = webkit_settings_new();
  // Developer tools exist only in test builds. The following settings stop script from opening
  // windows, stop file URLs from reading other files, and turn off swipe navigation.
  webkit_settings_set_enable_developer_extras(settings, build::kTestBuild);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  install_event_script(content);

  // The automation flag is passed through unchanged as the view's construct property.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings,
                                       "user-content-manager", content, "is-controlled-by-automation",
                                       controlled_by_automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  // The extra origin comes from the test arguments; outside test use it is empty, and only the
  // page origin is allowed.
  install_navigation_guard(view_, test_foreign_origin(shell.args()));
  // Created after the view exists, because the channel is bound to it.
  bytes_ = std::make_unique<ByteChannel>(view_);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  // Only the minimum size is hinted; the default size is set separately above.
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar);
  gtk_window_set_keep_above(window_, config.always_on_top);
  gtk_window_set_accept_focus(window_, config.focusable);
  gtk_window_set_focus_on_map(window_, config.focus);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // This extra reference keeps window_ valid until the destructor, which destroys the widget and
  // then drops the reference.
  g_object_ref(window_);

  constexpr int size = AppConfig::kIconSize;
  // The row stride is size * 4, four bytes per RGBA pixel, with the rows packed tightly.
  const IconImage default_icon{size, size, size * 4, shell.config().default_icon};
  // The configuration's fixed picture always fits.
  (void)set_icon(std::span(&default_icon, 1));
}

MainWindow::~MainWindow() {
  // The byte channel is released first, while the view it is bound to still exists; the context
  // goes last.
  bytes_.reset();
  if (window_ != nullptr) {
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
  }
  if (context_ != nullptr) g_object_unref(context_);
}

void MainWindow::load_page(const std::string& page) {
  // For page "index.html" this loads kPageOrigin + "/index.html".
  const std::string uri = std::string(kPageOrigin) + "/" + page;
  webkit_web_view_load_uri(view_, uri.c_str());
}

// First pass: each image must have positive sizes and a stride of at least width * 4. Its pixels
// must reach the last row's width * 4 bytes, not a full stride: 30 x 2 with stride 128 needs 128 *
// 1 + 120 = 248 bytes. The summed icon_values must not exceed kMaxIconValues. Only then are the
// pixbufs built.
Status MainWindow::set_icon(std::span<const IconImage> sizes) {
  if (sizes.empty()) return fail("no icon image was given");
  std::size_t values = 0;
  for (const IconImage& image : sizes) {
    if (image.width <= 0 || image.height <= 0 || image.rowstride < image.width * 4 ||
        image.pixels.size() < static_cast<std::size_t>(image.rowstride) * (image.height - 1) + image.width * 4) {
      return fail("an icon image of " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                  " does not hold its pixels");
    }
    values += icon_values(image.width, image.height);
  }
  if (values > kMaxIconValues) {
    return fail("the icon sizes need " + std::to_string(values) + " values; the window system keeps at most " +
                std::to_string(kMaxIconValues));
  }
  GList* list = nullptr;
  for (const IconImage& image : sizes) {
    GdkPixbuf* pixbuf = copy_pixbuf(image);
    if (pixbuf == nullptr) {
      // Frees the pixbufs already built; the window's icon has not been touched yet.
      g_list_free_full(list, g_object_unref);
      return fail("the icon image could not be made into a pixbuf");
    }
    list = g_list_append(list, pixbuf);
  }
  gtk_window_set_icon_list(window_, list);
  g_list_free_full(list, g_object_unref);
  return done();
}

void MainWindow::present() {
  // Deiconifying first brings a minimised window back; show_all also shows the view inside it.
  gtk_window_deiconify(window_);
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

}  // namespace halvane
