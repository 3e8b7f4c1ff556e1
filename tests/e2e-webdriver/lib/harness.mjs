// Drives the real velkapp through WebKitWebDriver against the loopback fake services.
//
// Each app start gets its own WebKitWebDriver (one session per driver) on a free port; the
// driver starts the app with the environment of a profile: data, config, cache and home folders
// in a temporary directory, every service endpoint pointed at a fake-services process, and
// VELK_AUTOMATION=1, without which the app accepts no session.
import { Builder, By, until } from 'selenium-webdriver';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

export { By, until };

export const ROOT = path.resolve(import.meta.dirname, '..', '..', '..');
export const BUILD = process.env.VELK_BUILD_DIR || path.join(ROOT, 'build');
export const VELKAPP = path.join(BUILD, 'velkapp');
export const FAKE_SERVICES = path.join(BUILD, 'tests', 'fake_services');
export const CLIPBOARD_TEXT = path.join(BUILD, 'tests', 'clipboard_text');
export const ARTIFACTS = process.env.VELK_ARTIFACTS_DIR
  ? path.join(process.env.VELK_ARTIFACTS_DIR, 'webdriver')
  : path.join(BUILD, 'artifacts', 'webdriver');

// --- the display -------------------------------------------------------------------------------
// The app's views paint without compositing, and WebKitWebDriver's screenshots never return
// then: the pictures are taken from the X window instead. Test files run side by side, and
// windows on one display would cover each other's pixels, so every process of tests gets an
// Xvfb of its own (where Xvfb is installed), set before any app environment is made.

async function ownDisplay() {
  const xvfb = ['/usr/bin/Xvfb', '/usr/local/bin/Xvfb'].find((file) => fs.existsSync(file));
  if (!xvfb) return;
  const child = spawn(xvfb, ['-displayfd', '3', '-screen', '0', '1280x1400x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await withTimeout(new Promise((resolve, reject) => {
    let seen = '';
    child.stdio[3].on('data', (chunk) => {
      seen += chunk;
      if (seen.includes('\n')) resolve(`:${seen.trim()}`);
    });
    child.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  }), SHORT_WAIT_MS, 'Xvfb did not start');
  child.stdio[3].destroy();
  child.unref();
  const end = () => child.kill('SIGTERM');
  process.once('exit', end);
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.once(signal, () => {
      end();
      process.exit(128 + os.constants.signals[signal]);
    });
  }
  process.env.DISPLAY = display;
  delete process.env.XAUTHORITY;
}

// A session request for an app that never enables automation hangs: it is cut off here.
export const SESSION_TIMEOUT_MS = 30_000;
const SHORT_WAIT_MS = 10_000;

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function withTimeout(promise, ms, message) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

await ownDisplay();

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => child.once('exit', () => resolve()));
}

async function stopChild(child, ms = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  try {
    await withTimeout(exited(child), ms, 'no exit');
  } catch {
    child.kill('SIGKILL');
    await exited(child);
  }
}

// --- the fake services ---------------------------------------------------------------------

