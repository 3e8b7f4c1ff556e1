// The harness itself: the app starts under WebDriver only when asked to, shows its main window
// with the app page, and a screenshot of it shows painted content; the scenarios are numbered apart.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import {
  appEnvironment, launch, makeProfile, pictureSpread, screenshot, startApp, waitForElement,
} from '../lib/harness.mjs';

describe('automation switch', () => {
  let profile;
  before(() => {
    profile = makeProfile('harness');
  });
  after(() => profile.remove());

  test('with VELK_AUTOMATION=1 a session drives the main window', async () => {
    const app = await startApp(profile, null);
    try {
      const { driver } = app;
      assert.match(await driver.getCurrentUrl(), /^velk:\/\/app\/index\.html/);
      assert.equal((await driver.getAllWindowHandles()).length, 1);
      const heading = await waitForElement(driver, 'h1');
      const file = await screenshot(driver, 'harness', 'main-window');
      assert.ok((await pictureSpread(file)) > 0.01, 'the window screenshot shows painted content');
      const cropped = await screenshot(driver, 'harness', 'heading', heading);
      assert.ok((await pictureSpread(cropped)) > 0.01, 'the cropped element shows painted content');
    } finally {
      await app.quit();
    }
  });

  test('an app started against no fake has every service at a loopback address', () => {
    const addresses = Object.entries(appEnvironment(profile, null)).filter(([name]) => name.endsWith('_URL'));
    assert.equal(addresses.length, 11, 'every base URL and every endpoint of its own');
    for (const [name, value] of addresses) assert.match(value, /^http:\/\/127\.0\.0\.1:\d+(\/|$)/, name);
  });

  for (const value of [undefined, '0', 'yes']) {
    test(`with VELK_AUTOMATION=${value ?? '(unset)'} the app accepts no session`, async () => {
      const env = appEnvironment(profile, null);
      if (value === undefined) delete env.VELK_AUTOMATION;
      else env.VELK_AUTOMATION = value;
      await assert.rejects(launch({ env, sessionTimeoutMs: 4000 }), /no WebDriver session|SessionNotCreated/);
    });
  }
});

// Scenarios run and are named by their number: two with one number read as one in a report.
test('every scenario has a number of its own', () => {
  const folder = new URL('.', import.meta.url);
  const numbers = readdirSync(folder).filter((name) => name.endsWith('.test.mjs')).map((name) => name.slice(0, 2));
  assert.deepEqual(numbers.filter((n, i) => numbers.indexOf(n) !== i), []);
});
