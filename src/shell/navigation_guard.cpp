/*
 * Keeps the view on allowed addresses through three signal handlers. decide-policy ignores
 * new-window requests and ignores main-frame navigations to any address outside the page origin or
 * the optional test origin. create returns no view, and drag-drop refuses drops that come from
 * outside the application. The test-origin string lives on the heap and is deleted by the
 * closure's destroy notify when the handler is disconnected.
 */
#include "shell/navigation_guard.h"

#include "shell/sender_check.h"

#include <string_view>

namespace halvane {

namespace {

bool is_test_origin_uri(const std::string& test_origin, const char* uri) {
  if (test_origin.empty()) return false;
  const std::string_view text(uri);
  return text.substr(0, test_origin.size()) == test_origin &&
         (text.size() == test_origin.size() || text[test_origin.size()] == '/');
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const auto& test_origin = *static_cast<const std::string*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // A navigation with no URI is refused too.
    if (uri == nullptr || (!is_page_origin_uri(uri) && !is_test_origin_uri(test_origin, uri))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // FALSE leaves every other decision, such as responses, to WebKit's default handling.
  return FALSE;
}

// Returning null means no new web view is created.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Drops from other applications carry no page-origin data worth loading; the
// page still receives drags that start inside it.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  // A null source widget means the drag started in another application.
  if (gtk_drag_get_source_widget(context) == nullptr) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void install_navigation_guard(WebKitWebView* view, std::string test_origin) {
  auto* allowed = new std::string(std::move(test_origin));
  g_signal_connect_data(
      view, "decide-policy", G_CALLBACK(on_decide_policy), allowed,
      [](gpointer owned, GClosure*) { delete static_cast<std::string*>(owned); }, GConnectFlags{});
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
}

}  // namespace halvane
