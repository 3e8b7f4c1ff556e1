// A task gateway that fails for every order: the fetch ends after a few orders instead of asking
// each one, tells the user that the details could not be updated (no success), and every order
// keeps its earlier details with the time they last arrived; once the gateway is back, a fetch
// takes new details and says so.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { makeProfile, missingPieces, screenshot, startFakeServices, waitForScript } from '../lib/harness.mjs';
import { orderTasks, ownerOrder, reference, seedSnapshot } from '../lib/fixtures.mjs';
import { click, readLog, startSettled, waitForOrders, waitForToast } from '../lib/pages.mjs';

const needs = [
  { what: 'orders page', file: 'web/js/orders.js', contains: ['details_received_at'] },
  { what: 'a task gateway that can be made to fail', file: 'tests/support/fake_services_main.cpp',
    contains: ['/_fake/task-gateway'] },
];
const skip = missingPieces(needs);

const ORDERS = 6;
const indexes = [...Array(ORDERS).keys()];
// When the earlier details arrived: the seeded snapshot's time, as an older version wrote it.
const EARLIER = new Date(Date.UTC(2024, 1, 29, 12, 0));

const lastUpdated = (driver) => driver.executeScript(
  'return [...document.querySelectorAll("#details .order-head-updated")].map((e) => e.textContent.trim());');

describe('a task gateway that is down', () => {
  let fake;
  let profile;
  let app;

  before(async () => {
    profile = makeProfile('gateway-down');
    fake = await startFakeServices();
    const orders = indexes.map((i) => ownerOrder(i));
    const tasks = Object.fromEntries(indexes.map((i) => [reference(i), orderTasks(i, { deliveryWindow: '1 Jun – 9 Jun 2025' })]));
    await fake.setOwnerApi(orders, tasks);
    seedSnapshot(profile, indexes);
    fs.utimesSync(profile.privateFile('zezuv_orders.json'), EARLIER, EARLIER);
  });
  after(async () => {
    await app?.quit();
    await fake?.stop();
    profile?.remove();
  });

  test('a fetch warns that the details were not updated and keeps their earlier time', { skip }, async () => {
    app = await startSettled(profile, fake);
    const { driver } = app;
    await waitForOrders(driver, ORDERS);
    // The cached orders tell when their details arrived, the time the earlier file was written.
    const cached = await lastUpdated(driver);
    assert.equal(cached.length, ORDERS);
    for (const text of cached) assert.match(text, /2024/, `cached: ${text}`);

    await fake.setTaskGatewayFailure({ status: 429, body: '' });
    await fake.clearRequests();
    await click(driver, '#fetch-btn');
    const warning = `Orders fetched; the details of ${ORDERS} orders could not be updated, the earlier ones are shown.`;
    await waitForToast(driver, warning, 'the warning of a fetch whose details failed', 120_000);
    const log = await readLog(driver);
    assert.equal(log.toasts.find((t) => t.text === warning).variant, 'warning');
    assert.ok(!log.toasts.some((t) => t.text === 'Orders fetched.'), `no success: ${JSON.stringify(log.toasts)}`);
    await waitForScript(driver, 'return document.getElementById("status").textContent.trim() === arguments[0];',
      'the warning in the status line', 15_000, warning);

    // Three orders in a row failed: the rest were not asked.
    const asked = await fake.requestsTo('/tasks');
    assert.deepEqual(asked.map((r) => r.params.referenceNumber), [0, 1, 2].map(reference));

    // Every order still shows its earlier details and their time.
    await waitForOrders(driver, ORDERS);
    const kept = await lastUpdated(driver);
    assert.equal(kept.length, ORDERS);
    for (const text of kept) assert.match(text, /2024/, `after the failed fetch: ${text}`);
    const snapshot = profile.readJson('zezuv_orders.json');
    for (const i of indexes) {
      assert.equal(snapshot[reference(i)].details_received_at, EARLIER.getTime());
      assert.deepEqual(snapshot[reference(i)].details, orderTasks(i));
    }
    await screenshot(driver, 'gateway-down', 'details-not-updated');
  });

  test('once the gateway is back, a fetch takes new details and says so', { skip }, async () => {
    const { driver } = app;
    await fake.setTaskGatewayFailure({});
    await fake.clearRequests();
    const before = Date.now();
    await click(driver, '#fetch-btn');
    await waitForToast(driver, 'Orders fetched.', 'the fetch to end', 120_000);
    assert.equal((await fake.requestsTo('/tasks')).length, ORDERS);
    const snapshot = profile.readJson('zezuv_orders.json');
    for (const i of indexes) {
      assert.ok(snapshot[reference(i)].details_received_at >= before - 1000, 'the new time is stored');
      assert.equal(snapshot[reference(i)].details.tasks.scheduling.deliveryWindowDisplay, '1 Jun – 9 Jun 2025');
    }
    await waitForScript(driver, `
      const shown = [...document.querySelectorAll("#details .order-head-updated")];
      return shown.length === arguments[0] && shown.every((e) => !/2024/.test(e.textContent));`,
    'every order to show the new time', 15_000, ORDERS);
  });
});
