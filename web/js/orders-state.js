// The state of the orders page, shared by its modules, and the small helpers they all use.
import { invoke, t, setStatusAndToast, localGet, localSet, tFormat } from "./util.js";

export function loadLastFetchTimestamp() {
  const raw = localGet("ui.lastFetchTimestamp");
  if (raw === null || raw.trim() === "") return null;
  const value = Number(raw);
  return Number.isFinite(value) ? value : null;
}

export function sanitizeSort(value) {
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
  // Update and start-up banners (filled in by the banner work).
  updateBannerEl: null,
  updateActionInFlight: false,
  bannerOverlayTeardown: null,
};

// Stores a page-wide section setting (history mode or sort, timeline sort), makes the order the
// open one and rebuilds its section; an unchanged value does nothing.
export function changeSectionSetting(field, storageKey, value, orderIndex, rebuild) {
  if (value === pageState[field]) return undefined;
  pageState[field] = value;
  localSet(storageKey, value);
  if (Number.isInteger(orderIndex)) pageState.selectedIndex = orderIndex;
  return rebuild(orderIndex);
}

export function call(command, args = {}) {
  if (typeof invoke !== "function") {
    return Promise.reject(new Error(t("This action needs the app.")));
  }
  return invoke(command, args);
}

export function toast(key, variant, replacements) {
  setStatusAndToast(tFormat(key, replacements), { variant });
}

export function isPlainObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export function isPresent(value) {
  return value !== undefined && value !== null;
}

export function isBlank(value) {
  return !isPresent(value) || String(value).trim() === "";
}

