// The main road, one user through four app runs: sign in and first fetch; a second fetch that
// finds changes; a restart that shows the cached orders without asking the network; a fetch
// while the services are unreachable, and one after they are back.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  By, makeProfile, missingPieces, screenshot, startFakeServices, waitForScript,
} from '../lib/harness.mjs';
import { orderTasks, ownerOrder, reference, vin } from '../lib/fixtures.mjs';
import {
  clearLog, click, historyRows, inOrder, milestoneStrips, openOrder, orderCount, readLog,
  startSettled, timelineRows, waitForOrders, waitForToast,
} from '../lib/pages.mjs';

const needs = [
  { what: 'orders page', file: 'web/js/orders.js' },
  { what: 'fetch flow of the orders page', file: 'web/js', contains: ['orders_fetch', 'auth://done'] },
  { what: 'sign-in helper of the orders page', file: 'web/js/auth-session.js' },
  { what: 'page frame', file: 'web/partials/topbar.html' },
  { what: 'order refresh command', file: 'src/lib.cpp', contains: ['"orders_fetch"', '"orders_get_cached"', '"bootstrap"'] },
  { what: 'fake owner API', file: 'tests/support/fake_services_main.cpp', contains: ['/_fake/owner-api'] },
];
const historyNeeds = [
  ...needs,
  { what: 'history and timeline sections', file: 'web/js', contains: ['history_get_by_order', 'timeline_from_order'] },
];
const skipRoad = missingPieces(needs);
const skipHistory = missingPieces(historyNeeds);

const shots = 'main-road';
const REF0 = reference(0);
const REF1 = reference(1);

function tasksFor(orders, options = {}) {
  const out = {};
  orders.forEach((order, i) => {
    out[order.referenceNumber] = orderTasks(i, options[order.referenceNumber]);
  });
  return out;
}

