// The orders page: start-up, sign-in and fetch, and sharing. The order list, the detail
// sections, the history and the timeline are modules of their own (order-*.js).
import {
  invoke, bridgeEvent, t, setStatusHtml, setStatusAndToast, setOutput, showSpinner,
  hideSpinner, copyTextToClipboard, readPrivacyPreference, storePrivacyPreference,
  syncDebugOutputVisibility, localSet, sessionGet, sessionSet, sessionRemove, readMaskTail, el,
} from "./util.js";
import { bootstrapCore } from "./page-bootstrap.js";
import { enhanceTopbar, applyCommonDebugToggle, isWebAddress } from "./nav.js";
import { formatFileSize, showBackupRestoreDialog } from "./backup-restore.js";
import { ensureStorageConfigured } from "./storage.js";
import { promptTelemetryConsentIfNeeded } from "./telemetry.js";
import { ensureAccessToken as ensureSessionAccessToken } from "./auth-session.js";
import { generateShareText, ordersFromAnswer, shareLanguageFrom } from "./share.js";
import { errorText } from "./error-text.js";
import { pageState, call, toast, isPlainObject, isPresent } from "./orders-state.js";
import { maskSensitiveOccurrences, maskSensitiveOccurrencesForOrders } from "./order-masking.js";
import { renderOrders, clearDerivedStateCache } from "./order-list.js";
import { loadHistoryModeSetting } from "./order-history.js";

// The page's functions and state under the names the rest of the app and the page tests know,
// wherever the split into modules put them.
export { pageState, loadLastFetchTimestamp } from "./orders-state.js";
export { makeSection } from "./order-sections.js";
export {
  maskTail, maskVin, maybeMask, maskSensitiveJson, maskSensitiveOccurrences,
  maskSensitiveOccurrencesForOrders, buildSensitiveReplacementMap, collectSensitiveStrings,
  setSensitiveReplacements, applySensitiveReplacements,
} from "./order-masking.js";
export {
  renderOrders, getModelLabel, buildOrderHeaderImageUrl, collectOrderOptionCodes,
  resolveZezuvModelFromOrder, buildOrderTimeline, fetchDerivedOrderState, formatDisplayTimestamp,
  formatSignalDate,
} from "./order-list.js";
export { buildOrderDetailsFragment, renderOrderDetailsInto } from "./order-details.js";
export {
  isTodayString, fetchHistoryData, createHistorySection, buildHistoryCopyText, buildHistoryRawText,
  formatValueForCopy, copyEntryToClipboard, createEntryCopyButton, createHistoryValueNode,
  createJsonPreviewElement, sanitizeJsonValue, stringifyForDisplay, translateLabel,
  translateOperationValue, setHistoryMode, setHistorySort, refreshHistorySection,
  getHistoryModeConfig, showHistoryDeleteConfirm, showManualEntryDialog,
} from "./order-history.js";
export {
  buildTimelineSection, buildTimelineCopyText, buildTimelineRawText, setTimelineSort,
  refreshTimelineSection, translateTimelineKey, formatStatusSuffix,
} from "./order-timeline.js";

const AUTH_DONE_EVENT = "auth://done";

// ---------------------------------------------------------------------------------------------
// Stored preferences.

export function saveLastFetchTimestamp(value) {
  localSet("ui.lastFetchTimestamp", String(value));
}

function loadPrivacy() {
  pageState.privacyMode = readPrivacyPreference();
}

function loadDebugMode() {
  pageState.debugMode = syncDebugOutputVisibility();
}