// Starts build/tests/fake_services (on a free port unless one is given) and waits until it
// listens. The control routes under /_fake/ read and reset its request record. With `delayMs`
// every answer is held that long: a slow service.
export async function startFakeServices({ port = 0, delayMs = 0 } = {}) {
  const child = spawn(FAKE_SERVICES, ['--port', String(port), '--delay-ms', String(delayMs)], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const base = await withTimeout(
    new Promise((resolve, reject) => {
      let seen = '';
      child.stdout.on('data', (chunk) => {
        seen += chunk;
        const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(seen);
        if (match) resolve(match[1]);
      });
      child.once('exit', (code) => reject(new Error(`fake services exited with ${code}`)));
    }),
    SHORT_WAIT_MS,
    'fake services did not start',
  );
  child.stdout.resume();
  const control = async (method, route, body = '') => {
    const answer = await fetch(`${base}/_fake/${route}`, {
      method,
      body: method === 'POST' ? body : undefined,
      headers: { 'content-type': 'application/json' },
    });
    if (!answer.ok) throw new Error(`fake control ${route}: ${answer.status}`);
    return answer.json();
  };
  return {
    base,
    port: Number(new URL(base).port),
    // Every request the fake received (control routes left out), oldest first.
    requests: () => control('GET', 'requests'),
    clearRequests: () => control('POST', 'requests/clear'),
    // What the owner API lists and what the task gateway answers per order reference.
    setOwnerApi: (orders, tasks) => control('POST', 'owner-api', JSON.stringify({ orders, tasks })),
    // The task gateway answers every request alike ({ status, body } or { drop: true }) until
    // called with {}: a gateway that is down.
    setTaskGatewayFailure: (failure = {}) => control('POST', 'task-gateway', JSON.stringify(failure)),
    async requestsTo(route) {
      return (await this.requests()).filter((r) => r.path === route);
    },
    stop: () => stopChild(child),
  };
}

// --- profiles and app starts ---------------------------------------------------------------

// One user's machine: the folders the app reads and writes, kept across restarts.
export function makeProfile(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `velk-e2e-${name}-`));
  const folders = {};
  for (const sub of ['home', 'data', 'config', 'cache']) {
    folders[sub] = path.join(dir, sub);
    fs.mkdirSync(folders[sub], { recursive: true });
  }
  const privateDir = path.join(folders.data, 'com.varno.velk', 'storage', 'private');
  return {
    name,
    dir,
    ...folders,
    privateDir,
    privateFile: (file) => path.join(privateDir, file),
    readJson(file) {
      return JSON.parse(fs.readFileSync(path.join(privateDir, file), 'utf8'));
    },
    remove: () => fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }),
  };
}

// Where an app started against no fake finds its services: a loopback port nothing listens on, so
// that its start-up calls fail as offline and never reach the real services.
const NO_SERVICES = `http://127.0.0.1:${await freePort()}`;

// The environment the app starts with: only the desktop basics of this process, the profile's
// folders, the fake (or, without one, the closed port) as every endpoint, and the automation
// switch.
export function appEnvironment(profile, base, extra = {}) {
  const env = {};
  for (const name of ['PATH', 'DISPLAY', 'XAUTHORITY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR']) {
    if (process.env[name]) env[name] = process.env[name];
  }
  Object.assign(env, {
    HOME: profile.home,
    XDG_DATA_HOME: profile.data,
    XDG_CONFIG_HOME: profile.config,
    XDG_CACHE_HOME: profile.cache,
    LANG: 'en_US.UTF-8',
    TZ: 'UTC',
    VELK_AUTOMATION: '1',
    // No accessibility bus is started for the test display.
    NO_AT_BRIDGE: '1',
  });
  const services = base ?? NO_SERVICES;
  Object.assign(env, {
    VELK_SIGN_IN_BASE_URL: services,
    VELK_OWNER_API_BASE_URL: services,
    VELK_TASK_GATEWAY_BASE_URL: services,
    VELK_COMPOSITOR_BASE_URL: services,
    VELK_WEB_SERVICE_BASE_URL: services,
    ZEZUV_AUTH_TOKEN_URL: `${services}/oauth2/v3/token`,
    ZEZUV_OPTION_CODES_URL: `${services}/get/option_codes.php`,
    ZEZUV_OPTION_CODES_REPORT_URL: `${services}/push/option_codes.php`,
    ZEZUV_APP_PROFILE_URL: `${services}/get/zezuv_app_version.php`,
    ZEZUV_BANNER_GET_URL: `${services}/get/banner.php`,
    ZEZUV_BANNER_PUSH_URL: `${services}/push/banner_clicked.php`,
  });
  return { ...env, ...extra };
}

function childrenOf(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === pid) out.push(Number(entry));
    } catch {
      // the process ended meanwhile
    }
  }
  return out;
}

