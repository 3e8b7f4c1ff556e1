#include "context/context.hpp"

#include <cstdint>

namespace velk {
namespace {

// Our icon: a rounded square in the app's accent colour with a light "V" drawn in it.
constexpr std::array<unsigned char, kWindowIconSize * kWindowIconSize * 4> make_icon() {
  std::array<unsigned char, kWindowIconSize * kWindowIconSize * 4> px{};
  constexpr int n = kWindowIconSize;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const int i = (y * n + x) * 4;
      // Rounded corners of radius 6.
      const int cx = x < 6 ? 6 - x : (x > n - 7 ? x - (n - 7) : 0);
      const int cy = y < 6 ? 6 - y : (y > n - 7 ? y - (n - 7) : 0);
      if (cx * cx + cy * cy > 36) continue;  // transparent
      // Two strokes of the "V": from (8,7) and (23,7) to (15.5,25).
      const int t = y - 7;
      const bool in_v = t >= 0 && y <= 25 &&
                        ((x * 18 >= 8 * 18 + t * 7 && x * 18 <= 11 * 18 + t * 7) ||
                         (x * 18 <= 23 * 18 - t * 7 && x * 18 >= 20 * 18 - t * 7));
      px[i + 0] = in_v ? 0xF4 : 0x1E;
      px[i + 1] = in_v ? 0xF6 : 0x5A;
      px[i + 2] = in_v ? 0xFA : 0xC8;
      px[i + 3] = 0xFF;
    }
  }
  return px;
}

constexpr auto kIcon = make_icon();

// The page interface: one global bridge object `window.__VELK__` with `invoke` and an event API.
// The native side answers only messages that carry this run's secret, which lives in the
// closure of the top frame's script alone: frames inside a page never see it.
constexpr std::string_view kCoreBridgeScript = R"JS((() => {
  if (window.top !== window || window.__VELK__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.velk;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const secret = "@@VELK_BRIDGE_SECRET@@";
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
    value: Object.freeze({ core: Object.freeze({ invoke }), event: eventApi, invoke }),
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

ApplicationContext generate_context() {
  ApplicationContext context;
  context.product_name = std::string(kProductName);
  context.version = std::string(kPackageVersion);
  context.identifier = std::string(kAppIdentifier);
  context.description = std::string(kLongProductName);
  context.windows.push_back(WindowConfig{.label = std::string(kMainWindowLabel),
                                         .start_page = "index.html",
                                         .title = std::string(kLongProductName),
                                         .width = 1020,
                                         .height = 1200,
                                         .min_width = 1020});
  context.window_icon = kIcon;
  context.assets = embedded_assets();
  context.bridge_scripts = {kCoreBridgeScript, kOpenerBridgeScript};
  context.granted_windows = {std::string(kMainWindowLabel)};
  return context;
}

ApplicationContext context_thread_main() { return generate_context(); }

}  // namespace velk
