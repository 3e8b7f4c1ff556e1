// The page bridge: the scripts injected into the app's pages with this run's secret, the page
// calls they carry to the command handler with the answers going back, and the events the native
// side sends to the pages.
#include <malloc.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include "platform/gtk/gtk_shell.hpp"
#include "util/json.hpp"

namespace velk::platform::gtk {
namespace {

constexpr std::string_view kSecretPlaceholder = "@@VELK_BRIDGE_SECRET@@";
constexpr std::string_view kPageConfigPlaceholder = "@@VELK_PAGE_CONFIG@@";

// ORs the differences of all bytes together, so the time taken doesn't tell where the first
// mismatch is. Only a difference in length returns early.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Text as a quoted JSON string, which serves both as a literal in the script emit builds and as
// the json of a failed answer.
std::string js_string(std::string_view text) { return ascii_json(Json(std::string(text))); }

// Pastes answer.json in unescaped, so it must already be valid JSON: a failure holding "x" with
// its quotes becomes {"ok":false,"value":"x"}.
std::string answer_json(const BridgeAnswer& answer) {
  const std::string_view head = answer.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
  std::string text;
  text.reserve(head.size() + answer.json.size() + 1);
  text.append(head);
  text.append(answer.json);
  text.push_back('}');
  return text;
}

// A missing or non-string property reads as empty text. The property value is a new reference and
// is released here.
std::string jsc_string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text ? text : "";
    g_free(text);
  }
  if (value) g_object_unref(value);
  return out;
}

}  // namespace

