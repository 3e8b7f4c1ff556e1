// Masking of references, VINs and vehicle ids on the orders page while privacy mode is on.
import { t } from "./util.js";
import { pageState, isPlainObject, isPresent } from "./orders-state.js";
import {
  clampMaskTail, shouldMaskSensitiveToken, escapeRegExp, maskTailRaw, maskVinRaw,
} from "./privacy-mask.js";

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

function replaceLiteral(text, plain, masked) {
  const plainText = String(plain);
  const maskedText = String(masked);
  if (!plainText || plainText === maskedText) return text;
  return text.replace(new RegExp(escapeRegExp(plainText), "g"), () => maskedText);
}

// Every known identifier of the entry replaced wherever it stands in the text.
export function maskSensitiveOccurrences(text, entry) {
  if (!pageState.privacyMode || !entry) return text;
  try {
    let result = String(text);
    const { reference, vin, vehicleId } = entryIdentifiers(entry);
    if (isPresent(reference)) result = replaceLiteral(result, reference, maskTail(reference, 9));
    if (isPresent(vin)) result = replaceLiteral(result, vin, maskVin(vin));
    if (isPresent(vehicleId)) result = replaceLiteral(result, vehicleId, maskTail(vehicleId, 6));
    result = applySensitiveReplacements(result);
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

export function applySensitiveReplacements(text) {
  let result = text;
  for (const [plain, masked] of pageState.sensitiveReplacements) {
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

