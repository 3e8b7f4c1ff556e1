// The order list: one accordion per order with its header, vehicle picture and milestone strip.
import { t, el } from "./util.js";
import { pageState, call, toast, isPlainObject, isPresent, isBlank } from "./orders-state.js";
import { makeSection, shareIcon } from "./order-sections.js";
import { maybeMask } from "./order-masking.js";
import { renderOrderDetailsInto } from "./order-details.js";
import { shareSingleOrder } from "./orders.js";
import { errorText } from "./error-text.js";

// The host of the vehicle-configurator image service that draws the order pictures.
const COMPOSITOR_BASE_URL = "https://static-assets.zezuv.com";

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
  return `${COMPOSITOR_BASE_URL}/configurator/compositor?options=${options}`
    + `&view=STUD_3QTR&model=${model}&size=920&bkba_opt=1`;
}

export function formatDisplayTimestamp(ms) {
  const date = new Date(ms);
  try {
    return new Intl.DateTimeFormat(undefined, {
      year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit",
    }).format(date);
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
  return new Date(parsed).toLocaleDateString(undefined,
    { year: "numeric", month: "2-digit", day: "2-digit" });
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
  if (pageState.lastFetchTimestamp !== null) {
    right.appendChild(el("span", { class: "order-head-updated" },
      [t("Last updated"), el("br"), ` ${formatDisplayTimestamp(pageState.lastFetchTimestamp)}`]));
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
  fetchDerivedOrderState(entry).then((state) => {
    if (state && strip.isConnected) strip.replaceWith(buildOrderTimeline(state));
  }).catch(() => {});
  return head;
}

// Detail loads of one body are numbered, so that only the newest fills it.
const detailLoads = new WeakMap();

export function renderOrders(orders, { openIndex = null } = {}) {
  pageState.currentOrders = Array.isArray(orders) ? orders : [];
  const container = document.getElementById("details");
  if (!container) return;
  container.replaceChildren();
  if (!pageState.currentOrders.length) {
    container.appendChild(el("div", { class: "orders-empty", text: t("No orders found.") }));
    return;
  }
  const multi = pageState.currentOrders.length > 1;
  const toOpen = Number.isInteger(openIndex) ? openIndex : multi ? null : 0;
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

