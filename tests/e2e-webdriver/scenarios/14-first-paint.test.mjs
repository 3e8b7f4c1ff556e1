// The first paint in the real window: a page is drawn in the user's theme, or without one in the
// default theme, from its first frame on (none in the built-in theme while the theme list comes
// from the native side), and the milestone strips painted before the orders' derived states have
// come are as tall as the strips that replace them, so no order grows and none below moves when
// the states arrive.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  BUILD, ROOT, makeProfile, missingPieces, screenshot, shownWindows, startFakeServices, waitForScript,
} from '../lib/harness.mjs';
import { seedSnapshot } from '../lib/fixtures.mjs';
import { settleStart, startSettled, waitForOrders } from '../lib/pages.mjs';

const skip = missingPieces([
  { what: 'milestone strips', file: 'web/js/orders.js', contains: ['buildOrderTimeline'] },
]);

// Every order's [top, height] in the page, to an eighth of a pixel.
const LAYOUT = `return [...document.querySelectorAll('#details .order-section')].map((section) => {
  const box = section.getBoundingClientRect();
  return [Math.round((box.top + window.scrollY) * 8) / 8, Math.round(box.height * 8) / 8];
});`;

const THEMES = ['slate', 'garnet', 'crimson', 'midnight', 'daylight', 'emerald'];

// The colour the top bar is drawn in, per theme.
function topBarColour(theme) {
  const css = fs.readFileSync(path.join(ROOT, 'web', 'css', 'themes', `${theme}.css`), 'utf8');
  return /--color-surface-2:\s*#([0-9a-f]{6});/i.exec(css)[1].toLowerCase();
}

// Watches one pixel of the app's window from frame to frame (tests/window_colours); `stop` ends
// the watch and gives every colour it showed, in order.
async function watchPixel(pid, x, y) {
  const [windowId] = await shownWindows(pid, /^Velkapp( v.*)?$/);
  const child = spawn(path.join(BUILD, 'tests', 'window_colours'), [windowId, String(x), String(y)],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  let seen = '';
  child.stdout.on('data', (chunk) => { seen += chunk; });
  // The first colour is there once the watch has begun.
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('exit', (code) => reject(new Error(`window_colours exited with ${code}`)));
  });
  return {
    async stop() {
      if (child.exitCode === null) {
        const gone = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await gone;
      }
      return seen.split('\n').filter(Boolean).map((line) => line.split(' ')[1]);
    },
  };
}

describe('the first paint in the real window', () => {
  let fake;
  let profile;
  let app;
  before(async () => {
    fake = await startFakeServices();
    profile = makeProfile('first-paint');
    seedSnapshot(profile, [0, 1, 2, 3, 4]);
  });
  after(async () => {
    await app?.quit();
    await fake?.stop();
    profile?.remove();
  });

  // The user's theme as the settings page keeps it, or none (a user who never opened the
  // settings): the pages then use the first of the theme list.
  const cases = [
    { name: 'the stored one', stored: 'daylight', shows: 'daylight' },
    { name: 'the default one when none is stored', stored: null, shows: 'crimson' },
  ];
  for (const c of cases) {
    test(`a page change draws no frame in another theme than ${c.name}`, { skip }, async () => {
      app ??= await startSettled(profile, fake);
      const { driver } = app;
      const others = new Map(THEMES.filter((theme) => theme !== c.shows).map((theme) => [topBarColour(theme), theme]));
      // A page drawn in the theme.
      await driver.executeScript(`${c.stored ? `localStorage.setItem("ui.theme", ${JSON.stringify(c.stored)});`
        : 'localStorage.removeItem("ui.theme");'} location.reload();`);
      const inTheme = (page) => `return location.pathname.endsWith(${JSON.stringify(page)})
        && document.readyState === 'complete' && !!document.getElementById('home-btn')
        && getComputedStyle(document.querySelector('.topbar')).backgroundColor === arguments[0];`;
      const shown = `rgb(${[0, 2, 4].map((i) => parseInt(topBarColour(c.shows).slice(i, i + 2), 16)).join(', ')})`;
      await waitForScript(driver, inTheme('/index.html'), `the orders page in ${c.shows}`, 15_000, shown);
      // From here on every frame of the top bar's left end, which no button covers, across a page
      // change and until the new page has its bars, its texts and its theme.
      const watch = await watchPixel(app.pid, 4, 4);
      let colours;
      try {
        await driver.executeScript('location.assign("settings.html");');
        await waitForScript(driver, inTheme('/settings.html'), `the settings page in ${c.shows}`, 15_000, shown);
        await driver.executeAsyncScript(
          'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
      } finally {
        colours = await watch.stop();
      }
      await driver.executeScript('localStorage.removeItem("ui.theme"); location.assign("index.html");');
      await waitForScript(driver, 'return location.pathname.endsWith("/index.html") && document.readyState === "complete";',
        'the orders page again');
      const foreign = colours.filter((colour) => others.has(colour)).map((colour) => `${others.get(colour)} (#${colour})`);
      assert.ok(colours.includes(topBarColour(c.shows)), `the top bar was seen in ${c.shows}: ${colours}`);
      assert.deepEqual(foreign, [], `frames drawn in another theme than ${c.name}`);
    });
  }

  test('the strips before and after the derived states have the same height', { skip }, async () => {
    const { driver } = app;
    await settleStart(driver);
    await waitForOrders(driver, 5);
    // Every strip built from its order's derived state (each of these orders has dates).
    await waitForScript(driver, `return [...document.querySelectorAll('#details .order-timeline')]
      .every((strip) => strip.querySelector('.order-timeline-date'));`, 'the derived states in the strips');
    const filled = await driver.executeScript(LAYOUT);
    await screenshot(driver, 'first-paint', 'strips-with-derived-state');
    // The strips the page paints first, before any derived state has come, built by the page's
    // own code and laid out by this web view in their places.
    await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      import('./js/orders.js').then((page) => {
        for (const strip of document.querySelectorAll('#details .order-timeline')) {
          strip.replaceWith(page.buildOrderTimeline(null));
        }
        done();
      });`);
    const first = await driver.executeScript(LAYOUT);
    await screenshot(driver, 'first-paint', 'strips-before-derived-state');
    assert.deepEqual(first, filled, 'the orders [top, height] of the first paint against those after the derived states');
  });
});
