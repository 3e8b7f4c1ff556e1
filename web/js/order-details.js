// The detail sections of an opened order, assembled in the user's section order.
import { t, el, tFormat } from "./util.js";
import { isPlainObject, isPresent, isBlank, call } from "./orders-state.js";
import { makeSection } from "./order-sections.js";
import { maybeMask } from "./order-masking.js";
import { fetchHistoryData, createHistorySection } from "./order-history.js";
import { buildTimelineSection } from "./order-timeline.js";
import { loadSectionOrder } from "./section-order.js";
import { errorText } from "./error-text.js";

function tableOf(rows) {
  const tbody = el("tbody");
  for (const [label, value] of rows) {
    tbody.appendChild(el("tr", {}, [
      el("th", { text: label }),
      el("td", { text: isPresent(value) ? String(value) : "" }),
    ]));
  }
  return el("table", { class: "table" }, [tbody]);
}

function odometerValue(view) {
  const raw = view.vehicleOdometer;
  let number = null;
  if (typeof raw === "number" && Number.isFinite(raw)) number = raw;
  else if (typeof raw === "string") {
    const parsed = Number.parseInt(raw, 10);
    if (!Number.isNaN(parsed)) number = parsed;
  }
  if (number === null || number === 30 || isBlank(view.vehicleOdometerType)) return null;
  return `${number} ${view.vehicleOdometerType}`;
}

function buildOrderSectionRows(entry) {
  const order = isPlainObject(entry.order) ? entry.order : {};
  const view = isPlainObject(entry.view) ? entry.view : {};
  // Masking follows the field (its English key), not the label shown in the user's language.
  const row = (key, value) => [t(key), maybeMask(key, value)];
  const rows = [
    row("Order ID", isPresent(order.referenceNumber) ? order.referenceNumber : t("Not available")),
    row("Status", isPresent(order.orderStatus) ? order.orderStatus : t("unknown")),
    row("VIN", isPresent(order.vin) ? order.vin : t("unknown")),
  ];
  const odometer = odometerValue(view);
  if (odometer !== null) rows.push(row("Vehicle Odometer", odometer));
  return rows;
}

function buildDeliveryRows(view) {
  const rows = [];
  const center = !isBlank(view.storeName) ? view.storeName
    : !isBlank(view.deliveryAddressTitle) ? view.deliveryAddressTitle : t("Not available");
  rows.push([t("Delivery Center"), center]);
  if (!isBlank(view.deliveryAppointmentDate)) {
    rows.push([t("Delivery Appointment Date"), view.deliveryAppointmentDate]);
  } else if (!isBlank(view.deliveryWindow)) {
    rows.push([t("Delivery Window"), view.deliveryWindow]);
  }
  if (!isBlank(view.etaToDeliveryCenter)) rows.push([t("ETA to Delivery Center"), view.etaToDeliveryCenter]);
  const address = view.storeAddress;
  if (isPlainObject(address)
      && ["address_1", "city", "postal_code"].some((key) => !isBlank(address[key]))) {
    rows.push([t("Address"), address.address_1 ?? ""]);
    rows.push([t("City"), address.city ?? ""]);
    rows.push([t("Postal Code"), address.postal_code ?? ""]);
  }
  if (!isBlank(view.storePhone)) rows.push([t("Phone"), view.storePhone]);
  if (!isBlank(view.storeEmail)) rows.push([t("Email"), view.storeEmail]);
  return rows;
}

function buildFinancingRows(view) {
  const financing = isPlainObject(view.financing) ? view.financing : {};
  const rows = [];
  const add = (key, value, suffix = "") => {
    if (isPresent(value)) rows.push([t(key), `${value}${suffix}`]);
  };
  const addText = (key, value) => {
    if (isPresent(value) && value !== "") rows.push([t(key), value]);
  };
  if (!isPresent(financing.mode) || financing.mode === "CASH") {
    rows.push([t("Payment Type"), t("Cash")]);
    add("Amount Paid", financing.amountPaid);
    addText("Payment Method", financing.paymentType);
    add("Account Balance", financing.accountBalance);
    add("Amount Due", financing.amountDue);
  } else {
    addText("Finance Product", financing.financialProduct);
    addText("Finance Partner", financing.partner);
    add("Monthly Payment", financing.monthlyPayment);
    add("Term (months)", financing.termsInMonths);
    add("Interest Rate", financing.interestRate, " %");
    add("Range per Year", financing.mileage);
    add("Financed Amount", financing.amountDueFinancier);
    add("Approved Amount", financing.approvedLoanAmount);
  }
  return rows;
}

export async function buildOrderDetailsFragment(entry, index) {
  const rows = await fetchHistoryData(entry, index);
  const order = isPlainObject(entry?.order) ? entry.order : {};
  const view = isPlainObject(entry?.view) ? entry.view : {};
  const sections = new Map();

  sections.set("order", makeSection("order", t("Order Details"), tableOf(buildOrderSectionRows(entry))));
  const decoded = Array.isArray(view.decodedOptions) ? view.decodedOptions : [];
  if (decoded.length) {
    const pairs = decoded.map((pair) => (Array.isArray(pair) ? [pair[0], pair[1]] : [pair, ""]));
    sections.set("config", makeSection("config", t("Configuration"), tableOf(pairs), true));
  }
  sections.set("delivery", makeSection("delivery", t("Delivery Information"),
    tableOf(buildDeliveryRows(view))));
  sections.set("financing", makeSection("financing", t("Financing Information"),
    tableOf(buildFinancingRows(view)), true));

  if (!isBlank(order.referenceNumber)) {
    try {
      const events = await call("timeline_from_order",
        { orderReference: order.referenceNumber, detailedOrder: entry });
      sections.set("timeline", buildTimelineSection(entry, events, index));
    } catch (err) {
      console.error("Failed to load timeline", err);
    }
  }
  try {
    sections.set("history", createHistorySection(entry, rows, index));
  } catch (err) {
    console.error("Failed to render history section", err);
  }

  const fragment = document.createDocumentFragment();
  const placed = new Set();
  for (const key of loadSectionOrder()) {
    if (sections.has(key)) {
      fragment.appendChild(sections.get(key));
      placed.add(key);
    }
  }
  for (const [key, section] of sections) {
    if (!placed.has(key)) fragment.appendChild(section);
  }
  return fragment;
}

export async function renderOrderDetailsInto(entry, index, target, isCurrent = () => true) {
  try {
    const fragment = await buildOrderDetailsFragment(entry, index);
    if (isCurrent()) target.replaceChildren(fragment);
  } catch (err) {
    if (isCurrent()) {
      target.textContent = tFormat("Error loading details: {error}", { error: errorText(err) });
    }
  }
}

export function findOrderBody(index) {
  return document.querySelector(`.order-accordion-body[data-order-index="${index}"]`);
}

// Inserts a section before the first later section of the user's order, else at the end.
export function insertSectionInOrder(body, section, key) {
  const order = loadSectionOrder();
  const rank = order.indexOf(key);
  const later = [...body.children].find((child) => {
    const childKey = child.getAttribute && child.getAttribute("data-section-key");
    return childKey && order.indexOf(childKey) > rank;
  });
  if (later) body.insertBefore(section, later);
  else body.appendChild(section);
}

