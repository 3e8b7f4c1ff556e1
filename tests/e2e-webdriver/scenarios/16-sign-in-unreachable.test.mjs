// Signing in while the sign-in service cannot be reached: the sign-in window says so in the
// interface language and offers to try again; another Fetch brings that same window forward
// instead of an error; once the service is back, trying again signs in and the orders come.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { afterEach, describe, test } from 'node:test';

import {
  ROOT, desktopScreenshot, freePort, makeProfile, shownWindows, startFakeServices,
  waitForScript,
} from '../lib/harness.mjs';
import { orderTasks, ownerOrder, reference } from '../lib/fixtures.mjs';
import { click, readLog, startSettled, waitForOrders, waitForToast } from '../lib/pages.mjs';

const run = promisify(execFile);

const lang = (code) => JSON.parse(fs.readFileSync(path.join(ROOT, 'resources', 'lang', `${code}.json`), 'utf8'));
const EN = lang('en');
const DE = { ...EN, ...lang('de') };
const UNREACHABLE = 'Cannot reach the service. Check the connection and try again.';

// The window that has the X input focus, as a decimal id like xdotool's.
async function focusedWindow() {
  const { stdout } = await run('xdotool', ['getwindowfocus']);
  return stdout.trim();
}

describe('sign-in while the sign-in service is unreachable', () => {
  const started = [];
  afterEach(async () => {
    for (const stop of started.splice(0).reverse()) await stop();
  });

  for (const [language, texts, locale] of [['en', EN, 'en_US.UTF-8'], ['de', DE, 'de_DE.UTF-8']]) {
    test(`${language}: the sign-in window tells it and offers a retry; Fetch brings it forward`, async () => {
      const fake = await startFakeServices();
      started.push(() => fake.stop());
      await fake.setOwnerApi([ownerOrder(0)], { [reference(0)]: orderTasks(0) });
      const profile = makeProfile(`sign-in-unreachable-${language}`);
      started.push(async () => profile.remove());
      // Nothing listens on the sign-in service's port yet.
      const signInPort = await freePort();
      const signIn = `http://127.0.0.1:${signInPort}`;
      const app = await startSettled(profile, fake, {
        env: { LANG: locale, VELK_SIGN_IN_BASE_URL: signIn, ZEZUV_AUTH_TOKEN_URL: `${signIn}/oauth2/v3/token` },
      });
      started.push(() => app.quit());
      const { driver } = app;
      const main = await driver.getWindowHandle();
      const opened = texts['Login window opened. Please log in ...'];

      await click(driver, '#fetch-btn');
      await waitForScript(driver, 'return document.getElementById("status").textContent === arguments[0];',
        'the sign-in window to open', 30_000, opened);
      const handles = await driver.wait(async () => {
        const all = await driver.getAllWindowHandles();
        return all.length === 2 ? all : null;
      }, 30_000);
      const login = handles.find((handle) => handle !== main);

      // The sign-in window says, in the interface language, that the service cannot be reached.
      await driver.switchTo().window(login);
      const page = await waitForScript(driver, `
        const message = document.getElementById('message');
        const retry = document.getElementById('retry');
        return message && retry ? { lang: document.documentElement.lang, message: message.textContent,
          retry: retry.textContent, href: retry.href } : null;`, 'the page of the unreachable service', 60_000);
      assert.equal(page.lang, language);
      assert.equal(page.message, texts[UNREACHABLE]);
      assert.equal(page.retry, texts['Try again']);
      assert.ok(page.href.startsWith(`${signIn}/oauth2/v3/authorize?client_id=ownerapi&`), page.href);
      // The picture once the page has painted what it holds.
      await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
        document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done())));`);
      await desktopScreenshot('sign-in-unreachable', `${language}-sign-in-window`);

      // Another Fetch while it is open: no error, the same window comes to the front.
      await driver.switchTo().window(main);
      const [loginWindow] = await shownWindows(app.pid, 'Zezuv Login');
      const [mainWindow] = await shownWindows(app.pid, /^Velkapp( v.*)?$/);
      await run('xdotool', ['windowfocus', '--sync', mainWindow]);
      assert.equal(await focusedWindow(), mainWindow);
      await driver.executeScript('document.getElementById("status").textContent = "";');
      await click(driver, '#fetch-btn');
      await waitForScript(driver, 'return document.getElementById("status").textContent === arguments[0];',
        'the second Fetch to end', 30_000, opened);
      await driver.wait(async () => (await focusedWindow()) === loginWindow, 15_000,
        'the sign-in window did not come to the front');
      assert.deepEqual(await driver.getAllWindowHandles(), handles, 'the same two windows');
      const shown = (await readLog(driver)).toasts;
      assert.ok(!shown.some((toast) => toast.variant === 'error'), JSON.stringify(shown));

      // The service is back: trying again in the sign-in window signs in, and the orders come.
      const service = await startFakeServices({ port: signInPort });
      started.push(() => service.stop());
      await driver.switchTo().window(login);
      await driver.findElement({ css: '#retry' }).click();
      await driver.switchTo().window(main);
      await waitForToast(driver, texts['Orders fetched.'], 'the fetch after the sign-in', 60_000);
      await waitForOrders(driver, 1);
      assert.equal((await service.requestsTo('/oauth2/v3/token')).length, 1);
      assert.deepEqual(await driver.getAllWindowHandles(), [main], 'the sign-in window closed');
    });
  }
});
