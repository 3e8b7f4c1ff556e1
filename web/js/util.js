// Helpers shared by every page: the bridge, browser storage, themes, the status line, toasts,
// preferences, the element factory, collapsible sections, error texts, the spinner, the
// clipboard, the folder picker and translations.
// Nothing here touches the document before a function is called, so the module also loads
// under Node for tests of the pure helpers.

const bridge = typeof window !== "undefined" ? window.__VELK__ : undefined;

// The bridge's command call; absent when the page runs outside the application.
export const invoke =
  bridge && typeof bridge.invoke === "function" ? (cmd, args) => bridge.invoke(cmd, args) : undefined;

// The bridge's event interface (listen, once, emit); absent outside the application.
export const bridgeEvent = bridge && bridge.event ? bridge.event : undefined;

// Settings of this run that the native side hands every page (service addresses); empty outside
// the application.
export const pageConfig =
  bridge && bridge.config && typeof bridge.config === "object" ? bridge.config : Object.freeze({});

// --- browser storage: every access is guarded, a failing storage reads as empty ---

function storageArea(kind) {
  try {
    return kind === "session" ? globalThis.sessionStorage : globalThis.localStorage;
  } catch {
    return undefined;
  }
}

function storageGet(kind, key) {
  try {
    const area = storageArea(kind);
    return area ? area.getItem(key) : null;
  } catch {
    return null;
  }
}

function storageSet(kind, key, value) {
  try {
    storageArea(kind)?.setItem(key, String(value));
  } catch {
    // A full or refused storage keeps the page working without the stored value.
  }
}

function storageRemove(kind, key) {
  try {
    storageArea(kind)?.removeItem(key);
  } catch {
    // Nothing to undo.
  }
}

export const localGet = (key) => storageGet("local", key);
export const localSet = (key, value) => storageSet("local", key, value);
export const localRemove = (key) => storageRemove("local", key);
export const sessionGet = (key) => storageGet("session", key);
export const sessionSet = (key, value) => storageSet("session", key, value);
export const sessionRemove = (key) => storageRemove("session", key);

// --- themes ---

const DEFAULT_THEME = "slate";
let availableThemes = [DEFAULT_THEME];
let themesLoaded = false;
let themeListLoad = null;

function sanitizeThemeName(value) {
  let name = String(value ?? "").trim().toLowerCase();
  if (name.endsWith(".css")) name = name.slice(0, -4);
  return name;
}

function firstTheme() {
  return availableThemes[0] || DEFAULT_THEME;
}

export function getAvailableThemes() {
  return [...availableThemes];
}

export function setAvailableThemes(list) {
  if (!Array.isArray(list)) return getAvailableThemes();
  const names = [];
  for (const entry of list) {
    const name = sanitizeThemeName(entry);
    if (name && !names.includes(name)) names.push(name);
  }
  if (names.length === 0) return getAvailableThemes();
  if (!names.includes(DEFAULT_THEME)) names.unshift(DEFAULT_THEME);
  availableThemes = names;
  themesLoaded = true;
  return getAvailableThemes();
}

export function normalizeTheme(value) {
  const name = sanitizeThemeName(value);
  return availableThemes.includes(name) ? name : firstTheme();
}

export function applyTheme(theme) {
  const name = normalizeTheme(theme);
  const link = document.getElementById("theme-stylesheet");
  const href = `css/themes/${name}.css`;
  if (link && link.getAttribute("href") !== href) link.setAttribute("href", href);
  return name;
}

export function getStoredTheme() {
  const stored = localGet("ui.theme");
  return stored ? normalizeTheme(stored) : firstTheme();
}

export function storeTheme(theme) {
  localSet("ui.theme", normalizeTheme(theme));
}

// Asks the native side for the theme list once per page; later calls give the loaded list.
async function loadThemeList() {
  if (themesLoaded) return getAvailableThemes();
  if (!themeListLoad) {
    themeListLoad = (async () => {
      if (!invoke) return;
      try {
        const list = await invoke("settings_list_themes", {});
        if (Array.isArray(list)) setAvailableThemes(list);
      } catch {
        // The page keeps the built-in theme.
      }
    })();
  }
  await themeListLoad;
  return getAvailableThemes();
}

export async function initTheme(preferredTheme) {
  await loadThemeList();
  return applyTheme(preferredTheme ? normalizeTheme(preferredTheme) : getStoredTheme());
}

// --- status line and debug panel ---

