// The orders page: start-up, sign-in and fetch, and sharing. The order list, the detail
// sections, the history and the timeline are modules of their own (order-*.js).
import {
  invoke, bridgeEvent, t, setStatusHtml, setStatusAndToast, setOutput, showSpinner,
  hideSpinner, copyTextToClipboard, readPrivacyPreference, storePrivacyPreference,
  syncDebugOutputVisibility, localSet, sessionGet, sessionRemove, readMaskTail,
} from "./util.js";
import { bootstrapCore } from "./page-bootstrap.js";
import { enhanceTopbar, applyCommonDebugToggle } from "./nav.js";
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
import { maybeCheckForUpdates, setupBannerFromBootstrap } from "./banners.js";

// The page's functions and state under the names the rest of the app and the page tests know,
// wherever the split into modules put them.
export { pageState, loadLastFetchTimestamp } from "./orders-state.js";
export { makeSection } from "./order-sections.js";
export {
  maybeCheckForUpdates, showUpdateBanner, performApplicationUpdate, removeUpdateBanner,
  setupBannerFromBootstrap, showBanner,
} from "./banners.js";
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

