// The start-up baseline: a bare GTK window with a WebKit view loading one
// static page from a custom scheme. It ends at its first finished load, or
// with --until-painted at the second frame after the page's script ran (the
// frame that shows it). --page-bytes=<n> makes the page about n bytes, most
// of them one script, so it stands for a page of the app's size.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string g_page;

constexpr const char* kHead =
    "<!doctype html><html><head><title>baseline</title></head><body><div id=root></div><script>";
constexpr const char* kPaint =
    "document.getElementById('root').textContent = 'baseline';"
    "requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers.painted.postMessage(1)));";
constexpr const char* kTail = "</script></body></html>";

std::string make_page(std::size_t bytes, bool paint) {
  std::string page = kHead;
  if (paint) page += kPaint;
  // A script of the asked size: one string the engine reads in full.
  const std::size_t used = page.size() + std::strlen(kTail) + 16;
  if (bytes > used) page += "var padding='" + std::string(bytes - used, 'x') + "';";
  page += kTail;
  return page;
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream =
      g_memory_input_stream_new_from_data(g_page.data(), static_cast<gssize>(g_page.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_page.size()), "text/html");
  g_object_unref(stream);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) gtk_main_quit();
}

void on_painted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) { gtk_main_quit(); }

}  // namespace

int main(int argc, char** argv) {
  // Its one status of failure: without a display there is no window to time.
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = g_getenv("DISPLAY");
    std::fprintf(stderr, "bench_bare_webview: cannot open the display %s\n", display != nullptr ? display : "(unset)");
    return 1;
  }
  bool until_painted = false;
  std::size_t page_bytes = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--until-painted") == 0) until_painted = true;
    if (std::strncmp(argv[i], "--page-bytes=", 13) == 0) page_bytes = std::strtoull(argv[i] + 13, nullptr, 10);
  }
  g_page = make_page(page_bytes, until_painted);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bench", on_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bench");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (until_painted) {
    webkit_user_content_manager_register_script_message_handler(content, "painted");
    g_signal_connect(content, "script-message-received::painted", G_CALLBACK(on_painted), nullptr);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  if (!until_painted) g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_main();
  return 0;
}
