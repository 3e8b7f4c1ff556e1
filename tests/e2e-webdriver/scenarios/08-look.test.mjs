// Look and keyboard in the real web view: a clicked side-bar button does not keep the bar open,
// the progress text reads on the spinner's overlay, and a dialog keeps Tab inside itself and gives
// the focus back to the button that opened it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Key } from 'selenium-webdriver';

import {
  By, makeProfile, missingPieces, screenshot, startFakeServices, waitForScript,
} from '../lib/harness.mjs';
import { seedSnapshot } from '../lib/fixtures.mjs';
import { openOrder, startSettled, waitForOrders } from '../lib/pages.mjs';

const skip = missingPieces([
  { what: 'orders page', file: 'web/js/orders.js' },
  { what: 'cached orders on the orders page', file: 'web/js', contains: ['orders_get_cached'] },
  { what: 'page frame', file: 'web/partials/sidebar.html' },
]);

const shots = 'look';

// Waits until no transition or animation of the page runs any more (the spinner's turning circle
// excepted).
async function atRest(driver, what) {
  await waitForScript(
    driver,
    `return document.getAnimations().every((a) => a.playState !== 'running' || a.animationName === 'velk-spin');`,
    what,
    5_000,
  );
}

async function sidebarWidth(driver) {
  return driver.executeScript('return document.querySelector(".sidebar-nav").getBoundingClientRect().width;');
}

describe('look and keyboard in the real window', () => {
  let fake;
  let profile;
  let app;
  before(async () => {
    fake = await startFakeServices();
    profile = makeProfile('look');
    seedSnapshot(profile, [0]);
  });
  after(async () => {
    await app?.quit();
    await fake?.stop();
    profile?.remove();
  });

  test('side bar after a click, progress text, dialog focus', { skip }, async () => {
    app = await startSettled(profile, fake);
    const { driver } = app;
    await waitForOrders(driver, 1);

    // A mouse click focuses the button in this web view; once the pointer has left, the bar is
    // narrow again all the same.
    const privacy = await driver.findElement(By.css('#privacy-btn'));
    await driver.actions().move({ origin: privacy }).perform();
    await atRest(driver, 'the side bar to open under the pointer');
    await driver.actions().click(privacy).perform();
    assert.equal(await driver.executeScript('return document.activeElement && document.activeElement.id;'), 'privacy-btn');
    const details = await driver.findElement(By.css('#details'));
    await driver.actions().move({ origin: details }).perform();
    await atRest(driver, 'the side bar to close');
    assert.equal(await sidebarWidth(driver), 50, 'the bar shows icons only');
    await screenshot(driver, shots, 'sidebar-after-click');
    await driver.actions().click(privacy).perform();
    await driver.actions().move({ origin: details }).perform();

    // The progress text on the overlay, as a fetch shows it.
    const colours = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      import('./js/util.js').then((util) => {
        util.showSpinner(util.t('Fetching orders ...'));
        requestAnimationFrame(() => requestAnimationFrame(() => done({
          text: getComputedStyle(document.querySelector('.spinner-message')).color,
          overlay: getComputedStyle(document.querySelector('.spinner-overlay')).backgroundColor,
          page: getComputedStyle(document.body).backgroundColor,
        })));
      });`);
    await screenshot(driver, shots, 'spinner');
    await driver.executeScript('return import("./js/util.js").then((util) => util.hideSpinner());');
    const rgba = (text) => {
      const parts = /rgba?\(([^)]+)\)/.exec(text)[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [parts[0], parts[1], parts[2], parts.length > 3 ? parts[3] : 1];
    };
    const luminance = (rgb) => rgb.map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    }).reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
    const overlay = rgba(colours.overlay);
    const page = rgba(colours.page);
    const backdrop = [0, 1, 2].map((i) => overlay[i] * overlay[3] + page[i] * (1 - overlay[3]));
    const [hi, lo] = [luminance(rgba(colours.text).slice(0, 3)), luminance(backdrop)].sort((a, b) => b - a);
    const ratio = (hi + 0.05) / (lo + 0.05);
    assert.ok(ratio >= 4.5, `the progress text has a contrast of ${ratio.toFixed(2)}:1`);

    // The manual entry dialog, opened from the keyboard.
    await openOrder(driver, 0);
    const add = await driver.findElement(By.css('#details [data-section-key="history"] .history-controls > .btn'));
    await driver.executeScript('arguments[0].scrollIntoView({ block: "center" }); arguments[0].focus();', add);
    await add.sendKeys(Key.ENTER);
    await waitForScript(driver, 'return !!document.activeElement && document.activeElement.matches(".manual-entry-textarea");',
      'the text area to have the focus');
    // Shift is held down around the Tab: a chord of the two reaches this web view as Tab alone.
    for (const shift of [false, false, false, false, false, true, true, true, true, true]) {
      const keys = driver.actions();
      if (shift) keys.keyDown(Key.SHIFT);
      keys.sendKeys(Key.TAB);
      if (shift) keys.keyUp(Key.SHIFT);
      await keys.perform();
      assert.equal(await driver.executeScript(
        'return document.querySelector(".manual-entry-overlay").contains(document.activeElement);'), true,
      'Tab stays in the dialog');
    }
    await screenshot(driver, shots, 'manual-entry-dialog');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitForScript(driver, 'return !document.querySelector(".manual-entry-overlay");', 'the dialog to close');
    assert.equal(await driver.executeScript('return document.activeElement === arguments[0];', add), true,
      'the focus is back on the button that opened the dialog');
  });
});
