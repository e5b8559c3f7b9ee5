#pragma once
// Events from the host to the page. A script installed at document start
// defines the page's listener registry, window.__HALVANE_EVENTS__; the host
// calls its dispatch function with the event name and the payload passed as
// arguments, never pasted into script text.

#include <webkit2/webkit2.h>

#include <string_view>

#include <nlohmann/json.hpp>

namespace halvane {

void install_event_script(WebKitUserContentManager* content);

void emit_event(WebKitWebView* view, std::string_view event, const nlohmann::json& payload);

}  // namespace halvane