export function setStatusHtml(text) {
  const status = document.getElementById("status");
  if (status) status.textContent = text == null ? "" : String(text);
}

export function setOutput(value) {
  const output = document.getElementById("output");
  if (!output) return;
  if (typeof value === "string") {
    output.textContent = value;
    return;
  }
  let text;
  try {
    text = JSON.stringify(value, null, 2);
  } catch {
    text = undefined;
  }
  output.textContent = text === undefined ? String(value) : text;
}

// --- toasts ---

const PENDING_TOAST_KEY = "ui.toast.pending";
const DEFAULT_TOAST_TIMEOUT = 4500;
let toastContainer = null;
let lastToastId = "";
let toastIdSuffix = 0;

// The creation time in base 36; a second toast within the same millisecond gets a suffix, so
// closing one toast never takes the pending record of another.
function newToastId() {
  const base = Date.now().toString(36);
  if (base === lastToastId.split("-")[0]) {
    toastIdSuffix += 1;
    lastToastId = `${base}-${toastIdSuffix}`;
  } else {
    toastIdSuffix = 0;
    lastToastId = base;
  }
  return lastToastId;
}

function toastOptions(options) {
  const given = options && typeof options === "object" ? options : {};
  return {
    variant: typeof given.variant === "string" && given.variant.trim() ? given.variant.trim() : "info",
    timeout:
      typeof given.timeout === "number" && Number.isFinite(given.timeout)
        ? given.timeout
        : DEFAULT_TOAST_TIMEOUT,
    sticky: Boolean(given.sticky),
  };
}

// Room the view leaves free at the bottom when it scrolls a control into sight (the style
// sheet's scroll padding) while toasts show: the toast column, 8 px above it, and never less than
// the status line needs. Without toasts the style sheet's own value applies again.
function toastScrollPadding() {
  const root = document.documentElement;
  if (!toastContainer || !toastContainer.isConnected || toastContainer.childElementCount === 0) {
    root.style.removeProperty("scroll-padding-bottom");
    return null;
  }
  const column = toastContainer.getBoundingClientRect();
  root.style.removeProperty("scroll-padding-bottom");
  const own = Number.parseFloat(getComputedStyle(root).scrollPaddingBottom) || 0;
  const needed = Math.ceil(window.innerHeight - column.top + 8);
  if (needed > own) root.style.setProperty("scroll-padding-bottom", `${needed}px`);
  return column;
}

// Whether the engine shows the element's focus as the keyboard's (a click focuses too, but the
// pointer is where the user looks, and the page must not move under it).
function hasKeyboardFocus(element) {
  try {
    return element.matches(":focus-visible");
  } catch {
    return false;
  }
}

// A toast lies over the bottom right corner of the page for seconds: the control that has the
// keyboard focus, or takes it meanwhile, is scrolled clear of the toasts (the scroll padding
// above gives the room), as it is of the fixed bars.
function keepFocusClearOfToasts() {
  const column = toastScrollPadding();
  const active = document.activeElement;
  if (!column || !active || active === document.body || toastContainer.contains(active)) return;
  if (!hasKeyboardFocus(active)) return;
  for (let node = active; node; node = node.parentElement) {
    // A control inside a fixed part (a bar, a dialog) does not move with the page.
    if (getComputedStyle(node).position === "fixed") return;
  }
  const box = active.getBoundingClientRect();
  const covered = box.bottom > column.top && box.top < column.bottom
    && box.right > column.left && box.left < column.right;
  if (covered) active.scrollIntoView({ block: "nearest" });
}

function ensureToastContainer() {
  if (toastContainer && toastContainer.isConnected) return toastContainer;
  toastContainer = el("div", { class: "toast-container", "aria-live": "polite", role: "status" });
  document.body.appendChild(toastContainer);
  if (typeof ResizeObserver === "function") {
    // Toasts come, go and grow; the room kept free follows the column.
    new ResizeObserver(() => keepFocusClearOfToasts()).observe(toastContainer);
  }
  new MutationObserver(() => keepFocusClearOfToasts()).observe(toastContainer, { childList: true });
  document.addEventListener("focusin", () => {
    if (toastContainer?.childElementCount) keepFocusClearOfToasts();
  });
  return toastContainer;
}

function readPendingToast() {
  const raw = sessionGet(PENDING_TOAST_KEY);
  if (!raw) return null;
  try {
    const record = JSON.parse(raw);
    return record && typeof record === "object" ? record : null;
  } catch {
    return null;
  }
}