// The process and all its descendants.
export function processTree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i += 1) all.push(...childrenOf(all[i]));
  return all;
}

// Running, that is: neither gone nor a zombie waiting for its parent.
function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

async function startDriver(env) {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=local'], {
    env,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (chunk) => {
    log += chunk;
  });
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + SHORT_WAIT_MS;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${log}`);
    try {
      const status = await fetch(`${url}/status`);
      if (status.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      await stopChild(child);
      throw new Error('WebKitWebDriver did not start');
    }
    await delay(50);
  }
  return { child, url, log: () => log };
}

// Starts a program through WebKitWebDriver and gives the session. `binary` and `browserName`
// default to the app; the benchmark starts a plain WebKitGTK browser the same way.
export async function launch({
  env,
  binary = VELKAPP,
  browserName = 'velk',
  args = [],
  sessionTimeoutMs = SESSION_TIMEOUT_MS,
} = {}) {
  const driverProcess = await startDriver(env);
  const requested = Date.now();
  const capabilities = {
    browserName,
    'webkitgtk:browserOptions': { binary, args },
  };
  const building = new Builder()
    .usingServer(driverProcess.url)
    .withCapabilities(capabilities)
    .build();
  // A refused session leaves the request open for good; its late failure is not ours to report.
  building.catch(() => {});
  let driver;
  try {
    driver = await withTimeout(building, sessionTimeoutMs, `no WebDriver session for ${binary}`);
  } catch (error) {
    await endProcesses(driverProcess, binary);
    throw error;
  }
  const appPid = childrenOf(driverProcess.child.pid).find((pid) => exePath(pid) === binary);
  if (appPid) programOf.set(driver, appPid);
  return {
    driver,
    pid: appPid,
    requestedAt: requested,
    async quit() {
      const tree = appPid ? processTree(appPid) : [];
      await withTimeout(driver.quit(), SHORT_WAIT_MS, 'quit').catch(() => {});
      await endProcesses(driverProcess, binary, appPid, tree);
    },
  };
}

function exePath(pid) {
  try {
    return fs.readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return '';
  }
}

// Ends what one launch started: the program the driver spawned (and with it its web processes),
// then the driver itself.
async function endProcesses(driverProcess, binary, knownPid, knownTree = []) {
  const programs = knownPid
    ? [knownPid]
    : childrenOf(driverProcess.child.pid).filter((pid) => exePath(pid) === binary);
  // Its web processes too: they may outlive it for a moment and still write to its folders.
  const pids = [...new Set([...knownTree, ...programs.flatMap((pid) => processTree(pid))])];
  for (const pid of programs) {
    if (alive(pid)) process.kill(pid, 'SIGTERM');
  }
  const deadline = Date.now() + 5000;
  while (pids.some(alive) && Date.now() < deadline) await delay(50);
  for (const pid of pids) {
    if (alive(pid)) process.kill(pid, 'SIGKILL');
  }
  await stopChild(driverProcess.child);
}

// Starts the app for a profile against a fake (or against nothing: base null).
// An app whose page does not load is ended before the failure is reported: left running, it
// would hold the profile's data folder, and the next start on that profile would only show its
// window.
export async function startApp(profile, fake, extraEnv = {}) {
  const app = await launch({ env: appEnvironment(profile, fake ? fake.base : null, extraEnv) });
  try {
    await waitForScript(app.driver, 'return document.readyState === "complete"', 'page load');
  } catch (error) {
    await app.quit();
    throw error;
  }
  return app;
}

// --- waiting and reading ---------------------------------------------------------------------

// Polls a script (a function body) until it returns a truthy value; gives that value.
export async function waitForScript(driver, body, what, timeoutMs = 15_000, ...args) {
  let last;
  try {
    return await driver.wait(async () => {
      try {
        last = await driver.executeScript(body, ...args);
      } catch (error) {
        // The page may be changing (a navigation or reload): look again.
        last = `error: ${error.message}`;
        return false;
      }
      return last;
    }, timeoutMs);
  } catch (error) {
    throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)}): ${error.message}`);
  }
}

