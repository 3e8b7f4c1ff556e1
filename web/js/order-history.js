// The change history of an opened order: view modes, sort, copy, delete and manual entries.
import { t, el, copyTextToClipboard, localGet, localSet } from "./util.js";
import { isDebugToggleAllowed } from "./nav.js";
import { attachEscapeDismiss } from "./confirm-dialog.js";
import {
  pageState, sanitizeSort, changeSectionSetting, call, toast, isPlainObject, isPresent, isBlank,
} from "./orders-state.js";
import {
  makeSection, copyIcon, binIcon, setSectionBodyVisible, isSectionBodyVisible,
} from "./order-sections.js";
import {
  maybeMask, maskSensitiveJson, maskSensitiveOccurrences, buildSensitiveReplacementMap,
  setSensitiveReplacements,
} from "./order-masking.js";
import { clearDerivedStateCache } from "./order-list.js";
import { findOrderBody, insertSectionInOrder } from "./order-details.js";
import { refreshTimelineSection } from "./order-timeline.js";
import { errorText } from "./error-text.js";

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

export function orderReferenceOf(entry) {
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

export function localDateText(date) {
  const pad = (n) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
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

export function sanitizeJsonValue(value, entry) {
  try {
    const text = stringifyForDisplay(value);
    if (typeof text !== "string") return null;
    return maskSensitiveOccurrences(maskSensitiveJson(text), entry);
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

export function isRemovedText(value) {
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

export function createHistoryValueNode(value, entry) {
  if (value === undefined) return el("span");
  if (value !== null && typeof value === "object") {
    const json = sanitizeJsonValue(value, entry);
    return json === null ? el("span", { text: "[object]" }) : createJsonPreviewElement(json);
  }
  if (isRemovedText(value)) return el("span", { text: t("removed") });
  const parsed = parseJsonLike(value);
  if (parsed !== undefined) {
    const json = sanitizeJsonValue(parsed, entry);
    if (json !== null) return createJsonPreviewElement(json);
  }
  return el("span", { text: String(maskSensitiveOccurrences(String(value), entry)) });
}

export function formatValueForCopy(value, entry, label) {
  if (value === undefined) return "";
  if (value !== null && typeof value === "object") return sanitizeJsonValue(value, entry) ?? "";
  if (isRemovedText(value)) return t("removed");
  const parsed = parseJsonLike(value);
  if (parsed !== undefined) {
    const json = sanitizeJsonValue(parsed, entry);
    if (json !== null) return json;
  }
  return String(maskSensitiveOccurrences(String(maybeMask(label, value)), entry));
}

export function joinCopyLines(lines) {
  return lines.filter((line) => typeof line === "string" && line.trim() !== "").join("\n");
}

export function buildHistoryCopyText(row, entry) {
  const r = isPlainObject(row) ? row : {};
  const hasOld = r.old_value !== undefined;
  const hasNew = r.value !== undefined;
  const oldText = () => formatValueForCopy(r.old_value, entry, r.key);
  const newText = () => formatValueForCopy(r.value, entry, r.key);
  const lines = [];
  if (isPresent(r.timestamp)) lines.push(String(r.timestamp));
  lines.push(String(maskSensitiveOccurrences(translateLabel(r.key), entry)));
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

function entryActionButton(kind, labelKey, icon, handler) {
  const label = t(labelKey);
  const button = el("button", { type: "button", class: `entry-action-btn entry-${kind}-btn`,
    title: label, "aria-label": label }, [icon]);
  button.addEventListener("click", (event) => {
    event.stopPropagation();
    event.preventDefault();
    Promise.resolve().then(handler).catch(() => {});
  });
  return button;
}

// The copy button of a history or timeline entry: raw JSON in debug mode, else the copy text.
export function createEntryCopyButton(getCopyText, getRawText) {
  return entryActionButton("copy", "Copy to clipboard", copyIcon(), () => (pageState.debugMode
    ? copyEntryToClipboard(getRawText(), { raw: true })
    : copyEntryToClipboard(getCopyText())));
}

function historySign(operation) {
  if (operation === "changed") return "\u2260";
  if (operation === "added") return "+";
  return "-";
}

function historyValueBlock(row, entry) {
  if (row.operation === "changed") {
    return el("div", { class: "history-value history-value--changed" }, [
      el("span", { class: "history-old" }, [createHistoryValueNode(row.old_value, entry)]),
      el("span", { class: "history-arrow", text: " \u2192 " }),
      el("span", { class: "history-new" }, [createHistoryValueNode(row.value, entry)]),
    ]);
  }
  if (row.operation === "added") {
    return el("div", { class: "history-value history-value--added" },
      [createHistoryValueNode(row.value, entry)]);
  }
  return el("div", { class: "history-value history-value--removed" },
    [createHistoryValueNode(row.old_value, entry)]);
}

function buildHistoryRow(row, viewIndex, entry, orderIndex) {
  const r = isPlainObject(row) ? row : {};
  const actions = el("div", { class: "history-entry-actions" }, [
    createEntryCopyButton(() => buildHistoryCopyText(r, entry), () => buildHistoryRawText(r)),
  ]);
  const reference = orderReferenceOf(entry);
  if (reference && Number.isInteger(viewIndex)) {
    actions.appendChild(entryActionButton("delete", "Delete entry", binIcon(),
      () => deleteHistoryEntry(r, viewIndex, entry, orderIndex)));
  }
  const classes = isTodayString(r.timestamp) ? "history-row history-row--new" : "history-row";
  return el("tr", { class: classes, "data-view-index": String(viewIndex) }, [
    el("th", { text: isPresent(r.timestamp) ? String(r.timestamp) : "" }),
    el("td", { class: "indicator-cell history-indicator", text: historySign(r.operation) }),
    el("td", { class: "history-content" }, [
      el("div", { class: "history-entry-header" }, [
        el("span", { class: "history-key",
          text: String(maskSensitiveOccurrences(String(r.key ?? ""), entry)) }),
        actions,
      ]),
      historyValueBlock(r, entry),
    ]),
  ]);
}

export function sortSelect(idPrefix, orderIndex, current, onChange, wrapperClass, labelClass, selectClass) {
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

export function addEntryButton(entry, orderIndex) {
  const button = el("button", { class: "btn surface btn-compact", type: "button", text: t("Add entry") });
  button.addEventListener("click", (event) => {
    event.stopPropagation();
    addManualEntry(entry, orderIndex).catch(() => {});
  });
  return button;
}

export function createHistorySection(entry, rows, orderIndex) {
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

  const tbody = el("tbody");
  if (!kept.length) {
    tbody.appendChild(el("tr", {}, [el("td", { class: "history-empty", colspan: "3",
      text: t("No history entries") })]));
  }
  for (const { row, viewIndex } of kept) {
    tbody.appendChild(buildHistoryRow(row, viewIndex, entry, orderIndex));
  }
  const table = el("table", { class: "table history" }, [tbody]);
  const body = el("div", { class: "history-body" }, [controls, table]);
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
    old.replaceWith(section);
    setSectionBodyVisible(section, wasVisible);
    const newTop = section.getBoundingClientRect().top;
    if (newTop !== oldTop) window.scrollBy({ top: newTop - oldTop, left: 0, behavior: "instant" });
  } catch (err) {
    console.error("refreshHistorySection failed", err);
  }
}

async function deleteHistoryEntry(row, viewIndex, entry, orderIndex) {
  const reference = orderReferenceOf(entry);
  if (!reference) return;
  const confirmed = await showHistoryDeleteConfirm(row, entry);
  if (!confirmed) return;
  const { detailsMode, allKeysMode } = getHistoryModeConfig();
  try {
    await call("history_delete_entry", { orderReference: reference, viewIndex, detailsMode, allKeysMode });
    clearDerivedStateCache(reference);
    toast("History entry deleted.", "success");
    pageState.selectedIndex = orderIndex;
    await refreshHistorySection(orderIndex);
  } catch (err) {
    toast("Could not delete history entry: {error}", "error", { error: errorText(err) });
  }
}

// A modal dialog on the shared overlay form; `settle` closes it once with an answer.
function openModal(overlayClass, dialogClass, children, onEscapeValue) {
  const dialog = el("div", { class: `storage-dialog ${dialogClass}` }, children);
  const overlay = el("div", { class: `storage-overlay ${overlayClass}`, role: "dialog",
    "aria-modal": "true", tabindex: "-1" }, [dialog]);
  let resolveAnswer;
  const answer = new Promise((resolve) => { resolveAnswer = resolve; });
  let detachEscape = () => {};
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
    resolveAnswer(value);
  }
  overlay.addEventListener("click", onOverlayClick);
  detachEscape = attachEscapeDismiss(document, () => settle(onEscapeValue));
  document.body.appendChild(overlay);
  return { overlay, dialog, answer, settle };
}

export function showHistoryDeleteConfirm(row, entry) {
  const preview = buildHistoryCopyText(row, entry);
  const cancel = el("button", { class: "btn surface", type: "button", text: t("Cancel") });
  const confirm = el("button", { class: "btn attention", type: "button", text: t("Delete") });
  const modal = openModal("history-delete-overlay", "history-delete-dialog", [
    el("h2", { text: t("Delete history entry") }),
    el("p", { text: t("Delete this history entry?") }),
    el("p", { class: "text-secondary",
      text: t("This action cannot be undone in the app. You can only restore the data from a backup.") }),
    el("strong", { text: t("Entry preview") }),
    el("pre", { class: "history-delete-preview", text: preview || t("No history entries") }),
    el("div", { class: "storage-actions" }, [cancel, confirm]),
  ], false);
  cancel.addEventListener("click", () => modal.settle(false));
  confirm.addEventListener("click", () => modal.settle(true));
  confirm.focus({ preventScroll: true });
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
  ], null);
  cancel.addEventListener("click", () => modal.settle(null));
  save.addEventListener("click", () => {
    const text = textArea.value.trim();
    if (!text) {
      toast("Manual entry text required", "warning");
      return;
    }
    modal.settle({ date: dateInput.value.trim(), text });
  });
  textArea.focus();
  return modal.answer;
}

export async function addManualEntry(entry, orderIndex) {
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