function renderToast(text, settings, id) {
  const close = el("button", { class: "toast-close", type: "button", "aria-label": t("Close"), text: "×" });
  const toast = el("div", { id, class: `toast toast--${settings.variant}` }, [
    el("div", { class: "toast-body", text }),
    close,
  ]);
  ensureToastContainer().appendChild(toast);

  let closed = false;
  let timer = null;
  const dismiss = () => {
    if (closed) return;
    closed = true;
    if (timer !== null) clearTimeout(timer);
    toast.classList.add("is-closing");
    toast.style.opacity = "0";
    toast.style.transform = "translateY(6px)";
    const remove = () => toast.remove();
    toast.addEventListener("transitionend", remove, { once: true });
    // A toast whose fade never runs (hidden page, no transition) is removed all the same.
    setTimeout(remove, 400);
    if (readPendingToast()?.id === id) sessionRemove(PENDING_TOAST_KEY);
  };
  close.addEventListener("click", dismiss);
  if (!settings.sticky) timer = setTimeout(dismiss, Math.max(0, settings.timeout));
  return toast;
}

export function showToast(message, options) {
  const text = String(message ?? "").trim();
  if (!text) return null;
  return renderToast(text, toastOptions(options), newToastId());
}

export function setStatusAndToast(message, options) {
  setStatusHtml(message);
  const text = String(message ?? "").trim();
  if (!text) return;
  const settings = toastOptions(options);
  const id = newToastId();
  renderToast(text, settings, id);
  const record = { id, text, ...settings, createdAt: Date.now() };
  sessionSet(PENDING_TOAST_KEY, JSON.stringify(record));
}

export function showPendingToastIfNeeded() {
  const record = readPendingToast();
  if (!record) return;
  const text = String(record.text ?? "").trim();
  if (!text) return;
  const settings = toastOptions(record);
  const id = typeof record.id === "string" && record.id ? record.id : newToastId();
  sessionRemove(PENDING_TOAST_KEY);
  if (settings.sticky) {
    renderToast(text, settings, id);
    return;
  }
  const elapsed = Date.now() - Number(record.createdAt);
  // A creation time in the future (a clock set back) never lengthens the toast.
  const remaining = Math.min(settings.timeout, settings.timeout - elapsed);
  if (!(remaining > 0)) return;
  renderToast(text, { ...settings, timeout: remaining }, id);
}

// --- preferences ---

export const readDebugPreference = () => localGet("ui.debug") === "1";
export const storeDebugPreference = (on) => localSet("ui.debug", on ? "1" : "0");
export const readPrivacyPreference = () => localGet("ui.privacy") === "1";
export const storePrivacyPreference = (on) => localSet("ui.privacy", on ? "1" : "0");

export function applyDebugOutputVisibility(on) {
  const output = document.getElementById("output");
  if (!output) return;
  output.style.display = on ? "" : "none";
  output.setAttribute("aria-hidden", on ? "false" : "true");
}

export function syncDebugOutputVisibility() {
  const on = readDebugPreference();
  applyDebugOutputVisibility(on);
  return on;
}

// The tail length of a privacy mask from a stored setting: a number, or a text holding one,
// rounded and held to 3..maximum; anything else (missing, null, blank, not a number) gives 6.
// Every page reads the two mask settings through this one function. Without a maximum the VIN
// range (at most 6) holds, so a caller that leaves it out never gets NaN.
export function clampMaskTail(value, maximum = 6, fallback = 6) {
  const number = Number(value);
  if (!Number.isFinite(number)) return fallback;
  const upper = Number.isFinite(Number(maximum)) ? Number(maximum) : 6;
  return Math.min(upper, Math.max(3, Math.round(number)));
}

export function readMaskTail(value, maximum) {
  if (typeof value === "number") return clampMaskTail(value, maximum);
  if (typeof value === "string" && value.trim() !== "") return clampMaskTail(value.trim(), maximum);
  return 6;
}

// The two mask lengths from the settings object: VINs 3..6, order references 3..9.
export function readMaskTails(settings) {
  const source = settings && typeof settings === "object" ? settings : {};
  return {
    maskTailVin: readMaskTail(source["privacy.mask_tail_vin"], 6),
    maskTailRn: readMaskTail(source["privacy.mask_tail_rn"], 9),
  };
}

// --- elements ---

