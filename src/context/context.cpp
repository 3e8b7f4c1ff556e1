/*
 * Assembles the application's start-up description from constants, an icon drawn at compile time
 * and two page scripts. The core script gives a page its command calls and events: a call posts
 * the secret, command and JSON arguments, and the JSON reply resolves or rejects the promise.
 * Native events enter through a separate delivery function that checks the same secret before
 * reaching the listeners. The opener script sends outside links through that same call path, so it
 * must run second. The description holds views of the icon and scripts, which live in static
 * storage and outlast the thread that builds it.
 */
#include "context/context.hpp"

#include <cstdint>

#include "context/icon_art.hpp"

namespace velk {
namespace {

// The window icon, drawn from the app's artwork at 32 pixels.
constexpr std::array<unsigned char, kWindowIconSize * kWindowIconSize * 4> make_icon() {
  // Four bytes per pixel for 32 x 32 pixels makes 4096 bytes.
  std::array<unsigned char, kWindowIconSize * kWindowIconSize * 4> px{};
  for (int y = 0; y < kWindowIconSize; ++y) {
    for (int x = 0; x < kWindowIconSize; ++x) {
      // At this size the artwork takes one sample per pixel, exactly on its grid point. Pixel (0,
      // 0) is 6 units from the corner centre on both axes; 36 + 36 exceeds 36, so it comes out
      // fully transparent.
      const auto rgba = icon_pixel(x, y, kWindowIconSize);
      // Rows follow one another without padding: the pixel at x = 5, y = 2 starts at byte (2 * 32
      // + 5) * 4 = 276 and its alpha is byte 279.
      for (int c = 0; c < 4; ++c) px[(y * kWindowIconSize + x) * 4 + c] = rgba[c];
    }
  }
  return px;
}

// Being a namespace-scope constant, the array is computed during compilation and stays valid for
// the whole run, which the context's span of it relies on.
constexpr auto kIcon = make_icon();

// The page interface: one global bridge object `window.__VELK__` with `invoke`, an event API and
// `config`, the settings of this run that the pages read before any command (the shell fills
// them in). The native side answers only messages that carry this run's secret, which lives in
// the closure of the top frame's script alone: frames inside a page never see it.
constexpr std::string_view kCoreBridgeScript = R"JS((() => {
  if (window.top !== window || window.__VELK__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.velk;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const secret = "@@VELK_BRIDGE_SECRET@@";
  const config = Object.freeze(@@VELK_PAGE_CONFIG@@);
  const listeners = new Map();
  let nextListenerId = 1;

  function invoke(cmd, args) {
    let body;
    try {
      body = JSON.stringify(args === undefined ? {} : args);
    } catch (err) {
      return Promise.reject(String(err));
    }
    return post({ secret, cmd: String(cmd), args: body === undefined ? "{}" : body }).then(
      (reply) => {
        const answer = JSON.parse(reply);
        if (answer.ok) return answer.value;
        throw answer.value;
      });
  }

  function deliver(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const [id, entry] of [...set]) {
      if (entry.once) set.delete(id);
      try {
        entry.handler({ event, id, payload });
      } catch (err) {
        console.error(err);
      }
    }
  }

  function listen(event, handler, once) {
    const id = nextListenerId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, { handler, once: !!once });
    return Promise.resolve(() => {
      const set = listeners.get(event);
      if (set) set.delete(id);
    });
  }

  const eventApi = Object.freeze({
    listen: (event, handler) => listen(String(event), handler, false),
    once: (event, handler) => listen(String(event), handler, true),
    emit: (event, payload) => { deliver(String(event), payload); return Promise.resolve(); },
    emitTo: (target, event, payload) => {
      if (String(target) === "main") deliver(String(event), payload);
      return Promise.resolve();
    },
  });

  Object.defineProperty(window, "__VELK__", {
    value: Object.freeze({ core: Object.freeze({ invoke }), event: eventApi, invoke, config }),
    writable: false, configurable: false, enumerable: false,
  });
  Object.defineProperty(window, "__VELK_DELIVER__", {
    value: (secretArg, event, payloadJson) => {
      if (secretArg === secret) deliver(event, JSON.parse(payloadJson));
    },
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

// The link opener: outside links are handed to the system instead of leaving the app.
constexpr std::string_view kOpenerBridgeScript = R"JS((() => {
  if (window.top !== window || !window.__VELK__ || window.__VELK_OPENER__) return;
  const invoke = window.__VELK__.invoke;
  const opener = Object.freeze({
    openUrl: (url) => invoke("plugin:opener|open_url", { url: String(url) }),
    openPath: (path) => invoke("plugin:opener|open_path", { path: String(path) }),
    revealItemInDir: (path) => invoke("plugin:opener|reveal_item_in_dir", { path: String(path) }),
  });
  Object.defineProperty(window, "__VELK_OPENER__", { value: opener, configurable: false });
  const schemes = new Set(["http:", "https:", "mailto:", "tel:"]);
  document.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    const link = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!link) return;
    if (!(link.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(link.href, window.location.href); } catch { return; }
    if (!schemes.has(url.protocol) || url.origin === window.location.origin) return;
    e.preventDefault();
    opener.openUrl(url.href).catch((err) => console.error("open failed", err));
  }, true);
})();
)JS";

}  // namespace

// The text fields are owned copies, while the icon, asset table and scripts are views, so copying
// the context does not duplicate their bytes.
ApplicationContext generate_context() {
  ApplicationContext context;
  context.product_name = std::string(kProductName);
  context.version = std::string(kPackageVersion);
  context.identifier = std::string(kAppIdentifier);
  context.description = std::string(kLongProductName);
  // The label ties several places together: the set-up hook finds the window by it to set its
  // title, and the grant below names it. The opening width equals the minimum, so the window
  // starts at its narrowest; the height has no lower bound.
  context.windows.push_back(WindowConfig{.label = std::string(kMainWindowLabel),
                                         .start_page = "index.html",
                                         .title = std::string(kLongProductName),
                                         .width = 1020,
                                         .height = 1200,
                                         .min_width = 1020});
  // Gives paths such as "icons/32x32.png" in the order of the artwork's file list.
  for (std::string_view file : kInstallerIconFiles) {
    context.installer_icons.push_back("icons/" + std::string(file));
  }
  // Stores a pointer and a length, so the source must not become a local variable of this
  // function.
  context.window_icon = kIcon;
  context.assets = embedded_assets();
  // The core script comes first because the opener returns at once when `window.__VELK__` is
  // absent. The core text still holds its two @@ placeholders here; they need their values before
  // a page runs it, since the configuration placeholder is not valid JavaScript.
  context.bridge_scripts = {kCoreBridgeScript, kOpenerBridgeScript};
  // Uses the same constant as the window's label, so renaming the window cannot leave the grant
  // pointing at the old name.
  context.granted_windows = {std::string(kMainWindowLabel)};
  return context;
}

// Runs on the thread that start-up creates and joins before the shell opens. An exception thrown
// here is caught by that thread's body, which leaves the result empty, and start-up then exits
// with code 101.
ApplicationContext context_thread_main() { return generate_context(); }

}  // namespace velk
