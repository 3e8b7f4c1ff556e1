// The keyboard in the real window: every modal dialog keeps Tab and Shift+Tab inside itself (this
// web view delivers Shift+Tab with the key name "Unidentified") and gives the focus back to the
// control that opened it when Escape closes it, and a control that takes the focus from the
// keyboard is never left under the fixed top bar, the status line or a toast.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Key } from 'selenium-webdriver';

import {
  By, makeProfile, missingPieces, screenshot, startApp, startFakeServices, waitForElement, waitForScript,
} from '../lib/harness.mjs';
import { seedHistory, seedSnapshot } from '../lib/fixtures.mjs';
import { click, openOrder, settleStart, waitForOrders } from '../lib/pages.mjs';

const skip = missingPieces([
  { what: 'orders page', file: 'web/js/orders.js' },
  { what: 'dialog focus holder', file: 'web/js/confirm-dialog.js', contains: ['holdModalFocus'] },
  { what: 'consent overlay', file: 'web/js/telemetry.js' },
  { what: 'settings page', file: 'web/settings.html', contains: ['tokens-delete-btn', 'manual-import-btn'] },
]);

const shots = 'dialog-keyboard';
const ORDERS = 12;

// Shift held while Tab is pressed, as a user does: the web view sees the X key ISO_Left_Tab.
// (A selenium chord sends the Tab without Shift here.)
async function shiftTab(driver) {
  await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
}

async function tab(driver) {
  await driver.actions().sendKeys(Key.TAB).perform();
}

// The controls Tab stops at inside the dialog, in document order, the way the browser steps:
// enabled, drawn, not taken out of the order, and of a radio group only its checked radio.
const TAB_STOPS = `
  const root = document.querySelector(arguments[0]);
  if (!root) return null;
  const radios = new Map();
  for (const radio of root.querySelectorAll('input[type="radio"][name]')) {
    const chosen = radios.get(radio.name);
    if (!chosen || (radio.checked && !chosen.checked)) radios.set(radio.name, radio);
  }
  return [...root.querySelectorAll('a[href], button, input, select, textarea, [tabindex]')].filter((node) =>
    !node.disabled && node.tabIndex >= 0 && node.getClientRects().length > 0
    && getComputedStyle(node).visibility !== 'hidden'
    && (node.type !== 'radio' || !node.name || radios.get(node.name) === node));`;

// What has the focus, in a few words, for the failure messages.
const FOCUSED = `
  const a = document.activeElement;
  if (!a || a === document.body) return 'nothing';
  return a.tagName.toLowerCase() + (a.id ? '#' + a.id : '') + (a.className ? '.' + String(a.className).split(' ').join('.') : '')
    + (a.textContent.trim() ? ' "' + a.textContent.trim().slice(0, 30) + '"' : '');`;

// Waits until `element` has the focus; on a time-out says where the focus went instead.
async function focusLandsOn(driver, element, what) {
  try {
    await waitForScript(driver, 'return document.activeElement === arguments[0];', what, 5_000, element);
  } catch {
    assert.fail(`${what}: the focus went to ${await driver.executeScript(FOCUSED)}`);
  }
}

// In the dialog `overlayCss`: Shift+Tab from its first control lands on its last, Tab from its
// last on its first, and a round of Shift+Tab presses never leaves it. A dialog that gives the
// focus to a control a moment after it shows (`startsOn`) has done so before the keys are pressed.
async function goesRound(driver, overlayCss, what, startsOn = null) {
  if (startsOn) {
    await waitForScript(driver, 'return !!document.activeElement && document.activeElement.matches(arguments[0]);',
      `${what} to focus ${startsOn}`, 10_000, startsOn);
  }
  const stops = await driver.executeScript(TAB_STOPS, overlayCss);
  assert.ok(stops && stops.length >= 2, `${what} has controls to step through`);
  const [first, last] = [stops[0], stops[stops.length - 1]];
  await driver.executeScript('arguments[0].focus();', first);
  await shiftTab(driver);
  await focusLandsOn(driver, last, `${what}: Shift+Tab from the first control`);
  await tab(driver);
  await focusLandsOn(driver, first, `${what}: Tab from the last control`);
  for (let i = 0; i <= stops.length; i += 1) {
    await shiftTab(driver);
    const inside = await driver.executeScript(
      'return document.querySelector(arguments[0]).contains(document.activeElement);', overlayCss);
    assert.ok(inside, `${what}: Shift+Tab ${i + 1} left the dialog for ${await driver.executeScript(FOCUSED)}`);
  }
}

