// The orders page (index.html): its state, start-up, sign-in and fetch, the order list with its
// milestone strips, the detail sections of an opened order, the change history, the timeline,
// masking while privacy mode is on, sharing, and the update and start-up banners.
import {
  invoke, bridgeEvent, pageConfig, t, tFormat, el, svgIcon, makeSection, errorText, classifyError,
  userErrorText, setStatusHtml, setStatusAndToast, setOutput, showSpinner, hideSpinner,
  copyTextToClipboard, readPrivacyPreference, storePrivacyPreference, syncDebugOutputVisibility,
  localGet, localSet, sessionGet, sessionSet, sessionRemove, readMaskTail, formatLocalDate,
  getCurrentLanguage, twoDigits,
} from "./util.js";
import { bootstrapCore } from "./page-bootstrap.js";
import { enhanceTopbar, applyCommonDebugToggle, isWebAddress, isDebugToggleAllowed } from "./nav.js";
import { FOCUSABLE, attachEscapeDismiss, holdModalFocus } from "./confirm-dialog.js";
import {
  formatSizePair, isBackupOfferAnswered, markBackupOfferAnswered, showBackupRestoreDialog,
} from "./backup-restore.js";
import { ensureStorageConfigured } from "./storage.js";
import { promptTelemetryConsentIfNeeded } from "./telemetry.js";
import {
  ensureAccessToken as ensureSessionAccessToken, renewAccessToken, endSession, isRefusedTokenError,
} from "./auth-session.js";
import { generateShareText, ordersFromAnswer, shareLanguageFrom } from "./share.js";
import {
  clampMaskTail, shouldMaskSensitiveToken, maskTailRaw, maskVinRaw, replaceLiteral,
} from "./privacy-mask.js";
import { loadSectionOrder } from "./section-order.js";

// The collapsible section is shared with the settings page; the page's tests and callers know it
// from here too.
export { makeSection };

const AUTH_DONE_EVENT = "auth://done";
// The error with which the native side ends a sign-in whose window the user closed.
const LOGIN_WINDOW_CLOSED = "login window closed";

// ---------------------------------------------------------------------------------------------
// Page state and the small helpers every part of the page uses.

function sanitizeSort(value) {
  return value === "desc" ? "desc" : "asc";
}

export const pageState = {
  // The orders now rendered, and the index of the open one.
  currentOrders: [],
  selectedIndex: null,
  privacyMode: false,
  debugMode: false,
  // Masked tail lengths: VINs and vehicle ids, order references.
  maskTailVin: 6,
  maskTailRn: 6,
  shareLanguage: "en",
  // Extra masking pairs (plain text -> masked), rebuilt with every history fetch.
  sensitiveReplacements: new Map(),
  lastFetchTimestamp: loadLastFetchTimestamp(),
  historyMode: "standard",
  historySort: "asc",
  timelineSort: sanitizeSort(localGet("ui.timeline.sort")),
  // Order reference -> derived state (an object, or null after a failed request).
  timelineHistoryCache: new Map(),
  // Requests still under way, so that renders in quick succession ask once per order.
  derivedStateRequests: new Map(),
  // The update banner on screen and its action under way; the start-up banner's teardown.
  updateBannerEl: null,
  updateActionInFlight: false,
  bannerOverlayTeardown: null,
};

// Stores a page-wide section setting (history mode or sort, timeline sort), makes the order the
// open one and rebuilds its section; an unchanged value does nothing.
function changeSectionSetting(field, storageKey, value, orderIndex, rebuild) {
  if (value === pageState[field]) return undefined;
  pageState[field] = value;
  localSet(storageKey, value);
  if (Number.isInteger(orderIndex)) pageState.selectedIndex = orderIndex;
  return rebuild(orderIndex);
}

function call(command, args = {}) {
  if (typeof invoke !== "function") {
    return Promise.reject(new Error(t("This action needs the app.")));
  }
  return invoke(command, args);
}

function toast(key, variant, replacements) {
  setStatusAndToast(tFormat(key, replacements), { variant });
}

function isPlainObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function isPresent(value) {
  return value !== undefined && value !== null;
}

function isBlank(value) {
  return !isPresent(value) || String(value).trim() === "";
}

// ---------------------------------------------------------------------------------------------
// Stored preferences.

export function loadLastFetchTimestamp() {
  const raw = localGet("ui.lastFetchTimestamp");
  if (raw === null || raw.trim() === "") return null;
  const value = Number(raw);
  return Number.isFinite(value) ? value : null;
}

export function saveLastFetchTimestamp(value) {
  localSet("ui.lastFetchTimestamp", String(value));
}

function loadPrivacy() {
  pageState.privacyMode = readPrivacyPreference();
}

function loadDebugMode() {
  pageState.debugMode = syncDebugOutputVisibility();
}

export async function loadMaskTailSetting(request = call("settings_get", {})) {
  try {
    const settings = await request;
    const values = isPlainObject(settings) ? settings : {};
    pageState.maskTailVin = readMaskTail(values["privacy.mask_tail_vin"], 6);
    pageState.maskTailRn = readMaskTail(values["privacy.mask_tail_rn"], 9);
    pageState.shareLanguage = shareLanguageFrom(values);
  } catch {
    pageState.maskTailVin = 6;
    pageState.maskTailRn = 6;
    pageState.shareLanguage = "en";
  }
}

// ---------------------------------------------------------------------------------------------
// Masking of order references, VINs and vehicle ids wherever the page shows or copies them.

export function maskTail(value, max) {
  const tail = clampMaskTail(max === 6 ? pageState.maskTailVin : pageState.maskTailRn, max);
  if (!shouldMaskSensitiveToken(value, tail)) return value;
  return maskTailRaw(String(value), tail);
}

export function maskVin(value) {
  const tail = clampMaskTail(pageState.maskTailVin, 6);
  if (!shouldMaskSensitiveToken(value, tail)) return value;
  return maskVinRaw(String(value), tail);
}

// A value masked by the kind of field its label names. Callers pass the field's own key (the
// English label), so the choice does not depend on the interface language.
export function maybeMask(label, value) {
  if (!pageState.privacyMode || !isPresent(value)) return value;
  const text = String(value);
  if (text === "N/A" || text === t("Not available") || text.trim() === "" || text === t("unknown")) {
    return value;
  }
  const lower = String(label ?? "").toLowerCase();
  const letters = lower.replace(/[^a-z]/g, "");
  if (lower.includes("order id") || lower === "order-id" || lower.includes("auftragsnummer")) {
    return maskTail(value, 9);
  }
  if (lower === "vin" || lower.includes("vehicle identification") || lower.includes("fahrzeugident")
      || letters.includes("fahrzeugidentifikationsnummer")) {
    return maskVin(value);
  }
  if (lower.includes("vehicleid") || lower.includes("vehicle id")) return maskTail(value, 6);
  return value;
}

// Identifier values inside JSON text masked, whatever the privacy mode.
export function maskSensitiveJson(text) {
  try {
    let result = String(text);
    const rules = [
      ["vehicleId", 6, (v) => maskTail(v, 6)],
      ["vin", 6, (v) => maskVin(v)],
      ["referenceNumber", 9, (v) => maskTail(v, 9)],
    ];
    for (const [key, length, mask] of rules) {
      const pattern = new RegExp(`"(${key})"(\\s*):(\\s*)"([^"\\\\]+)"`, "gi");
      result = result.replace(pattern, (match, name, before, after, value) => {
        if (!shouldMaskSensitiveToken(value, length)) return match;
        return `"${name}"${before}:${after}"${mask(value)}"`;
      });
    }
    return result;
  } catch {
    return text;
  }
}

function entryIdentifiers(entry) {
  const order = entry && isPlainObject(entry.order) ? entry.order : {};
  const vehicleId = isPresent(order.vehicleId) ? order.vehicleId
    : isPresent(order.vehicleID) ? order.vehicleID : order.vehicleid;
  return { reference: order.referenceNumber, vin: order.vin, vehicleId };
}

// Every known identifier of the entry replaced wherever it stands in the text, and then the
// replacements' plain texts (the page's, unless a row made later brings its own order's).
export function maskSensitiveOccurrences(text, entry, replacements = pageState.sensitiveReplacements) {
  if (!pageState.privacyMode || !entry) return text;
  try {
    let result = String(text);
    const { reference, vin, vehicleId } = entryIdentifiers(entry);
    if (isPresent(reference)) result = replaceLiteral(result, reference, maskTail(reference, 9));
    if (isPresent(vin)) result = replaceLiteral(result, vin, maskVin(vin));
    if (isPresent(vehicleId)) result = replaceLiteral(result, vehicleId, maskTail(vehicleId, 6));
    result = applySensitiveReplacements(result, replacements);
    return result;
  } catch {
    return text;
  }
}

export function maskSensitiveOccurrencesForOrders(text, entries) {
  let result = text;
  for (const entry of Array.isArray(entries) ? entries : []) {
    result = maskSensitiveOccurrences(result, entry);
  }
  return result;
}

export function applySensitiveReplacements(text, replacements = pageState.sensitiveReplacements) {
  let result = text;
  for (const [plain, masked] of replacements) {
    result = replaceLiteral(result, plain, masked);
  }
  return result;
}

// Every number and text leaf of a value whose text is not blank.
export function collectSensitiveStrings(value, out = []) {
  if (Array.isArray(value)) {
    for (const item of value) collectSensitiveStrings(item, out);
  } else if (isPlainObject(value)) {
    for (const item of Object.values(value)) collectSensitiveStrings(item, out);
  } else if (typeof value === "number" || typeof value === "string") {
    const text = String(value);
    if (text.trim()) out.push(text);
  }
  return out;
}

export function buildSensitiveReplacementMap(entry, rows) {
  const map = new Map();
  if (!pageState.privacyMode) return map;
  const add = (value, mask) => {
    for (const text of collectSensitiveStrings(value)) {
      if (!map.has(text)) map.set(text, String(mask(text)));
    }
  };
  const { reference, vin, vehicleId } = entryIdentifiers(entry);
  add(reference, (v) => maskTail(v, 9));
  add(vin, maskVin);
  add(vehicleId, (v) => maskTail(v, 6));
  for (const row of Array.isArray(rows) ? rows : []) {
    if (!isPlainObject(row)) continue;
    const key = String(row.key ?? "").toLowerCase();
    let mask = null;
    if (key.includes("order id")) mask = (v) => maskTail(v, 9);
    else if (key.includes("vehicleid") || key.includes("vehicle id")) mask = (v) => maskTail(v, 6);
    else if (key.includes("vin")) mask = maskVin;
    if (!mask) continue;
    add(row.value, mask);
    add(row.old_value, mask);
  }
  return map;
}

export function setSensitiveReplacements(map) {
  pageState.sensitiveReplacements = map instanceof Map ? map : new Map();
}

// ---------------------------------------------------------------------------------------------
// Sharing.

async function copyShareText(text) {
  const copied = await copyTextToClipboard(text);
  if (copied) toast("Copied share text to clipboard.", "success");
  else toast("Could not copy to clipboard.", "error");
  return copied;
}

export async function shareSingleOrder(index) {
  if (!pageState.currentOrders.length) throw new Error(t("No orders found."));
  const entry = Number.isInteger(index) && index >= 0 && index < pageState.currentOrders.length
    ? pageState.currentOrders[index] : pageState.currentOrders[0];
  const text = await generateShareText({ detailedOrder: entry, orders: [entry],
    language: pageState.shareLanguage || "en" });
  return copyShareText(String(maskSensitiveOccurrences(String(text ?? ""), entry)));
}

export async function shareAllOrders() {
  if (!pageState.currentOrders.length) {
    toast("No orders found.", "warning");
    return;
  }
  try {
    const open = pageState.selectedIndex;
    const detailedOrder = Number.isInteger(open) && pageState.currentOrders[open]
      ? pageState.currentOrders[open] : null;
    const text = await generateShareText({ detailedOrder, orders: pageState.currentOrders,
      language: pageState.shareLanguage || "en" });
    const masked = maskSensitiveOccurrencesForOrders(String(text ?? ""), pageState.currentOrders);
    await copyShareText(String(masked));
  } catch (err) {
    toast("Error generating share text: {error}", "error", { error: errorText(err) });
  }
}

