// What a user does and sees on the app's pages, in the terms of the pages' own elements.
import { Key } from 'selenium-webdriver';

import { By, startApp, waitForScript } from './harness.mjs';

// Starts watching the status line and the toasts; readLog gives what was shown since. Survives
// until the page changes.
export async function watchMessages(driver) {
  await driver.executeScript(`
    if (window.__e2eLog) return;
    const log = window.__e2eLog = { status: [], toasts: [] };
    const status = document.getElementById('status');
    if (status) {
      new MutationObserver(() => {
        const text = status.textContent.trim();
        if (text && log.status[log.status.length - 1] !== text) log.status.push(text);
      }).observe(status, { childList: true, characterData: true, subtree: true });
    }
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) {
          if (node.nodeType !== 1 || !node.classList.contains('toast')) continue;
          const variant = [...node.classList].find((c) => c.startsWith('toast--'));
          const body = node.querySelector('.toast-body');
          log.toasts.push({ text: (body || node).textContent.trim(),
                            variant: variant ? variant.slice(7) : '' });
        }
      }
    }).observe(document.body, { childList: true, subtree: true });`);
}

export async function readLog(driver) {
  return driver.executeScript('return window.__e2eLog || { status: [], toasts: [] };');
}

export async function waitForToast(driver, text, what = `toast "${text}"`, timeoutMs = 30_000) {
  return waitForScript(
    driver,
    `const log = window.__e2eLog; if (!log) return null;
     return log.toasts.find((t) => t.text === arguments[0]) || null;`,
    what,
    timeoutMs,
    text,
  );
}

// Answers what the start sequence puts in front of the user, the way a user would: the import
// offer (closed), the consent question (declined unless asked otherwise) and a start-up banner
// (closed); then waits until the start-up command has answered and nothing more comes up for a
// moment. Gives what was shown.
export async function settleStart(driver, { consent = false, timeoutMs = 30_000 } = {}) {
  const asked = { importOffer: false, consent: false, banner: false };
  const deadline = Date.now() + timeoutMs;
  let quiet = 0;
  for (;;) {
    const state = await driver.executeScript(`
      const visible = (e) => !!e && e.isConnected && getComputedStyle(e).display !== 'none';
      const spinner = document.getElementById('global-spinner');
      const output = document.getElementById('output');
      return {
        importOffer: visible(document.querySelector('.storage-overlay:not(.confirm-overlay)')),
        consent: visible(document.querySelector('.telemetry-overlay.is-visible')),
        banner: visible(document.querySelector('#banner-overlay.is-visible')),
        spinning: !!spinner && spinner.classList.contains('is-visible'),
        started: !!output && output.textContent.trim().length > 0,
      };`);
    const settled = state.started && !state.spinning;
    quiet = settled && !state.importOffer && !state.consent && !state.banner ? quiet + 1 : 0;
    if (state.importOffer) {
      asked.importOffer = true;
      await driver.findElement(By.css('.storage-overlay .storage-close')).click();
    } else if (state.consent) {
      asked.consent = true;
      await driver.findElement(By.css(consent ? '.telemetry-accept' : '.telemetry-decline')).click();
    } else if (state.banner) {
      asked.banner = true;
      await driver.findElement(By.css('#banner-close')).click();
    } else if (quiet >= 3) {
      return asked;
    }
    if (Date.now() > deadline) throw new Error(`the start sequence did not settle: ${JSON.stringify(state)}`);
    await driver.sleep(100);
  }
}

// Starts the app and settles its start-up questions.
export async function startSettled(profile, fake, options = {}) {
  const app = await startApp(profile, fake, options.env);
  try {
    app.asked = await settleStart(app.driver, options);
    await watchMessages(app.driver);
  } catch (error) {
    await app.quit();
    throw error;
  }
  return app;
}

// Clicks as a user does: the pointer goes to the element first, and the click waits until what
// the hover set moving has come to rest, so press and release land on the same element. The side
// bar slides out under the pointer (and the driver's pointer moves are delivered late), so its
// buttons are pressed from the keyboard instead, as a keyboard user would.
export async function click(driver, css) {
  const element = await driver.findElement(By.css(css));
  await driver.executeScript('arguments[0].scrollIntoView({ block: "center" });', element);
  if (await driver.executeScript('return !!arguments[0].closest(".sidebar-nav");', element)) {
    await element.sendKeys(Key.ENTER);
    return element;
  }
  await driver.actions().move({ origin: element }).perform();
  // A transition starts with the next frame after the hover: look only after two frames.
  await driver.executeAsyncScript(
    'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  await waitForScript(
    driver,
    'return document.getAnimations().every((a) => a.playState !== "running");',
    `the page to come to rest before clicking ${css}`,
    5_000,
  );
  await element.click();
  return element;
}

