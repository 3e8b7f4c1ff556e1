// Cached orders come from a local file: with no service reachable (the start-up check then
// retries for seconds) the orders page shows them, and their milestone strips, before the
// check has answered; the check's answer reaches the debug output when it comes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  freePort, makeProfile, missingPieces, screenshot, startApp, startFakeServices, textOf,
} from '../lib/harness.mjs';
import { seedSnapshot } from '../lib/fixtures.mjs';
import { settleStart, waitForOrders } from '../lib/pages.mjs';

const skip = missingPieces([
  { what: 'orders page', file: 'web/js/orders.js', contains: ['showCachedOrders'] },
]);

describe('start without a network', () => {
  let fake;
  let profile;
  before(async () => {
    fake = await startFakeServices();
    profile = makeProfile('start-offline');
    seedSnapshot(profile, [0, 1, 2]);
    // The start-up questions are answered once, as on an earlier start.
    const first = await startApp(profile, fake);
    try {
      await settleStart(first.driver);
    } finally {
      await first.quit();
    }
    await fake.stop();
    fake = null;
  });
  after(async () => {
    await fake?.stop();
    profile?.remove();
  });

  test('shows the cached orders before the start-up check answers', { skip }, async () => {
    const closed = { base: `http://127.0.0.1:${await freePort()}` };
    const app = await startApp(profile, closed);
    const { driver } = app;
    try {
      await waitForOrders(driver, 3);
      // Strips built from the history: the even orders have a VIN.
      await driver.wait(async () => driver.executeScript(
        'return document.querySelectorAll("#details .order-timeline-step.is-done").length > 3;'), 15_000);
      assert.equal((await textOf(driver, '#status')).trim(), 'Loaded local data.');
      assert.equal((await textOf(driver, '#output')).trim(), '',
        'the start-up check, retrying against a closed port, has not answered yet');
      assert.equal(await driver.executeScript(
        'return !!document.querySelector("#global-spinner.is-visible");'), false, 'no spinner over the orders');
      await screenshot(driver, 'start-offline', 'cached-orders-before-the-check');

      // The check answers later, with the failed requests in its network status.
      const output = await driver.wait(async () => {
        const text = (await textOf(driver, '#output')).trim();
        return text ? JSON.parse(text) : null;
      }, 60_000);
      assert.equal(output.had_cache, true);
      assert.ok(Object.keys(output.network).length > 0, 'the failed requests are listed');
      assert.equal(await driver.executeScript(
        'return document.querySelectorAll("#details .order-section").length;'), 3);
    } finally {
      await app.quit();
    }
  });
});