// Creates an element. `class` and `text` set the class list and the text; other names become
// attributes, `true` as "true"; false, null and undefined leave the attribute out. Handler
// attributes (on...) are refused: behaviour is wired with addEventListener, never from markup.
export function el(tag, attributes, children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (/^on/i.test(name)) throw new TypeError(`el refuses the handler attribute ${name}`);
    if (value === false || value === null || value === undefined) continue;
    if (name === "class") node.className = String(value);
    else if (name === "text") node.textContent = String(value);
    else node.setAttribute(name, value === true ? "true" : String(value));
  }
  const list = Array.isArray(children) ? children : [children];
  for (const child of list) {
    if (child === null || child === undefined || child === false || child === "") continue;
    if (typeof child === "string" || typeof child === "number") {
      node.appendChild(document.createTextNode(String(child)));
    } else if (child instanceof Node) {
      node.appendChild(child);
    }
  }
  return node;
}

// Replaces the first {name} of each given name by its value, in one pass and literally: a value
// holding "$&" or another placeholder stays as it is.
export function fillPlaceholders(template, values) {
  const given = values || {};
  const used = new Set();
  return String(template ?? "").replace(/\{([A-Za-z0-9_]+)\}/g, (match, name) => {
    if (used.has(name) || !Object.hasOwn(given, name)) return match;
    used.add(name);
    return String(given[name] ?? "");
  });
}

// The translation of a key with its placeholders filled.
export function tFormat(key, values) {
  return fillPlaceholders(t(key), values);
}

// --- collapsible sections and icons ---

const SVG_NS = "http://www.w3.org/2000/svg";

// An inline SVG icon drawn in the current text colour; `shapes` lists [tag, attributes] pairs.
export function svgIcon(className, viewBox, shapes, { size, strokeWidth = 2 } = {}) {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("class", className);
  svg.setAttribute("viewBox", viewBox);
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("fill", "none");
  svg.setAttribute("stroke", "currentColor");
  svg.setAttribute("stroke-width", String(strokeWidth));
  svg.setAttribute("stroke-linecap", "round");
  svg.setAttribute("stroke-linejoin", "round");
  if (size) {
    svg.setAttribute("width", String(size));
    svg.setAttribute("height", String(size));
  }
  for (const [tag, attrs] of shapes) {
    const shape = document.createElementNS(SVG_NS, tag);
    for (const [name, value] of Object.entries(attrs)) shape.setAttribute(name, value);
    svg.appendChild(shape);
  }
  return svg;
}

function plusMinusIcon(collapsed) {
  const shapes = [["path", { d: "M3 8h10" }]];
  if (collapsed) shapes.push(["path", { d: "M8 3v10" }]);
  return svgIcon("icon toggle-icon", "0 0 16 16", shapes, { size: 16 });
}

function readCollapseState(key, fallback) {
  const stored = localGet(`ui.collapse.${key}`);
  if (stored === "1") return true;
  if (stored === "0") return false;
  return fallback;
}

// A collapsible section: a header with the title and a plus/minus toggle over a body. Its collapse
// state is kept under "ui.collapse.<key>" unless `persistState` is false. The element gains
// `toggleSection(show, { skipPersist })`.
export function makeSection(key, title, body, collapsed = false, options = {}) {
  const {
    persistState = true, initialCollapsed, onOpen, onClose,
    sectionClass = "", headerClass = "", toggleClass = "",
  } = options;
  let isCollapsed = Boolean(collapsed);
  if (persistState) isCollapsed = readCollapseState(key, isCollapsed);
  else if (typeof initialCollapsed === "boolean") isCollapsed = initialCollapsed;

  const section = el("div", { class: ["section", sectionClass].filter(Boolean).join(" "),
    "data-section-key": key });
  const header = el("div", { class: ["section-header", headerClass].filter(Boolean).join(" ") });
  header.appendChild(title instanceof Node ? title : el("div", { text: String(title ?? "") }));
  const toggle = el("button", { class: ["toggle", toggleClass].filter(Boolean).join(" "),
    type: "button" });
  header.appendChild(toggle);
  const bodyWrap = el("div", { class: "section-body" }, body instanceof Node ? [body] : []);
  section.append(header, bodyWrap);

  const paint = () => {
    bodyWrap.style.display = isCollapsed ? "none" : "";
    toggle.replaceChildren(plusMinusIcon(isCollapsed));
    toggle.setAttribute("aria-label", t(isCollapsed ? "Expand" : "Collapse"));
    toggle.setAttribute("aria-expanded", isCollapsed ? "false" : "true");
  };
  section.toggleSection = (show, toggleOptions = {}) => {
    const open = typeof show === "boolean" ? show : isCollapsed;
    isCollapsed = !open;
    paint();
    if (persistState && !toggleOptions.skipPersist) {
      localSet(`ui.collapse.${key}`, isCollapsed ? "1" : "0");
    }
    if (open && typeof onOpen === "function") onOpen();
    if (!open && typeof onClose === "function") onClose();
  };
  header.addEventListener("click", () => section.toggleSection());
  toggle.addEventListener("click", (event) => {
    event.stopPropagation();
    section.toggleSection();
  });
  paint();
  return section;
}

