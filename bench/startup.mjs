// Start-up time and memory of the app against a blank WebKitGTK page started the same way
// (through WebKitWebDriver, under the same display), in one run: every start of the app is
// interleaved with starts of the blank page, so load on the machine hits both alike, and the
// table gives medians and the ratios app/blank.
//
// Rows (each app start has its own profile, prepared once):
//   fast     10 cached orders, the services answering at once
//   slow     10 cached orders, every service answering after 2 s
//   offline  10 cached orders, no service reachable (a closed port)
//   history  10 cached orders with a 10-year history (50,000 changes); this start also opens an
//            order and times its history, and times the first milestone strip from the history
//   many     100 cached orders, each with details of a real answer's size (about 31 KB)
// "Painted" is the second animation frame after the page first shows what it is for (two
// frames: the one that holds the change has then been produced); times are from process start.
import fs from 'node:fs';

import {
  appEnvironment, freePort, launch, makeProfile, processTree, startFakeServices,
} from '../tests/e2e-webdriver/lib/harness.mjs';
import { seedHistory, seedSnapshot } from '../tests/e2e-webdriver/lib/fixtures.mjs';
import { settleStart } from '../tests/e2e-webdriver/lib/pages.mjs';

const BLANK_BROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const SLOW_MS = 2000;
const runs = Math.max(1, Number(process.argv[2] || 7));
const only = process.argv[3] ? process.argv[3].split(',') : null;
// More environment for the app's measured starts (a JSON object), to compare settings.
const extraAppEnv = process.env.VELK_BENCH_APP_ENV ? JSON.parse(process.env.VELK_BENCH_APP_ENV) : {};

const clockTicks = 100;  // USER_HZ on Linux
// Boot time from the uptime (10 ms steps), not from btime (whole seconds), so that process
// start times and the pages' wall clock agree.
const bootTimeMs = Date.now() - Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]) * 1000;

function processStartMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return bootTimeMs + (Number(fields[19]) * 1000) / clockTicks;
}

function pssKiB(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      total += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)[1]);
    } catch {
      // ended meanwhile
    }
  }
  return total;
}

// Watches the page until every named condition has held, and gives for each the wall time of
// the second animation frame after it first held. A condition that held at the first look
// (the driver's session came up late) gets the frame after that look and is marked `early`.
async function whenPainted(driver, conditions, timeoutMs = 60_000) {
  return driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const conditions = arguments[0];
    const checks = Object.fromEntries(Object.entries(conditions).map(([name, source]) =>
      [name, new Function('try { return !!(' + source + '); } catch { return false; }')]));
    const result = { origin: performance.timeOrigin, look: Date.now() };
    const pending = new Set(Object.keys(checks));
    let frames = 0;
    let observer = null;
    const timer = setTimeout(() => { if (observer) observer.disconnect(); done(result); }, ${timeoutMs});
    const finish = () => {
      if (pending.size || frames) return;
      clearTimeout(timer);
      if (observer) observer.disconnect();
      done(result);
    };
    const look = (first) => {
      for (const name of [...pending]) {
        if (!checks[name]()) continue;
        pending.delete(name);
        const entry = result[name] = { early: first };
        frames += 1;
        requestAnimationFrame(() => requestAnimationFrame(() => {
          entry.at = Date.now();
          frames -= 1;
          finish();
        }));
      }
    };
    look(true);
    if (pending.size) {
      observer = new MutationObserver(() => look(false));
      observer.observe(document, { childList: true, subtree: true, attributes: true, characterData: true });
    }`, conditions);
}

// Opens the first order and gives the time from the click until its history section is painted.
async function openOrderMs(driver) {
  return driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const body = '.order-accordion-body[data-order-index="0"] .section[data-section-key="history"]';
    const header = document.querySelector('.order-section .order-header');
    if (!header) { done(null); return; }
    const start = performance.now();
    const observer = new MutationObserver(() => {
      if (!document.querySelector(body)) return;
      observer.disconnect();
      requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - start)));
    });
    observer.observe(document, { childList: true, subtree: true });
    header.click();`);
}

