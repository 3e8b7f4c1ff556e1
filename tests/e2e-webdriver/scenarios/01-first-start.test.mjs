// First start with no data: the orders page opens, offers the import of an older installation,
// then asks for telemetry consent, and shows that there are no orders. A second start asks
// neither question again.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import {
  By, makeProfile, missingPieces, screenshot, startApp, startFakeServices, waitForElement,
  waitForScript,
} from '../lib/harness.mjs';
import { click, orderCount, settleStart, waitForToast, watchMessages } from '../lib/pages.mjs';

const skip = missingPieces([
  { what: 'orders page', file: 'web/js/orders.js' },
  { what: 'page frame', file: 'web/partials/topbar.html' },
  { what: 'import dialog', file: 'web/js/storage.js' },
  { what: 'consent overlay', file: 'web/js/telemetry.js' },
  { what: 'start-up and storage commands', file: 'src/lib.cpp',
    contains: ['"bootstrap"', '"storage_private_status"', '"telemetry_should_prompt"'] },
]);

const shots = 'first-start';
const PRIVATE_FILES = ['settings.json', 'zezuv_tokens.json', 'zezuv_orders.json', 'zezuv_order_history.json'];

describe('first start with no data', () => {
  let fake;
  let profile;
  before(async () => {
    fake = await startFakeServices();
    profile = makeProfile('first-start');
  });
  after(async () => {
    await fake?.stop();
    profile?.remove();
  });

  test('the import offer, then the consent question, then an empty orders page', { skip }, async () => {
    const app = await startApp(profile, fake);
    const { driver } = app;
    try {
      assert.equal(await driver.getTitle(), 'Velkapp - GUI');
      for (const id of ['home-btn', 'news-btn', 'chat-btn', 'settings-btn', 'fetch-btn']) {
        await waitForElement(driver, `#topbar #${id}`);
      }

      // The import offer comes first and lists the four private files, all missing.
      const dialog = await waitForElement(driver, '.storage-overlay .storage-dialog', 'import offer');
      assert.equal(await driver.findElement(By.css('.storage-dialog h2')).getText(), 'Import legacy data');
      const files = await driver.executeScript(`
        return [...document.querySelectorAll('.storage-status-list li')]
          .map((li) => ({ name: li.querySelector('.name').textContent, state: li.querySelector('.storage-file-state').textContent,
                          missing: li.classList.contains('missing') }));`);
      assert.deepEqual(files.map((f) => f.name), PRIVATE_FILES);
      // Each is listed as it stands on disk (the settings file may already have been written by
      // the start itself), in words as well; no tokens, orders or history exist yet.
      for (const [i, name] of PRIVATE_FILES.entries()) {
        assert.equal(files[i].missing, !fs.existsSync(profile.privateFile(name)), `${name} listed as on disk`);
        assert.equal(files[i].state, files[i].missing ? 'Missing' : 'Present', name);
      }
      assert.deepEqual(files.slice(1).map((f) => f.missing), [true, true, true]);
      const shownDir = await driver.findElement(By.css('.storage-path .path')).getText();
      assert.equal(shownDir.replace(/\/$/, ''), profile.privateDir);
      assert.equal(await driver.executeScript('return !!document.querySelector(".telemetry-overlay")'), false,
        'the consent question waits for the import offer');
      await screenshot(driver, shots, 'import-offer', dialog);

      await click(driver, '.storage-overlay .storage-close');
      assert.equal(await driver.executeScript('return localStorage.getItem("storage.import.state")'), 'skip');

      // Then the consent question.
      const consent = await waitForElement(driver, '.telemetry-overlay.is-visible .telemetry-dialog', 'consent question');
      assert.equal(await driver.findElement(By.css('.telemetry-title')).getText(), 'Help improve the app');
      assert.equal(await driver.findElement(By.css('.telemetry-accept')).getText(), 'Share anonymous usage data');
      assert.equal(await driver.findElement(By.css('.telemetry-decline')).getText(), 'No thanks');
      await screenshot(driver, shots, 'consent-question', consent);
      await click(driver, '.telemetry-decline');
      await waitForScript(driver, 'return !document.querySelector(".telemetry-overlay")', 'the consent overlay to close');
      const settings = profile.readJson('settings.json');
      assert.equal(settings['telemetry-consent'], false, 'the refusal is stored');

      // The start-up banner of the fake web service comes next; it is closed.
      const rest = await settleStart(driver);
      assert.deepEqual([rest.importOffer, rest.consent], [false, false]);
      await watchMessages(driver);
      assert.equal(await orderCount(driver), 0);

      // Nothing to share: the page says there are no orders.
      await click(driver, '#share-btn');
      const toast = await waitForToast(driver, 'No orders found.');
      assert.equal(toast.variant, 'warning');
      await screenshot(driver, shots, 'empty-orders-page');

      // Nothing was asked of the account before the user asked for it.
      const asked = (await fake.requests()).map((r) => r.path);
      for (const path of ['/oauth2/v3/authorize', '/oauth2/v3/token', '/api/1/users/orders', '/tasks']) {
        assert.ok(!asked.includes(path), `no request to ${path} at start`);
      }
      assert.ok(!fs.existsSync(profile.privateFile('zezuv_tokens.json')));
    } finally {
      await app.quit();
    }
  });

  test('the next start asks neither question again, nor shows the closed banner', { skip }, async () => {
    const app = await startApp(profile, fake);
    try {
      assert.deepEqual(await settleStart(app.driver), { importOffer: false, consent: false, banner: false });
      assert.equal(await orderCount(app.driver), 0);
    } finally {
      await app.quit();
    }
  });
});