describe('the main road', () => {
  let fake;
  let profile;
  let app;
  const firstOrders = [ownerOrder(0), ownerOrder(1)];
  const changedOrders = [ownerOrder(0, { orderStatus: 'IN_PRODUCTION' }), ownerOrder(1)];
  const changedWindow = '1 Apr – 14 Apr 2025';
  // What the fake owner API serves now, so the fake can come back the same after an outage.
  let served;
  async function serve(orders, tasks) {
    served = [orders, tasks];
    await fake.setOwnerApi(orders, tasks);
  }

  before(async () => {
    profile = makeProfile('main-road');
    fake = await startFakeServices();
  });
  after(async () => {
    await app?.quit();
    await fake?.stop();
    profile?.remove();
  });

  test('sign in: Fetch opens the sign-in, saves the tokens protected, renders the orders', { skip: skipRoad }, async () => {
    await serve(firstOrders, tasksFor(firstOrders));
    app = await startSettled(profile, fake);
    const { driver } = app;
    await fake.clearRequests();

    await click(driver, '#fetch-btn');
    await waitForToast(driver, 'Orders fetched.', 'the first fetch to end', 60_000);
    const log = await readLog(driver);
    assert.ok(inOrder(log.toasts.map((t) => t.text), [
      'Checking tokens ...', 'Opening login window ...', 'Login finished. Tokens saved.',
      'Fetching orders ...', 'Orders fetched.',
    ]), `toasts in order: ${JSON.stringify(log.toasts)}`);
    assert.ok(log.status.includes('Login window opened. Please log in ...'), JSON.stringify(log.status));

    // The sign-in window went through the fake's sign-in, and the code was exchanged once.
    const authorize = await fake.requestsTo('/oauth2/v3/authorize');
    assert.equal(authorize.length, 1);
    assert.equal(authorize[0].params.client_id, 'ownerapi');
    assert.equal(authorize[0].params.code_challenge_method, 'S256');
    const tokenCalls = await fake.requestsTo('/oauth2/v3/token');
    assert.equal(tokenCalls.length, 1);
    assert.match(tokenCalls[0].body, /grant_type=authorization_code/);

    // Orders and their tasks were asked with the new access token.
    const list = await fake.requestsTo('/api/1/users/orders');
    assert.equal(list.length, 1);
    assert.match(list[0].headers.authorization, /^Bearer [\w-]+\.[\w-]+\.[\w-]*$/);
    const tasks = await fake.requestsTo('/tasks');
    assert.deepEqual(tasks.map((r) => r.params.referenceNumber), [REF0, REF1]);

    // The token file is stored protected: no token in clear, the key outside the data folder.
    const stored = fs.readFileSync(profile.privateFile('zezuv_tokens.json'), 'utf8');
    assert.ok(stored.startsWith('VELK-PROTECTED-TOKENS/1\n'), 'the token file is protected');
    assert.ok(!stored.includes('access_token') && !stored.includes('fake-refresh-'), 'no token in clear');
    assert.ok(!stored.includes(list[0].headers.authorization.slice(7)));
    const keyFile = path.join(profile.config, 'com.varno.velk', 'token.key');
    if (fs.existsSync(keyFile)) assert.equal(fs.statSync(keyFile).mode & 0o777, 0o600);
    assert.equal(fs.statSync(profile.privateFile('zezuv_tokens.json')).mode & 0o077, 0);

    // Both orders are rendered, closed, with their milestone strips.
    await waitForOrders(driver, 2);
    const titles = await driver.executeScript(
      'return [...document.querySelectorAll("#details .order-head-left-top strong")].map((e) => e.textContent);');
    assert.deepEqual(titles, [`Order Details — #${REF0}`, `Order Details — #${REF1}`]);
    await waitForScript(driver, `
      const strip = document.querySelector('#details .order-section .order-timeline');
      return strip && strip.querySelectorAll('.order-timeline-step.is-done').length > 1;`,
    'the derived milestone strip of the first order');
    const strips = await milestoneStrips(driver);
    for (const strip of strips) {
      assert.deepEqual(strip.map((s) => s.label), [
        'Ordered', 'VIN assigned', 'Production completed', 'Arrived at delivery center',
        'Ready for pickup', 'Pickup',
      ]);
      assert.equal(strip[0].done, true);
      assert.equal(strip[0].date, '2025-01-10');
      assert.equal(strip[5].done, false);
    }
    assert.equal(strips[0][1].done, true, 'the first order has its VIN');
    assert.equal(strips[1][1].done, false, 'the second order has no VIN yet');
    await screenshot(driver, shots, 'orders-after-sign-in');
    await screenshot(driver, shots, 'milestone-strip',
      await driver.findElement(By.css('#details .order-section .order-timeline')));

    const snapshot = profile.readJson('zezuv_orders.json');
    assert.deepEqual(Object.keys(snapshot).sort(), [REF0, REF1]);
    assert.equal(snapshot[REF0].order.vin, vin(0));
  });

  test('a second fetch with changes shows them in the history and the timeline and keeps them', { skip: skipHistory }, async () => {
    const { driver } = app;
    await openOrder(driver, 0);
    const timelineBefore = await timelineRows(driver);
    assert.ok(Array.isArray(timelineBefore), 'the open order has a timeline section');
    assert.deepEqual(await historyRows(driver), [], 'no history before the first change');

    await serve(changedOrders, tasksFor(changedOrders, { [REF0]: { deliveryWindow: changedWindow } }));
    await fake.clearRequests();
    await clearLog(driver);
    await click(driver, '#fetch-btn');
    await waitForToast(driver, 'Orders fetched.', 'the second fetch to end', 60_000);
    assert.equal((await fake.requestsTo('/oauth2/v3/authorize')).length, 0, 'the saved token is used');
    assert.equal((await fake.requestsTo('/api/1/users/orders')).length, 1);

    await waitForOrders(driver, 2);
    await openOrder(driver, 0);
    await waitForScript(driver, 'return document.querySelectorAll("#details .history-row").length > 0',
      'history rows of the changed order');
    const rows = await historyRows(driver);
    const windowRow = rows.find((r) => r.now === changedWindow);
    assert.ok(windowRow, `the delivery window change is listed: ${JSON.stringify(rows)}`);
    assert.deepEqual([windowRow.old, windowRow.sign], ['15 Mar – 31 Mar 2025', '≠']);

    const timelineAfter = await timelineRows(driver);
    assert.ok(timelineAfter.length > timelineBefore.length,
      `the timeline gained events: ${JSON.stringify(timelineBefore)} -> ${JSON.stringify(timelineAfter)}`);
    assert.ok(timelineAfter.some((r) => r.text.includes(changedWindow) || r.text.includes('IN_PRODUCTION')),
      JSON.stringify(timelineAfter));
    await screenshot(driver, shots, 'history-section',
      await driver.findElement(By.css('#details .order-accordion-body [data-section-key="history"]')));

    const snapshot = profile.readJson('zezuv_orders.json');
    assert.equal(snapshot[REF0].order.orderStatus, 'IN_PRODUCTION');
    assert.equal(snapshot[REF0].details.tasks.scheduling.deliveryWindowDisplay, changedWindow);
    const history = profile.readJson('zezuv_order_history.json');
    const changes = (history[REF0] || []).flatMap((s) => s.changes);
    assert.ok(changes.some((c) => c.key.endsWith('orderStatus') && c.value === 'IN_PRODUCTION' && c.old_value === 'BOOKED'),
      JSON.stringify(history));
    assert.ok(changes.some((c) => c.value === changedWindow), JSON.stringify(history));
    assert.ok(!(history[REF1] || []).flatMap((s) => s.changes).some((c) => c.operation === 'changed'),
      `the unchanged order has no change: ${JSON.stringify(history[REF1])}`);
  });

  test('a restart shows the cached orders at once without asking the network for them', { skip: skipRoad }, async () => {
    await app.quit();
    app = null;
    await fake.clearRequests();
    app = await startSettled(profile, fake);
    const { driver } = app;
    assert.equal(await orderCount(driver), 2, 'the cached orders are rendered by the start sequence');
    const asked = (await fake.requests()).map((r) => r.path);
    for (const route of ['/api/1/users/orders', '/tasks', '/oauth2/v3/token', '/oauth2/v3/authorize']) {
      assert.ok(!asked.includes(route), `no request to ${route}: ${JSON.stringify(asked)}`);
    }
    await screenshot(driver, shots, 'cached-orders-after-restart');
  });

  test('offline: the fetch fails visibly, the page stays usable, nothing is lost', { skip: skipRoad }, async () => {
    const { driver } = app;
    const files = ['zezuv_orders.json', 'zezuv_order_history.json', 'zezuv_tokens.json'];
    const before = Object.fromEntries(files.map((f) => [f, fs.readFileSync(profile.privateFile(f))]));
    const port = fake.port;
    await fake.stop();

    await clearLog(driver);
    await click(driver, '#fetch-btn');
    const failure = await waitForScript(driver, `
      return window.__e2eLog.toasts.find((t) => t.variant === 'error') || null;`, 'the error toast of the failed fetch', 90_000);
    assert.equal(failure.text,
      'Error fetching orders: Cannot reach the service. Check the connection and try again.', JSON.stringify(failure));
    assert.match(await driver.findElement(By.css('#output')).getAttribute('textContent'), /"error": ".*not reachable/);
    await waitForScript(driver, `
      const spinner = document.getElementById('global-spinner');
      return !spinner || !spinner.classList.contains('is-visible');`, 'the spinner to go');
    await screenshot(driver, shots, 'offline-fetch-failed');

    // Still usable: the orders are there, an order opens, privacy masks.
    assert.equal(await orderCount(driver), 2);
    await openOrder(driver, 1);
    await click(driver, '#privacy-btn');
    await waitForScript(driver, `
      const title = document.querySelector('#details .order-head-left-top strong');
      return title && title.textContent.endsWith('XXXXXX');`, 'the masked reference');
    await click(driver, '#privacy-btn');
    for (const f of files) {
      assert.ok(fs.readFileSync(profile.privateFile(f)).equals(before[f]), `${f} is unchanged`);
    }

    // Back online, the next fetch works with the same saved sign-in.
    fake = await startFakeServices({ port });
    await serve(...served);
    await clearLog(driver);
    await click(driver, '#fetch-btn');
    await waitForToast(driver, 'Orders fetched.', 'the fetch after the outage', 60_000);
    assert.equal((await fake.requestsTo('/oauth2/v3/authorize')).length, 0);
    assert.deepEqual(profile.readJson('zezuv_order_history.json'), JSON.parse(before['zezuv_order_history.json']),
      'no change found, the history is kept as it was');
  });
});