export async function waitForElement(driver, css, what = css, timeoutMs = 15_000) {
  try {
    const element = await driver.wait(until.elementLocated(By.css(css)), timeoutMs);
    await driver.wait(until.elementIsVisible(element), timeoutMs);
    return element;
  } catch (error) {
    throw new Error(`timed out waiting for ${what}: ${error.message}`);
  }
}

export async function textOf(driver, css) {
  return driver.executeScript(
    'const e = document.querySelector(arguments[0]); return e ? e.textContent : null;',
    css,
  );
}

// Calls a native command through the page's bridge, as the pages do.
export async function invoke(driver, name, args = {}) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__VELK__.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
    name,
    args,
  );
}

// The text on the desktop clipboard, read by a separate GTK program.
export async function clipboardText() {
  try {
    const { stdout } = await run(CLIPBOARD_TEXT, [], { timeout: SHORT_WAIT_MS });
    return stdout;
  } catch (error) {
    if (error.code === 1) return null;
    throw error;
  }
}

// --- screenshots -----------------------------------------------------------------------------

function artifactPath(group, name) {
  const dir = path.join(ARTIFACTS, group);
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, `${name}.png`);
}

// The program each session drives, for pictures of its window.
const programOf = new WeakMap();

// A picture of the main window of the session's program, taken from the X window (the page
// fills it); other programs through WebDriver.
async function windowPicture(driver) {
  const pid = programOf.get(driver);
  if (!pid) return Buffer.from(await driver.takeScreenshot(), 'base64');
  const [id] = await shownWindows(pid, /^Velkapp( v.*)?$/);
  const { stdout } = await run('import', ['-window', id, 'png:-'],
    { encoding: 'buffer', maxBuffer: 64 * 1024 * 1024 });
  return stdout;
}

