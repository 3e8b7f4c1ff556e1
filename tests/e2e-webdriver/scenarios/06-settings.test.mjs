// Settings: a theme and a UI language chosen on the settings page hold across a restart, and
// privacy mode masks the VIN and the order reference on the orders page in English and German.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  By, ROOT, makeProfile, missingPieces, screenshot, startFakeServices, waitForElement, waitForScript,
} from '../lib/harness.mjs';
import { reference, seedSnapshot, vin } from '../lib/fixtures.mjs';
import {
  click, orderDetailsTable, settleStart, startSettled, waitForOrders, watchMessages,
} from '../lib/pages.mjs';

const skip = missingPieces([
  { what: 'orders page', file: 'web/js/orders.js' },
  { what: 'cached orders on the orders page', file: 'web/js', contains: ['orders_get_cached'] },
  { what: 'masking rules', file: 'web/js/privacy-mask.js' },
  { what: 'settings page', file: 'web/settings.html', contains: ['save-settings'] },
  { what: 'page frame', file: 'web/partials/topbar.html' },
  { what: 'cached orders command', file: 'src/lib.cpp', contains: ['"orders_get_cached"'] },
]);

const shots = 'settings';
const REF = reference(0);
const VIN = vin(0);
// Masked with the default tails: the last six characters, and for a VIN also the ninth.
const MASKED_REF = `${REF.slice(0, -6)}XXXXXX`;
const MASKED_VIN = `${VIN.slice(0, 8)}X${VIN.slice(9, 11)}XXXXXX`;

function translations(lang) {
  return JSON.parse(fs.readFileSync(path.join(ROOT, 'resources', 'lang', `${lang}.json`), 'utf8'));
}

async function themeInUse(driver) {
  return driver.executeScript(`
    const link = document.getElementById('theme-stylesheet');
    const m = link && /css\\/themes\\/([^/.]+)\\.css$/.exec(link.getAttribute('href'));
    return m ? m[1] : null;`);
}

// The order's identifiers as the orders page shows them: in the header and in the details table.
async function shownIdentifiers(driver, t) {
  await waitForScript(driver, 'return !!document.querySelector("#details .order-accordion-body [data-section-key=\\"order\\"]")',
    'the details of the single order');
  const header = await driver.executeScript(`
    const s = document.querySelector('#details .order-section');
    return { title: s.querySelector('.order-head-left-top strong').textContent,
             vin: s.querySelector('.order-head-vin-row').textContent };`);
  const table = await orderDetailsTable(driver);
  return {
    headerRef: header.title.split('#').pop(),
    headerVin: header.vin.split(': ').pop(),
    tableRef: table[t('Order ID')],
    tableVin: table[t('VIN')],
  };
}

// The settings page's sections start collapsed; a click on the header opens one.
async function openSettingsSection(driver, key) {
  await waitForScript(driver, 'return !!document.querySelector(`#details [data-section-key="${arguments[0]}"] .section-header`)',
    `the ${key} section of the settings page`, 15_000, key);
  await driver.executeScript(`
    const section = document.querySelector('#details [data-section-key="' + arguments[0] + '"]');
    const body = section.querySelector('.section-body');
    if (!body || body.style.display === 'none') section.querySelector('.section-header').click();`, key);
}

async function togglePrivacy(driver, on) {
  await click(driver, '#privacy-btn');
  await waitForScript(driver, 'return document.getElementById("privacy-btn").classList.contains("toggle-on") === arguments[0]',
    `privacy ${on ? 'on' : 'off'}`, 10_000, on);
  await waitForScript(driver, 'return !!document.querySelector("#details .order-accordion-body [data-section-key=\\"order\\"]")',
    'the order details after the re-render');
}

describe('settings across a restart', () => {
  let fake;
  let profile;
  before(async () => {
    fake = await startFakeServices();
    profile = makeProfile('settings');
    seedSnapshot(profile, [0]);
  });
  after(async () => {
    await fake?.stop();
    profile?.remove();
  });

  test('privacy masks in English; theme and German persist; privacy masks in German', { skip }, async () => {
    const en = translations('en');
    const de = translations('de');
    const tEn = (k) => en[k] || k;
    const tDe = (k) => de[k] || k;
    let app = await startSettled(profile, fake);
    try {
      const { driver } = app;
      await waitForOrders(driver, 1);
      assert.deepEqual(await shownIdentifiers(driver, tEn),
        { headerRef: REF, headerVin: VIN, tableRef: REF, tableVin: VIN });
      await togglePrivacy(driver, true);
      assert.deepEqual(await shownIdentifiers(driver, tEn),
        { headerRef: MASKED_REF, headerVin: MASKED_VIN, tableRef: MASKED_REF, tableVin: MASKED_VIN });
      await screenshot(driver, shots, 'privacy-english', await driver.findElement(By.css('#details .order-section')));
      await togglePrivacy(driver, false);

      // The settings page: another theme, then German.
      await click(driver, '#settings-btn');
      await openSettingsSection(driver, 'layout');
      const themeSelect = await waitForElement(driver, '#theme-select', 'the theme select');
      await watchMessages(driver);
      const themes = await driver.executeScript('return [...arguments[0].options].map((o) => o.value);', themeSelect);
      const current = await themeInUse(driver);
      const chosen = themes.find((name) => name !== current && name !== 'slate') || themes.find((n) => n !== current);
      await driver.executeScript(`arguments[0].value = arguments[1];
        arguments[0].dispatchEvent(new Event('change', { bubbles: true }));`, themeSelect, chosen);
      await waitForScript(driver, 'return (window.__e2eLog.toasts || []).some((t) => t.text === "Theme updated.")', 'the theme toast');
      assert.equal(await themeInUse(driver), chosen);
      assert.equal(profile.readJson('settings.json')['ui.theme'], chosen);

      const languageSelect = await driver.findElement(By.css('#language-ui-select'));
      await driver.executeScript(`arguments[0].value = 'de';
        arguments[0].dispatchEvent(new Event('change', { bubbles: true }));`, languageSelect);
      // The page reloads in German.
      await waitForScript(driver, 'return document.title === arguments[0]', 'the German settings page', 15_000, tDe('Title.Settings'));
      assert.equal(profile.readJson('settings.json').language_ui, 'de');
      await screenshot(driver, shots, 'settings-german');
    } finally {
      await app.quit();
    }

    app = await startSettled(profile, fake);
    try {
      const { driver } = app;
      await waitForOrders(driver, 1);
      assert.equal(await themeInUse(driver), profile.readJson('settings.json')['ui.theme'], 'the theme holds');
      assert.equal(await driver.findElement(By.css('#fetch-btn .label')).getText(), tDe('Fetch Orders'));
      await togglePrivacy(driver, true);
      assert.deepEqual(await shownIdentifiers(driver, tDe),
        { headerRef: MASKED_REF, headerVin: MASKED_VIN, tableRef: MASKED_REF, tableVin: MASKED_VIN });
      await screenshot(driver, shots, 'privacy-german', await driver.findElement(By.css('#details .order-section')));

      await click(driver, '#settings-btn');
      await openSettingsSection(driver, 'layout');
      await waitForElement(driver, '#theme-select');
      assert.equal(await driver.findElement(By.css('#language-ui-select')).getAttribute('value'), 'de');
      assert.equal(await driver.findElement(By.css('#theme-select')).getAttribute('value'), await themeInUse(driver));
    } finally {
      await app.quit();
    }
  });
});
