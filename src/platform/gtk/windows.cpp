// The shell's windows: making one with its web view and settings, the calls that find, title,
// raise and close a window by its label, and the clean-up when one is destroyed.
#include "platform/gtk/gtk_shell.hpp"

namespace velk::platform::gtk {

Result<WindowOpened> GtkShell::create_window(WindowSpec window_spec) {
  return on_main_sync<Result<WindowOpened>>(
      [&] { return create_window_now(std::move(window_spec)); });
}

bool GtkShell::has_window(std::string_view label) {
  return on_main_sync<bool>([&] { return windows_.contains(std::string(label)); });
}

Result<void> GtkShell::set_window_title(std::string_view label, std::string_view title) {
  return on_main_sync<Result<void>>([&]() -> Result<void> {
    WindowState* w = find(label);
    if (!w) return fail(fmt::format("window {} not found", label));
    gtk_window_set_title(GTK_WINDOW(w->window), std::string(title).c_str());
    return {};
  });
}

Result<void> GtkShell::focus_window(std::string_view label) {
  return on_main_sync<Result<void>>([&]() -> Result<void> {
    WindowState* w = find(label);
    if (!w) return fail(fmt::format("window {} not found", label));
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
  });
}

Result<void> GtkShell::close_window(std::string_view label) {
  return on_main_sync<Result<void>>([&]() -> Result<void> {
    WindowState* w = find(label);
    if (!w) return fail(fmt::format("window {} not found", label));
    gtk_widget_destroy(w->window);
    return {};
  });
}

// Until the first page paints, the window shows its own background and then the web view's:
// both in the colour of the theme that page will be drawn in, not the toolkit's grey and white.
void GtkShell::paint_page_background(GtkWidget* window, WebKitWebView* view) {
  GdkRGBA colour;
  if (options_.page_background.empty() ||
      !gdk_rgba_parse(&colour, options_.page_background.c_str())) {
    return;
  }
  webkit_web_view_set_background_color(view, &colour);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + options_.page_background + "; }";
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
}

Result<WindowOpened> GtkShell::create_window_now(WindowSpec window_spec) {
  if (WindowState* open = find(window_spec.label)) {
    if (window_spec.when_open == WhenOpen::Refuse) {
      return fail(fmt::format("a window with label {} already exists", window_spec.label));
    }
    // The open window keeps its page and its hooks; it only comes to the front.
    gtk_window_present(GTK_WINDOW(open->window));
    return WindowOpened::Presented;
  }
  auto state = std::make_unique<WindowState>();
  state->shell = this;
  state->window_spec = std::move(window_spec);
  WindowState* w = state.get();

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), w->window_spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), w->window_spec.width, w->window_spec.height);
  if (w->window_spec.min_width > 0) {
    GdkGeometry hints{};
    hints.min_width = w->window_spec.min_width;
    hints.min_height = 1;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options_.context && options_.context->window_icon.size() ==
                              static_cast<size_t>(kWindowIconSize * kWindowIconSize * 4)) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(options_.context->window_icon.data(),
                                               GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                                               kWindowIconSize, kWindowIconSize * 4, nullptr,
                                               nullptr);
    gtk_window_set_icon(GTK_WINDOW(w->window), icon);
    g_object_unref(icon);
  }

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (w->window_spec.bridge) install_bridge(manager);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                         "user-content-manager", manager,
                                         "is-controlled-by-automation", automation_, nullptr));
  g_object_unref(manager);
  g_object_set_data(G_OBJECT(w->view), "velk-window", w);
  g_object_set_data(G_OBJECT(manager), "velk-window", w);

  // Settings are per window. The app's own pages get what they need; any other window (the
  // login window shows the sign-in service's pages) keeps WebKit's defaults, so no remote page
  // reads the clipboard.
  if (w->window_spec.bridge) {
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, g_getenv("VELK_DEVTOOLS") != nullptr);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    // The app's pages are plain documents (no video, WebGL or 3D): painted without compositing
    // layers they show sooner and the web process holds far less memory (no GL context, no
    // layer tiles), with a GPU or without one, where layers would be drawn by a software GL.
    // The overlays' backdrop blur is then not drawn; they still dim the page.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  if (w->window_spec.bridge) paint_page_background(w->window, w->view);

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  if (!w->window_spec.load_failed_html.empty()) {
    g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w);
  }
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  if (automation_) {
    // A WebDriver session closes its windows when it ends; the page itself cannot close one.
    g_signal_connect(w->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       gtk_widget_destroy(static_cast<WindowState*>(data)->window);
                     }),
                     w);
  }

  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  const std::string url = w->window_spec.bridge ? app_url(w->window_spec.url) : w->window_spec.url;
  webkit_web_view_load_uri(w->view, url.c_str());
  gtk_widget_show_all(w->window);
  gtk_window_present(GTK_WINDOW(w->window));
  windows_.emplace(w->window_spec.label, std::move(state));
  return WindowOpened::Created;
}

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  GtkShell* shell = w->shell;
  auto callback = std::move(w->window_spec.on_closed);
  const std::string label = w->window_spec.label;
  g_object_set_data(G_OBJECT(w->view), "velk-window", nullptr);
  if (auto* manager = webkit_web_view_get_user_content_manager(w->view)) {
    g_object_set_data(G_OBJECT(manager), "velk-window", nullptr);
  }
  shell->windows_.erase(label);
  if (callback) callback();
  if (shell->windows_.empty()) gtk_main_quit();
}

}  // namespace velk::platform::gtk