// Waits until the page has painted what it holds now: a screenshot taken before shows the last
// frame that was drawn.
async function nextFrames(driver) {
  await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const fonts = document.fonts ? document.fonts.ready : Promise.resolve();
    fonts.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done())));`);
}

// Saves the whole window and, for an element, the element cut out of it (element screenshots
// of this WebKitGTK build come back black). Gives the path of the saved picture.
export async function screenshot(driver, group, name, element = null) {
  await nextFrames(driver);
  const full = await windowPicture(driver);
  if (!element) {
    const out = artifactPath(group, name);
    fs.writeFileSync(out, full);
    return out;
  }
  const fullPath = artifactPath(group, `${name}-window`);
  fs.writeFileSync(fullPath, full);
  const rect = await driver.executeScript(
    `const e = arguments[0];
     e.scrollIntoView({ block: 'nearest' });
     const r = e.getBoundingClientRect(), s = window.devicePixelRatio || 1;
     return { x: Math.max(0, Math.floor(r.left * s)), y: Math.max(0, Math.floor(r.top * s)),
              w: Math.ceil(r.width * s), h: Math.ceil(r.height * s) };`,
    element,
  );
  await nextFrames(driver);
  const fresh = await windowPicture(driver);
  fs.writeFileSync(fullPath, fresh);
  const out = artifactPath(group, name);
  await run('convert', [fullPath, '-crop', `${rect.w}x${rect.h}+${rect.x}+${rect.y}`, '+repage', out]);
  return out;
}

// Spread of the picture's grey levels: 0 for a picture of one colour (nothing painted).
export async function pictureSpread(file) {
  const { stdout } = await run('convert', [file, '-colorspace', 'Gray', '-format', '%[fx:standard_deviation]', 'info:']);
  return Number(stdout.trim());
}

// --- the desktop around the page ------------------------------------------------------------
// Native windows (the folder chooser) lie outside the web view that WebDriver sees: they are
// found and answered on the X display itself. The display is shared by the tests that run at
// once, so windows are always looked for by the app's process.

function titlePattern(title) {
  if (title instanceof RegExp) return title.source;
  return `^${title.replace(/[.^$*+?()[\]{}|\\]/g, '\\$&')}$`;
}

// The ids of the shown windows of a process titled exactly `title`; null when the search met a
// window that went away meanwhile (xdotool then gives up with an X error).
async function findWindows(pid, title) {
  try {
    const { stdout } = await run('xdotool', ['search', '--all', '--onlyvisible', '--pid', String(pid),
      '--name', titlePattern(title)]);
    return stdout.split('\n').filter(Boolean);
  } catch (error) {
    return /X Error/.test(error.stderr ?? '') ? null : [];
  }
}

// The ids of the shown windows of a process titled exactly `title`, once at least one shows.
export async function shownWindows(pid, title, timeoutMs = SHORT_WAIT_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const found = await findWindows(pid, title);
    if (found?.length) return found;
    if (Date.now() > deadline) throw new Error(`no window "${title}" of process ${pid} showed`);
    await delay(50);
  }
}

// Waits (bounded) until the process shows no window titled `title`.
export async function windowsGone(pid, title, timeoutMs = SHORT_WAIT_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const found = await findWindows(pid, title);
    if (found?.length === 0) return;
    if (Date.now() > deadline) throw new Error(`the window "${title}" of process ${pid} stayed`);
    await delay(50);
  }
}

// The window a window stays above (its owner), as a decimal id like xdotool's; null for none.
export async function ownerOf(windowId) {
  const { stdout } = await run('xprop', ['-id', windowId, 'WM_TRANSIENT_FOR']);
  const match = /window id # (0x[0-9a-f]+)/i.exec(stdout);
  return match ? String(Number.parseInt(match[1], 16)) : null;
}

// Presses a key in a native window, as its user would.
export async function pressKey(windowId, key) {
  await run('xdotool', ['key', '--window', windowId, key]);
}

// Presses a key that closes a native window until the process shows no window titled `title`:
// a window can be listed as shown a moment before it takes keys, and a busy machine widens that
// moment, so a user would simply press again.
export async function closeWithKey(pid, title, windowId, key, timeoutMs = SHORT_WAIT_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      await pressKey(windowId, key);
    } catch (error) {
      // On a loaded machine the window an earlier press closed can be destroyed between our look
      // and this press: a window that is gone by now is what was asked for.
      await windowsGone(pid, title, Math.max(deadline - Date.now(), 1000)).catch(() => { throw error; });
      return;
    }
    try {
      await windowsGone(pid, title, 1000);
      return;
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
  }
}

// A picture of the whole display, native windows included.
export async function desktopScreenshot(group, name) {
  const out = artifactPath(group, name);
  await run('import', ['-window', 'root', out]);
  return out;
}

// --- what has landed -------------------------------------------------------------------------

// Says why a scenario cannot run in this tree yet, or false when everything it needs is there:
// files (or folders) of the tree, and texts that must appear in them (in any file of a folder).
export function missingPieces(needs) {
  const textOf = (target) => {
    if (!fs.statSync(target).isDirectory()) return fs.readFileSync(target, 'utf8');
    return fs.readdirSync(target, { recursive: true })
      .map((name) => path.join(target, name))
      .filter((file) => fs.statSync(file).isFile())
      .map((file) => fs.readFileSync(file, 'utf8'))
      .join('\n');
  };
  for (const need of needs) {
    const target = path.join(ROOT, need.file);
    if (!fs.existsSync(target)) return `${need.what}: ${need.file} is not in this tree yet`;
    if (need.contains) {
      const text = textOf(target);
      for (const piece of [].concat(need.contains)) {
        if (!text.includes(piece)) return `${need.what}: ${need.file} has no ${piece} yet`;
      }
    }
  }
  return false;
}
