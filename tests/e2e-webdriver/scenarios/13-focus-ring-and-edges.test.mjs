// What the real window draws, in all six themes: the keyboard focus ring of a check box and of the
// control the start-up banner starts on, the edge of the import offer, the consent question and
// the start-up banner against the dimmed page around them, each read from the window's pixels
// and reaching 3:1, and the progress text on a backing of its own that reads at 4.5:1 whatever
// page text lies behind it. A picture per theme is kept.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';
import { Key } from 'selenium-webdriver';

import {
  By, ROOT, makeProfile, missingPieces, screenshot, startApp, startFakeServices, waitForElement,
  waitForScript,
} from '../lib/harness.mjs';
import { click, settleStart } from '../lib/pages.mjs';

const run = promisify(execFile);

const skip = missingPieces([
  { what: 'orders page', file: 'web/js/orders.js' },
  { what: 'import dialog', file: 'web/js/storage.js' },
  { what: 'consent overlay', file: 'web/js/telemetry.js' },
]);

const shots = 'focus-ring-and-edges';
const THEMES = ['slate', 'garnet', 'crimson', 'midnight', 'daylight', 'emerald'];

function luminance([r, g, b]) {
  return [r, g, b].map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  }).reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
}

function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The colours of single pixels of a saved picture, as [r, g, b] in 0..255.
async function pixels(file, points) {
  const out = [];
  for (const [x, y] of points) {
    const { stdout } = await run('convert', [file, '-crop', `1x1+${x}+${y}`, '-depth', '8', 'txt:-']);
    const match = /\((\d+),(\d+),(\d+)/.exec(stdout.split('\n')[1] ?? '');
    assert.ok(match, `pixel ${x},${y} of ${file}: ${stdout}`);
    out.push([Number(match[1]), Number(match[2]), Number(match[3])]);
  }
  return out;
}

async function useTheme(driver, theme) {
  const css = fs.readFileSync(path.join(ROOT, 'web', 'css', 'themes', `${theme}.css`), 'utf8');
  const bg = /--color-bg:\s*([^;]+);/.exec(css)[1].trim();
  await driver.executeScript(
    'document.getElementById("theme-stylesheet").setAttribute("href", `css/themes/${arguments[0]}.css`);', theme);
  await waitForScript(driver, `
    const now = getComputedStyle(document.documentElement).getPropertyValue('--color-bg').trim().toLowerCase();
    return now === arguments[0].toLowerCase();`, `the ${theme} theme`, 10_000, bg);
}

// The box of an element in the window's pixels.
async function boxOf(driver, css) {
  return driver.executeScript(`
    const r = document.querySelector(arguments[0]).getBoundingClientRect(), s = window.devicePixelRatio || 1;
    return { left: Math.floor(r.left * s), top: Math.floor(r.top * s), right: Math.ceil(r.right * s) - 1,
             bottom: Math.ceil(r.bottom * s) - 1, midX: Math.round((r.left + r.width / 2) * s),
             midY: Math.round((r.top + r.height / 2) * s) };`, css);
}

// The weakest contrast of a dialog's edge against the page just outside it, on its four sides,
// read from a picture of the window.
async function edgeContrast(driver, css, picture) {
  const b = await boxOf(driver, css);
  const sides = {
    left: [[b.left + 1, b.midY], [b.left - 3, b.midY]],
    right: [[b.right - 1, b.midY], [b.right + 3, b.midY]],
    top: [[b.midX, b.top + 1], [b.midX, b.top - 3]],
    bottom: [[b.midX, b.bottom - 1], [b.midX, b.bottom + 3]],
  };
  let weakest = { ratio: Infinity };
  for (const [side, points] of Object.entries(sides)) {
    const [edge, outside] = await pixels(picture, points);
    const ratio = contrast(edge, outside);
    if (ratio < weakest.ratio) weakest = { ratio, side, edge, outside };
  }
  return weakest;
}

async function dialogEdgesInEveryTheme(driver, css, name) {
  const weak = [];
  for (const theme of THEMES) {
    await useTheme(driver, theme);
    const picture = await screenshot(driver, shots, `${name}-${theme}`);
    const edge = await edgeContrast(driver, css, picture);
    if (edge.ratio < 3) weak.push(`${theme}: ${edge.ratio.toFixed(2)}:1 on the ${edge.side} (${edge.edge} against ${edge.outside})`);
  }
  assert.deepEqual(weak, [], `the edge of the ${name.replaceAll('-', ' ')} against the page around it`);
}

describe('focus ring and dialog edges in all six themes', () => {
  let fake;
  let profile;
  let app;
  before(async () => {
    fake = await startFakeServices();
    profile = makeProfile('focus-ring-and-edges');
  });
  after(async () => {
    await app?.quit();
    await fake?.stop();
    profile?.remove();
  });

  test('the keyboard focus ring of a check box and the edge of the import offer', { skip }, async () => {
    app = await startApp(profile, fake);
    const { driver } = app;
    // The import offer's Overwrite check box, reached with Tab as a keyboard user does.
    const importOffer = '.storage-overlay:not(.confirm-overlay)';
    await waitForElement(driver, `${importOffer} .storage-dialog`, 'the import offer');
    try {
      await waitForScript(driver, 'return document.activeElement?.id === "storage-source-input";',
        'the folder input to take the focus');
      const choose = await driver.findElement(By.css(`${importOffer} .storage-control-row .btn`));
      await driver.executeScript('arguments[0].focus();', choose);
      await driver.actions().sendKeys(Key.TAB).perform();
      await waitForScript(driver, 'return document.activeElement?.id === "storage-overwrite";', 'the check box to take the focus');
      const weak = [];
      for (const theme of THEMES) {
        await useTheme(driver, theme);
        const picture = await screenshot(driver, shots, `checkbox-focus-${theme}`);
        const b = await boxOf(driver, '#storage-overwrite');
        // The ring lies in the 2 px around the box; the dialog's own surface is further out.
        const [ring, around] = await pixels(picture, [[b.left - 1, b.midY], [b.left - 5, b.midY]]);
        const ratio = contrast(ring, around);
        if (ratio < 3) weak.push(`${theme}: ${ratio.toFixed(2)}:1 (${ring} against ${around})`);
      }
      assert.deepEqual(weak, [], 'the focus ring of the check box against the dialog');
      await dialogEdgesInEveryTheme(driver, `${importOffer} .storage-dialog`, 'import-offer');
    } finally {
      await click(driver, `${importOffer} .storage-close`);
    }
  });

  test('the edge of the consent question', { skip }, async () => {
    const { driver } = app;
    await waitForElement(driver, '.telemetry-overlay.is-visible .telemetry-dialog', 'the consent question');
    try {
      await dialogEdgesInEveryTheme(driver, '.telemetry-dialog', 'consent-question');
    } finally {
      await click(driver, '.telemetry-decline');
    }
  });

  test('the edge of the start-up banner, the ring of its focus, and the focus after Escape', { skip }, async () => {
    const { driver } = app;
    await waitForElement(driver, '#banner-overlay.is-visible .banner-dialog', 'the start-up banner');
    let open = true;
    try {
      await dialogEdgesInEveryTheme(driver, '#banner-dialog', 'start-up-banner');
      // The banner starts with the focus on one of its controls, which shows a ring.
      const focused = await driver.executeScript(`
        const a = document.activeElement;
        return a && a !== a.closest('#banner-dialog') && document.getElementById('banner-dialog').contains(a)
          && a.matches('button, a[href], input') ? '#' + a.id : (a ? a.tagName + '#' + a.id : 'nothing');`);
      assert.match(focused, /^#banner-/, 'the banner starts with the focus on a control of its own');
      const weak = [];
      for (const theme of THEMES) {
        await useTheme(driver, theme);
        const picture = await screenshot(driver, shots, `banner-focus-${theme}`);
        const b = await boxOf(driver, focused);
        // A ring lies in the few pixels around the control; the banner's surface is further out.
        const [near1, near2, near3, around] = await pixels(picture,
          [[b.left - 1, b.midY], [b.left - 2, b.midY], [b.left - 3, b.midY], [b.left - 8, b.midY]]);
        const ratio = Math.max(...[near1, near2, near3].map((near) => contrast(near, around)));
        if (ratio < 3) weak.push(`${theme}: ${ratio.toFixed(2)}:1 (${[near1, near2, near3]} against ${around})`);
      }
      assert.deepEqual(weak, [], 'the focus ring of the banner\'s control against the banner');
      // Nothing opened the banner: Escape gives the focus to the page's first control, in sight.
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await waitForScript(driver, 'return !document.querySelector("#banner-overlay.is-visible");', 'the banner to close');
      open = false;
      const after = await waitForScript(driver, `
        const a = document.activeElement;
        return a && a !== document.body && a.getClientRects().length > 0 ? a.id || a.tagName : null;`,
      'the focus to land on a control of the page', 5_000).catch(() => driver.executeScript(
        'return document.activeElement ? document.activeElement.tagName : "nothing";'));
      assert.equal(after, 'home-btn', 'the focus after Escape closed the banner');
    } finally {
      if (open) await click(driver, '#banner-close');
    }
    await settleStart(driver);
  });

  test('the progress text on a backing of its own over the page\'s text', { skip }, async () => {
    const { driver } = app;
    // The page's text right behind the message, as the milestone labels of an order lie there
    // during a fetch; the message's own text is made invisible so that only what lies behind its
    // letters is measured.
    await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const behind = document.createElement('div');
      behind.id = 'e2e-text-behind';
      behind.style.cssText = 'position: fixed; inset: 0; overflow: hidden; font-size: 12px; font-weight: 600;'
        + 'line-height: 15px; color: var(--color-text-secondary); word-break: break-all;';
      behind.textContent = 'Ordered Confirmed Built Shipped Arrived Delivered '.repeat(2000);
      document.body.appendChild(behind);
      import('./js/util.js').then((util) => {
        util.showSpinner(util.t('Fetching orders ...'));
        done();
      });`);
    const textColour = async () => driver.executeScript(`
      const [r, g, b] = getComputedStyle(document.querySelector('.spinner-message')).color.match(/[0-9.]+/g).map(Number);
      return [r, g, b];`);
    const weak = [];
    try {
      for (const theme of THEMES) {
        await useTheme(driver, theme);
        await driver.executeScript('document.documentElement.classList.remove("e2e-hide-message-text");');
        await screenshot(driver, shots, `progress-text-${theme}`);
        const text = await textColour();
        await driver.executeScript(`
          let style = document.getElementById('e2e-hide-message-text');
          if (!style) {
            style = document.createElement('style');
            style.id = 'e2e-hide-message-text';
            style.textContent = '.e2e-hide-message-text .spinner-message { color: transparent !important; }';
            document.head.appendChild(style);
          }
          document.documentElement.classList.add('e2e-hide-message-text');`);
        const picture = await screenshot(driver, shots, `progress-backing-${theme}`);
        const b = await boxOf(driver, '.spinner-message');
        // Inside the message's box, clear of its rounded corners and its edge.
        const crop = `${b.right - b.left - 11}x${b.bottom - b.top - 9}+${b.left + 5}+${b.top + 4}`;
        const { stdout } = await run('convert', [picture, '-crop', crop, '+repage', '-colorspace', 'Gray',
          '-format', '%[fx:standard_deviation]', 'info:']);
        const spread = Number(stdout.trim());
        const [backing] = await pixels(picture, [[b.left + 5, b.midY]]);
        const ratio = contrast(text, backing);
        if (spread > 0.002 || ratio < 4.5) {
          weak.push(`${theme}: behind the letters a spread of ${spread.toFixed(3)}, the text ${text} on ${backing} ${ratio.toFixed(2)}:1`);
        }
      }
    } finally {
      await driver.executeScript(`
        document.documentElement.classList.remove('e2e-hide-message-text');
        document.getElementById('e2e-text-behind')?.remove();
        return import('./js/util.js').then((util) => util.hideSpinner());`);
    }
    assert.deepEqual(weak, [], 'the progress text reads on a backing of its own, with nothing of the page behind it');
  });
});