function ordersShown(count) {
  return `document.querySelectorAll('#details .order-section').length === ${count}`;
}

// A strip built from a derived state: more steps done than "Ordered" on every strip.
function derivedStripShown(count) {
  return `document.querySelectorAll('#details .order-timeline-step.is-done').length > ${count}`;
}

async function measure({ env, binary, browserName, args = [], conditions, openOrder = false }) {
  const started = await launch({ env, binary, browserName, args });
  try {
    const seen = await whenPainted(started.driver, conditions);
    const startMs = processStartMs(started.pid);
    const main = seen[Object.keys(conditions)[0]];
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const pids = processTree(started.pid);
    const out = {
      ms: main && main.at ? main.at - startMs : NaN,
      documentMs: seen.origin - startMs,
      lookMs: seen.look - startMs,
      early: Boolean(main && main.early),
      pssKiB: pssKiB(pids),
      processes: pids.length,
    };
    const derived = seen.derived;
    if (derived && derived.at && main && main.at) {
      out.derivedMs = Math.max(0, derived.at - main.at);
      out.derivedEarly = derived.early;
    }
    if (openOrder) out.openMs = await openOrderMs(started.driver);
    return out;
  } finally {
    await started.quit();
  }
}

function median(values) {
  const sorted = values.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  if (!sorted.length) return NaN;
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

const fake = await startFakeServices();
const slowFake = await startFakeServices({ delayMs: SLOW_MS });
const closedBase = `http://127.0.0.1:${await freePort()}`;
const profiles = [];
try {
  const ten = Array.from({ length: 10 }, (_, i) => i);
  const hundred = Array.from({ length: 100 }, (_, i) => i);
  const scenarios = [
    { name: 'fast', orders: ten, base: fake.base },
    { name: 'slow', orders: ten, base: slowFake.base },
    { name: 'offline', orders: ten, base: closedBase },
    { name: 'history', orders: ten, base: fake.base, history: true },
    { name: 'many', orders: hundred, base: fake.base, full: true },
  ].filter((s) => !only || only.includes(s.name));

  for (const scenario of scenarios) {
    const profile = makeProfile(`bench-${scenario.name}`);
    profiles.push(profile);
    seedSnapshot(profile, scenario.orders, { full: Boolean(scenario.full) });
    if (scenario.history) seedHistory(profile, scenario.orders);
    // One start answers the start-up questions (consent given, the banner closed), as a user's
    // first start would; the measured starts are the ones after it.
    const first = await launch({ env: appEnvironment(profile, fake.base) });
    try {
      await settleStart(first.driver, { consent: true, timeoutMs: 60_000 });
    } finally {
      await first.quit();
    }
    scenario.env = appEnvironment(profile, scenario.base, extraAppEnv);
    scenario.results = [];
  }
  const blankProfile = makeProfile('bench-blank');
  profiles.push(blankProfile);
  const blankEnv = appEnvironment(blankProfile, null);
  const blank = [];
  const startedAt = Date.now();

  const runBlank = async () => blank.push(await measure({
    env: blankEnv,
    binary: BLANK_BROWSER,
    browserName: 'MiniBrowser',
    // The plain browser accepts automation only when its option asks for it.
    args: ['--automation'],
    conditions: { shown: "document.readyState === 'complete'" },
  }));
  for (let round = 0; round < runs; round += 1) {
    // Rotate the order of the starts, so no row always follows the same one.
    const order = scenarios.map((_, i) => scenarios[(i + round) % scenarios.length]);
    for (const scenario of order) {
      await runBlank();
      const conditions = { shown: ordersShown(scenario.orders.length) };
      if (scenario.history) conditions.derived = derivedStripShown(scenario.orders.length);
      scenario.results.push(await measure({
        env: scenario.env,
        conditions,
        openOrder: Boolean(scenario.history),
      }));
    }
    process.stderr.write(`round ${round + 1} of ${runs} done\n`);
  }

  const b = {
    ms: median(blank.map((r) => r.ms)),
    pss: median(blank.map((r) => r.pssKiB)),
    doc: median(blank.map((r) => r.documentMs)),
  };
  const stats = Object.fromEntries(scenarios.map((s) => [s.name, {
    ms: median(s.results.map((r) => r.ms)),
    pss: median(s.results.map((r) => r.pssKiB)),
    doc: median(s.results.map((r) => r.documentMs)),
    derived: median(s.results.map((r) => r.derivedMs)),
    open: median(s.results.map((r) => r.openMs)),
    early: s.results.filter((r) => r.early).length,
    runs: s.results.map((r) => r.ms.toFixed(0)).join(' '),
  }]));

  const ratio = (a, z) => (a / z).toFixed(2);
  const line = (label, value, vsBlank, goal) =>
    console.log(`${label.padEnd(56)} ${value.padStart(12)} ${vsBlank.padStart(7)}   ${goal}`);
  console.log(`\nmedians of ${runs} interleaved runs; times from process start; PSS of all processes 1.5 s after`);
  console.log(`blank WebKitGTK page: painted ${b.ms.toFixed(0)} ms (document from ${b.doc.toFixed(0)} ms), PSS ${(b.pss / 1024).toFixed(1)} MiB; runs ${blank.map((r) => r.ms.toFixed(0)).join(' ')}`);
  for (const s of scenarios) {
    const st = stats[s.name];
    console.log(`app ${s.name.padEnd(8)}: painted ${st.ms.toFixed(0)} ms (document from ${st.doc.toFixed(0)} ms), PSS ${(st.pss / 1024).toFixed(1)} MiB; runs ${st.runs}` +
      (st.early ? `; ${st.early} run(s) shown before the first look (frame after the look taken)` : ''));
  }
  console.log('');
  line('measure', 'app', 'x blank', 'goal');
  const time = (name, label, goal) => {
    if (stats[name]) line(label, `${stats[name].ms.toFixed(0)} ms`, `${ratio(stats[name].ms, b.ms)}x`, goal);
  };
  const memory = (name, label, goal) => {
    if (stats[name]) line(label, `${(stats[name].pss / 1024).toFixed(1)} MiB`, `${ratio(stats[name].pss, b.pss)}x`, goal);
  };
  time('fast', 'cached orders painted, services answering at once', '<= 1.3x');
  time('slow', `cached orders painted, every service taking ${SLOW_MS / 1000} s`, '<= 1.3x');
  time('offline', 'cached orders painted, no network at all', '<= 1.3x');
  memory('fast', 'memory (PSS) after start, 10 orders', '<= 1.0x');
  time('history', '10 orders with a 10-year history: time', '<= 1.3x');
  memory('history', '10 orders with a 10-year history: PSS', '<= 1.1x');
  time('many', '100 cached orders: time', '<= 1.5x');
  memory('many', '100 cached orders: PSS', '<= 1.3x');
  if (stats.history) {
    line('opening an order, 10-year history: history painted', `${stats.history.open.toFixed(0)} ms`, '', '<= 200 ms after the click');
    console.log(`  (each run: ${scenarios.find((s) => s.name === 'history').results.map((r) => Number(r.openMs).toFixed(0)).join(' ')} ms)`);
    line('first derived state at start (after the orders)', `${stats.history.derived.toFixed(0)} ms`, '', '<= 200 ms');
  }
  console.log(`\n(${((Date.now() - startedAt) / 1000).toFixed(0)} s for the measured runs)`);
} finally {
  await fake.stop();
  await slowFake.stop();
  for (const profile of profiles) profile.remove();
}
