// A first start that imports an earlier installation holding orders: the imported orders are on
// the page once the import dialog (and the consent question after it) has closed, without a
// reload.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  By, makeProfile, missingPieces, screenshot, startApp, startFakeServices, textOf, waitForElement,
  waitForScript,
} from '../lib/harness.mjs';
import { snapshotOf } from '../lib/fixtures.mjs';
import { click, orderCount, settleStart, waitForOrders } from '../lib/pages.mjs';

const skip = missingPieces([
  { what: 'orders page', file: 'web/js/orders.js' },
  { what: 'import dialog', file: 'web/js/storage.js' },
  { what: 'import command', file: 'src/lib.cpp', contains: ['"storage_import_private_data"'] },
]);

const shots = 'import-at-first-start';

// An earlier installation as the older version left it: its private folder with tokens, two
// orders and a history.
function earlierInstallation(root) {
  const privateDir = path.join(root, 'data', 'private');
  fs.mkdirSync(privateDir, { recursive: true });
  const write = (name, value) => fs.writeFileSync(path.join(privateDir, name), `${JSON.stringify(value, null, 2)}\n`);
  write('zezuv_tokens.json', { access_token: 'old-access', refresh_token: 'old-refresh' });
  write('zezuv_orders.json', snapshotOf([0, 1]));
  write('zezuv_order_history.json', {});
  return root;
}

describe('an import at the first start', () => {
  let fake;
  let profile;
  let source;
  before(async () => {
    fake = await startFakeServices();
    profile = makeProfile('import-first-start');
    source = earlierInstallation(path.join(profile.dir, 'earlier-install'));
  });
  after(async () => {
    await fake?.stop();
    profile?.remove();
  });

  test('the imported orders are on the page when the dialog closes', { skip }, async () => {
    const app = await startApp(profile, fake);
    const { driver } = app;
    try {
      await waitForElement(driver, '.storage-overlay .storage-dialog', 'import offer');
      assert.equal(await orderCount(driver), 0);
      const input = await driver.findElement(By.css('#storage-source-input'));
      await input.clear();
      await input.sendKeys(source);
      await click(driver, '.storage-overlay .storage-actions .btn.primary');
      await waitForScript(driver, 'return !document.querySelector(".storage-overlay:not(.confirm-overlay)")',
        'the import dialog to close', 30_000);
      assert.ok(fs.existsSync(profile.privateFile('zezuv_orders.json')), 'the orders were imported');

      // The consent question comes next, with nothing over it: the start-up banner waits for it.
      await waitForElement(driver, '.telemetry-overlay.is-visible .telemetry-dialog', 'consent question');
      assert.equal(await driver.executeScript('return !!document.querySelector("#banner-overlay.is-visible")'), false,
        'no banner over the consent question');
      await click(driver, '.telemetry-decline');
      // Then the banner; then the imported orders show.
      const asked = await settleStart(driver);
      assert.equal(asked.importOffer, false);
      await waitForOrders(driver, 2);
      assert.equal((await textOf(driver, '#status')).trim(), 'Loaded local data.');
      assert.equal(await driver.executeScript('return document.querySelectorAll(".orders-empty").length'), 0);
      await screenshot(driver, shots, 'imported-orders');
    } finally {
      await app.quit();
    }
  });
});