// ---------------------------------------------------------------------------------------------
// Banners: the update banner under the top bar, offered from the page's own update check, and
// the start-up banner, a modal overlay with the message that the start-up command picked. Banner
// texts come from outside and are only ever set as text; their addresses reach the system opener
// only when they are http or https.

const SKIP_VERSION_KEY = "update.skip.version";

// The address as the opener gets it (the parsed, serialised form), or null when it is empty or
// not an http(s) address.
function webAddressOf(value) {
  if (typeof value !== "string" || !value.trim() || !isWebAddress(value)) return null;
  return new URL(value).href;
}

function textOf(value) {
  return value === undefined || value === null ? "" : String(value);
}

function nonEmptyText(value) {
  return typeof value === "string" && value.trim() !== "" ? value : "";
}

// Update banner.

function updateStatusOf(answer) {
  return String(answer?.status ?? "").toLowerCase();
}

// The start-up check reads the manifest once per start and gives its answer at every page load;
// the page asks for itself only when that check has not answered.
export async function offerUpdateAfterStartUp(startUp) {
  const update = startUp?.update;
  if (!isPlainObject(update)) return maybeCheckForUpdates();
  if (updateStatusOf(update) !== "current") showUpdateBanner(update);
}

export async function maybeCheckForUpdates() {
  let answer;
  try {
    answer = await call("update_check_manifest", {});
  } catch (err) {
    console.warn("Update check failed", errorText(err));
    return;
  }
  if (!answer || updateStatusOf(answer) === "current") return;
  showUpdateBanner(answer);
}

export function removeUpdateBanner() {
  pageState.updateBannerEl?.remove();
  pageState.updateBannerEl = null;
  pageState.updateActionInFlight = false;
}

function setButtonsEnabled(buttons, enabled) {
  for (const button of buttons) button.disabled = !enabled;
}

export function showUpdateBanner(answer) {
  if (!isPlainObject(answer) || pageState.updateBannerEl) return;
  const status = updateStatusOf(answer);
  if (status !== "upgrade" && status !== "downgrade") return;
  const latest = textOf(answer.latest);
  if (sessionGet(SKIP_VERSION_KEY) === latest) return;
  const downgrade = status === "downgrade";
  const manualUrl = webAddressOf(answer.manual_download_url);
  if (answer.manual_download_url && !manualUrl) {
    console.warn("Update banner: the manual download address is not an http(s) address");
  }

  const detailText = downgrade
    ? nonEmptyText(answer.downgrade_reason) || t("The currently installed build was withdrawn. "
      + "We recommend returning to the previous stable release.")
    : nonEmptyText(answer.message) || t("A newer build is ready to install. "
      + "Installing keeps you on the latest fixes and features.");
  const actionText = downgrade ? "Downgrade now" : manualUrl ? "Download update" : "Update now";

  const detail = el("div", { class: "update-banner-detail", text: detailText });
  const action = el("button", { class: "btn primary update-banner-btn", type: "button", text: t(actionText) });
  const later = el("button", { class: "btn surface update-banner-btn", type: "button", text: t("Later") });
  const buttons = [action, later];
  const banner = el("div", { class: `update-banner${downgrade ? " update-banner--downgrade" : ""}` }, [
    el("div", { class: "update-banner-message" }, [
      el("div", { class: "update-banner-headline",
        text: t(downgrade ? "Downgrade recommended" : "Update available") }),
      el("div", { class: "update-banner-version",
        text: `${t("Latest version")}: ${latest} \u00b7 ${t("Current version")}: ${textOf(answer.current)}` }),
      detail,
    ]),
    el("div", { class: "update-banner-actions" }, buttons),
  ]);

  action.addEventListener("click", async () => {
    if (!manualUrl) {
      try {
        await performApplicationUpdate(answer, action, later, detail);
      } catch (err) {
        console.warn("update action failed", errorText(err));
        pageState.updateActionInFlight = false;
        setButtonsEnabled(buttons, true);
      }
      return;
    }
    if (pageState.updateActionInFlight) return;
    pageState.updateActionInFlight = true;
    setButtonsEnabled(buttons, false);
    try {
      await call("external_open", { url: manualUrl });
    } catch (err) {
      console.warn("manual download open failed", errorText(err));
      detail.textContent = `${t("Download failed to open")}: ${errorText(err)}`;
    } finally {
      pageState.updateActionInFlight = false;
      setButtonsEnabled(buttons, true);
    }
  });
  later.addEventListener("click", () => {
    sessionSet(SKIP_VERSION_KEY, latest);
    removeUpdateBanner();
  });

  const topbar = document.getElementById("topbar");
  if (topbar && topbar.parentNode) topbar.after(banner);
  else document.body.prepend(banner);
  pageState.updateBannerEl = banner;
}

export async function performApplicationUpdate(answer, action, later, detail) {
  if (pageState.updateActionInFlight) return;
  pageState.updateActionInFlight = true;
  const buttons = [action, later].filter(Boolean);
  setButtonsEnabled(buttons, false);
  const downgrade = updateStatusOf(answer) === "downgrade";
  const setDetail = (text) => {
    if (detail) detail.textContent = text;
  };
  setDetail(t(downgrade ? "Preparing downgrade \u2026" : "Downloading update \u2026"));
  try {
    // The native side installs only the release that was offered here.
    await call("update_perform", { latest: textOf(answer?.latest) });
  } catch (err) {
    console.warn("update_perform failed", errorText(err));
    pageState.updateActionInFlight = false;
    setButtonsEnabled(buttons, true);
    setDetail(`${t("Update failed")}: ${errorText(err)}`);
    return;
  }
  // The program ends shortly after the installer started: nothing may be started again.
  setDetail(t("Installer launched. The application will close shortly."));
}

// Start-up banner.

export function setupBannerFromBootstrap(result) {
  const banner = isPlainObject(result) ? result.banner : null;
  if (!isPlainObject(banner) || Object.keys(banner).length === 0) return;
  try {
    showBanner(banner);
  } catch (err) {
    console.warn("Start-up banner failed", errorText(err));
  }
}

export function showBanner(banner) {
  if (typeof pageState.bannerOverlayTeardown === "function") pageState.bannerOverlayTeardown();
  const given = isPlainObject(banner) ? banner : {};
  const id = typeof given.id === "number" && Number.isFinite(given.id) ? given.id : null;
  const title = textOf(given.title);
  const text = textOf(given.text);
  const url = webAddressOf(given.url);

  const overlay = document.getElementById("banner-overlay");
  const dialog = document.getElementById("banner-dialog");
  const titleEl = document.getElementById("banner-title");
  const textEl = document.getElementById("banner-text");
  const openBtn = document.getElementById("banner-open");
  const closeBtn = document.getElementById("banner-close");
  if (!overlay || !dialog || !titleEl || !textEl || !openBtn || !closeBtn) return;

  closeBtn.setAttribute("aria-label", t("Close"));
  titleEl.textContent = title || t("Notice");
  textEl.textContent = text;
  if (url) {
    openBtn.textContent = t("Open link");
    openBtn.style.display = "";
  } else {
    openBtn.style.display = "none";
  }

  // `shown`: this banner still owns the overlay; `dismissed`: it was reported closed.
  let shown = true;
  let dismissed = false;
  let opening = false;
  let releaseFocus = () => {};

  const onOverlayClick = (event) => {
    if (event.target === overlay) closeWithDismissal();
  };
  const onKeyDown = (event) => {
    if (event.key === "Escape") closeWithDismissal();
  };
  const onClose = () => closeWithDismissal();
  const onOpen = async () => {
    if (opening) return;
    opening = true;
    if (id !== null) {
      try {
        await call("banner_mark_clicked", { uid: id });
      } catch {
        // The click report is best effort.
      }
    }
    try {
      await call("external_open", { url });
    } catch {
      // A link the system cannot open closes the banner all the same.
    }
    closeWithDismissal();
  };

  function hide() {
    if (!shown) return;
    shown = false;
    overlay.removeEventListener("click", onOverlayClick);
    document.removeEventListener("keydown", onKeyDown);
    closeBtn.removeEventListener("click", onClose);
    openBtn.removeEventListener("click", onOpen);
    overlay.classList.remove("is-visible");
    overlay.setAttribute("aria-hidden", "true");
    releaseFocus();
    if (pageState.bannerOverlayTeardown === teardown) pageState.bannerOverlayTeardown = null;
  }

  function teardown() {
    hide();
  }

  // A banner replaced while its link was being opened is still reported, but the overlay,
  // which shows the newer banner by then, is left alone.
  function closeWithDismissal() {
    if (dismissed) return;
    dismissed = true;
    hide();
    if (id !== null) call("banners_mark_dismissed", { uid: id }).catch(() => {});
  }

  overlay.addEventListener("click", onOverlayClick);
  document.addEventListener("keydown", onKeyDown);
  closeBtn.addEventListener("click", onClose);
  if (url) openBtn.addEventListener("click", onOpen);

  overlay.classList.add("is-visible");
  overlay.setAttribute("aria-hidden", "false");
  // The focus starts on the close button, where the keyboard user sees it and Enter is safe.
  releaseFocus = holdModalFocus(overlay, closeBtn);
  pageState.bannerOverlayTeardown = teardown;
}

// ---------------------------------------------------------------------------------------------
// Icons of the order buttons, and showing a section body without storing its state.

function shareIcon() {
  return svgIcon("icon", "0 0 19.8 19.8", [
    ["path", { d: "M10.9 3.9H4.9a2 2 0 0 0-2 2v9a2 2 0 0 0 2 2h9a2 2 0 0 0 2-2v-6" }],
    ["path", { d: "M12.9 2.9h4v4" }],
    ["path", { d: "M16.9 2.9l-7 7" }],
  ]);
}

// Shows or hides a section's body without storing the state.
function setSectionBodyVisible(section, visible) {
  const bodyWrap = section.querySelector(":scope > .section-body");
  if (!bodyWrap) return;
  if (visible === (bodyWrap.style.display !== "none")) return;
  section.toggleSection(visible, { skipPersist: true });
}

function isSectionBodyVisible(section) {
  const bodyWrap = section.querySelector(":scope > .section-body");
  return Boolean(bodyWrap) && bodyWrap.style.display !== "none";
}

// ---------------------------------------------------------------------------------------------
// The order list: one accordion per order with its header, vehicle picture and milestone strip.

// The vehicle-configurator image service that draws the order pictures: the address the native
// side is pointed at (it hands it to the page), else the production host. Only an http(s)
// address without query or fragment is taken.
const DEFAULT_COMPOSITOR_BASE_URL = "https://static-assets.zezuv.com";

export function compositorBaseUrl(config = pageConfig) {
  const given = config ? config.compositorBaseUrl : undefined;
  if (typeof given !== "string" || !isWebAddress(given)) return DEFAULT_COMPOSITOR_BASE_URL;
  const url = new URL(given);
  if (url.search || url.hash || url.username || url.password) return DEFAULT_COMPOSITOR_BASE_URL;
  return url.href.replace(/\/+$/, "");
}

export function getModelLabel(order, view) {
  const v = isPlainObject(view) ? view : {};
  if (typeof v.modelLabel === "string" && v.modelLabel.trim()) return v.modelLabel.trim();
  const labels = (Array.isArray(v.decodedOptions) ? v.decodedOptions : [])
    .filter((pair) => Array.isArray(pair) && pair.length >= 2 && typeof pair[1] === "string")
    .map((pair) => pair[1]);
  const leading = labels.find((label) => /^model\s/i.test(label.trim()));
  if (leading !== undefined) return leading;
  const anywhere = labels.find((label) => /\bmodel\b/i.test(label));
  if (anywhere !== undefined) return anywhere;
  const o = isPlainObject(order) ? order : {};
  for (const code of [o.modelCode, o.legacyModelCode]) {
    if (typeof code === "string" && code) return code.toUpperCase();
  }
  return null;
}

