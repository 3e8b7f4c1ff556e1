// A plain script in the head of every page, run before the first paint: the theme the user chose
// (kept in local storage) takes the place of the built-in one at once, so that no frame is drawn
// in another theme while the page asks the native side for its theme list. The start sequence
// checks the name against that list when it comes (initTheme in js/util.js) and keeps it, or
// falls back to the list's first theme.
(() => {
  try {
    const link = document.getElementById("theme-stylesheet");
    const stored = window.localStorage.getItem("ui.theme");
    if (!link || !stored) return;
    let name = String(stored).trim().toLowerCase();
    if (name.endsWith(".css")) name = name.slice(0, -4);
    // Only a plain file name: anything else waits for the list, as before.
    if (!/^[a-z0-9][a-z0-9_-]*$/.test(name)) return;
    const builtIn = link.getAttribute("href");
    const href = `css/themes/${name}.css`;
    if (builtIn === href) return;
    // A theme whose sheet has gone falls back to the built-in one rather than to no colours.
    link.addEventListener("error", () => {
      if (link.getAttribute("href") === href) link.setAttribute("href", builtIn);
    }, { once: true });
    link.setAttribute("href", href);
  } catch {
    // Without storage the page starts in the built-in theme and the start sequence applies the
    // stored one.
  }
})();
