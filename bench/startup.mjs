// Measures, in one run and the same way for both: the time from process start until the page
// shows what it is for (the app: its orders page with 10 cached orders; the plain browser: a
// blank page), and then the proportional memory (PSS) of all processes of each.
import fs from 'node:fs';

import {
  launch, appEnvironment, makeProfile, processTree, startFakeServices,
} from '../tests/e2e-webdriver/lib/harness.mjs';
import { seedSnapshot } from '../tests/e2e-webdriver/lib/fixtures.mjs';
import { settleStart } from '../tests/e2e-webdriver/lib/pages.mjs';

const BLANK_BROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const ORDERS = 10;
const runs = Number(process.argv[2] || 5);

const clockTicks = 100;  // USER_HZ on Linux
const bootTimeMs = Number(/btime (\d+)/.exec(fs.readFileSync('/proc/stat', 'utf8'))[1]) * 1000;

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

// Waits in the page until the condition holds; gives the wall time it first held, and the time
// its document started. When it held already at the first look (the driver's session comes up
// after the page started), the document's load end stands in; for the app the run is marked.
async function whenShown(driver, condition) {
  return driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const holds = () => { try { return ${condition}; } catch { return false; } };
    if (holds()) {
      const nav = performance.getEntriesByType('navigation')[0];
      // A blank document holds from its creation on: its time origin when it has no load end.
      const loaded = performance.timeOrigin + (nav && nav.loadEventEnd > 0 ? nav.loadEventEnd : 0);
      done({ at: loaded, already: true, origin: performance.timeOrigin });
      return;
    }
    const observer = new MutationObserver(() => {
      if (holds()) { observer.disconnect(); done({ at: Date.now(), already: false, origin: performance.timeOrigin }); }
    });
    observer.observe(document, { childList: true, subtree: true, attributes: true });`);
}

async function measure({ env, binary, browserName, args = [], condition }) {
  const started = await launch({ env, binary, browserName, args });
  try {
    const shown = await whenShown(started.driver, condition);
    const startMs = processStartMs(started.pid);
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const pids = processTree(started.pid);
    return {
      ms: shown.at - startMs,
      documentMs: shown.origin - startMs,
      late: shown.already && binary !== BLANK_BROWSER,
      pssKiB: pssKiB(pids),
      processes: pids.length,
    };
  } finally {
    await started.quit();
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

const fake = await startFakeServices();
const profile = makeProfile('bench-startup');
try {
  const indexes = Array.from({ length: ORDERS }, (_, i) => i);
  seedSnapshot(profile, indexes);
  const appEnv = appEnvironment(profile, fake.base);
  // One start answers the start-up questions (consent given, so it is not asked again), as a
  // user's first start would; the measured starts are the ones after it.
  {
    const first = await launch({ env: appEnv });
    try {
      await settleStart(first.driver, { consent: true });
    } finally {
      await first.quit();
    }
  }
  const blankProfile = makeProfile('bench-blank');
  const blankEnv = appEnvironment(blankProfile, null);
  const app = [];
  const blank = [];
  for (let i = 0; i < runs; i += 1) {
    app.push(await measure({
      env: appEnv,
      binary: undefined,
      browserName: 'velk',
      condition: `document.querySelectorAll('#details .order-section').length === ${ORDERS}`,
    }));
    blank.push(await measure({
      env: blankEnv,
      binary: BLANK_BROWSER,
      browserName: 'MiniBrowser',
      // The plain browser accepts automation only when its option asks for it.
      args: ['--automation'],
      condition: "document.readyState === 'complete'",
    }));
  }
  blankProfile.remove();

  const row = (name, list) => {
    const ms = median(list.map((r) => r.ms));
    const pss = median(list.map((r) => r.pssKiB));
    const doc = median(list.map((r) => r.documentMs));
    console.log(`${name.padEnd(34)} shown ${ms.toFixed(0).padStart(5)} ms (document from ${doc.toFixed(0)} ms)   PSS ${(pss / 1024).toFixed(1).padStart(6)} MiB` +
      `   processes ${list[0].processes}   runs ${list.map((r) => r.ms.toFixed(0)).join(' ')}` +
      (list.some((r) => r.late) ? '   (some runs: orders were shown before the first look)' : ''));
    return { ms, pss };
  };
  console.log(`median of ${runs} runs each, times from process start, PSS of all processes 1.5 s after`);
  const a = row(`velkapp, orders page, ${ORDERS} cached orders`, app);
  const b = row('blank WebKitGTK page (MiniBrowser)', blank);
  console.log(`ratio app/blank: start-up ${(a.ms / b.ms).toFixed(2)}x, memory ${(a.pss / b.pss).toFixed(2)}x`);
} finally {
  await fake.stop();
  profile.remove();
}