export function collectOrderOptionCodes(order) {
  const raw = isPlainObject(order) ? order.mktOptions : null;
  if (typeof raw !== "string") return [];
  return raw.split(",").map((code) => code.trim()).filter(Boolean);
}

const PICTURE_MODELS = { 3: "m3", Y: "my", S: "ms", X: "mx" };

export function resolveZezuvModelFromOrder(order, codes = collectOrderOptionCodes(order)) {
  const modelCode = isPlainObject(order) && typeof order.modelCode === "string"
    ? order.modelCode.trim().toLowerCase() : "";
  if (["my", "m3", "ms", "mx"].includes(modelCode)) return modelCode;
  const code = codes.find((c) => /^MT[3YXS]\d/i.test(c));
  return code ? PICTURE_MODELS[code[2].toUpperCase()] : null;
}

// Option codes go into the picture address only when they are plain letters and digits, so an
// order's data can never change the address beyond its option list.
const SAFE_OPTION_CODE = /^[A-Za-z0-9_-]{1,32}$/;

export function buildOrderHeaderImageUrl(order) {
  const codes = collectOrderOptionCodes(order);
  if (!codes.length) return null;
  const model = resolveZezuvModelFromOrder(order, codes);
  if (!model) return null;
  const safeCodes = codes.filter((code) => SAFE_OPTION_CODE.test(code));
  if (!safeCodes.length) return null;
  const options = safeCodes.map((code) => `$${encodeURIComponent(code)}`).join(",");
  return `${compositorBaseUrl()}/configurator/compositor?options=${options}`
    + `&view=STUD_3QTR&model=${model}&size=920&bkba_opt=1`;
}

// When the order's details last arrived: the entry says so; entries that do not (from an
// older app) fall back to the last fetch. An order whose details never arrived has no such time.
function detailsReceivedAt(entry) {
  if (entry?.details_missing === true) return null;
  const received = entry?.details_received_at;
  if (Number.isFinite(received) && received >= 0) return received;
  return pageState.lastFetchTimestamp;
}

export function formatDisplayTimestamp(ms) {
  const date = new Date(ms);
  try {
    return formatLocalDate(date, {
      year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit",
    });
  } catch {
    return date.toLocaleString();
  }
}

export function formatSignalDate(value) {
  if (isBlank(value)) return null;
  const text = String(value).trim();
  if (/^\d{4}-\d{2}-\d{2}$/.test(text)) return text;
  const parsed = Date.parse(text);
  if (Number.isNaN(parsed)) return text;
  return formatLocalDate(new Date(parsed), { year: "numeric", month: "2-digit", day: "2-digit" });
}

const MILESTONES = [
  { key: "ordered", label: "Ordered", date: (s) => s.orderedDate, done: () => true },
  { key: "vin", label: "VIN assigned", date: (s) => (s.vinAssigned ? s.vinDate : null),
    done: (s) => Boolean(s.vinAssigned) },
  { key: "built", label: "Production completed", date: (s) => s.builtDate,
    done: (s) => Boolean(s.builtCompleted) },
  { key: "delivery_center", label: "Arrived at delivery center",
    date: (s) => s.deliveryCenterDate, done: (s) => Boolean(s.deliveryCenterCompleted) },
  { key: "ready", label: "Ready for pickup", date: (s) => s.readyDate,
    done: (s) => Boolean(s.readyCompleted) },
  { key: "pickup", label: "Pickup", date: (s) => s.pickupDate,
    done: (s) => Boolean(s.pickupCompleted) },
];

export function buildOrderTimeline(state) {
  const steps = isPlainObject(state) && isPlainObject(state.timeline) ? state.timeline : {};
  const strip = el("div", { class: "order-timeline", "aria-label": t("Order timeline") });
  MILESTONES.forEach((step, index) => {
    const position = index === 0 ? "line-start"
      : index === MILESTONES.length - 1 ? "line-end" : "line-middle";
    const classes = ["order-timeline-step", position];
    if (step.done(steps)) classes.splice(1, 0, "is-done");
    const date = formatSignalDate(step.date(steps));
    strip.appendChild(el("div", { class: classes.join(" "), "data-step": step.key }, [
      el("div", { class: "order-timeline-node" }, [el("span", { class: "order-timeline-dot" })]),
      el("div", { class: "order-timeline-label", text: t(step.label) }),
      date ? el("div", { class: "order-timeline-date", text: date }) : null,
    ]));
  });
  return strip;
}

export function clearDerivedStateCache(reference) {
  if (reference === undefined) {
    pageState.timelineHistoryCache.clear();
    pageState.derivedStateRequests.clear();
  } else {
    pageState.timelineHistoryCache.delete(reference);
    pageState.derivedStateRequests.delete(reference);
  }
}

export function fetchDerivedOrderState(entry) {
  const reference = entry && isPlainObject(entry.order) ? entry.order.referenceNumber : null;
  if (isBlank(reference)) return Promise.resolve(null);
  const cache = pageState.timelineHistoryCache;
  if (cache.has(reference)) return Promise.resolve(cache.get(reference));
  if (pageState.derivedStateRequests.has(reference)) return pageState.derivedStateRequests.get(reference);
  const request = call("order_derived_state_from_order",
    { orderReference: reference, detailedOrder: entry }).then(
    (answer) => (isPlainObject(answer) ? answer : {}),
    (err) => {
      console.error("Failed to load derived order state", err);
      return null;
    }).then((state) => {
    // A cache cleared while the request ran keeps its clean slate.
    if (pageState.derivedStateRequests.get(reference) === request) {
      pageState.timelineHistoryCache.set(reference, state);
      pageState.derivedStateRequests.delete(reference);
    }
    return state;
  });
  pageState.derivedStateRequests.set(reference, request);
  return request;
}

function buildOrderHeader(entry, index) {
  const order = isPlainObject(entry?.order) ? entry.order : {};
  const reference = isPresent(order.referenceNumber) ? order.referenceNumber : t("Not available");
  const vin = isPresent(order.vin) ? order.vin : t("unknown");

  const left = el("div", { class: "order-head-left" }, [
    el("div", { class: "order-head-left-top" }, [
      el("strong", { text: `${t("Order Details")} \u2014 #${maybeMask("Order ID", reference)}` }),
    ]),
  ]);
  const model = getModelLabel(order, entry?.view);
  if (model) {
    left.appendChild(el("div", { class: "order-head-model-row" },
      [el("strong", { class: "order-head-model", text: model })]));
  }
  left.appendChild(el("div", { class: "order-head-vin-row" },
    [el("span", { class: "text-muted", text: `${t("VIN")}: ${maybeMask("VIN", vin)}` })]));

  const imageUrl = buildOrderHeaderImageUrl(order);
  let picture;
  if (imageUrl) {
    picture = el("div", { class: "order-head-vehicle-image" });
    picture.style.backgroundImage = `url("${imageUrl}")`;
  } else {
    picture = el("div", { class: "order-head-empty" });
  }

  const right = el("div", { class: "order-head-right" });
  const updated = detailsReceivedAt(entry);
  if (entry?.details_missing === true) {
    right.appendChild(el("span", { class: "order-head-updated", text: t("Details have not arrived yet") }));
  } else if (updated !== null) {
    right.appendChild(el("span", { class: "order-head-updated" },
      [t("Last updated"), el("br"), ` ${formatDisplayTimestamp(updated)}`]));
  }
  const shareButton = el("button", { class: "btn attention order-share-btn", type: "button",
    "aria-label": t("Share Order") }, [shareIcon(), el("span", { class: "label", text: t("Share Order") })]);
  shareButton.addEventListener("click", (event) => {
    event.stopPropagation();
    shareSingleOrder(index).catch((err) => {
      toast("Error generating share text: {error}", "error", { error: errorText(err) });
    });
  });
  right.appendChild(shareButton);

  const strip = buildOrderTimeline(null);
  const head = el("div", { class: "order-head" }, [
    el("div", { class: "order-head-main" }, [left, picture, right]),
    strip,
  ]);
  afterListPainted(() => fetchDerivedOrderState(entry).then((state) => {
    if (state && strip.isConnected) strip.replaceWith(buildOrderTimeline(state));
  }).catch(() => {}));
  return head;
}

// Runs `work` in a task of its own once the page has painted what it holds now. A window that is
// not painting (hidden, minimised) runs no animation frames: there the work comes a little later
// all the same.
const PAINT_WAIT_MS = 200;

function afterPaint(work) {
  let started = false;
  const start = () => {
    if (started) return;
    started = true;
    setTimeout(work, 0);
  };
  requestAnimationFrame(start);
  setTimeout(start, PAINT_WAIT_MS);
}

// The strips' states are asked for once the list they belong to has been painted, a few at a
// time: each question carries its order's whole entry, and making a hundred of them at once would
// hold up the first paint of a long list and the frames after it. The strip keeps its height
// meanwhile, so nothing moves when a state arrives.
const STRIP_REQUESTS_PER_TASK = 10;
let stripRequests = null;

function afterListPainted(request) {
  if (stripRequests) {
    stripRequests.push(request);
    return;
  }
  stripRequests = [request];
  const next = () => {
    const slice = stripRequests.splice(0, STRIP_REQUESTS_PER_TASK);
    if (stripRequests.length) setTimeout(next, 0);
    else stripRequests = null;
    for (const start of slice) start();
  };
  afterPaint(next);
}

// Detail loads of one body are numbered, so that only the newest fills it.
const detailLoads = new WeakMap();

// Code point order, which is the byte order of the references' UTF-8 text.
function compareCodePoints(a, b) {
  const left = a[Symbol.iterator]();
  const right = b[Symbol.iterator]();
  for (;;) {
    const x = left.next();
    const y = right.next();
    if (x.done || y.done) return x.done === y.done ? 0 : x.done ? -1 : 1;
    const diff = x.value.codePointAt(0) - y.value.codePointAt(0);
    if (diff) return diff;
  }
}

// The orders in one order wherever the page shows or shares them: by reference, the order in
// which the snapshot keeps them, so that a fetch (which answers in the service's order) and a
// reload list them alike. Entries without a reference text come last, in their given order.
export function inReferenceOrder(orders) {
  const reference = (entry) => {
    const value = isPlainObject(entry?.order) ? entry.order.referenceNumber : undefined;
    return typeof value === "string" ? value : null;
  };
  return [...orders].sort((a, b) => {
    const x = reference(a);
    const y = reference(b);
    if (x === null || y === null) return x === y ? 0 : x === null ? 1 : -1;
    return compareCodePoints(x, y);
  });
}

// A list of many orders is laid out and painted only near the screen. A section out of sight
// counts with the height it had when the list was last shown (else an estimate), so that showing
// the list again, after a fetch, does not move the page under the reader.
const ESTIMATED_ORDER_HEIGHT_PX = 200;

