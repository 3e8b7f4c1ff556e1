// The session against the real app: access tokens the owner API refuses, however valid they look
// here, are renewed by a refresh, and a session refused for good leads to a new sign-in instead
// of the same error on every Fetch; the vehicle pictures come from the compositor address the app
// is pointed at.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import {
  By, makeProfile, missingPieces, screenshot, startFakeServices, waitForScript,
} from '../lib/harness.mjs';
import { orderTasks, ownerOrder, reference } from '../lib/fixtures.mjs';
import { clearLog, click, readLog, startSettled, waitForOrders, waitForToast } from '../lib/pages.mjs';

const run = promisify(execFile);

const skip = missingPieces([
  { what: 'renewal of a refused session', file: 'web/js/auth-session.js', contains: ['renewAccessToken'] },
  { what: 'token revocation of the fake', file: 'tests/support/fake_services_main.cpp', contains: ['/_fake/revoke-tokens'] },
  { what: 'compositor route of the fake', file: 'tests/support/fake_orders.cpp', contains: ['/configurator/compositor'] },
  { what: 'page settings of the bridge', file: 'src/context/context.cpp', contains: ['@@VELK_PAGE_CONFIG@@'] },
]);

const shots = 'session';

// Share of the picture's pixels in the compositor picture's colour (RGB 230 40 160).
async function pictureColourShare(file) {
  const { stdout } = await run('convert', [file, '-fuzz', '8%', '-fill', 'black', '+opaque', 'rgb(230,40,160)',
    '-fill', 'white', '-opaque', 'rgb(230,40,160)', '-colorspace', 'Gray', '-format', '%[fx:mean]', 'info:']);
  return Number(stdout.trim());
}

describe('a session the services refuse', () => {
  let fake;
  let profile;
  let app;
  const orders = [ownerOrder(0), ownerOrder(1)];
  const tasks = { [reference(0)]: orderTasks(0), [reference(1)]: orderTasks(1) };
  const revoke = async (refresh) => {
    const answer = await fetch(`${fake.base}/_fake/revoke-tokens`, {
      method: 'POST', body: JSON.stringify({ refresh }), headers: { 'content-type': 'application/json' },
    });
    assert.ok(answer.ok, `revoke: ${answer.status}`);
  };
  const fetchOnce = async (what) => {
    await clearLog(app.driver);
    await fake.clearRequests();
    await click(app.driver, '#fetch-btn');
    await waitForToast(app.driver, 'Orders fetched.', what, 60_000);
    const log = await readLog(app.driver);
    assert.deepEqual(log.toasts.filter((t) => t.variant === 'error'), [], 'no error shown');
    return log;
  };

  before(async () => {
    profile = makeProfile('session');
    fake = await startFakeServices();
    await fake.setOwnerApi(orders, tasks);
  });
  after(async () => {
    await app?.quit();
    await fake?.stop();
    profile?.remove();
  });

  test('sign in and fetch; the pictures come from the compositor the app is pointed at', { skip }, async () => {
    app = await startSettled(profile, fake);
    await fetchOnce('the first fetch');
    await waitForOrders(app.driver, 2);
    const { driver } = app;
    const pictures = await fake.requestsTo('/configurator/compositor');
    assert.ok(pictures.length >= 1, 'the page asked the fake compositor for the pictures');
    assert.equal(pictures[0].params.options, '$APBS,$MTY62,$PPSW,$WY19P');
    assert.equal(pictures[0].params.model, 'my');
    const address = await driver.executeScript(
      'return document.querySelector("#details .order-head-vehicle-image").style.backgroundImage;');
    assert.ok(address.startsWith(`url("${fake.base}/configurator/compositor?options=`), address);
    // The page itself can load the picture (no policy of the web view stands in the way).
    const size = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const picture = new Image();
      picture.onload = () => done([picture.naturalWidth, picture.naturalHeight]);
      picture.onerror = () => done(null);
      picture.src = arguments[0];`, address.slice(5, -2));
    assert.deepEqual(size, [64, 32]);
    const head = await driver.findElement(By.css('#details .order-section .order-head'));
    const file = await screenshot(driver, shots, 'order-picture-from-compositor', head);
    assert.ok((await pictureColourShare(file)) > 0.01, 'the picture is painted in the order header');
  });

  test('a refused access token is refreshed and the fetch goes on', { skip }, async () => {
    await revoke(false);
    const log = await fetchOnce('the fetch with a renewed token');
    assert.ok(!log.toasts.some((t) => t.text === 'Opening login window ...'), 'no sign-in window');
    const list = await fake.requestsTo('/api/1/users/orders');
    assert.equal(list.length, 2, 'refused once, then fetched');
    assert.notEqual(list[0].headers.authorization, list[1].headers.authorization);
    const tokenCalls = await fake.requestsTo('/oauth2/v3/token');
    assert.equal(tokenCalls.length, 1);
    assert.match(tokenCalls[0].body, /grant_type=refresh_token/);
    assert.equal(await driver().executeScript('return document.querySelectorAll("#details .order-section").length;'), 2);
  });

  test('a session refused for good leads to the sign-in, and the next Fetch works', { skip }, async () => {
    await revoke(true);
    const log = await fetchOnce('the fetch after a new sign-in');
    const texts = log.toasts.map((t) => t.text);
    assert.ok(texts.includes('Session expired. Please log in again.'), JSON.stringify(texts));
    assert.ok(texts.includes('Opening login window ...'), JSON.stringify(texts));
    assert.ok(texts.includes('Login finished. Tokens saved.'), JSON.stringify(texts));
    const grants = (await fake.requestsTo('/oauth2/v3/token')).map((r) => /grant_type=(\w+)/.exec(r.body)[1]);
    assert.deepEqual(grants, ['refresh_token', 'authorization_code']);
    await screenshot(driver(), shots, 'signed-in-again');
    // Not stuck: the next Fetch uses the new session straight away.
    await fetchOnce('a plain fetch afterwards');
    assert.equal((await fake.requestsTo('/api/1/users/orders')).length, 1);
    assert.equal((await fake.requestsTo('/oauth2/v3/token')).length, 0);
  });

  function driver() {
    return app.driver;
  }
});