// --- error texts ---

// One readable text for any error a command or a page step gives: texts as they are, error
// objects of the native side ({code, detail}) as "code: detail", never "[object Object]".
export function errorText(err) {
  if (err === undefined || err === null) return String(err);
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message || String(err);
  if (typeof err === "object") {
    const code = typeof err.code === "string" ? err.code.trim() : "";
    const detail = err.detail === undefined || err.detail === null ? "" : describeDetail(err.detail);
    if (code && detail) return `${code}: ${detail}`;
    if (code) return code;
    if (detail) return detail;
    if (typeof err.message === "string" && err.message) return err.message;
    if (typeof err.error === "string" && err.error) return err.error;
    try {
      const json = JSON.stringify(err);
      if (json !== undefined) return json;
    } catch {
      // Falls through to the plain text form.
    }
  }
  return String(err);
}

function describeDetail(detail) {
  if (typeof detail === "string") return detail.trim();
  try {
    return JSON.stringify(detail) ?? String(detail);
  } catch {
    return String(detail);
  }
}

// The status of a failed request as the native side writes it ("401", "429", "5xx", ...): the
// start of the error text, or of its detail after a label ("auth_refresh.failed: 5xx"), followed
// by ":" and the answer's body or by nothing. Null for any other text.
export function errorStatus(err) {
  const text = errorText(err).trim().toLowerCase();
  return /^(?:[\w .-]{1,40}:\s*)?(5xx|\d{3})(?=:|$)/.exec(text)?.[1] ?? null;
}

// The kind of a failure, read from the texts the native side gives: "not reachable", an answer
// not taken ("the answer is not JSON", "the answer was cut off"), a status (above), "busy" for a
// refresh that was not started because one is running, and "other" for any text that is no
// protocol text.
export function classifyError(err) {
  const text = errorText(err).trim().toLowerCase();
  if (text.startsWith("an order refresh is already running")) return "busy";
  if (text.includes("not reachable")) return "offline";
  // A 2xx answer the program could not take (a maintenance page, a transfer that broke off).
  if (text.includes("the answer is not json") || text.includes("the answer was cut off")) return "server";
  const status = errorStatus(err);
  if (status === "5xx" || status?.startsWith("5")) return "server";
  if (status === "429") return "tooManyRequests";
  if (status === "401" || status === "403") return "signIn";
  if (status) return "refused";
  if (/auth_refresh\.(login_required|refresh_token_invalid)/.test(text)) return "signIn";
  return "other";
}

const ERROR_SENTENCES = {
  offline: () => t("Cannot reach the service. Check the connection and try again."),
  server: () => t("The service is having trouble. Please try again later."),
  signIn: () => t("Sign-in needed. Please log in again."),
  tooManyRequests: () => t("Too many requests. Please wait a moment and try again."),
  busy: () => t("An order refresh is already running."),
  refused: () => t("The service refused the request."),
};

// The short sentence the user reads for a failure; a text that is no protocol text stays as it
// is. The raw text belongs in the debug output.
export function userErrorText(err) {
  const sentence = ERROR_SENTENCES[classifyError(err)];
  return sentence ? sentence() : errorText(err);
}

// --- spinner ---

let spinner = null;
let spinnerDepth = 0;

function ensureSpinner() {
  if (spinner && spinner.overlay.isConnected) return spinner;
  const message = el("div", { class: "spinner-message" });
  const overlay = el("div", { id: "global-spinner", class: "spinner-overlay" }, [
    el("div", { class: "spinner-circle", "aria-hidden": "true" }),
    message,
  ]);
  document.body.appendChild(overlay);
  spinner = { overlay, message };
  return spinner;
}