export function renderOrders(orders, { openIndex = null } = {}) {
  const given = Array.isArray(orders) ? orders : [];
  pageState.currentOrders = inReferenceOrder(given);
  const container = document.getElementById("details");
  if (!container) return;
  const heights = new Map();
  const shown = container.querySelectorAll(":scope > .order-section");
  if (shown.length) {
    // The height counted for a skipped box is that of its content: its border and padding
    // come on top.
    const style = getComputedStyle(shown[0]);
    const frame = ["borderTopWidth", "borderBottomWidth", "paddingTop", "paddingBottom"]
      .reduce((sum, side) => sum + (Number.parseFloat(style[side]) || 0), 0);
    for (const old of shown) {
      heights.set(old.dataset.sectionKey, old.getBoundingClientRect().height - frame);
    }
  }
  container.replaceChildren();
  if (!pageState.currentOrders.length) {
    container.appendChild(el("div", { class: "orders-empty", text: t("No orders found.") }));
    return;
  }
  const multi = pageState.currentOrders.length > 1;
  // An index into the list as given names the same order in the sorted one.
  const openEntry = Number.isInteger(openIndex) ? given[openIndex] : undefined;
  const openAt = openEntry === undefined ? openIndex : pageState.currentOrders.indexOf(openEntry);
  const toOpen = Number.isInteger(openAt) ? openAt : multi ? null : 0;
  const sections = pageState.currentOrders.map((entry, index) => {
    const order = isPlainObject(entry?.order) ? entry.order : {};
    const reference = isPresent(order.referenceNumber) ? order.referenceNumber : t("Not available");
    const body = el("div", { class: "order-accordion-body", "data-order-index": String(index) });
    const section = makeSection(`order-${reference}`, buildOrderHeader(entry, index), body, false, {
      persistState: false,
      initialCollapsed: multi || index !== 0,
      sectionClass: "order-section",
      headerClass: "order-header",
      toggleClass: "order-toggle",
      onOpen: () => {
        pageState.selectedIndex = index;
        const load = (detailLoads.get(body) ?? 0) + 1;
        detailLoads.set(body, load);
        body.replaceChildren(t("Loading details ..."));
        renderOrderDetailsInto(entry, index, body, () => detailLoads.get(body) === load);
      },
      onClose: () => {
        if (pageState.selectedIndex === index) pageState.selectedIndex = null;
      },
    });
    const height = heights.get(section.dataset.sectionKey);
    section.style.containIntrinsicHeight = `auto ${height > 0 ? height : ESTIMATED_ORDER_HEIGHT_PX}px`;
    container.appendChild(section);
    return section;
  });
  if (toOpen !== null && toOpen >= 0 && toOpen < sections.length) {
    sections[toOpen].toggleSection(true, { skipPersist: true });
  } else if (!multi) {
    sections[0].toggleSection(true, { skipPersist: true });
  } else {
    pageState.selectedIndex = null;
  }
}

// ---------------------------------------------------------------------------------------------
// The detail sections of an opened order, assembled in the user's section order.

function tableOf(rows) {
  const tbody = el("tbody");
  for (const [label, value] of rows) {
    tbody.appendChild(el("tr", {}, [
      el("th", { text: label }),
      el("td", { text: isPresent(value) ? String(value) : "" }),
    ]));
  }
  return el("table", { class: "table" }, [tbody]);
}

function odometerValue(view) {
  const raw = view.vehicleOdometer;
  let number = null;
  if (typeof raw === "number" && Number.isFinite(raw)) number = raw;
  else if (typeof raw === "string") {
    const parsed = Number.parseInt(raw, 10);
    if (!Number.isNaN(parsed)) number = parsed;
  }
  if (number === null || number === 30 || isBlank(view.vehicleOdometerType)) return null;
  return `${number} ${view.vehicleOdometerType}`;
}

function buildOrderSectionRows(entry) {
  const order = isPlainObject(entry.order) ? entry.order : {};
  const view = isPlainObject(entry.view) ? entry.view : {};
  // Masking follows the field (its English key), not the label shown in the user's language.
  const row = (key, value) => [t(key), maybeMask(key, value)];
  const rows = [
    row("Order ID", isPresent(order.referenceNumber) ? order.referenceNumber : t("Not available")),
    row("Status", isPresent(order.orderStatus) ? order.orderStatus : t("unknown")),
    row("VIN", isPresent(order.vin) ? order.vin : t("unknown")),
  ];
  const odometer = odometerValue(view);
  if (odometer !== null) rows.push(row("Vehicle Odometer", odometer));
  return rows;
}

function buildDeliveryRows(view) {
  const rows = [];
  const center = !isBlank(view.storeName) ? view.storeName
    : !isBlank(view.deliveryAddressTitle) ? view.deliveryAddressTitle : t("Not available");
  rows.push([t("Delivery Center"), center]);
  if (!isBlank(view.deliveryAppointmentDate)) {
    rows.push([t("Delivery Appointment Date"), view.deliveryAppointmentDate]);
  } else if (!isBlank(view.deliveryWindow)) {
    rows.push([t("Delivery Window"), view.deliveryWindow]);
  }
  if (!isBlank(view.etaToDeliveryCenter)) rows.push([t("ETA to Delivery Center"), view.etaToDeliveryCenter]);
  const address = view.storeAddress;
  if (isPlainObject(address)
      && ["address_1", "city", "postal_code"].some((key) => !isBlank(address[key]))) {
    rows.push([t("Address"), address.address_1 ?? ""]);
    rows.push([t("City"), address.city ?? ""]);
    rows.push([t("Postal Code"), address.postal_code ?? ""]);
  }
  if (!isBlank(view.storePhone)) rows.push([t("Phone"), view.storePhone]);
  if (!isBlank(view.storeEmail)) rows.push([t("Email"), view.storeEmail]);
  return rows;
}

function buildFinancingRows(view) {
  const financing = isPlainObject(view.financing) ? view.financing : {};
  const rows = [];
  const add = (key, value, suffix = "") => {
    if (isPresent(value)) rows.push([t(key), `${value}${suffix}`]);
  };
  const addText = (key, value) => {
    if (isPresent(value) && value !== "") rows.push([t(key), value]);
  };
  if (!isPresent(financing.mode) || financing.mode === "CASH") {
    rows.push([t("Payment Type"), t("Cash")]);
    add("Amount Paid", financing.amountPaid);
    addText("Payment Method", financing.paymentType);
    add("Account Balance", financing.accountBalance);
    add("Amount Due", financing.amountDue);
  } else {
    addText("Finance Product", financing.financialProduct);
    addText("Finance Partner", financing.partner);
    add("Monthly Payment", financing.monthlyPayment);
    add("Term (months)", financing.termsInMonths);
    add("Interest Rate", financing.interestRate, " %");
    add("Range per Year", financing.mileage);
    add("Financed Amount", financing.amountDueFinancier);
    add("Approved Amount", financing.approvedLoanAmount);
  }
  return rows;
}

// With `deferRows`, long lists come with only their first box of rows: the caller puts the
// fragment in the page and then calls `fillRowsAfterPaint` on it.
export async function buildOrderDetailsFragment(entry, index, { deferRows = false } = {}) {
  const order = isPlainObject(entry?.order) ? entry.order : {};
  // Both requests go out at once, the history's first: the native side answers them in the order
  // asked, so the history's rows (a long history's are many) are made into its section while the
  // timeline is still being worked out. The sections are still built only after the history's
  // rows have set the masking pairs.
  const history = fetchHistoryData(entry, index);
  const timeline = isBlank(order.referenceNumber) ? null
    : call("timeline_from_order", { orderReference: order.referenceNumber, detailedOrder: entry })
      .then((events) => ({ events }), (error) => ({ error }));
  const rows = await history;
  const view = isPlainObject(entry?.view) ? entry.view : {};
  let historySection = null;
  try {
    historySection = createHistorySection(entry, rows, index, { deferRows });
  } catch (err) {
    console.error("Failed to render history section", err);
  }
  const sections = new Map();

  sections.set("order", makeSection("order", t("Order Details"), tableOf(buildOrderSectionRows(entry))));
  const decoded = Array.isArray(view.decodedOptions) ? view.decodedOptions : [];
  if (decoded.length) {
    const pairs = decoded.map((pair) => (Array.isArray(pair) ? [pair[0], pair[1]] : [pair, ""]));
    sections.set("config", makeSection("config", t("Configuration"), tableOf(pairs), true));
  }
  sections.set("delivery", makeSection("delivery", t("Delivery Information"),
    tableOf(buildDeliveryRows(view))));
  sections.set("financing", makeSection("financing", t("Financing Information"),
    tableOf(buildFinancingRows(view)), true));

  if (timeline) {
    try {
      const answer = await timeline;
      if ("error" in answer) throw answer.error;
      sections.set("timeline", buildTimelineSection(entry, answer.events, index, { deferRows }));
    } catch (err) {
      console.error("Failed to load timeline", err);
    }
  }
  if (historySection) sections.set("history", historySection);

  const fragment = document.createDocumentFragment();
  const placed = new Set();
  for (const key of loadSectionOrder()) {
    if (sections.has(key)) {
      fragment.appendChild(sections.get(key));
      placed.add(key);
    }
  }
  for (const [key, section] of sections) {
    if (!placed.has(key)) fragment.appendChild(section);
  }
  return fragment;
}

export async function renderOrderDetailsInto(entry, index, target, isCurrent = () => true) {
  try {
    const fragment = await buildOrderDetailsFragment(entry, index, { deferRows: true });
    if (isCurrent()) {
      target.replaceChildren(fragment);
      fillRowsAfterPaint(target);
    }
  } catch (err) {
    if (isCurrent()) {
      target.textContent = tFormat("Error loading details: {error}", { error: errorText(err) });
    }
  }
}

function findOrderBody(index) {
  return document.querySelector(`.order-accordion-body[data-order-index="${index}"]`);
}

// Inserts a section before the first later section of the user's order, else at the end.
function insertSectionInOrder(body, section, key) {
  const order = loadSectionOrder();
  const rank = order.indexOf(key);
  const later = [...body.children].find((child) => {
    const childKey = child.getAttribute && child.getAttribute("data-section-key");
    return childKey && order.indexOf(childKey) > rank;
  });
  if (later) body.insertBefore(section, later);
  else body.appendChild(section);
}

// ---------------------------------------------------------------------------------------------
// The change history of an opened order: view modes, sort, copy, delete and manual entries.

const HISTORY_MODE_OPTIONS = [
  { mode: "standard", detailsMode: false, allKeysMode: false, label: "Standard" },
  { mode: "details", detailsMode: true, allKeysMode: false, label: "Details" },
  { mode: "all", detailsMode: true, allKeysMode: true, label: "All" },
  { mode: "ignored", detailsMode: true, allKeysMode: true, label: "Ignored" },
];

function sanitizeHistoryMode(value) {
  const option = HISTORY_MODE_OPTIONS.find((o) => o.mode === value);
  if (!option) return "standard";
  if (option.mode === "ignored" && !isDebugToggleAllowed()) return "standard";
  return option.mode;
}

export function loadHistoryModeSetting() {
  const stored = localGet("ui.history.mode");
  pageState.historyMode = sanitizeHistoryMode(stored);
  if (stored === "ignored" && pageState.historyMode !== "ignored") {
    localSet("ui.history.mode", pageState.historyMode);
  }
  pageState.historySort = sanitizeSort(localGet("ui.history.sort"));
}

export function getHistoryModeConfig() {
  const mode = sanitizeHistoryMode(pageState.historyMode);
  const option = HISTORY_MODE_OPTIONS.find((o) => o.mode === mode);
  return { mode, detailsMode: option.detailsMode, allKeysMode: option.allKeysMode };
}

function orderReferenceOf(entry) {
  const reference = entry && isPlainObject(entry.order) ? entry.order.referenceNumber : null;
  return isBlank(reference) ? null : reference;
}

export async function fetchHistoryData(entry, index) {
  void index;
  const reference = orderReferenceOf(entry);
  if (!reference) {
    setSensitiveReplacements(buildSensitiveReplacementMap(entry, []));
    return [];
  }
  const { detailsMode, allKeysMode } = getHistoryModeConfig();
  try {
    const answer = await call("history_get_by_order",
      { orderReference: reference, detailsMode, shareMode: false, allKeysMode });
    const rows = Array.isArray(answer) ? answer : [];
    setSensitiveReplacements(buildSensitiveReplacementMap(entry, rows));
    return rows;
  } catch (err) {
    console.error("Failed to load history", err);
    setSensitiveReplacements(new Map());
    return [];
  }
}

function localDateText(date) {
  return `${date.getFullYear()}-${twoDigits(date.getMonth() + 1)}-${twoDigits(date.getDate())}`;
}

// True when the timestamp falls on today's local calendar date. A date, or a date and time
// without a zone, is compared as it is written: read as UTC it would move to the day before
// west of Greenwich.
export function isTodayString(value) {
  if (typeof value !== "string" || !value.trim()) return false;
  const text = value.trim();
  const today = localDateText(new Date());
  if (/^\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?)?$/.test(text)) {
    return text.slice(0, 10) === today;
  }
  const parsed = Date.parse(text);
  return !Number.isNaN(parsed) && localDateText(new Date(parsed)) === today;
}

