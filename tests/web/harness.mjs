// Shared pieces of the page tests: a loopback server for web/, Debian's Chromium through
// playwright-core, and a stub of the app's bridge that answers commands from a per-test table
// and records every call.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const webRoot = fileURLToPath(new URL("../../web/", import.meta.url));
export const fixturesRoot = fileURLToPath(new URL("./fixtures/", import.meta.url));
export const repoRoot = fileURLToPath(new URL("../../", import.meta.url));

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
};

// Serves web/ on 127.0.0.1 (a free port). Test pages of tests/web/fixtures are served beside
// the app's pages as "/__<name>.html", so their relative addresses resolve as the app's do.
export async function startServer() {
  const server = http.createServer(async (request, response) => {
    if (request.url === "/favicon.ico") {
      // The pages have no icon; answering keeps the browser's own request out of page errors.
      response.writeHead(204);
      response.end();
      return;
    }
    let file = null;
    try {
      const pathname = decodeURIComponent(new URL(request.url, "http://127.0.0.1").pathname);
      const fixture = /^\/__([\w-]+\.html)$/.exec(pathname);
      const base = fixture ? fixturesRoot : webRoot;
      const relative = fixture ? fixture[1] : pathname === "/" ? "index.html" : pathname.slice(1);
      const resolved = path.resolve(base, relative);
      if (resolved.startsWith(base)) file = resolved;
    } catch {
      file = null;
    }
    try {
      if (!file) throw new Error("outside the web root");
      const body = await fs.promises.readFile(file);
      const type = CONTENT_TYPES[path.extname(file)] || "application/octet-stream";
      response.writeHead(200, { "content-type": type, "cache-control": "no-store" });
      response.end(body);
    } catch {
      response.writeHead(404, { "content-type": "text/plain" });
      response.end("not found");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

// Debian's Chromium, headless, with a fresh profile (Playwright gives every launch its own
// temporary user-data-dir) and nothing that talks to the network by itself.
export async function launchBrowser() {
  const args = [
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--disable-default-apps",
    // The pages name outside hosts (the vehicle pictures); tests reach loopback only, so no
    // name is looked up and no connection leaves the machine.
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost",
  ];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return chromium.launch({
    executablePath: process.env.VELK_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args,
  });
}

// $VELK_CPU_THROTTLE (a factor, say 6) slows every page's processor down as a loaded machine
// does, so that a test that measures before what it waits for has happened fails here too.
// The limits after which a test gives up waiting grow by the same factor (`slowed`).
const CPU_THROTTLE = Math.max(1, Number(process.env.VELK_CPU_THROTTLE) || 1);
export const slowed = (ms) => ms * CPU_THROTTLE;
async function throttleCpu(context, page) {
  if (CPU_THROTTLE === 1) return;
  context.setDefaultTimeout(slowed(30_000));
  const session = await context.newCDPSession(page);
  await session.send("Emulation.setCPUThrottlingRate", { rate: CPU_THROTTLE });
}

// A rejection for the command table: `{ cmd: reject("text") }` makes the command fail with
// that error value, as the app's bridge does.
class Rejection {
  constructor(value) {
    this.value = value;
  }
}
export const reject = (value) => new Rejection(value);

// A promise with its resolve and reject at hand, for answers the test releases itself.
export function deferred() {
  let resolve;
  let rejectFn;
  const promise = new Promise((res, rej) => {
    resolve = res;
    rejectFn = rej;
  });
  return { promise, resolve, reject: rejectFn };
}

// The page side of the stub is the app's own bridge script, taken from the application
// context; only the message channel below it is the test's: it hands each call to the
// per-test command table and answers as the native side does.
// The page settings go in where the shell puts them (the bridge's `config`).
const BRIDGE_SOURCE = (() => {
  const source = fs.readFileSync(path.join(repoRoot, "src", "context", "context.cpp"), "utf8");
  const found = /kCoreBridgeScript = R"JS\(([\s\S]*?)\)JS"/.exec(source);
  if (!found) throw new Error("the bridge script was not found in src/context/context.cpp");
  return found[1].replace("@@VELK_BRIDGE_SECRET@@", "page-test");
})();
const bridgeScript = (pageConfig) =>
  BRIDGE_SOURCE.replace("@@VELK_PAGE_CONFIG@@", () => JSON.stringify(pageConfig));

const STUB_CHANNEL = `(() => {
  if (window.top !== window) return;
  const velk = {
    postMessage: (message) =>
      window.__velkStubInvoke(message.cmd, message.args).then((answer) => JSON.stringify(answer)),
  };
  Object.defineProperty(window, "webkit", { value: { messageHandlers: { velk } }, configurable: true });
})();`;

// Seeds browser storage once per tab (the first load), so later page changes see what the
// page itself stored.
function seedScript(local, session) {
  return `(() => {
    try {
      if (sessionStorage.getItem("__velkSeeded")) return;
      const local = ${JSON.stringify(local)};
      const session = ${JSON.stringify(session)};
      for (const [k, v] of Object.entries(local)) localStorage.setItem(k, v);
      for (const [k, v] of Object.entries(session)) sessionStorage.setItem(k, v);
      sessionStorage.setItem("__velkSeeded", "1");
    } catch {}
  })();`;
}

// Opens a page of web/ (or a fixture "__name.html") in a fresh browser context.
// options.commands: command name -> answer value, reject(value), or a function (args, calls)
//   giving either (or a promise of either). The table is read at each call, so a test may
//   change it while the page runs. A command not in the table fails as an unknown one.
// options.bridge: false to load the page without the bridge (as outside the app).
// options.pageConfig: the bridge's `config` (default {}).
// options.local / options.session: browser storage to start with.
// options.clock: true installs Playwright's fake clock before the page loads.
// options.contextOptions: more options of the browser context (timezoneId, locale, ...).
// Returns { page, context, calls, errors, callsOf(cmd), waitForCalls(cmd, n), close() };
// `errors` gathers page exceptions and console errors.
const CLOCK_START = Date.UTC(2025, 10, 3, 17, 0, 0);

export async function openPage(browser, server, pagePath, options = {}) {
  const {
    commands = {}, bridge = true, pageConfig = {}, local = {}, session = {}, clock = false, contextOptions = {},
  } = options;
  const context = await browser.newContext({ viewport: { width: 1020, height: 900 }, ...contextOptions });
  const page = await context.newPage();
  await throttleCpu(context, page);
  const calls = [];
  const errors = [];
  const callWaiters = new Set();
  const countOf = (cmd) => calls.filter((call) => call.cmd === cmd).length;
  page.on("pageerror", (err) => errors.push(`pageerror: ${err.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  if (clock) {
    // Time stands still unless the test moves it (runFor), across page changes too.
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(CLOCK_START + 1000);
  }
  if (bridge) {
    await page.exposeFunction("__velkStubInvoke", async (cmd, body) => {
      const args = JSON.parse(body);
      calls.push({ cmd, args });
      for (const waiter of [...callWaiters]) waiter();
      if (!Object.hasOwn(commands, cmd)) return { ok: false, value: `Command ${cmd} not found` };
      try {
        const entry = commands[cmd];
        const value = typeof entry === "function" ? await entry(args, calls) : entry;
        if (value instanceof Rejection) return { ok: false, value: value.value };
        return { ok: true, value: value === undefined ? null : value };
      } catch (err) {
        return { ok: false, value: err instanceof Rejection ? err.value : String(err?.message ?? err) };
      }
    });
    await page.addInitScript(STUB_CHANNEL);
    await page.addInitScript(bridgeScript(pageConfig));
  }
  await page.addInitScript(seedScript(local, session));
  if (pagePath !== null) await page.goto(new URL(pagePath, server.url).href);
  return {
    page,
    context,
    calls,
    errors,
    callsOf: (cmd) => calls.filter((call) => call.cmd === cmd).map((call) => call.args),
    // Resolves once the page has called `cmd` at least `count` times.
    waitForCalls: (cmd, count = 1) =>
      new Promise((resolve) => {
        const check = () => {
          if (countOf(cmd) < count) return;
          callWaiters.delete(check);
          resolve();
        };
        callWaiters.add(check);
        check();
      }),
    close: () => context.close(),
  };
}

// Delivers a bridge event to the page, as the native side does.
export function emitEvent(page, name, payload) {
  return page.evaluate(([n, p]) => window.__VELK__.event.emit(n, p), [name, payload]);
}

// Imports a module of web/js into the page and keeps it as window.__mods[name].
export function importModules(page, names) {
  return page.evaluate(async (list) => {
    window.__mods = window.__mods || {};
    for (const name of list) window.__mods[name] = await import(`/js/${name}.js`);
  }, names);
}

// Where screenshots for review go: $VELK_ARTIFACTS_DIR, else artifacts/web in the repository
// (ignored by git).
export async function artifactDir(...parts) {
  const dir = path.join(process.env.VELK_ARTIFACTS_DIR || path.join(repoRoot, "artifacts", "web"), ...parts);
  await fs.promises.mkdir(dir, { recursive: true });
  return dir;
}

// One browser and one server for a test file: `const env = useBrowser(before, after)`.
export function useBrowser(before, after) {
  const env = { browser: null, server: null };
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  env.open = (pagePath, options) => openPage(env.browser, env.server, pagePath, options);
  return env;
}

// Lets the page's timers of 0 ms that are already set run first: a key handler that moves the
// focus once the browser has moved it (a Tab out of a date's last field) has then done so.
export function afterPendingTimers(page) {
  return page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
}

// Waits until `predicate` (async, run in the test) holds, checking again after every turn of
// the page's event loop. Not for pages with a stopped clock: their timers do not run.
export async function until(page, predicate, label = "condition") {
  for (let i = 0; i < 500; i++) {
    if (await predicate()) return;
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 10)));
  }
  throw new Error(`timed out waiting for ${label}`);
}
