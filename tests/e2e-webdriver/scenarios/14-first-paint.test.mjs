// The first paint of the orders stays put in the real window: the milestone strips painted
// before the orders' derived states have come are as tall as the strips that replace them, so
// no order grows and none below moves when the states arrive.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  makeProfile, missingPieces, screenshot, startFakeServices, waitForScript,
} from '../lib/harness.mjs';
import { seedSnapshot } from '../lib/fixtures.mjs';
import { startSettled, waitForOrders } from '../lib/pages.mjs';

const skip = missingPieces([
  { what: 'milestone strips', file: 'web/js/orders.js', contains: ['buildOrderTimeline'] },
]);

// Every order's [top, height] in the page, to an eighth of a pixel.
const LAYOUT = `return [...document.querySelectorAll('#details .order-section')].map((section) => {
  const box = section.getBoundingClientRect();
  return [Math.round((box.top + window.scrollY) * 8) / 8, Math.round(box.height * 8) / 8];
});`;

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

  test('the strips before and after the derived states have the same height', { skip }, async () => {
    app = await startSettled(profile, fake);
    const { driver } = app;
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
