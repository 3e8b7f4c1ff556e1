// Wiring of the top bar and the side bar, the outside-link opener and the shared debug toggle.
import {
  applyDebugOutputVisibility,
  invoke,
  localGet,
  readDebugPreference,
  readPrivacyPreference,
  sessionSet,
  storeDebugPreference,
  storePrivacyPreference,
  t,
} from "./util.js";

// Where the song and donation buttons lead.
export const EXTERNAL_LINKS = Object.freeze({
  song: "https://velk.varno.com/song",
  donation: "https://velk.varno.com/donate",
});

// Whether a text is an http or https address: the only kind the app hands to the system opener.
export function isWebAddress(url) {
  try {
    const { protocol } = new URL(url);
    return protocol === "http:" || protocol === "https:";
  } catch {
    return false;
  }
}

// Opens a web address outside the app: through the native opener, else in a new browsing
// context. Only http and https addresses are opened, and the app window itself never leaves
// the app for an outside page.
export async function openExternalLink(url) {
  if (typeof url !== "string" || !url) return;
  if (!isWebAddress(url)) {
    console.error("openExternalLink refused a non-web address");
    return;
  }
  if (invoke) {
    try {
      await invoke("external_open", { url });
      return;
    } catch (err) {
      console.error("external_open failed", err);
    }
  }
  try {
    window.open(url, "_blank", "noopener");
  } catch (err) {
    console.error("openExternalLink failed", err);
  }
}

export async function redirectToDashboardWithFetch(beforeRedirect) {
  if (typeof beforeRedirect === "function") {
    try {
      await beforeRedirect();
    } catch {
      // The redirect goes on regardless.
    }
  }
  sessionSet("app.pendingFetch", "1");
  window.location.href = "index.html";
}

export function applyCommonDebugToggle(state, options) {
  const given = options || {};
  const on = Boolean(state);
  storeDebugPreference(on);
  applyDebugOutputVisibility(on);
  if (typeof given.setStatusAndToast === "function") {
    const key = on ? "Debug mode enabled." : "Debug mode disabled.";
    const translate = typeof given.translate === "function" ? given.translate : t;
    let text = "";
    try {
      text = translate(key);
    } catch {
      text = "";
    }
    given.setStatusAndToast(text || key, { variant: "info" });
  }
  return on;
}

export function isDebugToggleAllowed(options) {
  const given = options || {};
  if (typeof given.getDebugVisibility === "function") {
    try {
      return Boolean(given.getDebugVisibility());
    } catch {
      return false;
    }
  }
  return localGet("ui.debug.visible") === "1";
}

const BUTTONS = [
  // [name in the result, element id, translation key]
  ["home", "home-btn", "Home"],
  ["news", "news-btn", "News"],
  ["chat", "chat-btn", "Chat"],
  ["settings", "settings-btn", "Settings"],
  ["fetch", "fetch-btn", "Fetch Orders"],
  ["share", "share-btn", "Share All Orders"],
  ["debug", "debug-btn", "Debug Mode"],
  ["privacy", "privacy-btn", "Privacy"],
  ["donation", "donation-btn", "Donation"],
  ["velksong", "velksong-btn", "VelkSong"],
];

const PAGES = [
  ["home", "index.html"],
  ["news", "news.html"],
  ["chat", "chat.html"],
  ["settings", "settings.html"],
];

function activePage() {
  const path = window.location.pathname.toLowerCase();
  if (path === "" || path.endsWith("/") || path.endsWith("/index.html")) return "home";
  for (const [name, file] of PAGES) if (path.endsWith(`/${file}`)) return name;
  return null;
}

function readState(getter, fallback) {
  if (typeof getter === "function") {
    try {
      return Boolean(getter());
    } catch {
      return false;
    }
  }
  return fallback();
}

function showToggle(button, on) {
  button.classList.toggle("toggle-on", on);
  button.setAttribute("aria-pressed", on ? "true" : "false");
}

// Shows the state at once; a click flips it, hands the new state on and shows it.
function wireToggle(button, current, onToggle) {
  if (!button) return;
  showToggle(button, current());
  button.addEventListener("click", () => {
    const next = !current();
    onToggle(next);
    showToggle(button, next);
  });
}

export function enhanceTopbar(container, options) {
  if (!container) return undefined;
  const given = options || {};
  const found = {};
  for (const [name, id, key] of BUTTONS) {
    const button = container.querySelector(`#${id}`) || document.getElementById(id);
    found[name] = button || null;
    const label = button?.querySelector(".label");
    if (label) label.textContent = t(key) || key;
  }

  if (found.debug) found.debug.style.display = isDebugToggleAllowed(given) ? "" : "none";

  for (const [name, file] of PAGES) {
    found[name]?.addEventListener("click", () => {
      window.location.href = file;
    });
  }
  const active = activePage();
  if (active && found[active]) found[active].classList.add("active");

  if (found.fetch && typeof given.onFetch === "function") {
    found.fetch.addEventListener("click", (event) => given.onFetch(event));
  }
  if (found.share && typeof given.onShare === "function") {
    found.share.addEventListener("click", (event) => given.onShare(event));
  }

  // Privacy writes its own preference; the debug toggle leaves that to its callback.
  wireToggle(found.privacy, () => readState(given.getPrivacyState, readPrivacyPreference), (next) => {
    storePrivacyPreference(next);
    if (typeof given.onPrivacyToggle === "function") given.onPrivacyToggle(next);
  });
  wireToggle(found.debug, () => readState(given.getDebugState, readDebugPreference), (next) => {
    if (typeof given.onDebugToggle === "function") given.onDebugToggle(next);
  });

  found.velksong?.addEventListener("click", () => openExternalLink(EXTERNAL_LINKS.song));
  found.donation?.addEventListener("click", () => openExternalLink(EXTERNAL_LINKS.donation));

  const { home, news, chat, settings, fetch, share, debug, privacy } = found;
  return { home, news, chat, settings, fetch, share, debug, privacy };
}

export function enhanceSecondaryTopbar(container, options) {
  const given = options || {};
  return enhanceTopbar(container, {
    onFetch: () => redirectToDashboardWithFetch(given.beforeFetchRedirect),
    onShare: given.onShare,
    getDebugState: typeof given.getDebugState === "function" ? given.getDebugState : readDebugPreference,
    onDebugToggle:
      typeof given.onDebugToggle === "function"
        ? given.onDebugToggle
        : (state) =>
            applyCommonDebugToggle(state, {
              setStatusAndToast: given.setStatusAndToast,
              translate: given.translate,
            }),
    getDebugVisibility: given.getDebugVisibility,
  });
}