// 24 random bytes written as two hex digits each, giving 48 characters that need no escaping
// inside a script.
std::string random_secret() {
  unsigned char bytes[24];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    // A call may deliver fewer bytes than asked or be interrupted; only delivered bytes advance
    // the position, and the loop asks for the rest.
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// The payload is encoded twice, so the page receives it as text to parse: {"a":1} arrives as the
// string "{\"a\":1}". Pages that don't define the deliver function ignore the event.
Result<void> GtkShell::emit(std::string_view label, std::string_view event,
                            const nlohmann::json& payload) {
  const std::string payload_text = ascii_json(payload);
  const std::string script = fmt::format(
      "window.__VELK_DELIVER__ && window.__VELK_DELIVER__({}, {}, {});", js_string(secret_),
      js_string(event), js_string(payload_text));
  return on_main_sync<Result<void>>([&]() -> Result<void> {
    WindowState* w = find(label);
    if (!w) return fail(fmt::format("window {} not found", label));
    if (!w->window_spec.bridge) return fail(fmt::format("window {} has no page bridge", label));
    // No callback is passed, so success means the script was handed to the view, not that the page
    // has run it.
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return {};
  });
}

void GtkShell::install_bridge(WebKitUserContentManager* manager) {
  for (std::string_view script : options_.context->bridge_scripts) {
    std::string source(script);
    // Only the first occurrence of each placeholder is replaced, so a bridge script can use each
    // one once.
    if (auto pos = source.find(kSecretPlaceholder); pos != std::string::npos) {
      source.replace(pos, kSecretPlaceholder.size(), secret_);
    }
    if (auto pos = source.find(kPageConfigPlaceholder); pos != std::string::npos) {
      source.replace(pos, kPageConfigPlaceholder.size(),
                     options_.page_config.empty() ? "{}" : options_.page_config);
    }
    // Injected at document start, before the page's own scripts run, and only into the top frame,
    // so subframes don't receive the secret.
    WebKitUserScript* user_script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "velk",
                                                                          nullptr);
  g_signal_connect(
      manager, "script-message-with-reply-received::velk",
      G_CALLBACK(+[](WebKitUserContentManager* m, JSCValue* value,
                     WebKitScriptMessageReply* reply, gpointer) -> gboolean {
        // The window is found through data attached to its content manager; until "velk-window" is
        // set there, calls are refused.
        auto* w = static_cast<WindowState*>(g_object_get_data(G_OBJECT(m), "velk-window"));
        if (!w) {
          webkit_script_message_reply_return_error_message(reply, "bridge call refused");
          return TRUE;
        }
        w->shell->handle_bridge_message(w, value, reply);
        return TRUE;
      }),
      nullptr);
}

void GtkShell::handle_bridge_message(WindowState* w, JSCValue* value,
                                     WebKitScriptMessageReply* reply) {
  // The address is read anew for each call, because the window may have navigated since the script
  // was injected.
  const char* current = webkit_web_view_get_uri(w->view);
  const bool granted =
      options_.context &&
      std::find(options_.context->granted_windows.begin(), options_.context->granted_windows.end(),
                w->window_spec.label) != options_.context->granted_windows.end();
  if (!granted || !current || !is_app_url(current) || !jsc_value_is_object(value) ||
      !constant_time_equal(jsc_string_property(value, "secret"), secret_)) {
    webkit_script_message_reply_return_error_message(reply, "bridge call refused");
    return;
  }
  const std::string name = jsc_string_property(value, "cmd");
  std::string args_text = jsc_string_property(value, "args");
  const std::size_t args_bytes = args_text.size();

  // The reply may be settled from any thread; it is always answered on the main thread.
  webkit_script_message_reply_ref(reply);
  // The context is borrowed from the value, so it gets its own reference to last until the posted
  // answer builds its result.
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  auto settled = std::make_shared<std::atomic<bool>>(false);
  BridgeReply settle = [this, reply, context, settled](BridgeAnswer answer) {
    // The first answer wins. A later one, such as an exception after the handler has already
    // settled, is dropped, so the two references are released just once.
    if (settled->exchange(true)) return;
    post_to_main([reply, context, text = answer_json(answer)] {
      JSCValue* result = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      g_object_unref(context);
      webkit_script_message_reply_unref(reply);
    });
  };

  // Arguments come from the page: read with the bounded parser, and a text that does not parse
  // (too deep, a lone surrogate) is refused with the parser's error, never read as no arguments.
  // Within the most the page may send: its arguments are counted before they are built.
  nlohmann::json args = nlohmann::json::object();
  if (args_bytes > options_.max_call_bytes) {
    settle({false, js_string(fmt::format("the call's arguments are larger than {} bytes",
                                         options_.max_call_bytes))});
    return;
  }
  if (!args_text.empty()) {
    auto parsed = parse_json_counted(args_text, options_.max_call_values);
    if (!parsed) {
      settle({false, js_string(parsed.error().message)});
      return;
    }
    args = std::move(parsed->value);
  }
  // Frees the raw text before the handler runs; args_bytes keeps its size for the check at the
  // end.
  args_text = std::string();

  if (name == "plugin:opener|open_url") {
    const auto url_member = args.is_object() ? args.find("url") : args.end();
    const std::string url = url_member != args.end() && url_member->is_string()
                                ? url_member->get<std::string>()
                                : std::string();
    if (!is_outside_link(url)) {
      settle({false, js_string("only http, https, mailto and tel links can be opened")});
      return;
    }
    auto opened = open_with_default(url);
    settle(opened ? BridgeAnswer{} : BridgeAnswer{false, js_string(opened.error())});
    return;
  }
  // Must follow the open_url branch, whose name has the same prefix and would be refused here.
  if (name.starts_with("plugin:")) {
    settle({false, js_string(fmt::format("Command {} not allowed", name))});
    return;
  }
  // True means the handler took the command, not that it has answered: it may keep `settle` and
  // call it later.
  bool handled = false;
  try {
    handled = options_.handler && options_.handler(name, args, settle);
  } catch (const std::exception& e) {
    settle({false, js_string(e.what())});
    return;
  }
  if (!handled) settle({false, js_string(fmt::format("Command {} not found", name))});
  // The handler kept what it reads of a large call; the rest of its parse was freed on this
  // thread and would stay with the allocator.
  if (args_bytes >= options_.large_call_bytes) {
    // The tree has to be released before malloc_trim, which can only return memory that is already
    // free.
    args = nlohmann::json();
    malloc_trim(0);
  }
}

}  // namespace velk::platform::gtk
