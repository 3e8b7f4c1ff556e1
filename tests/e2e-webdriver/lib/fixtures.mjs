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

// The snapshot file "zezuv_orders.json": reference -> {order, details}.
export function snapshotOf(indexes) {
  const out = {};
  for (const i of indexes) out[reference(i)] = { order: ownerOrder(i), details: orderTasks(i) };
  return out;
}

// Puts a snapshot into a profile as an earlier fetch would have left it.
export function seedSnapshot(profile, indexes) {
  fs.mkdirSync(profile.privateDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(
    path.join(profile.privateDir, 'zezuv_orders.json'),
    `${JSON.stringify(snapshotOf(indexes), null, 2)}\n`,
    { mode: 0o600 },
  );
}
