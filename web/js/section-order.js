// The user's order of the detail sections of an opened order, kept in local storage.
import { localGet, localSet } from "./util.js";

export const SECTION_DEFAULT_ORDER = Object.freeze([
  "order", "config", "delivery", "financing", "timeline", "history",
]);

const STORAGE_KEY = "ui.section.order";

const SECTION_TITLE_KEYS = Object.freeze({
  order: "Order Details",
  config: "Configuration",
  delivery: "Delivery Information",
  financing: "Financing Information",
  timeline: "Order Timeline",
  history: "Change History",
});

// Known keys in their given order without repeats, then the missing defaults in default order.
function sanitizeSectionOrder(list) {
  const result = [];
  for (const key of Array.isArray(list) ? list : []) {
    if (SECTION_DEFAULT_ORDER.includes(key) && !result.includes(key)) result.push(key);
  }
  for (const key of SECTION_DEFAULT_ORDER) {
    if (!result.includes(key)) result.push(key);
  }
  return result;
}

export function loadSectionOrder() {
  const raw = localGet(STORAGE_KEY);
  if (raw === null) return [...SECTION_DEFAULT_ORDER];
  try {
    return sanitizeSectionOrder(JSON.parse(raw));
  } catch {
    return [...SECTION_DEFAULT_ORDER];
  }
}

export function saveSectionOrder(list) {
  const order = sanitizeSectionOrder(list);
  // A storage that refuses the write still leaves the caller with the sanitised order.
  localSet(STORAGE_KEY, JSON.stringify(order));
  return order;
}

// The translated title of a section; an unknown key is shown as itself.
export function getSectionLabel(key, translate) {
  if (!Object.hasOwn(SECTION_TITLE_KEYS, key)) return key;
  const titleKey = SECTION_TITLE_KEYS[key];
  const text = typeof translate === "function" ? translate(titleKey) : titleKey;
  return text ? text : titleKey;
}

export function getAllSectionKeys() {
  return [...SECTION_DEFAULT_ORDER];
}