// Closes the dialog with Escape; the focus goes back to the control that opened it.
async function closeWithEscape(driver, overlayCss, what, opener) {
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await waitForScript(driver, `const o = document.querySelector(arguments[0]);
    return !o || getComputedStyle(o).display === 'none';`, `${what} to close`, 10_000, overlayCss);
  await focusLandsOn(driver, await driver.findElement(By.css(opener)), `${what}: the focus after Escape`);
}

// Presses the button from the keyboard, as the user who tabbed to it would.
async function pressButton(driver, css) {
  const button = await driver.findElement(By.css(css));
  await driver.executeScript('arguments[0].scrollIntoView({ block: "center" }); arguments[0].focus();', button);
  await button.sendKeys(Key.ENTER);
}

// Two backups of the history as the app keeps them, smaller than the current history so that the
// orders page does not offer it at start.
function seedBackups(profile) {
  for (const name of ['backup-2025-11-03T18-07-00', 'backup-2025-11-04T09-30-00']) {
    const folder = path.join(profile.data, 'com.varno.velk', 'storage', 'backups', name);
    fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(folder, 'zezuv_order_history.json'), '{}\n', { mode: 0o600 });
  }
}

describe('the keyboard in the real window', () => {
  let fake;
  let profile;
  let app;
  before(async () => {
    fake = await startFakeServices();
    profile = makeProfile('dialog-keyboard');
    seedSnapshot(profile, [...Array(ORDERS).keys()]);
    seedHistory(profile, [0], { changesPerOrder: 20, perSnapshot: 10 });
    seedBackups(profile);
  });
  after(async () => {
    await app?.quit();
    await fake?.stop();
    profile?.remove();
  });

  test('Shift+Tab and Tab go round the dialogs of the start', { skip }, async () => {
    app = await startApp(profile, fake);
    const { driver } = app;
    // Settings and tokens are missing: the import offer comes first.
    const importOffer = '.storage-overlay:not(.confirm-overlay)';
    await waitForElement(driver, `${importOffer} .storage-dialog`, 'the import offer');
    await goesRound(driver, importOffer, 'the import offer', '#storage-source-input');
    await click(driver, `${importOffer} .storage-close`);

    await waitForElement(driver, '.telemetry-overlay.is-visible .telemetry-dialog', 'the consent question');
    await goesRound(driver, '.telemetry-overlay', 'the consent question', '.telemetry-accept');
    await screenshot(driver, shots, 'consent-question-after-shift-tab');
    await click(driver, '.telemetry-decline');

    await waitForElement(driver, '#banner-overlay.is-visible .banner-dialog', 'the start-up banner');
    await goesRound(driver, '#banner-overlay', 'the start-up banner');
    await click(driver, '#banner-close');
    await settleStart(driver);
  });

  test('a control focused from the keyboard is never under the top bar or the status line', { skip }, async () => {
    const { driver } = app;
    await waitForOrders(driver, ORDERS);
    await driver.executeScript('document.activeElement?.blur(); window.scrollTo(0, 0);');
    // Where the focused control lies against the band the fixed bars leave free; controls inside
    // a fixed part of the page (the bars themselves) are always in sight.
    const place = `
      const a = document.activeElement;
      if (!a || a === document.body) return null;
      for (let e = a; e; e = e.parentElement) if (getComputedStyle(e).position === 'fixed') return { fixed: true };
      const r = a.getBoundingClientRect();
      return { fixed: false, top: r.top, bottom: r.bottom,
               free: document.querySelector('#topbar').getBoundingClientRect().bottom,
               end: document.querySelector('#status').getBoundingClientRect().top,
               share: a.classList.contains('order-share-btn'),
               what: a.tagName.toLowerCase() + '.' + String(a.className).split(' ').join('.') };`;
    let shares = 0;
    const hidden = [];
    const look = async (key) => {
      const at = await driver.executeScript(place);
      if (!at || at.fixed) return at;
      if (at.top < at.free || at.bottom > at.end) hidden.push(`${key} ${at.what} ${at.top}..${at.bottom} (free ${at.free}..${at.end})`);
      return at;
    };
    for (let i = 0; i < 200 && shares < ORDERS; i += 1) {
      await tab(driver);
      const at = await look(`Tab ${i + 1}:`);
      if (at?.share) shares += 1;
    }
    assert.equal(shares, ORDERS, 'Tab reached the Share Order button of every order');
    await screenshot(driver, shots, 'last-share-button-focused');
    for (let i = 0; i < 40; i += 1) {
      await shiftTab(driver);
      await look(`Shift+Tab ${i + 1}:`);
    }

    // The hard cases: the next control peeks out from under a bar by a few pixels, so the view
    // needs to scroll it only a little.
    for (const order of [3, 6]) {
      for (const [edge, press] of [['bottom', tab], ['top', shiftTab]]) {
        const placed = await driver.executeScript(`
          const stops = [...document.querySelectorAll('a[href], button, input, select, textarea, [tabindex]')]
            .filter((n) => !n.disabled && n.tabIndex >= 0 && n.getClientRects().length > 0);
          const target = document.querySelectorAll('#details .order-share-btn')[arguments[0]];
          const at = stops.indexOf(target);
          const from = stops[arguments[1] === 'bottom' ? at - 1 : at + 1];
          if (!target || !from) return false;
          const r = target.getBoundingClientRect();
          window.scrollBy(0, arguments[1] === 'bottom' ? r.top - (innerHeight - 8) : r.bottom - 8);
          from.focus({ preventScroll: true });
          return true;`, order, edge);
        assert.ok(placed, `the Share Order button of order ${order} and a control beside it`);
        await press(driver);
        await driver.wait(async () => driver.executeScript(
          'return document.activeElement === document.querySelectorAll("#details .order-share-btn")[arguments[0]];', order), 5_000);
        await look(`order ${order}, ${press === tab ? 'Tab' : 'Shift+Tab'} to a button at the ${edge} edge:`);
      }
    }
    assert.deepEqual(hidden, [], 'focused controls under a fixed bar');
  });

  test('a control focused from the keyboard is never under a toast', { skip }, async () => {
    const { driver } = app;
    await waitForOrders(driver, ORDERS);
    // As right after a fetch: a toast, kept until the end of the test.
    await driver.executeScript(`return import('./js/util.js').then((util) => {
      util.showToast(util.t('Orders fetched.'), { variant: 'success', sticky: true });
    });`);
    await waitForElement(driver, '.toast', 'the toast');
    const overlap = `
      const a = document.activeElement, r = a.getBoundingClientRect();
      const toasts = [...document.querySelectorAll('.toast')].map((t) => t.getBoundingClientRect());
      const under = toasts.some((t) => r.bottom > t.top && r.top < t.bottom && r.right > t.left && r.left < t.right);
      return under ? 'under the toast: ' + r.top + '..' + r.bottom + ' (toast from ' + Math.min(...toasts.map((t) => t.top)) + ')' : '';`;
    const covered = [];
    // Tab scrolls the Share Order button in at the bottom edge.
    for (const order of [3, 6]) {
      const placed = await driver.executeScript(`
        const stops = [...document.querySelectorAll('a[href], button, input, select, textarea, [tabindex]')]
          .filter((n) => !n.disabled && n.tabIndex >= 0 && n.getClientRects().length > 0);
        const target = document.querySelectorAll('#details .order-share-btn')[arguments[0]];
        const from = stops[stops.indexOf(target) - 1];
        if (!target || !from) return false;
        const r = target.getBoundingClientRect();
        window.scrollBy(0, r.top - (innerHeight - 8));
        from.focus({ preventScroll: true });
        return true;`, order);
      assert.ok(placed, `the Share Order button of order ${order} and the control before it`);
      await tab(driver);
      await driver.wait(async () => driver.executeScript(
        'return document.activeElement === document.querySelectorAll("#details .order-share-btn")[arguments[0]];', order), 5_000);
      const where = await driver.executeScript(overlap);
      if (where) covered.push(`order ${order}, Tab: ${where}`);
    }
    await screenshot(driver, shots, 'share-button-beside-toast');
    // A toast that comes while the focused button lies where it shows.
    await driver.executeScript(`
      const button = document.activeElement, r = button.getBoundingClientRect();
      const toast = document.querySelector('.toast').getBoundingClientRect();
      window.scrollBy(0, r.bottom - toast.bottom + 4);`);
    await driver.executeScript(`return import('./js/util.js').then((util) => {
      util.showToast('Second toast', { sticky: true });
    });`);
    await waitForScript(driver, 'return document.querySelectorAll(".toast").length === 2;', 'the second toast');
    try {
      await waitForScript(driver, `return !(() => { ${overlap} })();`,
        'the focused button to clear the toasts', 5_000);
    } catch {
      covered.push(`a toast coming over the focused button: ${await driver.executeScript(overlap)}`);
    }
    await driver.executeScript('document.querySelectorAll(".toast-close").forEach((b) => b.click());');
    await waitForScript(driver, 'return !document.querySelector(".toast");', 'the toasts to close');
    assert.deepEqual(covered, [], 'a focused control under a toast');
  });

  test('a click on a Share Order button under where its toast comes leaves the page still', { skip }, async () => {
    const { driver } = app;
    await waitForOrders(driver, ORDERS);
    // Where toasts show: one shown and closed again.
    await driver.executeScript(`return import('./js/util.js').then((util) => {
      util.showToast('Where toasts show', { sticky: true });
    });`);
    await waitForElement(driver, '.toast', 'the toast');
    const column = await driver.executeScript(`const r = document.querySelector('.toast').getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left };`);
    await driver.executeScript('document.querySelectorAll(".toast-close").forEach((b) => b.click());');
    await waitForScript(driver, 'return !document.querySelector(".toast");', 'the toast to close');
    // The Share Order button of a middle order right where the share's toast will come.
    const button = await driver.executeScript(`
      const button = document.querySelectorAll('#details .order-share-btn')[arguments[0]];
      document.activeElement?.blur();
      const r = button.getBoundingClientRect();
      window.scrollBy(0, (r.top + r.bottom) / 2 - (arguments[1].top + arguments[1].bottom) / 2);
      return button;`, 6, column);
    const placed = await driver.executeScript(`const r = arguments[0].getBoundingClientRect();
      return r.right > arguments[1].left && r.bottom > arguments[1].top && r.top < arguments[1].bottom;`, button, column);
    assert.ok(placed, 'the Share Order button lies where the toast will come');
    const before = await driver.executeScript('return window.scrollY;');
    await driver.actions().move({ origin: button }).click().perform();
    await waitForElement(driver, '.toast', 'the share\'s toast');
    // The toast's own observers run before the next frames are drawn.
    await driver.executeAsyncScript(
      'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
    const after = await driver.executeScript('return window.scrollY;');
    await screenshot(driver, shots, 'share-button-clicked-under-toast');
    await driver.executeScript('document.querySelectorAll(".toast-close").forEach((b) => b.click());');
    await waitForScript(driver, 'return !document.querySelector(".toast");', 'the toasts to close');
    assert.equal(after, before, 'the page moved under the pointer after the click');
  });

  test('Shift+Tab and Tab go round the dialogs of the history', { skip }, async () => {
    const { driver } = app;
    await waitForOrders(driver, ORDERS);
    await openOrder(driver, 0);

    await pressButton(driver, '#details [data-section-key="history"] .history-controls > .btn');
    await waitForElement(driver, '.manual-entry-overlay .manual-entry-dialog', 'the new entry dialog');
    await goesRound(driver, '.manual-entry-overlay', 'the new entry dialog');
    await closeWithEscape(driver, '.manual-entry-overlay', 'the new entry dialog',
      '#details [data-section-key="history"] .history-controls > .btn');

    await pressButton(driver, '#details [data-section-key="history"] .entry-delete-btn');
    await waitForElement(driver, '.history-delete-overlay .history-delete-dialog', 'the delete question');
    await goesRound(driver, '.history-delete-overlay', 'the delete question');
    await closeWithEscape(driver, '.history-delete-overlay', 'the delete question',
      '#details [data-section-key="history"] .entry-delete-btn');
  });

  test('Shift+Tab and Tab go round the dialogs of the settings page', { skip }, async () => {
    const { driver } = app;
    await click(driver, '#settings-btn');
    await waitForScript(driver, `return !!document.querySelector('#details [data-section-key="actions"] .section-header');`,
      'the actions of the settings page');
    await driver.executeScript(`
      const section = document.querySelector('#details [data-section-key="actions"]');
      const body = section.querySelector('.section-body');
      if (!body || body.style.display === 'none') section.querySelector('.section-header').click();`);

    await pressButton(driver, '#tokens-delete-btn');
    await waitForElement(driver, '.confirm-overlay .storage-dialog', 'the token deletion question');
    await goesRound(driver, '.confirm-overlay', 'the token deletion question');
    await closeWithEscape(driver, '.confirm-overlay', 'the token deletion question', '#tokens-delete-btn');

    await pressButton(driver, '#manual-restore-btn, #manual-backup-restore');
    await waitForElement(driver, '.backup-overlay .storage-dialog', 'the backup choice');
    await goesRound(driver, '.backup-overlay', 'the backup choice');
    await closeWithEscape(driver, '.backup-overlay', 'the backup choice', '#manual-restore-btn, #manual-backup-restore');

    await pressButton(driver, '#manual-import-btn');
    const importDialog = '.storage-overlay:not(.confirm-overlay):not(.backup-overlay)';
    await waitForElement(driver, `${importDialog} .storage-dialog`, 'the import dialog');
    await goesRound(driver, importDialog, 'the import dialog', '#storage-source-input');
    await screenshot(driver, shots, 'import-dialog-after-shift-tab');
    await driver.findElement(By.css(`${importDialog} .storage-close`)).sendKeys(Key.ENTER);
  });

  test('a backup reached with Up or Down shows the focus ring', { skip }, async () => {
    const { driver } = app;
    await pressButton(driver, '#manual-restore-btn, #manual-backup-restore');
    await waitForElement(driver, '.backup-overlay .storage-dialog', 'the backup choice');
    // The choice now focused, and the ring its row shows.
    const ring = `
      const a = document.activeElement;
      if (!a || a.type !== 'radio') return null;
      const row = a.closest('li'), s = getComputedStyle(row), own = getComputedStyle(a);
      const drawn = (style) => style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2;
      return { id: a.id, ring: drawn(s) || drawn(own) };`;
    const seen = [];
    try {
      await waitForScript(driver, 'return document.activeElement?.matches(".backup-overlay .btn.surface");',
        'the focus on Cancel');
      // From Cancel back to the chosen backup, then to the other one and back, as a keyboard user goes.
      await shiftTab(driver);
      seen.push(['Shift+Tab', await driver.executeScript(ring)]);
      for (const key of [Key.ARROW_DOWN, Key.ARROW_UP]) {
        const from = seen.at(-1)[1]?.id;
        await driver.actions().sendKeys(key).perform();
        await waitForScript(driver, 'return document.activeElement?.type === "radio" && document.activeElement.id !== arguments[0];',
          'another backup to take the focus', 5_000, from);
        seen.push([key === Key.ARROW_DOWN ? 'Down' : 'Up', await driver.executeScript(ring)]);
        await screenshot(driver, shots, `backup-choice-${key === Key.ARROW_DOWN ? 'down' : 'up'}`);
      }
    } finally {
      await closeWithEscape(driver, '.backup-overlay', 'the backup choice', '#manual-restore-btn, #manual-backup-restore');
    }
    const missing = seen.filter(([, at]) => !at?.ring).map(([key, at]) => `${key}: ${at ? at.id : 'no backup focused'}`);
    assert.deepEqual(missing, [], 'backups with the focus but no ring');
  });
});