export function translateLabel(key) {
  return t(String(key ?? ""));
}

export function translateOperationValue(value) {
  return typeof value === "string" && value.trim().toLowerCase() === "removed" ? t("removed") : value;
}

// A value as indented JSON, safe for big integers, symbols, functions and repeated objects.
export function stringifyForDisplay(value) {
  const seen = new WeakSet();
  return JSON.stringify(value, (key, item) => {
    if (typeof item === "bigint" || typeof item === "symbol") return item.toString();
    if (typeof item === "function") return item.toString();
    if (item !== null && typeof item === "object") {
      if (seen.has(item)) return "[Circular]";
      seen.add(item);
    }
    return item;
  }, 2);
}

export function sanitizeJsonValue(value, entry, replacements = pageState.sensitiveReplacements) {
  try {
    const text = stringifyForDisplay(value);
    if (typeof text !== "string") return null;
    return maskSensitiveOccurrences(maskSensitiveJson(text), entry, replacements);
  } catch {
    return null;
  }
}

function parseJsonLike(value) {
  if (typeof value !== "string") return undefined;
  const text = value.trim();
  const looksLikeJson = (text.startsWith("{") && text.endsWith("}"))
    || (text.startsWith("[") && text.endsWith("]"));
  if (!looksLikeJson) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function isRemovedText(value) {
  return isPresent(value) && String(value).trim().toLowerCase() === "removed";
}

export function createJsonPreviewElement(text) {
  const icon = el("span", { class: "history-json-toggle-icon", text: "\u25B8" });
  const label = el("span", { class: "history-json-toggle-label", text: t("Show details") });
  const toggle = el("button", { class: "btn surface btn-compact history-json-toggle", type: "button",
    "aria-expanded": "false" }, [icon, label]);
  const panel = el("div", { class: "history-json-panel" }, [el("pre", { text })]);
  panel.hidden = true;
  toggle.addEventListener("click", (event) => {
    event.stopPropagation();
    const open = panel.hidden;
    panel.hidden = !open;
    toggle.setAttribute("aria-expanded", open ? "true" : "false");
    icon.textContent = open ? "\u25BE" : "\u25B8";
    label.textContent = t(open ? "Hide details" : "Show details");
  });
  return el("div", { class: "history-json" }, [toggle, panel]);
}

// The native side writes a missing value as JSON null (a manual note has "old_value": null),
// so null counts as missing everywhere a history value is shown or copied.
function isMissingValue(value) {
  return value === undefined || value === null;
}

export function createHistoryValueNode(value, entry, replacements = pageState.sensitiveReplacements) {
  if (isMissingValue(value)) return el("span");
  if (typeof value === "object") {
    const json = sanitizeJsonValue(value, entry, replacements);
    return json === null ? el("span", { text: "[object]" }) : createJsonPreviewElement(json);
  }
  if (isRemovedText(value)) return el("span", { text: t("removed") });
  const parsed = parseJsonLike(value);
  if (parsed !== undefined) {
    const json = sanitizeJsonValue(parsed, entry, replacements);
    if (json !== null) return createJsonPreviewElement(json);
  }
  return el("span", { text: String(maskSensitiveOccurrences(String(value), entry, replacements)) });
}

export function formatValueForCopy(value, entry, label,
  replacements = pageState.sensitiveReplacements) {
  if (isMissingValue(value)) return "";
  if (typeof value === "object") return sanitizeJsonValue(value, entry, replacements) ?? "";
  if (isRemovedText(value)) return t("removed");
  const parsed = parseJsonLike(value);
  if (parsed !== undefined) {
    const json = sanitizeJsonValue(parsed, entry, replacements);
    if (json !== null) return json;
  }
  return String(maskSensitiveOccurrences(String(maybeMask(label, value)), entry, replacements));
}

function joinCopyLines(lines) {
  return lines.filter((line) => typeof line === "string" && line.trim() !== "").join("\n");
}

// `replacements`: those of the row's own order, which stay its masks after another order opened.
export function buildHistoryCopyText(row, entry, replacements = pageState.sensitiveReplacements) {
  const r = isPlainObject(row) ? row : {};
  const hasOld = !isMissingValue(r.old_value);
  const hasNew = !isMissingValue(r.value);
  const oldText = () => formatValueForCopy(r.old_value, entry, r.key, replacements);
  const newText = () => formatValueForCopy(r.value, entry, r.key, replacements);
  const lines = [];
  if (isPresent(r.timestamp)) lines.push(String(r.timestamp));
  lines.push(String(maskSensitiveOccurrences(translateLabel(r.key), entry, replacements)));
  if (r.operation === "changed") {
    if (hasOld) lines.push(oldText());
    if (hasOld && hasNew) lines.push("=>");
    if (hasNew) lines.push(newText());
  } else if (r.operation === "added") {
    if (hasOld) lines.push(oldText());
    if (hasNew) lines.push("=>", newText());
  } else if (r.operation === "removed") {
    if (hasOld) lines.push(oldText());
    if (hasNew) lines.push("=>", newText());
  } else if (hasNew) {
    lines.push(newText());
  }
  return joinCopyLines(lines);
}

export function buildHistoryRawText(row) {
  return stringifyForDisplay(row) ?? "";
}

export async function copyEntryToClipboard(text, { raw = false } = {}) {
  if (typeof text !== "string" || !text.trim()) {
    toast("Nothing to copy.", "warning");
    return false;
  }
  const copied = await copyTextToClipboard(text);
  if (copied) toast(raw ? "Copied raw entry to clipboard." : "Copied entry to clipboard.", "success");
  else toast("Could not copy entry.", "error");
  return copied;
}

// The icon is drawn by the style sheet: hundreds of rows carry these buttons, and an inline
// picture would add several elements to each.
function entryActionButton(kind, labelKey, handler) {
  const label = t(labelKey);
  const button = el("button", { type: "button", class: `entry-action-btn entry-${kind}-btn`,
    title: label, "aria-label": label });
  button.addEventListener("click", (event) => {
    event.stopPropagation();
    event.preventDefault();
    Promise.resolve().then(handler).catch(() => {});
  });
  return button;
}

// The copy button of a history or timeline entry: raw JSON in debug mode, else the copy text.
export function createEntryCopyButton(getCopyText, getRawText) {
  return entryActionButton("copy", "Copy to clipboard", () => (pageState.debugMode
    ? copyEntryToClipboard(getRawText(), { raw: true })
    : copyEntryToClipboard(getCopyText())));
}

function historySign(operation) {
  if (operation === "changed") return "\u2260";
  if (operation === "added") return "+";
  return "-";
}

function historyValueBlock(row, entry, masks) {
  if (row.operation === "changed") {
    return el("div", { class: "history-value history-value--changed" }, [
      el("span", { class: "history-old" }, [createHistoryValueNode(row.old_value, entry, masks)]),
      el("span", { class: "history-arrow", text: " \u2192 " }),
      el("span", { class: "history-new" }, [createHistoryValueNode(row.value, entry, masks)]),
    ]);
  }
  if (row.operation === "added") {
    return el("div", { class: "history-value history-value--added" },
      [createHistoryValueNode(row.value, entry, masks)]);
  }
  return el("div", { class: "history-value history-value--removed" },
    [createHistoryValueNode(row.old_value, entry, masks)]);
}

// `masks`: the replacements of the row's own order.
function buildHistoryRow(row, viewIndex, entry, orderIndex, masks) {
  const r = isPlainObject(row) ? row : {};
  const actions = el("div", { class: "history-entry-actions" }, [
    createEntryCopyButton(() => buildHistoryCopyText(r, entry, masks), () => buildHistoryRawText(r)),
  ]);
  const reference = orderReferenceOf(entry);
  if (reference && Number.isInteger(viewIndex)) {
    actions.appendChild(entryActionButton("delete", "Delete entry",
      () => deleteHistoryEntry(r, viewIndex, entry, orderIndex, masks)));
  }
  const classes = isTodayString(r.timestamp) ? "history-row history-row--new" : "history-row";
  return el("tr", { class: classes, "data-view-index": String(viewIndex) }, [
    el("th", { text: isPresent(r.timestamp) ? String(r.timestamp) : "" }),
    el("td", { class: "indicator-cell history-indicator", text: historySign(r.operation) }),
    el("td", { class: "history-content" }, [
      el("div", { class: "history-entry-header" }, [
        // The key as the history delivered it, untranslated; only masked.
        el("span", { class: "history-key",
          text: String(maskSensitiveOccurrences(String(r.key ?? ""), entry, masks)) }),
        actions,
      ]),
      historyValueBlock(r, entry, masks),
    ]),
  ]);
}

function sortSelect(idPrefix, orderIndex, current, onChange, wrapperClass, labelClass, selectClass) {
  const id = Number.isInteger(orderIndex) ? `${idPrefix}-${orderIndex}` : idPrefix;
  const select = el("select", { id, class: selectClass }, [
    el("option", { value: "asc", text: t("Oldest first") }),
    el("option", { value: "desc", text: t("Newest first") }),
  ]);
  select.value = current;
  select.addEventListener("change", () => onChange(select.value));
  return el("div", { class: wrapperClass }, [
    el("label", { class: labelClass, for: id, text: t("Sort") }),
    select,
  ]);
}

function addEntryButton(entry, orderIndex) {
  const button = el("button", { class: "btn surface btn-compact", type: "button", text: t("Add entry") });
  button.addEventListener("click", (event) => {
    event.stopPropagation();
    addManualEntry(entry, orderIndex).catch(() => {});
  });
  return button;
}

// A long history or timeline holds hundreds of rows. They sit in boxes of a few dozen rows each
// (one table, cut into pieces that join seamlessly), which the web view lays out and paints only
// near the screen: opening an order lays out the rows on screen, not all of them. Until then a
// box counts with an estimate from its row count, and once laid out with its last real height, so
// the page's height stays put while rows come into view.
const ESTIMATED_ROW_HEIGHT_PX = 56;
const ROWS_PER_BOX = 40;

// Boxes of an opened order still to be filled: list element → fills. Even rows the web
// view does not lay out cost it their styles when they enter the page, and hundreds of them
// doubled the time until an opened order showed. So opening an order makes only the first box of
// each list; the others hold their estimated height and get their rows once the order is on
// screen, one box per task (`fillRowsAfterPaint`). A section rebuilt under the reader is made
// whole at once: there a box filled later would flash empty.
const laterBoxes = new WeakMap();

// `makeRow` turns one item and the masking replacements into its table row. The rows are masked
// with the replacements of their own order, the ones set when the list is made, even those made
// later when another order has set its own meanwhile. With `deferRows`, the boxes after the first
// are left empty (see `laterBoxes`).
function entryRows(tableClass, items, makeRow, { deferRows = false } = {}) {
  const masks = pageState.sensitiveReplacements;
  const rowsOf = (piece) => piece.map((item) => makeRow(item, masks));
  const boxes = el("div", { class: "entry-rows-list" });
  const fills = [];
  for (let start = 0; start === 0 || start < items.length; start += ROWS_PER_BOX) {
    const piece = items.slice(start, start + ROWS_PER_BOX);
    const estimate = Math.max(1, piece.length) * ESTIMATED_ROW_HEIGHT_PX;
    const tbody = el("tbody");
    const box = el("div", { class: "entry-rows" }, [el("table", { class: tableClass }, [tbody])]);
    box.style.containIntrinsicHeight = `auto ${estimate}px`;
    if (deferRows && start > 0) {
      box.style.height = `${estimate}px`;
      fills.push(() => {
        tbody.append(...rowsOf(piece));
        box.style.height = "";
      });
    } else {
      tbody.append(...rowsOf(piece));
    }
    boxes.appendChild(box);
  }
  if (fills.length) laterBoxes.set(boxes, fills);
  return boxes;
}

// Fills the waiting boxes under `root` once what is there now has been painted: one box per task,
// so the page answers between them, in page order. Lists no longer in the page are dropped.
function fillRowsAfterPaint(root) {
  const lists = [...root.querySelectorAll(".entry-rows-list")].filter((list) => laterBoxes.has(list));
  if (!lists.length) return;
  const step = () => {
    while (lists.length && !lists[0].isConnected) laterBoxes.delete(lists.shift());
    const list = lists[0];
    if (!list) return;
    const fills = laterBoxes.get(list);
    const fill = fills.shift();
    try {
      fill();
    } catch (err) {
      console.error("Failed to render rows", err);
    }
    if (!fills.length) laterBoxes.delete(lists.shift());
    if (lists.length) setTimeout(step, 0);
  };
  afterPaint(step);
}

// A rebuilt section starts from the heights its boxes had, not from the estimate: rebuilt away
// from the screen, it would otherwise change the page's height under the reader.
function keepRowsHeight(oldSection, newSection) {
  const before = oldSection.querySelectorAll(".entry-rows");
  const after = newSection.querySelectorAll(".entry-rows");
  after.forEach((box, i) => {
    const height = before[i] ? before[i].getBoundingClientRect().height : 0;
    if (height > 0) box.style.containIntrinsicHeight = `auto ${height}px`;
  });
}

export function createHistorySection(entry, rows, orderIndex, { deferRows = false } = {}) {
  if (!isDebugToggleAllowed() && pageState.historyMode === "ignored") {
    pageState.historyMode = "standard";
    localSet("ui.history.mode", pageState.historyMode);
  }
  const mode = sanitizeHistoryMode(pageState.historyMode);
  const list = (Array.isArray(rows) ? rows : []).map((row, viewIndex) => ({ row, viewIndex }));
  const kept = list.filter(({ row }) => (mode === "ignored"
    ? Boolean(row && row.ignored === true) : !(row && row.ignored === true)));
  if (pageState.historySort === "desc") kept.reverse();

  const modeGroup = el("div", { class: "history-mode-controls", role: "group",
    "aria-label": t("History mode") });
  for (const option of HISTORY_MODE_OPTIONS) {
    if (option.mode === "ignored" && !isDebugToggleAllowed()) continue;
    const active = option.mode === mode;
    const button = el("button", { type: "button",
      class: `btn surface btn-compact history-mode-btn${active ? " active" : ""}`,
      "aria-pressed": active ? "true" : "false", "data-mode": option.mode, text: t(option.label) });
    button.addEventListener("click", (event) => {
      event.stopPropagation();
      setHistoryMode(option.mode, { orderIndex });
    });
    modeGroup.appendChild(button);
  }
  const controls = el("div", { class: "history-controls" }, [
    modeGroup,
    addEntryButton(entry, orderIndex),
    sortSelect("history-sort-select", orderIndex, pageState.historySort,
      (value) => setHistorySort(value, { orderIndex }), "history-sort-controls",
      "history-sort-label", "history-sort-select ui-select ui-select--compact"),
  ]);

  const rowList = kept.length
    ? entryRows("table history", kept,
      ({ row, viewIndex }, masks) => buildHistoryRow(row, viewIndex, entry, orderIndex, masks),
      { deferRows })
    : entryRows("table history", [null], () => el("tr", {}, [
      el("td", { class: "history-empty", colspan: "3", text: t("No history entries") })]));
  const body = el("div", { class: "history-body" }, [controls, rowList]);
  return makeSection("history", t("Change History"), body, false);
}

export function setHistoryMode(value, { orderIndex } = {}) {
  return changeSectionSetting("historyMode", "ui.history.mode", sanitizeHistoryMode(value),
    orderIndex, refreshHistorySection);
}

export function setHistorySort(value, { orderIndex } = {}) {
  return changeSectionSetting("historySort", "ui.history.sort", sanitizeSort(value),
    orderIndex, refreshHistorySection);
}

export async function refreshHistorySection(orderIndex = pageState.selectedIndex) {
  try {
    if (!Number.isInteger(orderIndex) || !pageState.currentOrders[orderIndex]) return;
    const body = findOrderBody(orderIndex);
    if (!body) return;
    const entry = pageState.currentOrders[orderIndex];
    const rows = await fetchHistoryData(entry, orderIndex);
    const section = createHistorySection(entry, rows, orderIndex);
    const old = body.querySelector(':scope > .section[data-section-key="history"]');
    if (!old) {
      insertSectionInOrder(body, section, "history");
      return;
    }
    const wasVisible = isSectionBodyVisible(old);
    const oldTop = old.getBoundingClientRect().top;
    keepRowsHeight(old, section);
    replaceSectionKeepingFocus(old, section);
    setSectionBodyVisible(section, wasVisible);
    const newTop = section.getBoundingClientRect().top;
    if (newTop !== oldTop) window.scrollBy({ top: newTop - oldTop, left: 0, behavior: "instant" });
  } catch (err) {
    console.error("refreshHistorySection failed", err);
  }
}

// A rebuilt section takes the place of the old one, and with it the control that had the focus
// (the mode button just pressed, "Add entry" after its dialog, the sort select): the control at
// the same place in the new section gets it, instead of the page's body. The section's own
// controls come before its rows and keep their places; a row's buttons belong to an entry that
// may be gone, so whoever removed it says where the focus goes.
function replaceSectionKeepingFocus(old, section) {
  const active = document.activeElement;
  const kept = active && old.contains(active) && !active.closest(".entry-rows");
  const place = kept ? [...old.querySelectorAll(FOCUSABLE)].indexOf(active) : -1;
  old.replaceWith(section);
  if (place >= 0) section.querySelectorAll(FOCUSABLE)[place]?.focus({ preventScroll: true });
}

function historySectionRows(orderIndex) {
  const body = findOrderBody(orderIndex);
  const section = body?.querySelector(':scope > .section[data-section-key="history"]');
  return { section, rows: section ? [...section.querySelectorAll("tr.history-row")] : [] };
}

// The rebuilt history section no longer holds the delete button that had the focus. Unless the
// user has put the focus somewhere else meanwhile, it goes to the delete button of the entry now
// at the deleted one's place (else the last entry's), or to the section's toggle when no entry is
// left, instead of falling to the page.
function focusAfterDeletedRow(orderIndex, position) {
  const active = document.activeElement;
  if (active && active !== document.body && active.isConnected) return;
  const { section, rows } = historySectionRows(orderIndex);
  if (!section) return;
  const row = rows[Math.min(position, rows.length - 1)];
  const target = row?.querySelector(".entry-delete-btn") ?? section.querySelector(".section-header .toggle");
  target?.focus({ preventScroll: true });
}

async function deleteHistoryEntry(row, viewIndex, entry, orderIndex, masks) {
  const reference = orderReferenceOf(entry);
  if (!reference) return;
  const confirmed = await showHistoryDeleteConfirm(row, entry, masks);
  if (!confirmed) return;
  const { detailsMode, allKeysMode } = getHistoryModeConfig();
  try {
    await call("history_delete_entry", { orderReference: reference, viewIndex, detailsMode, allKeysMode });
    clearDerivedStateCache(reference);
    toast("History entry deleted.", "success");
    pageState.selectedIndex = orderIndex;
    const position = Math.max(0, historySectionRows(orderIndex).rows
      .findIndex((tr) => tr.dataset.viewIndex === String(viewIndex)));
    await refreshHistorySection(orderIndex);
    focusAfterDeletedRow(orderIndex, position);
  } catch (err) {
    toast("Could not delete history entry: {error}", "error", { error: errorText(err) });
  }
}

// A modal dialog on the shared overlay form, its focus on `initialFocus`; `settle` closes it once
// with an answer.
function openModal(overlayClass, dialogClass, children, onEscapeValue, initialFocus) {
  const dialog = el("div", { class: `storage-dialog ${dialogClass}` }, children);
  const overlay = el("div", { class: `storage-overlay ${overlayClass}`, role: "dialog",
    "aria-modal": "true", tabindex: "-1" }, [dialog]);
  let resolveAnswer;
  const answer = new Promise((resolve) => { resolveAnswer = resolve; });
  let detachEscape = () => {};
  let releaseFocus = () => {};
  let done = false;
  const onOverlayClick = (event) => {
    if (event.target === overlay) settle(onEscapeValue);
  };
  function settle(value) {
    if (done) return;
    done = true;
    detachEscape();
    overlay.removeEventListener("click", onOverlayClick);
    overlay.remove();
    releaseFocus();
    resolveAnswer(value);
  }
  overlay.addEventListener("click", onOverlayClick);
  detachEscape = attachEscapeDismiss(document, () => settle(onEscapeValue));
  document.body.appendChild(overlay);
  releaseFocus = holdModalFocus(overlay, initialFocus);
  return { overlay, dialog, answer, settle };
}

export function showHistoryDeleteConfirm(row, entry, replacements = pageState.sensitiveReplacements) {
  const preview = buildHistoryCopyText(row, entry, replacements);
  const cancel = el("button", { class: "btn surface", type: "button", text: t("Cancel") });
  const confirm = el("button", { class: "btn attention", type: "button", text: t("Delete") });
  // The focus starts on Cancel: Enter alone must not delete.
  const modal = openModal("history-delete-overlay", "history-delete-dialog", [
    el("h2", { text: t("Delete history entry") }),
    el("p", { text: t("Delete this history entry?") }),
    el("p", { class: "text-secondary",
      text: t("This action cannot be undone in the app. You can only restore the data from a backup.") }),
    el("strong", { text: t("Entry preview") }),
    el("pre", { class: "history-delete-preview", text: preview || t("No history entries") }),
    el("div", { class: "storage-actions" }, [cancel, confirm]),
  ], false, cancel);
  cancel.addEventListener("click", () => modal.settle(false));
  confirm.addEventListener("click", () => modal.settle(true));
  return modal.answer;
}

export function showManualEntryDialog({ defaultDate = new Date() } = {}) {
  const date = defaultDate instanceof Date && !Number.isNaN(defaultDate.getTime())
    ? localDateText(defaultDate) : String(defaultDate ?? "");
  const dateInput = el("input", { class: "manual-entry-input", type: "date" });
  dateInput.value = date;
  const textArea = el("textarea", { class: "manual-entry-textarea", rows: "4", placeholder: t("Note") });
  const cancel = el("button", { class: "btn surface", type: "button", text: t("Cancel") });
  const save = el("button", { class: "btn primary", type: "button", text: t("Save entry") });
  const modal = openModal("manual-entry-overlay", "manual-entry-dialog", [
    el("h2", { text: t("New log entry") }),
    el("p", { text: t("Add personal log entries here to capture events outside of VELK.") }),
    el("label", { class: "manual-entry-label", text: t("Date") }),
    dateInput,
    el("label", { class: "manual-entry-label", text: t("Text") }),
    textArea,
    el("div", { class: "storage-actions" }, [cancel, save]),
  ], null, textArea);
  cancel.addEventListener("click", () => modal.settle(null));
  save.addEventListener("click", () => {
    const text = textArea.value.trim();
    if (!text) {
      toast("Manual entry text required", "warning");
      return;
    }
    modal.settle({ date: dateInput.value.trim(), text });
  });
  return modal.answer;
}

async function addManualEntry(entry, orderIndex) {
  const reference = orderReferenceOf(entry);
  if (!reference) return;
  const answer = await showManualEntryDialog({ defaultDate: new Date() });
  if (!answer) return;
  try {
    await call("history_add_manual_entry",
      { orderReference: reference, date: answer.date, text: answer.text });
    clearDerivedStateCache(reference);
    await refreshHistorySection(orderIndex);
    await refreshTimelineSection(orderIndex);
    toast("Entry saved.", "success");
  } catch (err) {
    toast("Failed to save entry: {error}", "error", { error: errorText(err) });
  }
}

// ---------------------------------------------------------------------------------------------
// The timeline of an opened order: its dated events, oldest or newest first.

function normalizeKey(key) {
  return String(key ?? "").trim().toLowerCase().replace(/\s+/g, " ");
}

export function formatStatusSuffix(key, fallback = "") {
  const text = String(t(key) || fallback).trim();
  if (!text) return "";
  if (text.startsWith("(") && text.endsWith(")")) return ` ${text}`;
  return ` (${text})`;
}

// The native side dates an event that has no date of its own with this English text; it is shown
// in the interface language like every other text.
export function timelineDateText(timestamp) {
  const text = String(timestamp ?? "").trim();
  return text.toLowerCase() === "no tracking data" ? t("No tracking data") : text;
}

export function translateTimelineKey(rawKey) {
  const key = normalizeKey(rawKey);
  if (key === "vin") return t("Share VIN");
  if (key === "car built") return t("Share CAR BUILT");
  if (key === "manual note") return t("Manual note");
  return t(String(rawKey ?? ""));
}

function timelineValueText(event, entry, masks) {
  let value = event.value;
  if (typeof value === "string" || typeof value === "number") value = maybeMask(event.key, value);
  let text;
  if (value === undefined || value === null || value === false || value === "") text = "";
  else if (typeof value === "string" || typeof value === "number") text = String(value);
  else text = JSON.stringify(value) ?? "";
  if (isRemovedText(text)) text = t("removed");
  return String(maskSensitiveOccurrences(text, entry, masks));
}

export function buildTimelineCopyText(event, entry, label,
  replacements = pageState.sensitiveReplacements) {
  const e = isPlainObject(event) ? event : {};
  const lines = [];
  if (isPresent(e.timestamp)) lines.push(timelineDateText(e.timestamp));
  lines.push(String(maskSensitiveOccurrences(translateLabel(e.key), entry, replacements)));
  lines.push(formatValueForCopy(e.value, entry, label ?? e.key, replacements));
  return joinCopyLines(lines);
}

export function buildTimelineRawText(event) {
  return stringifyForDisplay(event) ?? "";
}

export function buildTimelineSection(entry, events, orderIndex, { deferRows = false } = {}) {
  const list = (Array.isArray(events) ? events : [])
    .filter((event) => isPlainObject(event) && !isBlank(event.timestamp));
  const seen = new Set();
  const marked = list.map((event) => {
    const key = normalizeKey(event.key);
    const repeat = seen.has(key);
    seen.add(key);
    return { event, suffix: repeat ? formatStatusSuffix("new") : "" };
  });
  if (pageState.timelineSort === "desc") marked.reverse();

  const makeRow = ({ event, suffix }, masks) => {
    const label = String(maskSensitiveOccurrences(translateTimelineKey(event.key), entry, masks));
    const valueText = timelineValueText(event, entry, masks);
    const header = el("div", { class: "timeline-entry-header" }, [
      el("span", { class: "timeline-key", text: label }),
      createEntryCopyButton(() => buildTimelineCopyText(event, entry, event.key, masks),
        () => buildTimelineRawText(event)),
    ]);
    return el("tr", {}, [
      el("th", { text: `${timelineDateText(event.timestamp)}${suffix}` }),
      el("td", { class: "timeline-content" }, [
        header,
        valueText ? el("div", { class: "timeline-value", text: valueText }) : null,
      ]),
    ]);
  };
  const controls = el("div", { class: "history-controls" }, [
    addEntryButton(entry, orderIndex),
    sortSelect("timeline-sort-select", orderIndex, pageState.timelineSort,
      (value) => setTimelineSort(value, { orderIndex }), "history-sort-controls",
      "history-sort-label", "history-sort-select ui-select ui-select--compact"),
  ]);
  const body = el("div", { class: "history-body" },
    [controls, entryRows("table", marked, makeRow, { deferRows })]);
  return makeSection("timeline", t("Order Timeline"), body, false);
}

export function setTimelineSort(value, { orderIndex } = {}) {
  if (value !== "asc" && value !== "desc") return undefined;
  return changeSectionSetting("timelineSort", "ui.timeline.sort", value, orderIndex,
    refreshTimelineSection);
}

export async function refreshTimelineSection(orderIndex = pageState.selectedIndex) {
  try {
    if (!Number.isInteger(orderIndex) || !pageState.currentOrders[orderIndex]) return;
    const entry = pageState.currentOrders[orderIndex];
    const reference = orderReferenceOf(entry);
    const body = findOrderBody(orderIndex);
    if (!reference || !body) return;
    const events = await call("timeline_from_order", { orderReference: reference, detailedOrder: entry });
    const old = body.querySelector(':scope > .section[data-section-key="timeline"]');
    if (!old) return;
    const section = buildTimelineSection(entry, events, orderIndex);
    keepRowsHeight(old, section);
    replaceSectionKeepingFocus(old, section);
  } catch (err) {
    console.error("refreshTimelineSection failed", err);
  }
}

// ---------------------------------------------------------------------------------------------
// Start-up and the fetch flow.

export function applyHomePageTranslations() {
  try {
    document.title = t("Title.Home");
  } catch {
    // The old title stays.
  }
  const heading = document.querySelector('h1[data-i18n="App Title"]');
  if (heading) heading.textContent = t("App Title");
  const close = document.getElementById("banner-close");
  if (close) close.setAttribute("aria-label", t("Close"));
  const open = document.getElementById("banner-open");
  if (open) open.textContent = t("Open link");
}

// The cached orders come from a local file: they are shown at once, beside the start-up check,
// whose requests may take many seconds (slow services, retries while offline). The check's
// answer is applied when it comes.
export async function bootstrap() {
  showSpinner(t("Initializing ..."));
  setStatusHtml(t("Initializing ..."));
  const check = call("bootstrap", {}).then((value) => ({ value }), (error) => ({ error }));
  try {
    await showCachedOrders();
  } finally {
    hideSpinner();
  }
  const answer = await check;
  if ("error" in answer) {
    setOutput({ error: errorText(answer.error) });
    return;
  }
  setOutput(answer.value);
  try {
    setupBannerFromBootstrap(answer.value);
  } catch (err) {
    console.error("Start-up banner failed", err);
  }
  return answer.value;
}

// The cached orders, asked for as the page starts (their answer is the largest of the start: it
// comes while the page prepares itself), else when the start-up gets to them.
let cachedOrdersRequest = null;

async function showCachedOrders() {
  const shownBefore = pageState.currentOrders;
  let cached = null;
  try {
    cached = await (cachedOrdersRequest ?? call("orders_get_cached", {}));
  } catch {
    cached = null;
  }
  // Orders rendered meanwhile (a fetch) are newer than the snapshot; a status written meanwhile
  // tells of later work.
  const ownStatus = () => {
    const status = document.getElementById("status");
    return !status || status.textContent === t("Initializing ...");
  };
  const list = Array.isArray(cached) || (cached && Array.isArray(cached.orders))
    ? ordersFromAnswer(cached) : null;
  if (list && list.length) {
    if (pageState.currentOrders !== shownBefore) return;
    const openIndex = list.length === 1 ? 0 : null;
    pageState.selectedIndex = openIndex;
    renderOrders(list, { openIndex });
    if (ownStatus()) setStatusHtml(t("Loaded local data."));
  } else if (ownStatus()) {
    setStatusHtml(t("No orders yet. Press Fetch Orders to sign in and fetch your orders."));
  }
}

// What one press of Fetch has done with the session: refreshed the token, or ended it.
function newSession() {
  return { refreshed: false, ended: false };
}

function sessionHooks(session) {
  return {
    invoke: typeof invoke === "function" ? invoke : undefined,
    onSessionExpired: () => {
      session.ended = true;
      toast("Session expired. Please log in again.", "warning");
    },
    onRefreshed: () => {
      session.refreshed = true;
    },
  };
}

export function ensureAccessToken(session = newSession()) {
  return ensureSessionAccessToken(sessionHooks(session));
}

export async function maybeOfferHistoryRestore() {
  try {
    const status = await call("history_backup_status", {});
    console.info("[history] backup status", status);
    if (!status || !status.backup_available || !status.restore_recommended || !status.latest_backup_path) {
      return;
    }
    console.info("[history] backup check", {
      current_size: status.current_history_size,
      latest_backup_size: status.latest_backup_history_size,
      latest_backup_path: status.latest_backup_path,
      restore_recommended: status.restore_recommended,
    });
    if (isBackupOfferAnswered(status)) return;
    const backups = await call("history_list_backups", {});
    toast("A backup of your history looks newer ({backupSize}) than the current file "
      + "({currentSize}). Restore it before fetching?", "warning",
    formatSizePair(status.latest_backup_history_size, status.current_history_size));
    const choice = await showBackupRestoreDialog(status, Array.isArray(backups) ? backups : [],
      { reason: "auto" });
    if (!choice) {
      markBackupOfferAnswered(status);
      setOutput({ info: t("Backup restore skipped by user.") });
      return;
    }
    toast("Restoring history backup ...", "info");
    await call("history_restore_backup", { backupDir: choice });
    markBackupOfferAnswered(status);
    clearDerivedStateCache();
    toast("History backup restored.", "success");
    setOutput({ info: t("History backup restored.") });
  } catch (err) {
    setOutput({ error: errorText(err) });
  }
}

function readOutputObject() {
  const output = document.getElementById("output");
  const text = output ? output.textContent : "";
  if (!text || !text.trim()) return {};
  try {
    const parsed = JSON.parse(text);
    return isPlainObject(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

// `retried(result)`: true when the caller fetches again (or signs in) after this result, which
// then is not told: the user reads the outcome of the last fetch only.
export async function doFetch(accessToken, { retried = () => false } = {}) {
  showSpinner(t("Fetching orders ..."));
  toast("Fetching orders ...", "info");
  try {
    const result = await call("orders_fetch", { accessToken, save: true, writeHistory: true });
    clearDerivedStateCache();
    pageState.lastFetchTimestamp = Date.now();
    saveLastFetchTimestamp(pageState.lastFetchTimestamp);
    const orders = result && Array.isArray(result.orders) ? result.orders : [];
    const openIndex = orders.length === 1 ? 0 : null;
    pageState.selectedIndex = openIndex;
    renderOrders(orders, { openIndex });
    setOutput({
      had_cache: Boolean(result && result.had_cache),
      diffs: result && Array.isArray(result.diffs) ? result.diffs.length : 0,
      debug: result && Array.isArray(result.debug) ? result.debug : [],
    });
    if (!retried(result)) reportFetchOutcome(result);
    try {
      await call("telemetry_track_usage", { orders: result ? result.orders : null,
        params: { details: false, share: false, status: false, cached: false, all: false } });
    } catch {
      // Usage reports never disturb a fetch.
    }
    try {
      const network = await call("network_status", {});
      if (isPlainObject(network) && Object.keys(network).length) {
        const shown = readOutputObject();
        shown.network = { ...(isPlainObject(shown.network) ? shown.network : {}), ...network };
        setOutput(shown);
      }
    } catch {
      // The network status is extra information only.
    }
    return result;
  } finally {
    hideSpinner();
  }
}

// The orders whose details this fetch could not take, each with the reason the refresh gave.
function failedDetails(result) {
  const debug = result && Array.isArray(result.debug) ? result.debug : [];
  const failed = new Map();
  for (const record of debug) {
    if (!isPlainObject(record) || typeof record.order_id !== "string") continue;
    if (record.status !== "error" && record.status !== "422") continue;
    if (!failed.has(record.order_id)) failed.set(record.order_id, typeof record.error === "string" ? record.error : "");
  }
  return failed;
}

// What the refresh says of the history: changes it did not record (each record with its kind)
// and a history that reached its size limit (kept as a backup, a new one started).
function historyRecords(result) {
  const debug = result && Array.isArray(result.debug) ? result.debug : [];
  const records = debug.filter(isPlainObject);
  return {
    failed: records.filter((record) => record.status === "history_append_failed"),
    limit: records.find((record) => record.status === "history_limit_reached"),
  };
}

// What a record of changes not recorded tells the user: whether they come again by themselves,
// wait for the next fetch or are gone, and what to do. The native reason stays in the debug
// output: it is English and speaks of the program's own figures.
function notRecordedText(record) {
  switch (record.kind) {
    case "save_failed":
      return t("The changes of this fetch could not be saved in the history. They are found again at the "
        + "next fetch; if the disk is full, free some space first.");
    case "too_many_changes": {
      const count = record.orders;
      if (!Number.isSafeInteger(count) || count < 1) break;
      if (count === 1) {
        return t("This fetch found more changes than it can record at once: the changes of one order are "
          + "kept and recorded at the next fetch.");
      }
      return tFormat("This fetch found more changes than it can record at once: the changes of {count} "
        + "orders are kept and recorded at the next fetch.", { count });
    }
    case "too_large":
      return t("Changes of this fetch were too large for the history and could not be recorded; they will "
        + "not appear in it. The orders are shown as fetched.");
    default:
      break;
  }
  return t("The changes of this fetch were not recorded in the history.");
}

// A fetch whose details failed, or whose changes the history did not take, is no plain success:
// the user is told what is shown, what was not recorded and what to do, with answers refused for
// their size named as such. The fetched orders are there in every case.
function reportFetchOutcome(result) {
  const failed = failedDetails(result);
  const history = historyRecords(result);
  const texts = [];
  let variant = "success";
  if (failed.size) {
    variant = "warning";
    texts.push(failedDetailsText(failed, result));
  }
  for (const record of history.failed) {
    variant = "warning";
    texts.push(notRecordedText(record));
  }
  if (history.limit) {
    if (variant === "success") variant = "info";
    texts.push(tFormat("The history reached its size limit. The full history was kept as a backup in "
      + "{path}, and a new history started with your notes, the milestones, the timeline and the newest "
      + "changes. Restore backup in the settings "
      + "brings the full history back to read its older entries, but replaces what was recorded since "
      + "(kept in a Pre-Restore backup), and the next fetch with changes starts a new history again.",
    { path: String(history.limit.backup_path ?? "") }));
  }
  if (!texts.length) {
    toast("Orders fetched.", "success");
    return;
  }
  if (!failed.size) texts.unshift(t("Orders fetched."));
  setStatusAndToast(texts.join(" "), { variant });
}

// The details that failed, worded by whether earlier ones are shown in their place: an order
// whose details never arrived has none to show.
function failedDetailsText(failed, result) {
  const count = failed.size;
  const orders = result && Array.isArray(result.orders) ? result.orders : [];
  const none = new Set(orders.filter((entry) => isPlainObject(entry) && entry.details_missing === true)
    .map((entry) => entry.order?.referenceNumber).filter((ref) => typeof ref === "string"));
  const withoutEarlier = [...failed.keys()].filter((ref) => none.has(ref)).length;
  let text;
  if (withoutEarlier === 0) {
    text = count === 1
      ? t("Orders fetched; the details of one order could not be updated, the earlier ones are shown.")
      : tFormat("Orders fetched; the details of {count} orders could not be updated, the earlier ones are shown.", { count });
  } else if (withoutEarlier === count) {
    text = count === 1
      ? t("Orders fetched; the details of one order could not be fetched, none have arrived yet.")
      : tFormat("Orders fetched; the details of {count} orders could not be fetched, none have arrived yet.", { count });
  } else {
    text = tFormat("Orders fetched; the details of {count} orders could not be updated: the earlier ones are "
      + "shown for {earlier}, none have arrived yet for {missing}.",
    { count, earlier: count - withoutEarlier, missing: withoutEarlier });
  }
  const tooLarge = [...failed.values()].filter((error) => /^too large(:|$)/.test(error)).length;
  if (tooLarge === 1) {
    text += ` ${t("One details answer was larger than the size limit.")}`;
  } else if (tooLarge > 1) {
    text += ` ${tFormat("{count} details answers were larger than the size limit.", { count: tooLarge })}`;
  }
  return text;
}

// True when the task gateway refused the token for an order's details: the refresh went on and
// kept those orders' earlier details, but the session needs renewing as after a refused order list.
function detailsRefusedToken(result) {
  const debug = result && Array.isArray(result.debug) ? result.debug : [];
  return debug.some((record) => isPlainObject(record) && record.status === "error"
    && isRefusedTokenError(record.error));
}

// A fetch whose token was refused (HTTP 401) counts as an expired session, however valid the
// token looks here: it is refreshed once (not when this press of Fetch refreshed it already) and
// the fetch runs again; when that does not help, the user signs in again. No loop: one refresh
// per press, then the sign-in.
async function fetchWithSession(token, session) {
  // A fetch whose token was refused is followed by another (or by the sign-in and its fetch),
  // which tells the outcome: one outcome per fetch the user asked for.
  const refused = async (accessToken) => {
    try {
      return detailsRefusedToken(await doFetch(accessToken, { retried: detailsRefusedToken }));
    } catch (err) {
      if (!isRefusedTokenError(err)) throw err;
      setOutput({ error: errorText(err) });
      return true;
    }
  };
  if (!(await refused(token))) return;
  const hooks = sessionHooks(session);
  const renewed = session.refreshed ? null : await renewAccessToken(hooks);
  if (renewed && !(await refused(renewed))) return;
  if (!session.ended) await endSession(hooks);
  await startSignIn();
}

// The text of a failed sign-in: the event carries the error as a (JSON) text.
function signInErrorText(payload) {
  if (typeof payload === "string") {
    try {
      const parsed = JSON.parse(payload);
      if (parsed !== null && parsed !== undefined) return errorText(parsed);
    } catch {
      // Not JSON: the text itself.
    }
    return payload;
  }
  if (isPlainObject(payload) && isPresent(payload.error)) return errorText(payload.error);
  return errorText(payload);
}

// A failed fetch is told to the user in a short sentence of its kind, not only to the debug
// panel, which is hidden unless the developer controls are on and keeps the raw text. A refresh
// refused because one is running is no failure.
function reportFetchFailure(err) {
  if (classifyError(err) === "busy") toast("An order refresh is already running.", "info");
  else toast("Error fetching orders: {error}", "error", { error: userErrorText(err) });
  setOutput({ error: errorText(err) });
}

async function onAuthDone(event) {
  const payload = isPlainObject(event) && "payload" in event ? event.payload : event;
  if (!isPlainObject(payload) || isPresent(payload.error)) {
    const message = signInErrorText(payload);
    setOutput({ error: message });
    if (message === LOGIN_WINDOW_CLOSED) {
      // The window is gone: the status no longer claims it is open.
      toast("Login window closed. Press Fetch Orders to log in.", "info");
      return;
    }
    toast("Login failed: {error}", "error", { error: userErrorText(message) });
    return;
  }
  toast("Login finished. Tokens saved.", "success");
  // Only the member names: no token value ever reaches the page.
  setOutput({ tokens: Object.keys(payload) });
  try {
    const token = await ensureAccessToken();
    if (!token) {
      setOutput({ error: t("Could not load tokens after login.") });
      return;
    }
    await doFetch(token);
  } catch (err) {
    reportFetchFailure(err);
  }
}

// The sign-in the page waits for, with the removal of its one-shot "auth://done" listener. There
// is one at a time: a later press of Fetch replaces it, so one sign-in leads to one fetch.
let signInWait = null;

async function listenForSignIn() {
  try {
    if (!bridgeEvent || typeof bridgeEvent.once !== "function") {
      throw new Error(t("This action needs the app."));
    }
    const wait = { stop: () => {}, done: false };
    const unlisten = await bridgeEvent.once(AUTH_DONE_EVENT, (event) => {
      wait.done = true;
      // Every listener hears the one event; only the sign-in the page waits for goes on to fetch.
      if (signInWait !== wait) return;
      signInWait = null;
      onAuthDone(event).catch((err) => setOutput({ error: errorText(err) }));
    });
    wait.stop = () => {
      if (signInWait === wait) signInWait = null;
      if (typeof unlisten === "function") unlisten();
    };
    signInWait = wait;
    return wait;
  } catch (err) {
    setOutput({ error: errorText(err) });
    return null;
  }
}

// The listener is in place before the window opens, so a sign-in that ends at once is not missed.
// A window that cannot be opened is told as an error; the sign-in waited for before, if any,
// is still the one the page waits for.
async function startSignIn() {
  toast("Opening login window ...", "info");
  const earlier = signInWait;
  const wait = await listenForSignIn();
  try {
    await call("auth_start_in_app", {});
  } catch (err) {
    wait?.stop();
    if (earlier && !earlier.done) signInWait = earlier;
    toast("The login window could not be opened: {error}", "error", { error: userErrorText(err) });
    setOutput({ error: errorText(err) });
    return;
  }
  if (wait) earlier?.stop();
  setStatusHtml(t("Login window opened. Please log in ..."));
}

export async function fetchOrders() {
  const session = newSession();
  try {
    toast("Checking tokens ...", "info");
    const token = await ensureAccessToken(session);
    if (!token) {
      await startSignIn();
      return;
    }
    await maybeOfferHistoryRestore();
    await fetchWithSession(token, session);
  } catch (err) {
    reportFetchFailure(err);
  }
}

function onPrivacyToggle(state) {
  pageState.privacyMode = Boolean(state);
  storePrivacyPreference(pageState.privacyMode);
  const scrollY = window.scrollY;
  const open = pageState.selectedIndex;
  renderOrders(pageState.currentOrders, { openIndex: Number.isInteger(open) ? open : null });
  window.scrollTo({ top: scrollY, left: 0, behavior: "auto" });
}

async function runPendingFetch() {
  if (sessionGet("app.pendingFetch") !== "1") return;
  sessionRemove("app.pendingFetch");
  await fetchOrders();
}

// An import replaces private files the start has read already: the cached orders and the
// settings are asked for again (the consent question is asked after the import in any case, the
// start-up check and its banners come after it). A changed interface language loads the page
// again, so that every text is in it; answers true then.
async function askAgainAfterImport() {
  cachedOrdersRequest = null;
  await loadMaskTailSetting();
  try {
    const language = await call("locale_get_language", {});
    if (typeof language === "string" && language && language !== getCurrentLanguage()) {
      window.location.reload();
      return true;
    }
  } catch {
    // The page keeps its language.
  }
  return false;
}

async function startPage() {
  // What the first paint of the orders needs besides the theme and the translations is asked for
  // at once, beside them, rather than one call after another.
  const settingsRequest = call("settings_get", {});
  settingsRequest.catch(() => {});
  cachedOrdersRequest = call("orders_get_cached", {});
  cachedOrdersRequest.catch(() => {});
  // The two questions the start asks before it shows the orders are asked once the language is
  // settled (the first start writes the settings file then, which the storage status lists), and
  // answered while the page puts itself together.
  let storageRequest;
  let consentRequest;
  await bootstrapCore({
    beforePartials: async () => {
      storageRequest = call("storage_private_status", {});
      storageRequest.catch(() => {});
      consentRequest = call("telemetry_should_prompt", {});
      consentRequest.catch(() => {});
      loadPrivacy();
      loadDebugMode();
      loadHistoryModeSetting();
      await loadMaskTailSetting(settingsRequest);
    },
    applyPageTranslations: applyHomePageTranslations,
    syncDebug: false,
  });
  enhanceTopbar(document.getElementById("topbar"), {
    onFetch: () => fetchOrders(),
    onShare: () => shareAllOrders(),
    getPrivacyState: () => pageState.privacyMode,
    onPrivacyToggle,
    getDebugState: () => pageState.debugMode,
    onDebugToggle: (state) => {
      pageState.debugMode = applyCommonDebugToggle(state, {
        setStatusAndToast,
        translate: (key) => t(key) || key,
      });
    },
  });
  let imported = false;
  try {
    imported = await ensureStorageConfigured(storageRequest);
  } catch (err) {
    console.error("Storage check failed", err);
  }
  if (imported && await askAgainAfterImport()) return;
  try {
    await promptTelemetryConsentIfNeeded(imported ? undefined : consentRequest);
  } catch (err) {
    console.error("Telemetry consent failed", err);
  }
  const work = [
    bootstrap().catch(() => undefined).then(offerUpdateAfterStartUp).catch(() => {}),
    runPendingFetch(),
  ];
  await Promise.allSettled(work);
}

document.addEventListener("DOMContentLoaded", () => {
  startPage().catch((err) => console.error("Orders page start failed", err));
});