export function showSpinner(message) {
  spinnerDepth += 1;
  const { overlay, message: line } = ensureSpinner();
  line.textContent = message == null ? "" : String(message);
  overlay.classList.add("is-visible");
}

export function hideSpinner() {
  if (spinnerDepth > 0) spinnerDepth -= 1;
  if (spinnerDepth === 0 && spinner) {
    spinner.overlay.classList.remove("is-visible");
    spinner.message.textContent = "";
  }
}

// --- clipboard and folders ---

export async function copyTextToClipboard(text) {
  if (typeof text !== "string") return false;
  if (invoke) {
    try {
      await invoke("clipboard_write", { text });
      return true;
    } catch {
      // Fall through to the web view's own clipboard.
    }
  }
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // Fall through to the copy command.
  }
  let area = null;
  try {
    area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "absolute";
    area.style.left = "-9999px";
    document.body.appendChild(area);
    area.select();
    return Boolean(document.execCommand("copy"));
  } catch {
    return false;
  } finally {
    area?.remove();
  }
}

// The chosen folder, or null. The folder dialog's answer is final, a cancel included; the text
// prompt is only for when no dialog could be shown (no bridge, or the command failed).
export async function pickDirectory(options) {
  const given = options && typeof options === "object" ? options : {};
  const start = typeof given.defaultPath === "string" && given.defaultPath ? given.defaultPath : null;
  if (invoke) {
    try {
      const chosen = await invoke("storage_pick_install_dir", { defaultPath: start });
      return typeof chosen === "string" && chosen.trim() ? chosen : null;
    } catch (err) {
      console.error("storage_pick_install_dir failed", err);
    }
  }
  const answer = window.prompt(t("Enter folder path"), start ?? "");
  if (answer === null || answer === undefined) return null;
  const trimmed = String(answer).trim();
  return trimmed || null;
}

// --- translations ---

let currentLanguage = "en";
let translations = Object.create(null);

export async function i18nLoad() {
  if (!invoke) return;
  try {
    const lang = await invoke("locale_get_language", {});
    const map = await invoke("locale_get_translations", { lang: typeof lang === "string" ? lang : null });
    currentLanguage = typeof lang === "string" && lang ? lang : "en";
    translations = Object.assign(
      Object.create(null),
      map && typeof map === "object" && !Array.isArray(map) ? map : {});
    // Spelling, hyphenation and the reader's voice follow the language the page is now in.
    if (typeof document !== "undefined") document.documentElement.lang = languageTag();
  } catch {
    // The page keeps its texts as written.
  }
}

export function t(key) {
  if (key === null || key === undefined || key === "") return "";
  const name = String(key);
  const text = translations[name];
  return typeof text === "string" && text !== "" ? text : name;
}

export function getCurrentLanguage() {
  return currentLanguage;
}

// The interface language as a language tag ("de_DE" is written "de-DE").
function languageTag() {
  return currentLanguage.replace(/_/g, "-");
}

// A date or time in the form of the interface language, not the web view's own locale; the web
// view's form only when the language is no valid tag.
// A date format is slow to make (a long list of orders formats hundreds of dates as it is
// drawn): one is made per language and set of options, and kept.
const dateFormats = new Map();

function dateFormat(locale, options) {
  const key = `${locale ?? ""}\n${JSON.stringify(options ?? {})}`;
  let format = dateFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, options);
    dateFormats.set(key, format);
  }
  return format;
}

// A number of a date or time written with at least two digits ("03"), as dates are written in
// labels whose form does not follow the interface language.
export const twoDigits = (n) => String(n).padStart(2, "0");

export function formatLocalDate(date, options) {
  try {
    return dateFormat(languageTag(), options).format(date);
  } catch {
    return dateFormat(undefined, options).format(date);
  }
}

export function translateElement(node) {
  if (!node || node.nodeType !== 1) return;
  const key = node.getAttribute("data-i18n");
  if (!key) return;
  const text = t(key);
  const tag = node.tagName.toLowerCase();
  if (tag === "input") node.setAttribute("value", text);
  else if (node.children.length > 0) return;
  else if (tag === "textarea") node.value = text;
  else node.textContent = text;
}

// Translates every element with a data-i18n key below (and including) the root.
export function applyTranslations(root) {
  const scope = root || document;
  if (scope.nodeType === 1) translateElement(scope);
  for (const node of scope.querySelectorAll("[data-i18n]")) translateElement(node);
}
