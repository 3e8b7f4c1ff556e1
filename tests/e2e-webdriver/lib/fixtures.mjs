// Orders as the owner API and the task gateway give them, and the snapshot file the app keeps.
import fs from 'node:fs';
import path from 'node:path';

export function reference(i) {
  return `RN1000${String(i).padStart(5, '0')}`;
}

export function vin(i) {
  return `LRWYGCEK1PC${String(100000 + i).slice(-6)}`;
}

// One order of the owner API's list. Odd orders have no VIN yet.
export function ownerOrder(i, overrides = {}) {
  return {
    referenceNumber: reference(i),
    orderStatus: 'BOOKED',
    modelCode: 'my',
    vin: i % 2 === 0 ? vin(i) : null,
    mktOptions: 'APBS,MTY62,PPSW,WY19P',
    isB2b: false,
    ...overrides,
  };
}

// The task gateway's answer for one order.
export function orderTasks(i, { deliveryWindow = '15 Mar – 31 Mar 2025', withVin = i % 2 === 0 } = {}) {
  return {
    tasks: {
      registration: {
        orderDetails: {
          reservationDate: '2025-01-10T10:00:00Z',
          orderBookedDate: '2025-01-11T09:30:00Z',
          vin: withVin ? vin(i) : null,
        },
      },
      scheduling: {
        deliveryWindowDisplay: deliveryWindow,
        deliveryAddressTitle: 'Velk Delivery Centre Malmö',
      },
      finalPayment: { data: { paymentType: 'CASH', amountDue: 0 } },
    },
  };
}

// The task gateway's answer at the size real ones have (about 31 KB in the snapshot file): the
// tasks above, plus the cards, texts and readiness gates a real answer carries.
export function fullOrderTasks(i, bytes = 28_000) {
  const tasks = orderTasks(i);
  const gates = [];
  const strings = {};
  const cards = {};
  for (let n = 0; JSON.stringify(tasks, null, 2).length < bytes; n += 1) {
    gates.push({ gate: `GATE_${n}`, isBlocker: n % 3 === 0, owner: n % 2 ? 'CUSTOMER' : 'ZEZUV',
      actionRequired: `Step ${n} of the delivery preparation for order ${reference(i)}` });
    strings[`deliveryMessage${n}`] = `Your vehicle is on its way (${n}); we will tell you when it arrives.`;
    cards[`card${n}`] = { title: `Card ${n}`, messageBody: `Card text ${n} for ${reference(i)}`, complete: n % 2 === 0 };
    tasks.tasks.finalPayment.data.deliveryReadiness = { gates };
    tasks.tasks.scheduling.cards = cards;
    tasks.strings = strings;
  }
  return tasks;
}

// The snapshot file "zezuv_orders.json": reference -> {order, details}; `full` gives each order
// details of a real answer's size.
export function snapshotOf(indexes, { full = false } = {}) {
  const out = {};
  for (const i of indexes) {
    out[reference(i)] = { order: ownerOrder(i), details: full ? fullOrderTasks(i) : orderTasks(i) };
  }
  return out;
}

// Puts a snapshot into a profile as an earlier fetch would have left it.
export function seedSnapshot(profile, indexes, options) {
  fs.mkdirSync(profile.privateDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(
    path.join(profile.privateDir, 'zezuv_orders.json'),
    `${JSON.stringify(snapshotOf(indexes, options), null, 2)}\n`,
    { mode: 0o600 },
  );
}

// A history of many years as refreshes leave it: per order one snapshot a week, each with
// `perSnapshot` changes; one change in 25 touches a tracked field, the rest is the noise a
// refresh records. 10 orders of 5,000 changes make about 11 MB.
const HISTORY_KEYS = [
  'details.orderStatus',
  'details.tasks.scheduling.deliveryWindowDisplay',
  'details.tasks.scheduling.deliveryAppointmentDate',
  'details.tasks.finalPayment.data.etaToDeliveryCenter',
  'details.tasks.registration.orderDetails.vehicleOdometer',
  'details.tasks.finalPayment.data.amountDue',
  'details.tasks.finalPayment.data.deliveryReadiness.formattedGates.FACTORY_GATE.isBlocker',
  'details.tasks.finalPayment.data.deliveryReadiness.gates',
  'details.strings.deliveryMessageSubtitle',
  'details.tasks.scheduling.card.messageBody',
  'order.vin',
  'details.tasks.registration.orderDetails.someUnlabelledField',
];

function historyKeyOf(i) {
  if (i % 25 === 0) return Math.floor(i / 25) % 5;
  if (i % 25 === 1) return 5 + (Math.floor(i / 25) % 3);
  return 8 + (i % 4);
}

function historyValue(i, key) {
  const two = (n) => String(n).padStart(2, '0');
  switch (key) {
    case 4: return i % 97;
    case 5: return 1000.5 + i;
    case 6: return i % 2 === 0;
    case 7: return [{ gate: 'FACTORY_GATE', isBlocker: i % 2 === 0 },
      { gate: 'SERVICE_VISIT', isBlocker: i % 3 === 0 }];
    default: return `2024-${two(1 + (i % 12))}-${two(1 + (i % 28))}T10:${two(i % 60)}:00Z text ${i}`;
  }
}

export function historyOf(indexes, { changesPerOrder = 5000, perSnapshot = 10 } = {}) {
  const history = {};
  const first = Date.UTC(2016, 0, 4);
  for (const i of [...indexes].sort((a, b) => reference(a).localeCompare(reference(b)))) {
    const snapshots = [];
    for (let s = 0; s < changesPerOrder / perSnapshot; s += 1) {
      const changes = [];
      for (let c = 0; c < perSnapshot; c += 1) {
        const n = s * perSnapshot + c;
        const key = historyKeyOf(n);
        changes.push({ key: HISTORY_KEYS[key], old_value: historyValue(n + 1, key),
          operation: 'changed', value: historyValue(n, key) });
      }
      const day = new Date(first + s * 7 * 86_400_000).toISOString().slice(0, 10);
      snapshots.push({ changes, timestamp: day });
    }
    history[reference(i)] = snapshots;
  }
  return history;
}

// Puts a history file into a profile as years of refreshes would have left it.
export function seedHistory(profile, indexes, options) {
  fs.mkdirSync(profile.privateDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(
    path.join(profile.privateDir, 'zezuv_order_history.json'),
    `${JSON.stringify(historyOf(indexes, options), null, 2)}\n`,
    { mode: 0o600 },
  );
}
