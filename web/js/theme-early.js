// A plain script in the head of every page, run before the first paint: the theme the page will
// use takes the place of the built-in one at once, so that no frame is drawn in another theme
// while the page asks the native side for its theme list. That theme is the one the user chose
// (kept in local storage), else the default the native side hands every page in the bridge's
// `config` (the first of the theme list). The start sequence checks the name against the list
// when it comes (initTheme in js/util.js) and keeps it, or falls back to the list's first theme.
(() => {
  const plainName = (value) => {
    let name = String(value ?? "").trim().toLowerCase();
    if (name.endsWith(".css")) name = name.slice(0, -4);
    // Only a plain file name: anything else waits for the list, as before.
    return /^[a-z0-9][a-z0-9_-]*$/.test(name) ? name : null;
  };
  let fallback = null;
  try {
    const bridge = window.__VELK__;
    fallback = plainName(bridge && bridge.config ? bridge.config.defaultTheme : null);
  } catch {
    fallback = null;
  }
  let stored = null;
  try {
    stored = window.localStorage.getItem("ui.theme");
  } catch {
    // Without storage the page starts in the default theme and the start sequence applies the
    // stored one.
  }
  const link = document.getElementById("theme-stylesheet");
  const name = stored ? plainName(stored) : fallback;
  if (!link || !name) return;
  const builtIn = link.getAttribute("href");
  const href = `css/themes/${name}.css`;
  if (builtIn === href) return;
  // A theme whose sheet has gone falls back to the default one, else to the built-in one, rather
  // than to no colours.
  const fallbackHref = fallback && name !== fallback ? `css/themes/${fallback}.css` : builtIn;
  link.addEventListener("error", () => {
    if (link.getAttribute("href") === href) link.setAttribute("href", fallbackHref);
  }, { once: true });
  link.setAttribute("href", href);
})();
