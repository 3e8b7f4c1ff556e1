// The share text of one or all orders, made by the native side and masked here before copying.
import {
  invoke, t, tFormat, copyTextToClipboard, readPrivacyPreference, errorText,
} from "./util.js";
import {
  clampMaskTail, shouldMaskSensitiveToken, maskTailRaw, maskVinRaw, replaceLiteral,
} from "./privacy-mask.js";

function orderReferenceOf(entry) {
  const ref = entry && entry.order ? entry.order.referenceNumber : null;
  return ref === undefined ? null : ref;
}

// The share text from `share_generate`.
export async function generateShareText({ detailedOrder = null, orders = [], language = "en" } = {}) {
  if (typeof invoke !== "function") throw new Error(t("Share is not available outside the app."));
  return invoke("share_generate", {
    detailedOrder,
    orders,
    lang: language ? language : "en",
    orderReference: detailedOrder ? orderReferenceOf(detailedOrder) : null,
  });
}

// The list of an `orders_get_cached` answer: the answer itself or its `orders` member.
export function ordersFromAnswer(answer) {
  if (Array.isArray(answer)) return answer;
  if (answer && Array.isArray(answer.orders)) return answer.orders;
  return [];
}

// The share language of the settings: "language_share", else the older "share.language", else "en".
export function shareLanguageFrom(settings) {
  for (const key of ["language_share", "share.language"]) {
    const value = settings ? settings[key] : undefined;
    if (typeof value === "string" && value.trim()) return value.trim();
  }
  return "en";
}

// References and VINs of every cached order masked with the stored tail lengths.
function maskCachedShareText(text, orders, settings) {
  try {
    const tailRn = clampMaskTail(settings ? settings["privacy.mask_tail_rn"] : undefined, 9);
    const tailVin = clampMaskTail(settings ? settings["privacy.mask_tail_vin"] : undefined, 6);
    let result = String(text);
    for (const entry of orders) {
      const order = entry && entry.order ? entry.order : {};
      const ref = order.referenceNumber;
      if (shouldMaskSensitiveToken(ref, tailRn)) {
        result = replaceLiteral(result, String(ref), maskTailRaw(String(ref), tailRn));
      }
      const vin = order.vin;
      if (shouldMaskSensitiveToken(vin, tailVin)) {
        result = replaceLiteral(result, String(vin), maskVinRaw(String(vin), tailVin));
      }
    }
    return result;
  } catch {
    return text;
  }
}

// The "Share All Orders" button of the pages other than the orders page.
export async function shareCachedOrders({ setStatusAndToast } = {}) {
  if (typeof invoke !== "function") return;
  const toast = (key, variant, replacements = {}) => {
    const message = tFormat(key, replacements);
    if (typeof setStatusAndToast === "function") setStatusAndToast(message, { variant });
  };
  try {
    const orders = ordersFromAnswer(await invoke("orders_get_cached", {}));
    if (!orders.length) {
      toast("No cached orders to share.", "warning");
      return;
    }
    const settings = await invoke("settings_get", {});
    const language = shareLanguageFrom(settings);
    let text = await generateShareText({ detailedOrder: orders[0], orders, language });
    if (readPrivacyPreference()) text = maskCachedShareText(text, orders, settings);
    const copied = await copyTextToClipboard(text);
    if (copied) toast("Copied share text to clipboard.", "success");
    else toast("Could not copy to clipboard.", "error");
  } catch (err) {
    toast("Share error: {error}", "error", { error: errorText(err) });
  }
}
