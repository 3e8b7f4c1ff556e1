// Where a window may go: the app's own addresses and the outside links handed to the desktop,
// and the handlers that keep the app window on its pages, count finished loads and show a page
// in place of one that could not be loaded.
#include "platform/gtk/gtk_shell.hpp"

namespace velk::platform::gtk {

bool is_app_url(std::string_view url) {
  return url.starts_with(kAppOrigin) &&
         (url.size() == kAppOrigin.size() || url[kAppOrigin.size()] == '/');
}

std::string app_url(std::string_view page) {
  if (page.find("://") != std::string_view::npos) return std::string(page);
  return fmt::format("{}/{}", kAppOrigin, page.starts_with('/') ? page.substr(1) : page);
}

bool is_outside_link(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://") ||
         url.starts_with("mailto:") || url.starts_with("tel:");
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string url = webkit_uri_request_get_uri(request);

  if (w->window_spec.on_navigate && !w->window_spec.on_navigate(url)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No page opens windows of its own; outside links go to the desktop's handler.
    if (w->window_spec.bridge && is_outside_link(url)) (void)w->shell->open_with_default(url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean GtkShell::on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri,
                                  GError* error, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  // A load that was stopped (a newer one, the user) or refused by a navigation hook is no failure
  // to report; WebKit shows nothing for it either.
  if (!error || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      error->domain == WEBKIT_POLICY_ERROR) {
    return FALSE;
  }
  // Shown under the failed address: the window still tells which page it tried to load.
  webkit_web_view_load_alternate_html(view, w->window_spec.load_failed_html.c_str(), failing_uri,
                                      nullptr);
  return TRUE;
}

void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (event == WEBKIT_LOAD_FINISHED) {
    {
      std::lock_guard lock(w->shell->load_mutex_);
      ++w->shell->loads_finished_;
    }
    w->shell->load_finished_.notify_all();
  }
  if (!w->window_spec.bridge) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return;
  if (event == WEBKIT_LOAD_COMMITTED && is_app_url(uri)) w->last_app_url = uri;
  if (event != WEBKIT_LOAD_STARTED || is_app_url(uri)) return;
  // The app window shows only the app's own pages. Navigation requests do not say which frame
  // they are for (a page may frame outside content), so the top-level load is caught here: it is
  // stopped, handed to the desktop, and the window returns to the app page it showed.
  const std::string outside = uri;
  webkit_web_view_stop_loading(view);
  webkit_web_view_load_uri(view, w->last_app_url.empty() ? app_url("index.html").c_str()
                                                         : w->last_app_url.c_str());
  if (is_outside_link(outside)) (void)w->shell->open_with_default(outside);
}

}  // namespace velk::platform::gtk
