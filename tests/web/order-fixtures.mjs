// Small order entries and answers for the orders page tests.
import fs from "node:fs";
import { fileURLToPath } from "node:url";

const langDir = fileURLToPath(new URL("../../resources/lang/", import.meta.url));
export const EN = JSON.parse(fs.readFileSync(`${langDir}en.json`, "utf8"));
export const DE = { ...EN, ...JSON.parse(fs.readFileSync(`${langDir}de.json`, "utf8")) };

export const VIN = "5YJ3E7EB9NF123456";
export const REF = "RN112233445";

// A cash order, its delivery data complete.
export function cashOrder(overrides = {}) {
  return {
    order: { referenceNumber: REF, orderStatus: "BOOKED", vin: VIN, modelCode: "m3",
      mktOptions: "APBS, MT322 ,,PPSW", ...overrides.order },
    details: {},
    view: {
      modelLabel: "Model 3 Long Range",
      vehicleOdometer: "12 km", vehicleOdometerType: "km",
      decodedOptions: [["APBS", "Autopilot"], ["PPSW", "Pearl White"]],
      storeName: "Berlin Store", deliveryAppointmentDate: "2025-03-04 10:00",
      deliveryWindow: "March 1 - March 9", etaToDeliveryCenter: "2025-03-01",
      storeAddress: { address_1: "Main St 1", city: "Berlin" },
      storePhone: "+49 30 1234", storeEmail: "store@example.test",
      financing: { mode: "CASH", amountPaid: 0, paymentType: "WIRE", accountBalance: null, amountDue: 41000 },
      ...overrides.view,
    },
  };
}

// A financed order with only a delivery window and the address title.
export function financeOrder(overrides = {}) {
  return {
    order: { referenceNumber: "RN998877665", orderStatus: "ORDERED", vin: null, modelCode: "MY",
      mktOptions: "MTY62", ...overrides.order },
    details: {},
    view: {
      deliveryAddressTitle: "Hamburg Hub", deliveryWindow: "April",
      vehicleOdometer: 30, vehicleOdometerType: "km",
      financing: { mode: "LOAN", interestRate: 2.99, partner: "", termsInMonths: 0 },
      ...overrides.view,
    },
  };
}

export const DERIVED = {
  timeline: {
    orderedDate: "2025-01-02", vinAssigned: false, vinDate: "2025-02-03",
    builtCompleted: true, builtDate: "2025-02-10T10:00:00Z",
    deliveryCenterCompleted: false, readyCompleted: false, pickupCompleted: false,
  },
  signals: {},
};

// The commands every orders page load calls, answered quietly.
export function startCommands(extra = {}) {
  return {
    settings_list_themes: ["slate"],
    locale_get_language: "en",
    locale_get_translations: EN,
    settings_get: {},
    storage_private_status: { private_dir: "/p", files: [], legacy_hint_root: null, legacy_hint_private: null },
    telemetry_should_prompt: false,
    bootstrap: { network: {} },
    orders_get_cached: [],
    update_check_manifest: { status: "current" },
    order_derived_state_from_order: DERIVED,
    history_get_by_order: [],
    timeline_from_order: [],
    clipboard_write: null,
    ...extra,
  };
}
