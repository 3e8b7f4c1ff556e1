// Masking of order references, VINs and vehicle ids: pure text functions shared by the orders
// page and the share helpers. None of them throws; odd input comes back unchanged.

// The tail length of a mask from a setting (rounded, held to 3..maximum); one function for all
// pages, kept with the shared helpers.
export { clampMaskTail } from "./util.js";

const DEFAULT_TAIL = 6;

// Whether a value looks like an identifier worth masking for the given tail length.
export function shouldMaskSensitiveToken(value, tail = DEFAULT_TAIL) {
  if (value === undefined || value === null) return false;
  const text = String(value).trim();
  if (!text || text === "N/A" || text.toLowerCase() === "unknown") return false;
  if (/\s/.test(text)) return false;
  return text.length > tail;
}

// The text with every regular-expression special character escaped, for literal matching.
export function escapeRegExp(text) {
  return String(text).replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// Every occurrence of the plain text replaced by the masked one, matched literally; an empty
// plain text, or one its mask leaves as it is, changes nothing.
export function replaceLiteral(text, plain, masked) {
  const plainText = String(plain);
  const maskedText = String(masked);
  if (!plainText || plainText === maskedText) return text;
  return text.replace(new RegExp(escapeRegExp(plainText), "g"), () => maskedText);
}

function validTail(tail) {
  return typeof tail === "number" && Number.isFinite(tail) && tail > 0;
}

// The last `tail` characters replaced by "X"; a text no longer than the tail becomes all "X".
export function maskTailRaw(value, tail) {
  if (value === undefined || value === null || value === "") return value;
  const text = String(value);
  if (!validTail(tail)) return text;
  const n = Math.floor(tail);
  // Count characters, not UTF-16 units, so that a tail never splits a character.
  const chars = Array.from(text);
  if (chars.length <= n) return "X".repeat(n);
  return chars.slice(0, chars.length - n).join("") + "X".repeat(n);
}

// A VIN masked like `maskTailRaw`, and its ninth character (the check digit) hidden too.
export function maskVinRaw(value, tail) {
  const masked = maskTailRaw(value, tail);
  if (typeof masked !== "string" || !validTail(tail)) return masked;
  const chars = Array.from(masked);
  if (chars.length >= 9) chars[8] = "X";
  return chars.join("");
}
