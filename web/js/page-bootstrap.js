// The start sequence of every page and the top-bar wiring of the pages other than the orders page.
import { enhanceSecondaryTopbar } from "./nav.js";
import { includePartials } from "./partials.js";
import {
  applyTranslations,
  i18nLoad,
  initTheme,
  showPendingToastIfNeeded,
  syncDebugOutputVisibility,
} from "./util.js";

function contentLoaded() {
  if (document.readyState !== "loading") return Promise.resolve();
  return new Promise((resolve) => document.addEventListener("DOMContentLoaded", resolve, { once: true }));
}

// Theme, then translations, then the page's own preparation, then the partials; the pending
// toast, the debug panel and the translated texts follow.
export async function bootstrapCore(options) {
  const given = options || {};
  await contentLoaded();
  await initTheme();
  await i18nLoad();
  if (typeof given.beforePartials === "function") {
    try {
      await given.beforePartials();
    } catch (err) {
      console.error("beforePartials failed", err);
    }
  }
  await includePartials();
  showPendingToastIfNeeded();
  if (given.syncDebug !== false) syncDebugOutputVisibility();
  applyTranslations(document);
  if (typeof given.applyPageTranslations === "function") {
    try {
      given.applyPageTranslations();
    } catch (err) {
      console.error("applyPageTranslations failed", err);
    }
  }
}

export function bootstrapSecondaryTopbar(options) {
  return enhanceSecondaryTopbar(document.getElementById("topbar"), options);
}
