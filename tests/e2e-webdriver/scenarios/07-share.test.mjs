// Share: the share text of one order and of all orders reaches the desktop clipboard, read back
// by a separate GTK program, and never carries an order reference or a VIN.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  clipboardText, invoke, makeProfile, missingPieces, screenshot, startFakeServices,
} from '../lib/harness.mjs';
import { reference, seedSnapshot, vin } from '../lib/fixtures.mjs';
import { clearLog, click, startSettled, waitForOrders, waitForToast } from '../lib/pages.mjs';

const skip = missingPieces([
  { what: 'orders page', file: 'web/js/orders.js' },
  { what: 'cached orders on the orders page', file: 'web/js', contains: ['orders_get_cached'] },
  { what: 'share helper', file: 'web/js/share.js' },
  { what: 'page frame', file: 'web/partials/topbar.html' },
  { what: 'share and cached orders commands', file: 'src/lib.cpp',
    contains: ['"share_generate"', '"clipboard_write"', '"orders_get_cached"'] },
]);

const shots = 'share';

async function cachedEntries(driver) {
  const answer = await invoke(driver, 'orders_get_cached');
  assert.ok(answer.ok, answer.error);
  return Array.isArray(answer.value) ? answer.value : answer.value.orders;
}

async function expectedShareText(driver, args) {
  const answer = await invoke(driver, 'share_generate', { lang: 'en', ...args });
  assert.ok(answer.ok, answer.error);
  return answer.value;
}

describe('sharing to the clipboard', () => {
  let fake;
  let profile;
  let app;
  before(async () => {
    fake = await startFakeServices();
    profile = makeProfile('share');
    seedSnapshot(profile, [0, 2]);
  });
  after(async () => {
    await app?.quit();
    await fake?.stop();
    profile?.remove();
  });

  test('one order, all orders, and all orders in privacy mode', { skip }, async () => {
    app = await startSettled(profile, fake);
    const { driver } = app;
    await waitForOrders(driver, 2);
    const entries = await cachedEntries(driver);

    await click(driver, '#details .order-section .order-share-btn');
    await waitForToast(driver, 'Copied share text to clipboard.');
    const single = await expectedShareText(driver, {
      detailedOrder: entries[0], orders: [entries[0]], orderReference: entries[0].order.referenceNumber,
    });
    assert.match(single, /^```yaml\n#1 /);
    assert.ok(!single.includes('#2 '), single);
    assert.equal(await clipboardText(), single);
    assert.equal(await driver.executeScript(
      'return document.querySelectorAll("#details .order-section > .section-body:not([style*=none])").length'), 0,
    'the share button does not open the order');

    await clearLog(driver);
    await click(driver, '#share-btn');
    await waitForToast(driver, 'Copied share text to clipboard.');
    const all = await expectedShareText(driver, { detailedOrder: null, orders: entries, orderReference: null });
    assert.ok(all.includes('#1 ') && all.includes('#2 '), all);
    assert.equal(await clipboardText(), all);

    // The share text carries no identifier, so privacy mode copies the same text.
    await click(driver, '#privacy-btn');
    await clearLog(driver);
    await click(driver, '#share-btn');
    await waitForToast(driver, 'Copied share text to clipboard.');
    const masked = await clipboardText();
    assert.equal(masked, all);
    for (const i of [0, 2]) {
      assert.ok(!masked.includes(reference(i)) && !masked.includes(vin(i)), `no identifier in clear: ${masked}`);
    }
    await screenshot(driver, shots, 'after-share');
  });
});
