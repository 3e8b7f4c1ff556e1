// The timeline of an opened order: its dated events, oldest or newest first.
import { t, el } from "./util.js";
import {
  pageState, changeSectionSetting, call, isPlainObject, isPresent, isBlank,
} from "./orders-state.js";
import { makeSection } from "./order-sections.js";
import { maybeMask, maskSensitiveOccurrences } from "./order-masking.js";
import {
  translateLabel, formatValueForCopy, stringifyForDisplay, isRemovedText, joinCopyLines,
  createEntryCopyButton, sortSelect, addEntryButton, orderReferenceOf,
} from "./order-history.js";
import { findOrderBody } from "./order-details.js";

function normalizeKey(key) {
  return String(key ?? "").trim().toLowerCase().replace(/\s+/g, " ");
}

export function formatStatusSuffix(key, fallback = "") {
  const text = String(t(key) || fallback).trim();
  if (!text) return "";
  if (text.startsWith("(") && text.endsWith(")")) return ` ${text}`;
  return ` (${text})`;
}

export function translateTimelineKey(rawKey) {
  const key = normalizeKey(rawKey);
  if (key === "vin") return t("Share VIN");
  if (key === "car built") return t("Share CAR BUILT");
  if (key === "manual note") return t("Manual note");
  return t(String(rawKey ?? ""));
}

function timelineValueText(event, entry) {
  let value = event.value;
  if (typeof value === "string" || typeof value === "number") value = maybeMask(event.key, value);
  let text;
  if (value === undefined || value === null || value === false || value === "") text = "";
  else if (typeof value === "string" || typeof value === "number") text = String(value);
  else text = JSON.stringify(value) ?? "";
  if (isRemovedText(text)) text = t("removed");
  return String(maskSensitiveOccurrences(text, entry));
}

export function buildTimelineCopyText(event, entry, label) {
  const e = isPlainObject(event) ? event : {};
  const lines = [];
  if (isPresent(e.timestamp)) lines.push(String(e.timestamp).trim());
  lines.push(String(maskSensitiveOccurrences(translateLabel(e.key), entry)));
  lines.push(formatValueForCopy(e.value, entry, label ?? e.key));
  return joinCopyLines(lines);
}

export function buildTimelineRawText(event) {
  return stringifyForDisplay(event) ?? "";
}

export function buildTimelineSection(entry, events, orderIndex) {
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

  const tbody = el("tbody");
  for (const { event, suffix } of marked) {
    const label = String(maskSensitiveOccurrences(translateTimelineKey(event.key), entry));
    const valueText = timelineValueText(event, entry);
    const header = el("div", { class: "timeline-entry-header" }, [
      el("span", { class: "timeline-key", text: label }),
      createEntryCopyButton(() => buildTimelineCopyText(event, entry, event.key),
        () => buildTimelineRawText(event)),
    ]);
    tbody.appendChild(el("tr", {}, [
      el("th", { text: `${String(event.timestamp).trim()}${suffix}` }),
      el("td", { class: "timeline-content" }, [
        header,
        valueText ? el("div", { class: "timeline-value", text: valueText }) : null,
      ]),
    ]));
  }
  const controls = el("div", { class: "history-controls" }, [
    addEntryButton(entry, orderIndex),
    sortSelect("timeline-sort-select", orderIndex, pageState.timelineSort,
      (value) => setTimelineSort(value, { orderIndex }), "history-sort-controls",
      "history-sort-label", "history-sort-select ui-select ui-select--compact"),
  ]);
  const body = el("div", { class: "history-body" }, [controls, el("table", { class: "table" }, [tbody])]);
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
    old.replaceWith(buildTimelineSection(entry, events, orderIndex));
  } catch (err) {
    console.error("refreshTimelineSection failed", err);
  }
}