export async function orderCount(driver) {
  return driver.executeScript('return document.querySelectorAll("#details .order-section").length;');
}

export async function waitForOrders(driver, count, timeoutMs = 30_000) {
  return waitForScript(
    driver,
    'return document.querySelectorAll("#details .order-section").length === arguments[0];',
    `${count} rendered orders`,
    timeoutMs,
    count,
  );
}

// The milestone strip of each rendered order: the step labels that are done, once the derived
// state has replaced the first strip (more than "Ordered" done) or the wait has ended.
export async function milestoneStrips(driver) {
  return driver.executeScript(`
    return [...document.querySelectorAll('#details .order-section')].map((section) => {
      const strip = section.querySelector('.order-timeline');
      if (!strip) return null;
      return [...strip.querySelectorAll('.order-timeline-step')].map((step) => ({
        label: step.querySelector('.order-timeline-label')?.textContent.trim() ?? '',
        done: step.classList.contains('is-done'),
        date: step.querySelector('.order-timeline-date')?.textContent.trim() ?? null,
      }));
    });`);
}

// The rows of the open order's history table.
export async function historyRows(driver) {
  return driver.executeScript(`
    return [...document.querySelectorAll('#details .history-row')].map((row) => ({
      key: row.querySelector('.history-key')?.textContent.trim() ?? '',
      old: row.querySelector('.history-old')?.textContent.trim() ?? null,
      now: row.querySelector('.history-new')?.textContent.trim() ?? null,
      sign: row.querySelector('.history-indicator')?.textContent.trim() ?? '',
    }));`);
}

// The open order's timeline table: date cell and event label of each row.
export async function timelineRows(driver) {
  return driver.executeScript(`
    const section = document.querySelector('#details [data-section-key="timeline"]');
    if (!section) return null;
    return [...section.querySelectorAll('tr')].filter((r) => r.querySelector('.timeline-content'))
      .map((row) => ({
        date: row.querySelector('th')?.textContent.trim() ?? '',
        key: row.querySelector('.timeline-key')?.textContent.trim() ?? '',
        text: row.querySelector('.timeline-content')?.textContent.trim() ?? '',
      }));`);
}

// Rows of the open order's "Order Details" table, label to value.
export async function orderDetailsTable(driver) {
  return driver.executeScript(`
    const section = document.querySelector('#details .order-accordion-body [data-section-key="order"]');
    if (!section) return null;
    const out = {};
    for (const row of section.querySelectorAll('tr')) {
      const th = row.querySelector('th'), td = row.querySelector('td');
      if (th && td) out[th.textContent.trim()] = td.textContent.trim();
    }
    return out;`);
}

// Forgets the messages seen so far, so a wait finds only what comes next.
export async function clearLog(driver) {
  await driver.executeScript('if (window.__e2eLog) { window.__e2eLog.status = []; window.__e2eLog.toasts = []; }');
}

// True when `wanted` appears in `seen` in the same order (other entries may stand between).
export function inOrder(seen, wanted) {
  let at = 0;
  for (const item of seen) if (at < wanted.length && item === wanted[at]) at += 1;
  return at === wanted.length;
}

// Opens the accordion of the order at `index` (a click on its header) and waits for its details.
export async function openOrder(driver, index) {
  const open = await driver.executeScript(`
    const body = document.querySelector('#details .order-accordion-body[data-order-index="' + arguments[0] + '"]');
    const section = body && body.closest('.order-section');
    if (!section) return null;
    const sectionBody = section.querySelector('.section-body');
    if (sectionBody && sectionBody.style.display !== 'none') return true;
    section.querySelector('.order-header').click();
    return false;`, index);
  if (open === null) throw new Error(`no order at index ${index}`);
  await waitForScript(
    driver,
    `const body = document.querySelector('#details .order-accordion-body[data-order-index="' + arguments[0] + '"]');
     return !!body && !!body.querySelector('[data-section-key="order"]');`,
    `the details of order ${index}`,
    15_000,
    index,
  );
}
