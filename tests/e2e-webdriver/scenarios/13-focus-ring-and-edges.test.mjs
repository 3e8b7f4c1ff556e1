// What the real window draws, in all six themes: the keyboard focus ring of a check box, and the
// edge of the consent question and of the start-up banner against the dimmed page around them,
// each read from the window's pixels and reaching 3:1. A picture per theme is kept.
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

  test('the keyboard focus ring of a check box', { skip }, async () => {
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

  test('the edge of the start-up banner', { skip }, async () => {
    const { driver } = app;
    await waitForElement(driver, '#banner-overlay.is-visible .banner-dialog', 'the start-up banner');
    try {
      await dialogEdgesInEveryTheme(driver, '#banner-dialog', 'start-up-banner');
    } finally {
      await click(driver, '#banner-close');
    }
    await settleStart(driver);
  });
});