export async function loadMaskTailSetting() {
  try {
    const settings = await call("settings_get", {});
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
  try {
    dialog.focus({ preventScroll: true });
  } catch {
    // Focus is a convenience.
  }
  pageState.bannerOverlayTeardown = teardown;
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

export async function bootstrap() {
  showSpinner(t("Initializing ..."));
  setStatusHtml(t("Initializing ..."));
  try {
    const result = await call("bootstrap", {});
    setOutput(result);
    try {
      setupBannerFromBootstrap(result);
    } catch (err) {
      console.error("Start-up banner failed", err);
    }
    let cached = null;
    try {
      cached = await call("orders_get_cached", {});
    } catch {
      cached = null;
    }
    const list = Array.isArray(cached) || (cached && Array.isArray(cached.orders))
      ? ordersFromAnswer(cached) : null;
    if (list && list.length) {
      const openIndex = list.length === 1 ? 0 : null;
      pageState.selectedIndex = openIndex;
      renderOrders(list, { openIndex });
      setStatusHtml(t("Loaded local data."));
    }
  } catch (err) {
    setOutput({ error: errorText(err) });
  } finally {
    hideSpinner();
  }
}

export function ensureAccessToken() {
  return ensureSessionAccessToken({
    invoke: typeof invoke === "function" ? invoke : undefined,
    onSessionExpired: () => toast("Session expired. Please log in again.", "warning"),
  });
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
    const backups = await call("history_list_backups", {});
    toast("A backup of your history looks newer ({backupSize}) than the current file "
      + "({currentSize}). Restore it before fetching?", "warning", {
        backupSize: formatFileSize(status.latest_backup_history_size ?? 0),
        currentSize: formatFileSize(status.current_history_size ?? 0),
      });
    const choice = await showBackupRestoreDialog(status, Array.isArray(backups) ? backups : [],
      { reason: "auto" });
    if (!choice) {
      setOutput({ info: t("Backup restore skipped by user.") });
      return;
    }
    toast("Restoring history backup ...", "info");
    await call("history_restore_backup", { backupDir: choice });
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

export async function doFetch(accessToken) {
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
    toast("Orders fetched.", "success");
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
  } finally {
    hideSpinner();
  }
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

// A failed fetch is told to the user, not only to the debug panel, which is hidden unless the
// developer controls are on.
function reportFetchFailure(err) {
  const message = errorText(err);
  toast("Error fetching orders: {error}", "error", { error: message });
  setOutput({ error: message });
}

async function onAuthDone(event) {
  const payload = isPlainObject(event) && "payload" in event ? event.payload : event;
  if (!isPlainObject(payload) || isPresent(payload.error)) {
    const message = signInErrorText(payload);
    toast("Login failed: {error}", "error", { error: message });
    setOutput({ error: message });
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

async function startSignIn() {
  toast("Opening login window ...", "info");
  await call("auth_start_in_app", {});
  setStatusHtml(t("Login window opened. Please log in ..."));
  try {
    if (!bridgeEvent || typeof bridgeEvent.once !== "function") {
      throw new Error(t("This action needs the app."));
    }
    await bridgeEvent.once(AUTH_DONE_EVENT, (event) => {
      onAuthDone(event).catch((err) => setOutput({ error: errorText(err) }));
    });
  } catch (err) {
    setOutput({ error: errorText(err) });
  }
}

export async function fetchOrders() {
  try {
    toast("Checking tokens ...", "info");
    const token = await ensureAccessToken();
    if (!token) {
      await startSignIn();
      return;
    }
    await maybeOfferHistoryRestore();
    await doFetch(token);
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

async function startPage() {
  await bootstrapCore({
    beforePartials: async () => {
      loadPrivacy();
      loadDebugMode();
      loadHistoryModeSetting();
      await loadMaskTailSetting();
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
  try {
    await ensureStorageConfigured();
  } catch (err) {
    console.error("Storage check failed", err);
  }
  try {
    await promptTelemetryConsentIfNeeded();
  } catch (err) {
    console.error("Telemetry consent failed", err);
  }
  const work = [
    bootstrap(),
    maybeCheckForUpdates().catch(() => {}),
    runPendingFetch(),
  ];
  await Promise.allSettled(work);
}

document.addEventListener("DOMContentLoaded", () => {
  startPage().catch((err) => console.error("Orders page start failed", err));
});

