// The orders page in Chromium with the stub bridge: fetch flow, order list and milestone strip,
// detail sections, history, timeline, sharing, masking, and outside texts kept as text.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { artifactDir, deferred, emitEvent, reject, slowed, useBrowser } from "./harness.mjs";
import {
  DE, DERIVED, EN, REF, VIN, cashOrder, financeOrder, startCommands,
} from "./order-fixtures.mjs";

const env = useBrowser(before, after);

// Waits for the page's `count`-th call of a command; a call that never comes fails the test
// instead of holding the run.
function called(s, cmd, count = 1) {
  let timer;
  const limit = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`no call ${count} of ${cmd}`)), slowed(15000));
  });
  return Promise.race([s.waitForCalls(cmd, count), limit]).finally(() => clearTimeout(timer));
}

// Opens the orders page and waits for its start-up to settle.
async function openOrders(commands = {}, options = {}) {
  const s = await env.open("index.html", { commands: startCommands(commands), ...options });
  await called(s, "bootstrap");
  await s.page.waitForFunction(() => !document.querySelector("#global-spinner.is-visible"));
  return s;
}

const outputJson = (page) => page.evaluate(() => {
  const text = document.getElementById("output").textContent;
  try { return JSON.parse(text); } catch { return text; }
});
const toasts = (page) => page.$$eval(".toast-body", (nodes) => nodes.map((n) => n.textContent));
const authCommands = (s) => s.calls.map((c) => c.cmd).filter((cmd) => /^(auth_|tokens_|history_backup|history_list_backups|history_restore|orders_fetch)/.test(cmd));

const fetchResult = (orders) => ({ orders, diffs: [{ operation: "added" }], had_cache: true, debug: [{ status: "ok" }] });

describe("fetch flow", () => {
  const saved = { access_token: "SECRET-ACCESS", refresh_token: "SECRET-REFRESH" };
  const cases = [
    { name: "valid token", commands: { auth_get_saved_tokens: saved, auth_is_token_valid: true },
      sequence: ["auth_get_saved_tokens", "auth_is_token_valid", "history_backup_status", "orders_fetch"],
      token: "SECRET-ACCESS" },
    { name: "refresh success", commands: { auth_get_saved_tokens: saved, auth_is_token_valid: false,
      auth_refresh_token: { access_token: "SECRET-NEW" } },
      sequence: ["auth_get_saved_tokens", "auth_is_token_valid", "auth_refresh_token", "history_backup_status", "orders_fetch"],
      token: "SECRET-NEW" },
    { name: "refresh failed without re-login code", commands: { auth_get_saved_tokens: saved,
      auth_is_token_valid: false, auth_refresh_token: reject({ code: "auth_refresh.failed", detail: "5xx" }) },
      sequence: ["auth_get_saved_tokens", "auth_is_token_valid", "auth_refresh_token"],
      output: { error: "auth_refresh.failed: 5xx" } },
    { name: "refresh needs a new sign-in (code)", commands: { auth_get_saved_tokens: saved,
      auth_is_token_valid: false, auth_refresh_token: reject({ code: "auth_refresh.login_required", detail: "x" }),
      tokens_delete: null, auth_start_in_app: null },
      sequence: ["auth_get_saved_tokens", "auth_is_token_valid", "auth_refresh_token", "tokens_delete", "auth_start_in_app"],
      toast: "Session expired. Please log in again.", status: "Login window opened. Please log in ..." },
    { name: "refresh needs a new sign-in (text in capitals)", commands: { auth_get_saved_tokens: saved,
      auth_is_token_valid: false, auth_refresh_token: reject("400: REFRESH_TOKEN IS INVALID"),
      tokens_delete: null, auth_start_in_app: null },
      sequence: ["auth_get_saved_tokens", "auth_is_token_valid", "auth_refresh_token", "tokens_delete", "auth_start_in_app"] },
    { name: "backup status without a path offers nothing", commands: { auth_get_saved_tokens: saved,
      auth_is_token_valid: true, history_backup_status: { backup_available: true, restore_recommended: true,
        latest_backup_path: "" } },
      sequence: ["auth_get_saved_tokens", "auth_is_token_valid", "history_backup_status", "orders_fetch"],
      token: "SECRET-ACCESS" },
    { name: "fetch failure", commands: { auth_get_saved_tokens: saved, auth_is_token_valid: true,
      orders_fetch: reject('5xx:{"error":"internal_error"}') },
      sequence: ["auth_get_saved_tokens", "auth_is_token_valid", "history_backup_status", "orders_fetch"],
      output: { error: '5xx:{"error":"internal_error"}' } },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const s = await openOrders({ history_backup_status: { backup_available: false },
        orders_fetch: fetchResult([cashOrder()]), telemetry_track_usage: null,
        network_status: { "owner-api.test": { orders_fetch: "5xx" } }, ...c.commands });
      await s.page.click("#fetch-btn");
      const last = c.sequence[c.sequence.length - 1];
      await called(s, last);
      await s.page.waitForFunction(() => !document.querySelector("#global-spinner.is-visible"));
      if (last === "orders_fetch" && !c.output) {
        await called(s, "network_status");
        await s.page.waitForFunction(() => document.getElementById("output").textContent.includes("network"));
      }
      assert.deepEqual(authCommands(s), c.sequence);
      if (c.token) {
        assert.deepEqual(s.callsOf("orders_fetch")[0], { accessToken: c.token, save: true, writeHistory: true });
        assert.deepEqual(await outputJson(s.page), { had_cache: true, diffs: 1, debug: [{ status: "ok" }],
          network: { "owner-api.test": { orders_fetch: "5xx" } } });
        assert.deepEqual(s.callsOf("telemetry_track_usage")[0].params,
          { details: false, share: false, status: false, cached: false, all: false });
      }
      if (c.output) {
        await s.page.waitForFunction(() => document.getElementById("output").textContent.includes("error"));
        assert.deepEqual(await outputJson(s.page), c.output);
      }
      if (c.toast) assert.ok((await toasts(s.page)).includes(c.toast));
      if (c.status) assert.equal(await s.page.textContent("#status"), c.status);
      assert.ok(!(await s.page.content()).includes("[object Object]"));
      await s.close();
    });
  }

  it("signs in through the login window and never shows a token value", async () => {
    let tokens = null;
    const fetchGate = deferred();
    const s = await openOrders({
      auth_get_saved_tokens: () => tokens, auth_is_token_valid: true, auth_start_in_app: null,
      history_backup_status: { backup_available: false },
      orders_fetch: async () => { await fetchGate.promise; return fetchResult([]); },
      telemetry_track_usage: null, network_status: {},
    });
    await s.page.click("#fetch-btn");
    await s.page.waitForFunction(() => document.getElementById("status").textContent === "Login window opened. Please log in ...");
    assert.deepEqual((await toasts(s.page)).slice(0, 2), ["Checking tokens ...", "Opening login window ..."]);
    tokens = { access_token: "SECRET-ACCESS", refresh_token: "SECRET-REFRESH", expires_in: 300 };
    await emitEvent(s.page, "auth://done", tokens);
    await called(s, "orders_fetch");
    assert.deepEqual(await outputJson(s.page), { tokens: ["access_token", "refresh_token", "expires_in"] });
    assert.ok((await toasts(s.page)).includes("Login finished. Tokens saved."));
    assert.equal(s.callsOf("orders_fetch")[0].accessToken, "SECRET-ACCESS");
    assert.equal(s.callsOf("history_backup_status").length, 0, "no restore offer after a sign-in");
    fetchGate.resolve();
    await s.page.waitForFunction(() => document.querySelector(".orders-empty"));
    const html = await s.page.content();
    assert.ok(!html.includes("SECRET"), "no token value in the page");
    await s.close();
  });

  it("reports a failed sign-in as an error", async () => {
    const s = await openOrders({ auth_get_saved_tokens: null, auth_start_in_app: null });
    await s.page.click("#fetch-btn");
    await called(s, "auth_start_in_app");
    await s.page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Login window"));
    await emitEvent(s.page, "auth://done", JSON.stringify("token exchange: 400:<b>invalid_grant</b>"));
    await s.page.waitForFunction(() => document.getElementById("output").textContent.includes("error"));
    assert.deepEqual(await outputJson(s.page), { error: "token exchange: 400:<b>invalid_grant</b>" });
    const shown = await toasts(s.page);
    assert.ok(shown.includes("Login failed: The service refused the request."), JSON.stringify(shown));
    assert.ok(!shown.includes("Login finished. Tokens saved."));
    assert.equal(await s.page.$$eval(".toast-body b", (n) => n.length), 0);
    assert.equal(s.callsOf("orders_fetch").length, 0);
    await s.close();
  });

  for (const choice of ["restore", "cancel"]) {
    it(`offers a newer backup before fetching (${choice})`, async () => {
      const s = await openOrders({
        auth_get_saved_tokens: { access_token: "A" }, auth_is_token_valid: true,
        history_backup_status: { backup_available: true, restore_recommended: true,
          latest_backup_path: "/b/2", latest_backup_history_size: 2048, current_history_size: 0 },
        history_list_backups: [{ path: "/b/2", modified: "2025-11-03T18:07:00Z", history_size: 2048, tag: null }],
        history_restore_backup: null, orders_fetch: fetchResult([]), telemetry_track_usage: null, network_status: {},
      });
      const outputs = [];
      await s.page.exposeFunction("__seeOutput", (text) => outputs.push(text));
      await s.page.evaluate(() => new MutationObserver(() =>
        window.__seeOutput(document.getElementById("output").textContent))
        .observe(document.getElementById("output"), { childList: true, characterData: true, subtree: true }));
      await s.page.click("#fetch-btn");
      await s.page.waitForSelector(".backup-overlay");
      assert.ok((await toasts(s.page)).includes(
        "A backup of your history looks newer (2.0 KB) than the current file (0 KB). Restore it before fetching?"));
      if (choice === "restore") await s.page.click(".backup-overlay .btn.attention");
      else await s.page.click(".backup-overlay .btn.surface");
      await called(s, "orders_fetch");
      if (choice === "restore") {
        assert.deepEqual(s.callsOf("history_restore_backup"), [{ backupDir: "/b/2" }]);
        assert.ok(outputs.some((o) => o.includes("History backup restored.")));
      } else {
        assert.equal(s.callsOf("history_restore_backup").length, 0);
        assert.ok(outputs.some((o) => o.includes("Backup restore skipped by user.")));
      }
      await s.close();
    });
  }

  it("fetches once when another page asked for it", async () => {
    const s = await openOrders({ auth_get_saved_tokens: null, auth_start_in_app: null },
      { session: { "app.pendingFetch": "1" } });
    await called(s, "auth_start_in_app");
    assert.equal(await s.page.evaluate(() => sessionStorage.getItem("app.pendingFetch")), null);
    await s.page.reload();
    await called(s, "bootstrap", 2);
    await s.page.waitForFunction(() => !document.querySelector("#global-spinner.is-visible"));
    assert.equal(s.callsOf("auth_get_saved_tokens").length, 1);
    await s.close();
  });
});

// Opens the page with cached orders already rendered.
async function openWithOrders(orders, commands = {}, options = {}) {
  const s = await openOrders({ orders_get_cached: { orders }, ...commands }, options);
  await s.page.waitForSelector(".order-section");
  return s;
}

const sectionKeys = (page, index = 0) => page.$$eval(
  `.order-accordion-body[data-order-index="${index}"] > .section`, (nodes) => nodes.map((n) => n.dataset.sectionKey));
const tableRows = (page, key, index = 0) => page.$$eval(
  `.order-accordion-body[data-order-index="${index}"] > .section[data-section-key="${key}"] tr`,
  (rows) => rows.map((r) => [r.querySelector("th").textContent, r.querySelector("td").textContent]));

const NO_ORDERS_YET = "No orders yet. Press Fetch Orders to sign in and fetch your orders.";

// The cached orders come from a local file and never wait for the start-up check, whose requests
// can take many seconds; the check's answer is applied when it comes.
describe("start-up shows local data first", () => {
  const hangs = () => new Promise(() => {});
  const cases = [
    { name: "cached orders while the start-up check does not answer", bootstrap: hangs,
      cached: { orders: [cashOrder(), financeOrder()] }, sections: 2, status: "Loaded local data." },
    { name: "no cached orders while the start-up check does not answer", bootstrap: hangs,
      cached: [], sections: 0, status: NO_ORDERS_YET },
    { name: "cached orders when the start-up check fails", bootstrap: reject("start-up check failed"),
      cached: [cashOrder()], sections: 1, status: "Loaded local data.",
      output: { error: "start-up check failed" } },
    { name: "no snapshot at all after the check answered", bootstrap: { had_cache: false, network: {} },
      cached: null, sections: 0, status: NO_ORDERS_YET, output: { had_cache: false, network: {} } },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const s = await env.open("index.html",
        { commands: startCommands({ bootstrap: c.bootstrap, orders_get_cached: c.cached }) });
      await called(s, "orders_get_cached");
      await s.page.waitForFunction((text) => document.getElementById("status").textContent === text, c.status);
      await s.page.waitForFunction(() => !document.querySelector("#global-spinner.is-visible"));
      assert.equal(await s.page.$$eval("#details .order-section", (n) => n.length), c.sections);
      if (c.sections) {
        // The milestone strips do not wait either.
        await called(s, "order_derived_state_from_order", c.sections);
        await s.page.waitForFunction((n) => document.querySelectorAll(".order-timeline-step.is-done").length > n,
          c.sections);
      }
      if (c.output) {
        await s.page.waitForFunction(() => document.getElementById("output").textContent.trim() !== "");
        assert.deepEqual(await outputJson(s.page), c.output);
      }
      assert.equal(await s.page.$$eval(".orders-empty", (n) => n.length), 0);
      await s.close();
    });
  }

  it("asks for the cached orders and the settings beside the theme list, not after the start's other calls", async () => {
    // The theme list is held: the calls the page makes meanwhile are the ones it makes together.
    const themes = deferred();
    const s = await env.open("index.html", { commands: startCommands({
      settings_list_themes: () => themes.promise, orders_get_cached: [cashOrder(), financeOrder()],
      settings_get: { "privacy.mask_tail_rn": 4 } }) });
    await called(s, "settings_list_themes");
    await called(s, "orders_get_cached");
    await called(s, "settings_get");
    assert.deepEqual(s.calls.map((c) => c.cmd).sort(), ["orders_get_cached", "settings_get", "settings_list_themes"]);
    themes.resolve(["slate"]);
    await s.page.waitForSelector("#details .order-section:nth-child(2)");
    assert.equal(await s.page.textContent("#status"), "Loaded local data.");
    // Each is asked once: the early answers are the ones the page uses.
    for (const cmd of ["orders_get_cached", "settings_get", "storage_private_status", "telemetry_should_prompt"]) {
      assert.equal(s.callsOf(cmd).length, 1, cmd);
    }
    await s.close();
  });

  it("applies the start-up check's answer when it comes, over the orders already shown", async () => {
    const check = deferred();
    const s = await env.open("index.html", { commands: startCommands({
      bootstrap: () => check.promise, orders_get_cached: [cashOrder(), financeOrder()] }) });
    await s.page.waitForSelector("#details .order-section:nth-child(2)");
    assert.equal(await s.page.textContent("#output"), "");
    const answer = { banner: { id: 7, title: "Delivery news", text: "Hello", url: "https://example.test/n" },
      had_cache: true, network: {} };
    check.resolve(answer);
    await s.page.waitForSelector("#banner-overlay.is-visible");
    assert.equal(await s.page.textContent("#banner-title"), "Delivery news");
    assert.deepEqual(await outputJson(s.page), answer);
    assert.equal(await s.page.$$eval("#details .order-section", (n) => n.length), 2);
    assert.equal(await s.page.textContent("#status"), "Loaded local data.");
    await s.close();
  });

  it("keeps the orders of a fetch that finished before the cached orders were read", async () => {
    const cache = deferred();
    const fresh = cashOrder({ order: { referenceNumber: "RN900000001" } });
    const s = await env.open("index.html", {
      commands: startCommands({
        orders_get_cached: () => cache.promise,
        auth_get_saved_tokens: { access_token: "A", refresh_token: "R" }, auth_is_token_valid: true,
        history_backup_status: { backup_available: false }, orders_fetch: fetchResult([fresh]),
        telemetry_track_usage: null, network_status: {},
      }),
      session: { "app.pendingFetch": "1" },
    });
    await called(s, "network_status");
    cache.resolve([cashOrder(), financeOrder()]);
    await s.page.waitForFunction(() => !document.querySelector("#global-spinner.is-visible"));
    await s.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.equal(await s.page.$$eval("#details .order-section", (n) => n.length), 1);
    assert.match(await s.page.textContent(".order-head-left-top strong"), /RN900000001/);
    assert.notEqual(await s.page.textContent("#status"), "Loaded local data.");
    await s.close();
  });
});

describe("an import at the first start", () => {
  const FILES = ["settings.json", "zezuv_tokens.json", "zezuv_orders.json", "zezuv_order_history.json"];
  const storageStatus = (present) => ({ private_dir: "/p", legacy_hint_root: "/old", legacy_hint_private: null,
    files: FILES.map((name) => ({ name, path: `/p/${name}`, exists: present || name === "settings.json" })) });
  // The native side before and after the import: the start's answers, then the imported files'.
  const importCommands = (state, after = {}) => startCommands({
    storage_private_status: () => storageStatus(state.imported),
    storage_import_private_data: () => {
      state.imported = true;
      return { copied: FILES.slice(1), skipped: ["settings.json"], missing: [], source: "/old/data/private" };
    },
    orders_get_cached: () => (state.imported ? [cashOrder(), financeOrder()] : null),
    settings_get: () => (state.imported ? after.settings ?? {} : {}),
    locale_get_language: () => (state.imported ? after.language ?? "en" : "en"),
    locale_get_translations: (args) => (args.lang === "de" ? DE : EN),
  });

  it("shows the imported orders when the dialog closes, with the imported settings", async () => {
    const state = { imported: false };
    const s = await env.open("index.html", { commands: importCommands(state,
      { settings: { "privacy.mask_tail_vin": 3 } }) });
    await s.page.waitForSelector(".storage-overlay");
    await s.page.click(".storage-actions .btn.primary");
    await s.page.waitForSelector("#details .order-section:nth-child(2)");
    await s.page.waitForSelector(".storage-overlay", { state: "detached" });
    assert.equal(await s.page.textContent("#status"), "Loaded local data.");
    assert.equal(await s.page.$$eval(".orders-empty", (n) => n.length), 0);
    assert.equal(s.callsOf("orders_get_cached").length, 2, "asked again after the import");
    assert.equal(await s.page.evaluate(async () => (await import("./js/orders.js")).pageState.maskTailVin), 3);
    await s.close();
  });

  it("loads the page again in the imported interface language", async () => {
    const state = { imported: false };
    const s = await env.open("index.html", { commands: importCommands(state, { language: "de" }) });
    await s.page.waitForSelector(".storage-overlay");
    await s.page.click(".storage-actions .btn.primary");
    await s.page.waitForFunction(() => document.documentElement.lang === "de");
    await s.page.waitForSelector("#details .order-section:nth-child(2)");
    assert.equal(await s.page.textContent("#status"), DE["Loaded local data."]);
    assert.equal(await s.page.$$eval(".storage-overlay", (n) => n.length), 0, "the import is not offered again");
    await s.close();
  });
});

describe("order list and milestone strip", () => {
  it("renders zero, one and two orders", async () => {
    const empty = await openOrders({ orders_get_cached: { orders: [] } });
    assert.equal(await empty.page.$$eval(".orders-empty", (n) => n.length), 0, "an empty cache renders nothing");
    assert.equal(await empty.page.textContent("#status"), NO_ORDERS_YET);
    await empty.close();

    const one = await openWithOrders([cashOrder()]);
    await one.page.waitForSelector('.order-accordion-body[data-order-index="0"] > .section[data-section-key="order"]');
    assert.equal(await one.page.textContent("#status"), "Loaded local data.");
    assert.equal(await one.page.textContent(".order-head-left-top strong"), `Order Details \u2014 #${REF}`);
    assert.equal(await one.page.textContent(".order-head-model"), "Model 3 Long Range");
    assert.equal(await one.page.textContent(".order-head-vin-row .text-muted"), `VIN: ${VIN}`);
    await one.close();

    const two = await openWithOrders([cashOrder(), financeOrder({ order: { modelCode: null, legacyModelCode: null } })]);
    const open = await two.page.$$eval(".order-section > .section-body", (n) => n.map((b) => b.style.display !== "none"));
    assert.deepEqual(open, [false, false]);
    assert.equal(await two.page.$$eval(".order-section:nth-child(2) .order-head-model", (n) => n.length), 0);
    await two.page.click(".order-section:nth-child(2) .order-header");
    await two.page.waitForSelector('.order-accordion-body[data-order-index="1"] > .section');
    await two.close();
  });

  it("shows the milestone strip and asks the derived state once per order", async () => {
    const s = await openWithOrders([cashOrder(), financeOrder()]);
    await s.page.waitForFunction(() => document.querySelectorAll(".order-timeline-step.is-done").length === 4);
    const steps = await s.page.$$eval(".order-section:first-child .order-timeline-step", (nodes) => nodes.map((n) => ({
      cls: n.className, label: n.querySelector(".order-timeline-label").textContent,
      date: n.querySelector(".order-timeline-date")?.textContent ?? null })));
    assert.deepEqual(steps.map((x) => x.label), ["Ordered", "VIN assigned", "Production completed",
      "Arrived at delivery center", "Ready for pickup", "Pickup"]);
    assert.deepEqual(steps.map((x) => x.cls), [
      "order-timeline-step is-done line-start", "order-timeline-step line-middle",
      "order-timeline-step is-done line-middle", "order-timeline-step line-middle",
      "order-timeline-step line-middle", "order-timeline-step line-end"]);
    assert.equal(steps[0].date, "2025-01-02");
    assert.equal(steps[1].date, null, "no VIN date while no VIN is assigned");
    assert.notEqual(steps[2].date, "2025-02-10T10:00:00Z");
    await s.page.click("#privacy-btn");
    await s.page.click("#privacy-btn");
    await s.page.waitForFunction(() => document.querySelectorAll(".order-timeline-step.is-done").length === 4);
    assert.equal(s.callsOf("order_derived_state_from_order").length, 2);
    assert.deepEqual(s.callsOf("order_derived_state_from_order")[0],
      { orderReference: REF, detailedOrder: cashOrder() });
    await s.close();
  });

  it("opens an order without reference with only Ordered done", async () => {
    const s = await openWithOrders([cashOrder({ order: { referenceNumber: undefined } })]);
    await s.page.waitForSelector('.order-accordion-body > .section[data-section-key="history"]');
    assert.equal(await s.page.textContent(".order-head-left-top strong"), "Order Details \u2014 #N/A");
    assert.equal(await s.page.$$eval(".order-timeline-step.is-done", (n) => n.length), 1);
    assert.equal(s.callsOf("order_derived_state_from_order").length, 0);
    assert.deepEqual(await sectionKeys(s.page), ["order", "config", "delivery", "financing", "history"]);
    await s.close();
  });

  it("builds the vehicle picture address from checked option codes only", async () => {
    const s = await openWithOrders([
      cashOrder(),
      financeOrder({ order: { referenceNumber: "RN5" } }),
      cashOrder({ order: { referenceNumber: "RN3", modelCode: null, mktOptions: 'APBS,MT322");x:url("http://evil/' } }),
      cashOrder({ order: { referenceNumber: "RN4", modelCode: null, mktOptions: "APBS" } }),
    ]);
    const pictures = await s.page.$$eval(".order-head-main > div:nth-child(2)", (nodes) =>
      nodes.map((n) => [n.className, n.style.backgroundImage]));
    const base = "https://static-assets.zezuv.com/configurator/compositor";
    assert.deepEqual(pictures, [
      ["order-head-vehicle-image", `url("${base}?options=$APBS,$MT322,$PPSW&view=STUD_3QTR&model=m3&size=920&bkba_opt=1")`],
      ["order-head-vehicle-image", `url("${base}?options=$APBS&view=STUD_3QTR&model=m3&size=920&bkba_opt=1")`],
      ["order-head-empty", ""],
      ["order-head-vehicle-image", `url("${base}?options=$MTY62&view=STUD_3QTR&model=my&size=920&bkba_opt=1")`],
    ]);
    await s.close();
  });
});

describe("detail sections", () => {
  it("fills the sections of a cash order", async () => {
    const s = await openWithOrders([cashOrder()]);
    await s.page.waitForSelector('.order-accordion-body > .section[data-section-key="history"]');
    assert.deepEqual(await sectionKeys(s.page), ["order", "config", "delivery", "financing", "timeline", "history"]);
    assert.deepEqual(await tableRows(s.page, "order"),
      [["Order ID", REF], ["Status", "BOOKED"], ["VIN", VIN], ["Vehicle Odometer", "12 km"]]);
    assert.deepEqual(await tableRows(s.page, "config"), [["APBS", "Autopilot"], ["PPSW", "Pearl White"]]);
    assert.deepEqual(await tableRows(s.page, "delivery"), [
      ["Delivery Center", "Berlin Store"], ["Delivery Appointment Date", "2025-03-04 10:00"],
      ["ETA to Delivery Center", "2025-03-01"], ["Address", "Main St 1"], ["City", "Berlin"], ["Postal Code", ""],
      ["Phone", "+49 30 1234"], ["Email", "store@example.test"]]);
    assert.deepEqual(await tableRows(s.page, "financing"), [
      ["Payment Type", "Cash"], ["Amount Paid", "0"], ["Payment Method", "WIRE"], ["Amount Due", "41000"]]);
    const collapsed = await s.page.$$eval('.order-accordion-body > .section > .section-body',
      (nodes) => nodes.map((n) => n.style.display === "none"));
    assert.deepEqual(collapsed, [false, true, false, true, false, false]);
    await s.close();
  });

  it("fills the sections of a financed order and keeps the stored section order", async () => {
    const s = await openWithOrders([financeOrder({ view: { financing: { mode: "LOAN", interestRate: 2.99 } } })], {},
      { local: { "ui.section.order": JSON.stringify(["history", "history", "bogus", "order"]) } });
    await s.page.waitForSelector('.order-accordion-body > .section[data-section-key="timeline"]');
    assert.deepEqual(await sectionKeys(s.page), ["history", "order", "delivery", "financing", "timeline"]);
    assert.deepEqual(await tableRows(s.page, "order"),
      [["Order ID", "RN998877665"], ["Status", "ORDERED"], ["VIN", "unknown"]]);
    assert.deepEqual(await tableRows(s.page, "delivery"), [["Delivery Center", "Hamburg Hub"], ["Delivery Window", "April"]]);
    assert.deepEqual(await tableRows(s.page, "financing"), [["Interest Rate", "2.99 %"]]);
    await s.close();
  });

  it("shows financing products and skips empty texts", async () => {
    const s = await openWithOrders([financeOrder()], {}, { local: { "ui.section.order": "not json" } });
    await s.page.waitForSelector('.order-accordion-body > .section[data-section-key="history"]');
    assert.deepEqual(await sectionKeys(s.page), ["order", "delivery", "financing", "timeline", "history"]);
    assert.deepEqual(await tableRows(s.page, "financing"), [["Term (months)", "0"], ["Interest Rate", "2.99 %"]]);
    await s.close();
  });
});

// History rows: a changed and an added row shown, two ignored ones.
const HISTORY = [
  { operation: "changed", key: "Delivery Window", value: "May", old_value: "April", timestamp: "2025-01-01", ignored: false },
  { operation: "added", key: "details.raw.a", value: "1", timestamp: "2025-01-02", ignored: true },
  { operation: "added", key: "Order Status", value: "BOOKED", timestamp: "2025-01-03", ignored: false },
  { operation: "removed", key: "details.raw.b", old_value: "2", timestamp: "2025-01-04", ignored: true },
];

const historyRows = (page) => page.$$eval(".section[data-section-key='history'] tr.history-row", (rows) =>
  rows.map((r) => [r.dataset.viewIndex, r.querySelector("th").textContent, r.querySelector(".history-key").textContent]));

describe("history section", () => {
  it("asks for the history before the timeline: the native side answers them in that order", async () => {
    const timeline = deferred();
    const s = await openWithOrders([cashOrder()], {
      history_get_by_order: [{ operation: "added", key: "K", value: "v", timestamp: "2025-01-01", ignored: false }],
      timeline_from_order: () => timeline.promise,
    });
    await called(s, "timeline_from_order");
    const asked = s.calls.map((c) => c.cmd).filter((cmd) => cmd === "history_get_by_order" || cmd === "timeline_from_order");
    assert.deepEqual(asked, ["history_get_by_order", "timeline_from_order"]);
    timeline.resolve([]);
    await s.page.waitForSelector(".section[data-section-key='history'] tr.history-row");
    assert.deepEqual(await sectionKeys(s.page), ["order", "config", "delivery", "financing", "timeline", "history"]);
    await s.close();
  });

  it("shows each key as delivered, untranslated in English and German, masked in privacy mode", async () => {
    const rows = [
      { operation: "changed", key: "Delivery Window", value: "May", old_value: "April", timestamp: "2025-01-01", ignored: false },
      // A key that is also a text key whose English text differs.
      { operation: "added", key: "Share VIN", value: "yes", timestamp: "2025-01-02", ignored: false },
      { operation: "added", key: "details.tasks.registration.orderDetails.vin", value: VIN, timestamp: "2025-01-03", ignored: false },
      { operation: "added", key: `Pickup of ${REF} moved`, value: "x", timestamp: "2025-01-04", ignored: false },
    ];
    const cases = [
      ["en", EN, false, ["Delivery Window", "Share VIN", "details.tasks.registration.orderDetails.vin", `Pickup of ${REF} moved`]],
      ["en", EN, true, ["Delivery Window", "Share VIN", "details.tasks.registration.orderDetails.vin", "Pickup of RN112XXXXXX moved"]],
      ["de", DE, false, ["Delivery Window", "Share VIN", "details.tasks.registration.orderDetails.vin", `Pickup of ${REF} moved`]],
      ["de", DE, true, ["Delivery Window", "Share VIN", "details.tasks.registration.orderDetails.vin", "Pickup of RN112XXXXXX moved"]],
    ];
    for (const [language, translations, privacy, keys] of cases) {
      const label = `${language}, privacy ${privacy}`;
      const s = await openWithOrders([cashOrder()], {
        locale_get_language: language, locale_get_translations: translations, history_get_by_order: rows,
      }, { local: { "ui.privacy": privacy ? "1" : "0" } });
      await s.page.waitForSelector("tr.history-row");
      assert.deepEqual((await historyRows(s.page)).map((row) => row[2]), keys, label);
      await s.close();
    }
  });

  it("shows the rows of each mode with their view indexes and deletes by view index", async () => {
    const s = await openWithOrders([cashOrder()], { history_get_by_order: HISTORY, history_delete_entry: null },
      { local: { "ui.debug.visible": "1", "ui.history.sort": "desc" } });
    await s.page.waitForSelector("tr.history-row");
    assert.deepEqual(await historyRows(s.page), [["2", "2025-01-03", "Order Status"], ["0", "2025-01-01", "Delivery Window"]]);
    assert.deepEqual(s.callsOf("history_get_by_order")[0],
      { orderReference: REF, detailsMode: false, shareMode: false, allKeysMode: false });
    assert.deepEqual(await s.page.$$eval(".history-mode-btn", (n) => n.map((b) => b.textContent)),
      ["Standard", "Details", "All", "Ignored"]);
    await s.page.click(".history-mode-btn[data-mode='ignored']");
    await s.page.waitForFunction(() => document.querySelector("tr.history-row")?.dataset.viewIndex === "3");
    assert.deepEqual(await historyRows(s.page), [["3", "2025-01-04", "details.raw.b"], ["1", "2025-01-02", "details.raw.a"]]);
    assert.deepEqual(s.callsOf("history_get_by_order").at(-1),
      { orderReference: REF, detailsMode: true, shareMode: false, allKeysMode: true });
    assert.equal(await s.page.evaluate(() => localStorage.getItem("ui.history.mode")), "ignored");
    assert.equal(await s.page.getAttribute(".history-mode-btn.active", "aria-pressed"), "true");
    // The second ignored row in list order is view index 3.
    await s.page.click("tr.history-row[data-view-index='3'] .entry-delete-btn");
    await s.page.waitForSelector(".history-delete-overlay");
    assert.equal(await s.page.textContent(".history-delete-preview"), "2025-01-04\ndetails.raw.b\n2");
    await s.page.click(".history-delete-overlay .btn.attention");
    await called(s, "history_delete_entry");
    assert.deepEqual(s.callsOf("history_delete_entry")[0],
      { orderReference: REF, viewIndex: 3, detailsMode: true, allKeysMode: true });
    await s.page.waitForFunction(() => [...document.querySelectorAll(".toast-body")].some((n) => n.textContent === "History entry deleted."));
    await s.close();
  });

  it("drops the ignored mode without developer controls", async () => {
    const s = await openWithOrders([cashOrder()], { history_get_by_order: HISTORY }, { local: { "ui.history.mode": "ignored" } });
    await s.page.waitForSelector("tr.history-row");
    assert.deepEqual(await s.page.$$eval(".history-mode-btn", (n) => n.map((b) => b.dataset.mode)), ["standard", "details", "all"]);
    assert.equal(await s.page.evaluate(() => localStorage.getItem("ui.history.mode")), "standard");
    assert.deepEqual((await historyRows(s.page)).map((r) => r[0]), ["0", "2"]);
    await s.close();
  });

  it("asks before deleting, Cancel focused: cancel, a click beside the dialog and Escape keep the entry", async () => {
    const s = await openWithOrders([cashOrder()], { history_get_by_order: HISTORY, history_delete_entry: null });
    await s.page.waitForSelector("tr.history-row");
    for (const close of ["cancel", "overlay", "escape"]) {
      await s.page.click("tr.history-row[data-view-index='0'] .entry-delete-btn");
      await s.page.waitForSelector(".history-delete-overlay");
      assert.equal(await s.page.evaluate(() => document.activeElement.textContent), "Cancel", "the safe choice");
      if (close === "cancel") await s.page.click(".history-delete-overlay .btn.surface");
      if (close === "overlay") await s.page.$eval(".history-delete-overlay", (n) => n.click());
      if (close === "escape") await s.page.keyboard.press("Escape");
      await s.page.waitForFunction(() => !document.querySelector(".history-delete-overlay"));
      assert.equal(await s.page.evaluate(() => document.activeElement.matches(
        "tr.history-row[data-view-index='0'] .entry-delete-btn")), true, `${close}: the focus is back on the delete button`);
    }
    assert.equal(s.callsOf("history_delete_entry").length, 0);
    await s.close();
  });

  it("after a delete, the focus goes to the entry now in its place, else the last one, else the toggle", async () => {
    const note = (day) => ({ operation: "added", key: "Manual note", value: `Note ${day}`, timestamp: `2025-01-0${day}`, ignored: false });
    // entries shown before the delete, the one deleted (by place), what the focus then is on
    const cases = [
      ["the first of three", [1, 2, 3], 0, "2025-01-02"],
      ["the middle one", [1, 2, 3], 1, "2025-01-03"],
      ["the last one", [1, 2, 3], 2, "2025-01-02"],
      ["the only one", [1], 0, "toggle"],
    ];
    for (const [label, days, place, expected] of cases) {
      let shown = days.map(note);
      const s = await openWithOrders([cashOrder()], {
        history_get_by_order: () => shown,
        history_delete_entry: ({ viewIndex }) => { shown = shown.filter((_, i) => i !== viewIndex); return null; },
      });
      await s.page.waitForSelector("tr.history-row");
      await s.page.click(`tr.history-row[data-view-index='${place}'] .entry-delete-btn`);
      await s.page.waitForSelector(".history-delete-overlay");
      await s.page.click(".history-delete-overlay .btn.attention");
      await s.page.waitForFunction((count) => document.querySelectorAll(
        ".section[data-section-key='history'] tr.history-row").length === count, days.length - 1);
      await s.page.waitForFunction(() => [...document.querySelectorAll(".toast-body")].some((n) => n.textContent === "History entry deleted."));
      const focused = await s.page.evaluate(() => {
        const active = document.activeElement;
        if (active?.matches(".section[data-section-key='history'] > .section-header .toggle")) return "toggle";
        if (active?.matches("tr.history-row .entry-delete-btn")) return active.closest("tr").querySelector("th").textContent;
        return active?.tagName ?? null;
      });
      assert.equal(focused, expected, label);
      await s.close();
    }
  });

  it("a rebuilt history or timeline keeps the focus on the control that rebuilt it", async () => {
    const note = { operation: "added", key: "Manual note", value: "Note", timestamp: "2025-01-02", ignored: false };
    // what the user does, the control that must hold the focus afterwards, the call whose answer
    // rebuilds the section
    const cases = [
      ["a history mode pressed", async (page) => page.click(".history-mode-btn[data-mode='details']"),
        ".history-mode-btn[data-mode='details']", "history_get_by_order"],
      ["the history order chosen", async (page) => {
        await page.focus("#history-sort-select-0");
        await page.selectOption("#history-sort-select-0", "desc");
      }, "#history-sort-select-0", "history_get_by_order"],
      ["the timeline order chosen", async (page) => {
        await page.focus("#timeline-sort-select-0");
        await page.selectOption("#timeline-sort-select-0", "desc");
      }, "#timeline-sort-select-0", "timeline_from_order"],
      ["an entry added", async (page) => {
        await page.click(".section[data-section-key='history'] .history-controls > .btn");
        await page.fill(".manual-entry-textarea", "Picked up plates");
        await page.click(".manual-entry-overlay .btn.primary");
      }, ".section[data-section-key='history'] .history-controls > .btn", "history_get_by_order"],
    ];
    for (const [label, act, holder, rebuildCall] of cases) {
      const s = await openWithOrders([cashOrder()], { history_get_by_order: [note], history_add_manual_entry: null });
      await s.page.waitForSelector("tr.history-row");
      await s.page.waitForSelector(".section[data-section-key='timeline']");
      const section = `.section[data-section-key='${rebuildCall === "timeline_from_order" ? "timeline" : "history"}']`;
      await s.page.evaluate((selector) => { document.querySelector(selector).built = "before"; }, section);
      await act(s.page);
      await s.page.waitForFunction((selector) => document.querySelector(selector)?.built === undefined, section);
      const focus = await s.page.evaluate((selector) => {
        const active = document.activeElement;
        return { held: active === document.querySelector(selector), on: active?.tagName };
      }, holder);
      assert.equal(focus.held, true, `${label}: focus on ${focus.on}`);
      await s.close();
    }
  });

  it("adds a manual entry only with a text and rebuilds history and timeline", async () => {
    const s = await openWithOrders([cashOrder()], { history_add_manual_entry: null });
    await s.page.waitForSelector(".section[data-section-key='history'] .history-controls .btn");
    const historyCalls = s.callsOf("history_get_by_order").length;
    const timelineCalls = s.callsOf("timeline_from_order").length;
    await s.page.click(".section[data-section-key='history'] .history-controls > .btn");
    await s.page.waitForSelector(".manual-entry-overlay");
    const today = await s.page.evaluate(() => {
      const d = new Date();
      return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
    });
    assert.equal(await s.page.inputValue(".manual-entry-input"), today);
    await s.page.fill(".manual-entry-textarea", "   ");
    await s.page.click(".manual-entry-overlay .btn.primary");
    await s.page.waitForFunction(() => [...document.querySelectorAll(".toast-body")].some((n) => n.textContent === "Please enter a text."));
    assert.ok(await s.page.$(".manual-entry-overlay"), "the dialog stays open");
    await s.page.fill(".manual-entry-input", "");
    await s.page.fill(".manual-entry-textarea", "  Picked up plates  ");
    await s.page.click(".manual-entry-overlay .btn.primary");
    await called(s, "history_add_manual_entry");
    assert.deepEqual(s.callsOf("history_add_manual_entry")[0], { orderReference: REF, date: "", text: "Picked up plates" });
    await s.page.waitForFunction(() => [...document.querySelectorAll(".toast-body")].some((n) => n.textContent === "Entry saved."));
    assert.equal(s.callsOf("history_get_by_order").length, historyCalls + 1);
    assert.equal(s.callsOf("timeline_from_order").length, timelineCalls + 1);
    await s.close();
  });

  it("rebuilds in place: the section keeps its place on screen and its collapse state", async () => {
    const many = Array.from({ length: 30 }, (_, i) => ({ operation: "added", key: `K${i}`, value: `v${i}`,
      timestamp: "2025-01-01", ignored: false }));
    const s = await openWithOrders([cashOrder()], { history_get_by_order: many });
    await s.page.waitForSelector("tr.history-row");
    await s.page.evaluate(() => document.querySelector(".section[data-section-key='history']").scrollIntoView());
    await s.page.evaluate(() => window.scrollBy(0, -200));
    // The rows near the screen take their real height once the browser has laid them out: the
    // place on screen is the one painted.
    await s.page.waitForFunction(() => document.querySelector(".section[data-section-key='history'] .entry-rows tr")
      ?.checkVisibility({ contentVisibilityAuto: true }));
    const before = await s.page.evaluate(() => document.querySelector(".section[data-section-key='history']").getBoundingClientRect().top);
    await s.page.selectOption(".history-sort-select#history-sort-select-0", "desc");
    await s.page.waitForFunction(() => document.querySelector("tr.history-row .history-key").textContent === "K29");
    const afterTop = await s.page.evaluate(() => document.querySelector(".section[data-section-key='history']").getBoundingClientRect().top);
    assert.ok(Math.abs(afterTop - before) < 1, `${before} -> ${afterTop}`);
    // Collapsed, a mode change keeps it collapsed without storing the state again.
    await s.page.click(".section[data-section-key='history'] > .section-header");
    await s.page.evaluate(() => import("/js/orders.js").then((m) => m.setHistoryMode("details", { orderIndex: 0 })));
    assert.equal(await s.page.$eval(".section[data-section-key='history'] > .section-body", (n) => n.style.display), "none");
    assert.equal(await s.page.evaluate(() => localStorage.getItem("ui.collapse.history")), "1");
    await s.close();
  });

  it("cuts a long history into boxes of rows that join into one table", async () => {
    const history = Array.from({ length: 120 }, (_, i) => ({ operation: "changed", key: `Field ${i}`,
      old_value: `old ${i}`, value: `new ${i}`, timestamp: "2024-01-01", ignored: false }));
    const s = await openWithOrders([cashOrder()], { history_get_by_order: history },
      { local: { "ui.section.order": JSON.stringify(["history", "timeline"]) } });
    await s.page.waitForSelector("tr.history-row[data-view-index='119']");
    assert.equal(await s.page.locator(".section[data-section-key='history'] .entry-rows").count(), 3);
    await s.page.evaluate(() => document.querySelector("tr.history-row[data-view-index='38']").scrollIntoView());
    await s.page.waitForFunction(() => document.querySelector("tr.history-row[data-view-index='40']")
      ?.checkVisibility({ contentVisibilityAuto: true }));
    // The last row of one box and the first of the next meet, one line between them.
    const seam = await s.page.evaluate(() => {
      const [last, first] = [39, 40].map((i) => document.querySelector(`tr.history-row[data-view-index='${i}']`));
      const cell = getComputedStyle(first.querySelector("th"));
      return { gap: first.getBoundingClientRect().top - last.getBoundingClientRect().bottom,
        top: cell.borderTopWidth, bottom: getComputedStyle(last.querySelector("th")).borderBottomWidth };
    });
    assert.ok(Math.abs(seam.gap) < 1, `the boxes are ${seam.gap}px apart`);
    assert.deepEqual([seam.top, seam.bottom], ["0px", "1px"]);
    await s.close();
  });

  it("opens a long history and timeline with their first box of rows, fills the rest after, masked as their own order", async () => {
    // An earlier VIN is masked wherever it stands only through the replacements the history's own
    // rows give; opening another order changes them before the later rows are made.
    const OLD_VIN = "ZZVOLD7EB0NF65432";
    const history = Array.from({ length: 120 }, (_, i) => ({ operation: "changed", key: `Field ${i}`,
      old_value: `old ${i}`, value: `new ${i}`, timestamp: "2024-01-01", ignored: false }));
    history[0] = { operation: "changed", key: "VIN", old_value: OLD_VIN, value: VIN, timestamp: "2024-01-01", ignored: false };
    history[100].key = `Earlier car ${OLD_VIN}`;
    const timeline = Array.from({ length: 120 }, (_, i) => ({ key: `Event ${i}`, value: `v${i}`,
      timestamp: "2024-02-01" }));
    timeline[100].value = `Earlier car ${OLD_VIN}`;
    const answer = deferred();
    const s = await openWithOrders([cashOrder()],
      { history_get_by_order: () => answer.promise, timeline_from_order: timeline },
      { local: { "ui.privacy": "1", "ui.section.order": JSON.stringify(["history", "timeline"]) } });
    await s.page.evaluate(async () => {
      const orders = await import("/js/orders.js");
      const observer = new MutationObserver(() => {
        const section = document.querySelector(".section[data-section-key='history']");
        if (!section) return;
        observer.disconnect();
        window.__inserted = [...section.querySelectorAll(".entry-rows")].map((box) =>
          [box.querySelectorAll("tr.history-row").length, box.getBoundingClientRect().height]);
        orders.setSensitiveReplacements(new Map());
      });
      observer.observe(document, { childList: true, subtree: true });
    });
    answer.resolve(history);
    await s.page.waitForSelector("tr.history-row[data-view-index='119']");
    assert.deepEqual(await s.page.evaluate(() => window.__inserted.slice(1)), [[0, 40 * 56], [0, 40 * 56]]);
    assert.equal(await s.page.evaluate(() => window.__inserted[0][0]), 40);
    const rows = await historyRows(s.page);
    assert.deepEqual(rows.map((row) => row[0]), history.map((_, i) => String(i)));
    const maskedOld = await s.page.textContent("tr.history-row[data-view-index='0'] .history-old");
    assert.notEqual(maskedOld, OLD_VIN);
    assert.equal(rows[100][2], `Earlier car ${maskedOld}`);
    await s.page.waitForFunction(() =>
      document.querySelectorAll(".section[data-section-key='timeline'] tbody tr").length === 120);
    assert.deepEqual((await timelineRows(s.page))[100].slice(1), ["Event 100", `Earlier car ${maskedOld}`]);
    await s.close();
  });

  it("keeps every row of a long history and timeline, and the page still when an off-screen history is rebuilt", async () => {
    // Rows far taller than the page's estimate: a history rebuilt out of sight must come back at
    // the height it had, or everything below it moves.
    const words = Array.from({ length: 80 }, (_, i) => `word${i}`).join(" ");
    const history = Array.from({ length: 200 }, (_, i) => ({ operation: "changed", key: `Field ${i}`,
      old_value: `old ${i} ${words}`, value: `new ${i} ${words}`, timestamp: "2024-01-01", ignored: false }));
    const timeline = Array.from({ length: 150 }, (_, i) => ({ key: `Event ${i}`, value: `v${i}`,
      timestamp: `2024-02-${String((i % 28) + 1).padStart(2, "0")}` }));
    const s = await openWithOrders([cashOrder()], {
      history_get_by_order: history, timeline_from_order: timeline, history_add_manual_entry: null,
    }, { local: { "ui.section.order": JSON.stringify(["history", "timeline"]) } });
    // The rows past each list's first box come after the opened order is painted.
    await s.page.waitForSelector("tr.history-row[data-view-index='199']");
    await s.page.waitForFunction(() =>
      document.querySelectorAll(".section[data-section-key='timeline'] tbody tr").length === 150);
    assert.deepEqual(await sectionKeys(s.page), ["history", "timeline", "order", "config", "delivery", "financing"]);
    const rows = await historyRows(s.page);
    assert.equal(rows.length, 200);
    assert.deepEqual(rows.at(-1), ["199", "2024-01-01", "Field 199"]);
    assert.equal(await s.page.textContent("tr.history-row[data-view-index='199'] .history-new"), `new 199 ${words}`);
    const events = await timelineRows(s.page);
    assert.equal(events.length, 150);
    assert.deepEqual(events.at(-1).slice(1), ["Event 149", "v149"]);

    const timelineTop = () => s.page.evaluate(() =>
      document.querySelector(".section[data-section-key='timeline']").getBoundingClientRect().top);
    // The timeline's rows laid out by the browser (it does so only near the screen, at its next
    // rendering after a change).
    const timelineLaidOut = () => s.page.waitForFunction(() =>
      document.querySelector(".section[data-section-key='timeline'] .entry-rows tr")
        ?.checkVisibility({ contentVisibilityAuto: true }));
    await s.page.evaluate(() => document.querySelector(".section[data-section-key='timeline']").scrollIntoView());
    await timelineLaidOut();
    const before = await timelineTop();
    const historyCalls = s.callsOf("history_get_by_order").length;
    // The sections now shown, to see them replaced by the rebuilt ones (not only asked for).
    await s.page.evaluate(() => {
      for (const key of ["history", "timeline"]) document.querySelector(`.section[data-section-key='${key}']`).dataset.shown = "before";
    });
    await s.page.click(".section[data-section-key='timeline'] .history-controls > .btn");
    await s.page.fill(".manual-entry-textarea", "Picked up plates");
    await s.page.click(".manual-entry-overlay .btn.primary");
    await s.page.waitForFunction(() => [...document.querySelectorAll(".toast-body")].some((n) => n.textContent === "Entry saved."));
    await s.page.waitForFunction(() => ["history", "timeline"].every((key) =>
      document.querySelector(`.section[data-section-key='${key}']:not([data-shown])`)));
    assert.equal(s.callsOf("history_get_by_order").length, historyCalls + 1);
    await timelineLaidOut();
    const after = await timelineTop();
    assert.ok(Math.abs(after - before) < 1, `the timeline moved from ${before} to ${after}`);
    assert.equal((await historyRows(s.page)).length, 200);
    await s.close();
  });

  it("shows values, copies entries and marks today's rows by the local date", async () => {
    const s = await openWithOrders([cashOrder()], {
      history_get_by_order: () => {
        const d = new Date();
        const today = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
        return [
          { operation: "removed", key: "Delivery Window", value: "removed", old_value: "April", timestamp: "2024-12-01", ignored: false },
          { operation: "changed", key: "Options", value: '["A","B"]', timestamp: today, ignored: false },
          { operation: "added", key: "Data", value: { vin: VIN, VIN: VIN, Vin: "A\\\"BCDEFGHIJ" }, timestamp: "2024-12-02", ignored: false },
        ];
      },
    });
    await s.page.waitForSelector("tr.history-row");
    const rows = await s.page.$$eval("tr.history-row", (n) => n.map((r) => ({
      isNew: r.classList.contains("history-row--new"), sign: r.querySelector(".history-indicator").textContent,
      cls: r.querySelector(".history-value").className })));
    assert.deepEqual(rows.map((r) => r.isNew), [false, true, false]);
    assert.deepEqual(rows.map((r) => r.sign), ["-", "\u2260", "+"]);
    assert.equal(await s.page.textContent("tr.history-row:nth-child(1) .history-value"), "April");
    assert.equal(await s.page.$$eval("tr.history-row:nth-child(2) .history-json", (n) => n.length), 1);
    await s.page.click("tr.history-row:nth-child(3) .history-json-toggle");
    assert.equal(await s.page.getAttribute("tr.history-row:nth-child(3) .history-json-toggle", "aria-expanded"), "true");
    const preview = await s.page.textContent("tr.history-row:nth-child(3) .history-json-panel pre");
    assert.ok(preview.includes('"vin": "5YJ3E7EBXNFXXXXXX"') && preview.includes('"VIN": "5YJ3E7EBXNFXXXXXX"'), preview);
    assert.ok(preview.includes('"Vin": "A\\\\\\"BCDEFGHIJ"'), preview);
    await s.page.click("tr.history-row:nth-child(2) .entry-copy-btn");
    await called(s, "clipboard_write");
    assert.match(s.callsOf("clipboard_write")[0].text, /^\d{4}-\d{2}-\d{2}\nOptions\n\[\n {2}"A",\n {2}"B"\n\]$/);
    await s.close();
  });

  it("marks rows of today in a zone west of Greenwich", async () => {
    // Read as midnight UTC, today's date would fall on yesterday here.
    const zone = "America/Los_Angeles";
    const today = new Intl.DateTimeFormat("en-CA", { timeZone: zone }).format(new Date());
    const s = await openWithOrders([cashOrder()], {
      history_get_by_order: [
        { operation: "added", key: "A", value: "1", timestamp: today, ignored: false },
        { operation: "added", key: "B", value: "2", timestamp: "1999-01-01", ignored: false },
        { operation: "added", key: "C", value: "3", timestamp: new Date().toISOString(), ignored: false },
      ],
    }, { contextOptions: { timezoneId: zone } });
    await s.page.waitForSelector("tr.history-row");
    assert.deepEqual(await s.page.$$eval("tr.history-row", (rows) =>
      rows.map((r) => r.classList.contains("history-row--new"))), [true, false, true]);
    await s.close();
  });
});

describe("history copy texts", () => {
  it("joins timestamp, key and values with the arrow rules", async () => {
    const s = await openWithOrders([cashOrder()]);
    const texts = await s.page.evaluate(() => import("/js/orders.js").then((m) => [
      m.buildHistoryCopyText({ operation: "changed", key: "K", value: "new", timestamp: "2025-01-01" }),
      m.buildHistoryCopyText({ operation: "added", key: "K", value: "new", timestamp: "2025-01-01" }),
      m.buildHistoryCopyText({ operation: "added", key: "K", value: "new", old_value: "old", timestamp: "" }),
      m.buildHistoryCopyText({ operation: "removed", key: "K", old_value: "old", timestamp: "2025-01-01" }),
      m.buildHistoryCopyText({ operation: "changed", key: "K", value: "REMOVED", old_value: "a", timestamp: "2025-01-01" }),
    ]));
    assert.deepEqual(texts, [
      "2025-01-01\nK\nnew", "2025-01-01\nK\n=>\nnew", "K\nold\n=>\nnew", "2025-01-01\nK\nold",
      "2025-01-01\nK\na\n=>\nremoved"]);
    await s.close();
  });

  it("treats a null value like a missing one, in the copy text and the delete preview", async () => {
    // The native side stores a manual note with "old_value": null.
    const note = { operation: "added", key: "Manual note", value: "Test drive booked", old_value: null,
      timestamp: "2025-01-05", ignored: false };
    const s = await openWithOrders([cashOrder()], { history_get_by_order: [note], history_delete_entry: null });
    const texts = await s.page.evaluate(() => import("/js/orders.js").then((m) => [
      m.buildHistoryCopyText({ operation: "changed", key: "K", value: "new", old_value: null, timestamp: "2025-01-01" }),
      m.buildHistoryCopyText({ operation: "changed", key: "K", value: null, old_value: "old", timestamp: "2025-01-01" }),
      m.buildHistoryCopyText({ operation: "removed", key: "K", value: null, old_value: "old", timestamp: "2025-01-01" }),
      m.buildHistoryCopyText({ operation: "other", key: "K", value: null, old_value: "old", timestamp: "2025-01-01" }),
      m.formatValueForCopy(null, {}, "K"),
    ]));
    assert.deepEqual(texts, ["2025-01-01\nK\nnew", "2025-01-01\nK\nold", "2025-01-01\nK\nold", "2025-01-01\nK", ""]);
    await s.page.waitForSelector("tr.history-row .entry-delete-btn");
    assert.equal(await s.page.textContent("tr.history-row .history-value"), "Test drive booked");
    await s.page.click("tr.history-row .entry-delete-btn");
    await s.page.waitForSelector(".history-delete-overlay");
    assert.equal(await s.page.textContent(".history-delete-preview"), "2025-01-05\nManual note\n=>\nTest drive booked");
    await s.close();
  });
});

describe("copy texts of an order opened before another", () => {
  it("copies a history and a timeline row masked with their own order's masks, as the screen shows them", async () => {
    // The earlier VIN is known as sensitive only from order A's own history; opening B replaces
    // the page's masks with B's.
    const OLD_VIN = "AAAAAAAA9BB999999";
    const note = `old car ${OLD_VIN} swapped`;
    const histories = {
      [REF]: [
        { operation: "changed", key: "VIN", old_value: OLD_VIN, value: VIN, timestamp: "2025-01-01", ignored: false },
        { operation: "added", key: "Manual note", value: note, old_value: null, timestamp: "2025-01-02", ignored: false },
      ],
      RN998877665: [{ operation: "added", key: "Delivery Window", value: "April", timestamp: "2025-01-03", ignored: false }],
    };
    const timelines = { [REF]: [{ timestamp: "2025-01-02", key: "Manual note", value: note }], RN998877665: [] };
    const s = await openWithOrders([cashOrder(), financeOrder({ order: { vin: "7SAYGDEE5PA000001" } })], {
      history_get_by_order: (args) => histories[args.orderReference],
      timeline_from_order: (args) => timelines[args.orderReference],
    }, { local: { "ui.privacy": "1", "ui.section.order": JSON.stringify(["history", "timeline"]) } });
    const body = (index) => `.order-accordion-body[data-order-index="${index}"]`;
    const indexOf = (ref) => s.page.$$eval(".order-section", (nodes, r) =>
      nodes.findIndex((n) => n.dataset.sectionKey === `order-${r}`), ref);
    const [a, b] = [await indexOf(REF), await indexOf("RN998877665")];
    await s.page.click(`.order-section:nth-child(${a + 1}) .order-header`);
    await s.page.waitForSelector(`${body(a)} .section[data-section-key='timeline'] tbody tr`);
    await s.page.click(`.order-section:nth-child(${b + 1}) .order-header`);
    await s.page.waitForSelector(`${body(b)} tr.history-row`);

    const shownNote = await s.page.textContent(`${body(a)} tr.history-row[data-view-index='1'] .history-value`);
    assert.ok(!shownNote.includes(OLD_VIN) && shownNote.startsWith("old car AAAAAAAAXBB"), shownNote);
    await s.page.click(`${body(a)} tr.history-row[data-view-index='1'] .entry-copy-btn`);
    await called(s, "clipboard_write");
    assert.equal(s.callsOf("clipboard_write")[0].text, `2025-01-02\nManual note\n=>\n${shownNote}`);
    const timelineRow = `${body(a)} .section[data-section-key='timeline'] tbody tr`;
    assert.equal(await s.page.textContent(`${timelineRow} .timeline-value`), shownNote);
    await s.page.click(`${timelineRow} .entry-copy-btn`);
    await called(s, "clipboard_write", 2);
    assert.equal(s.callsOf("clipboard_write")[1].text, `2025-01-02\nManual note\n${shownNote}`);
    await s.close();
  });
});

const TIMELINE = [
  { timestamp: "2025-01-01", key: "Delivery Window", value: "Jan" },
  { timestamp: "2025-02-01", key: " delivery   window ", value: "Feb" },
  { timestamp: "   ", key: "Undated", value: "x" },
  { timestamp: "2025-03-01", key: "DELIVERY WINDOW", value: "Mar" },
  { timestamp: "2025-03-02", key: "VIN", value: VIN },
  { timestamp: "2025-03-03", key: "Vehicle Odometer", value: 0 },
  { timestamp: "2025-03-04", key: "Flag", value: false },
  { timestamp: "2025-03-05", key: "Obj", value: { a: 1 } },
  { timestamp: "2025-03-06", key: "Gone", value: " REMOVED " },
  { timestamp: "2025-03-07", key: "Nothing", value: null },
];
const timelineRows = (page) => page.$$eval(".section[data-section-key='timeline'] tbody tr", (rows) => rows.map((r) => [
  r.querySelector("th").textContent, r.querySelector(".timeline-key").textContent,
  r.querySelector(".timeline-value")?.textContent ?? null]));

describe("timeline section", () => {
  it("marks repeats, follows the value rules and masks a VIN in privacy mode", async () => {
    const s = await openWithOrders([cashOrder()], { timeline_from_order: TIMELINE }, { local: { "ui.privacy": "1" } });
    await s.page.waitForSelector(".section[data-section-key='timeline'] tbody tr");
    assert.deepEqual(await timelineRows(s.page), [
      ["2025-01-01", "Delivery Window", "Jan"],
      ["2025-02-01 (new)", " delivery   window ", "Feb"],
      ["2025-03-01 (new)", "DELIVERY WINDOW", "Mar"],
      ["2025-03-02", "VIN ASSIGNED", "5YJ3E7EBXNFXXXXXX"],
      ["2025-03-03", "Vehicle Odometer", "0"],
      ["2025-03-04", "Flag", null],
      ["2025-03-05", "Obj", '{"a":1}'],
      ["2025-03-06", "Gone", "removed"],
      ["2025-03-07", "Nothing", null],
    ]);
    await s.page.selectOption("#timeline-sort-select-0", "desc");
    await s.page.waitForFunction(() => document.querySelector(".section[data-section-key='timeline'] tbody th").textContent === "2025-03-07");
    const desc = await timelineRows(s.page);
    assert.deepEqual(desc.filter((r) => /window/i.test(r[1])).map((r) => r[0]),
      ["2025-03-01 (new)", "2025-02-01 (new)", "2025-01-01"]);
    assert.equal(await s.page.evaluate(() => localStorage.getItem("ui.timeline.sort")), "desc");
    await s.page.click(".section[data-section-key='timeline'] tbody tr:nth-child(6) .entry-copy-btn");
    await called(s, "clipboard_write");
    assert.equal(s.callsOf("clipboard_write")[0].text, "2025-03-02\nVIN\n5YJ3E7EBXNFXXXXXX");
    await s.close();
  });

  it("shows an empty table for undated events only", async () => {
    const s = await openWithOrders([cashOrder()], { timeline_from_order: [{ timestamp: "", key: "X" }] });
    await s.page.waitForSelector(".section[data-section-key='timeline'] table", { state: "attached" });
    assert.deepEqual(await timelineRows(s.page), []);
    await s.close();
  });
});

describe("sharing", () => {
  it("copies one order's share text, masked in privacy mode", async () => {
    const first = cashOrder({ order: { vehicleId: 987654321 } });
    const s = await openWithOrders([first, financeOrder()], {
      share_generate: (args) => `Order ${args.orderReference} VIN ${VIN} id 987654321 lang ${args.lang}`,
      settings_get: { language_share: " de ", "privacy.mask_tail_rn": "4", "privacy.mask_tail_vin": 4 },
    }, { local: { "ui.privacy": "1" } });
    await s.page.click(".order-section:first-child .order-share-btn");
    await called(s, "clipboard_write");
    const args = s.callsOf("share_generate")[0];
    assert.deepEqual(args, { detailedOrder: first, orders: [first], lang: "de", orderReference: REF });
    assert.equal(s.callsOf("clipboard_write")[0].text, "Order RN11223XXXX VIN 5YJ3E7EBXNF12XXXX id 98765XXXX lang de");
    assert.ok((await toasts(s.page)).includes("Copied share text to clipboard."));
    assert.equal(await s.page.$$eval(".order-section > .section-body", (n) => n.filter((b) => b.style.display !== "none").length), 0,
      "the share button does not open the order");
    await s.close();
  });

  it("leaves the page still when the toast of a clicked Share Order button comes over it", async () => {
    const orders = Array.from({ length: 8 }, (_, i) => cashOrder({ order: { referenceNumber: `RN10000000${i}` } }));
    const s = await openWithOrders(orders, { share_generate: "text" });
    const column = await s.page.evaluate(() => import("/js/util.js").then((util) => {
      const toast = util.showToast("Where toasts show", { sticky: true });
      const r = toast.getBoundingClientRect();
      toast.remove();
      return { top: r.top, bottom: r.bottom, left: r.left };
    }));
    const button = s.page.locator(".order-section .order-share-btn").nth(5);
    const before = await button.evaluate((node, at) => {
      const r = node.getBoundingClientRect();
      window.scrollBy(0, (r.top + r.bottom) / 2 - (at.top + at.bottom) / 2);
      const moved = node.getBoundingClientRect();
      if (!(moved.right > at.left && moved.bottom > at.top && moved.top < at.bottom)) return null;
      return window.scrollY;
    }, column);
    assert.notEqual(before, null, "the button lies where the toast will come");
    const box = await button.boundingBox();
    await s.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await s.page.waitForFunction(() => [...document.querySelectorAll(".toast-body")]
      .some((n) => n.textContent === "Copied share text to clipboard."));
    await s.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.equal(await s.page.evaluate(() => document.activeElement.classList.contains("order-share-btn")), true);
    assert.equal(await s.page.evaluate(() => window.scrollY), before);
    await s.close();
  });

  it("shares all orders, and says so when there are none or the text fails", async () => {
    const s = await openWithOrders([cashOrder(), financeOrder()], {
      share_generate: (args) => `${args.orders.length} orders ${args.orderReference}`,
    });
    await s.page.click("#share-btn");
    await called(s, "clipboard_write");
    assert.equal(s.callsOf("clipboard_write")[0].text, "2 orders null");
    await s.close();

    const none = await openOrders({});
    await none.page.click("#share-btn");
    await none.page.waitForFunction(() => [...document.querySelectorAll(".toast-body")].some((n) => n.textContent === "No orders found."));
    await none.close();

    const failing = await openWithOrders([cashOrder()], { share_generate: reject({ code: "share", detail: "<i>bad</i>" }) });
    await failing.page.click("#share-btn");
    await failing.page.waitForFunction(() => [...document.querySelectorAll(".toast-body")].some((n) =>
      n.textContent === "Error generating share text: share: <i>bad</i>"));
    await failing.close();
  });

  it("shares cached orders from another page with the stored masks", async () => {
    const s = await env.open("__frame.html", { commands: {
      orders_get_cached: [cashOrder(), financeOrder({ order: { vin: "7SAYGDEE5PA000001" } })],
      settings_get: { "privacy.mask_tail_vin": 3 },
      share_generate: () => `${REF} ${VIN} RN998877665 7SAYGDEE5PA000001`, clipboard_write: null,
    }, local: { "ui.privacy": "1" } });
    const status = await s.page.evaluate(() => import("/js/share.js").then(async (m) => {
      let seen = null;
      await m.shareCachedOrders({ setStatusAndToast: (text) => { seen = text; } });
      return seen;
    }));
    assert.equal(status, "Copied share text to clipboard.");
    assert.equal(s.callsOf("clipboard_write")[0].text, "RN112XXXXXX 5YJ3E7EBXNF123XXX RN998XXXXXX 7SAYGDEEXPA000XXX");
    await s.close();
  });
});

describe("privacy masking by field", () => {
  const cases = [
    { lang: "en", translations: undefined, labels: ["Order ID", "VIN"] },
    { lang: "de", translations: DE, labels: ["Auftragsnummer", "FIN"] },
    // A translation that names neither field still masks both.
    { lang: "de", translations: { ...DE, "Order ID": "Bestellung", VIN: "Kennung" }, labels: ["Bestellung", "Kennung"] },
  ];
  for (const c of cases) {
    it(`masks the order id and VIN rows with ${c.labels.join(" / ")}`, async () => {
      const extra = c.translations ? { locale_get_language: c.lang, locale_get_translations: c.translations } : {};
      const s = await openWithOrders([cashOrder()], extra, { local: { "ui.privacy": "1" } });
      await s.page.waitForSelector('.section[data-section-key="order"] tr');
      const rows = (await tableRows(s.page, "order")).slice(0, 3);
      assert.deepEqual(rows.map((r) => r[0]), [c.labels[0], rows[1][0], c.labels[1]]);
      assert.equal(rows[0][1], "RN112XXXXXX");
      assert.equal(rows[2][1], "5YJ3E7EBXNFXXXXXX");
      assert.ok((await s.page.textContent(".order-head-left-top strong")).endsWith("#RN112XXXXXX"));
      await s.close();
    });
  }

  it("shows identifiers again when privacy mode is switched off", async () => {
    const s = await openWithOrders([cashOrder()], {}, { local: { "ui.privacy": "1" } });
    await s.page.waitForSelector('.section[data-section-key="order"] tr');
    await s.page.click("#privacy-btn");
    await s.page.waitForFunction((ref) => document.querySelector(".order-head-left-top strong").textContent.endsWith(ref), REF);
    await s.page.waitForSelector('.section[data-section-key="order"] tr');
    assert.equal((await tableRows(s.page, "order"))[0][1], REF);
    assert.equal(await s.page.evaluate(() => localStorage.getItem("ui.privacy")), "0");
    await s.close();
  });
});

describe("interface language", () => {
  // English texts whose German differs, each to its key: none of them may show in German.
  const englishWithGerman = new Map(Object.keys(DE).flatMap((key) => {
    const english = EN[key] ?? key;
    return DE[key] !== english ? [[english, key], [key, key]] : [];
  }));

  it("the German orders page shows every text, undated event and date in German", async () => {
    const history = [
      { operation: "changed", key: "Delivery Window", old_value: "April", value: "May", timestamp: "2025-01-04", ignored: false },
      { operation: "changed", key: "Order Status", old_value: "BOOKED", value: "IN_PRODUCTION", timestamp: "2025-01-05", ignored: false },
      { operation: "added", key: "Manual note", value: "Test drive", old_value: null, timestamp: "2025-01-06", ignored: false },
    ];
    const timeline = [
      { timestamp: "No tracking data", key: "VIN", value: VIN },
      { timestamp: "2025-01-04", key: "Delivery Window", value: "May" },
      { timestamp: "2025-01-05", key: "Order Status", value: "IN_PRODUCTION" },
      { timestamp: "2025-01-06", key: "Manual note", value: "Test drive" },
    ];
    const s = await openWithOrders([cashOrder()], {
      locale_get_language: "de", locale_get_translations: DE,
      history_get_by_order: history, timeline_from_order: timeline,
    }, { local: { "ui.lastFetchTimestamp": String(Date.UTC(2025, 10, 3, 17, 7)) }, contextOptions: { timezoneId: "UTC" } });
    await s.page.waitForSelector("tr.history-row");
    await s.page.waitForSelector(".section[data-section-key='timeline'] tbody tr");
    await s.page.waitForFunction(() => document.querySelectorAll(".order-timeline-step.is-done").length === 2);

    // Every text, label, title and placeholder shown that is English although German exists. The
    // history's keys are shown as delivered, untranslated.
    const englishShown = async () => [...new Set(await s.page.evaluate(() => {
      const texts = [document.title];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      while (walker.nextNode()) {
        if (!walker.currentNode.parentElement?.closest(".history-key")) texts.push(walker.currentNode.nodeValue.trim());
      }
      for (const node of document.querySelectorAll("[aria-label], [title], [placeholder]")) {
        for (const name of ["aria-label", "title", "placeholder"]) texts.push((node.getAttribute(name) ?? "").trim());
      }
      return texts;
    }))].filter((text) => englishWithGerman.has(text));

    assert.deepEqual(await englishShown(), [], "English texts that have German");
    const shown = await s.page.evaluate(() => ({
      lang: document.documentElement.lang,
      updated: document.querySelector(".order-head-updated").textContent,
      built: document.querySelector('.order-timeline-step[data-step="built"] .order-timeline-date').textContent,
      keys: [...document.querySelectorAll(".history-key")].map((n) => n.textContent),
      undated: document.querySelector(".section[data-section-key='timeline'] tbody th").textContent,
    }));
    assert.equal(shown.lang, "de");
    assert.equal(shown.updated, "Zuletzt aktualisiert 03.11.2025, 17:07");
    assert.equal(shown.built, "10.02.2025");
    assert.deepEqual(shown.keys, ["Delivery Window", "Order Status", "Manual note"]);
    assert.equal(shown.undated, DE["No tracking data"]);

    await s.page.click(".section[data-section-key='timeline'] tbody tr:first-child .entry-copy-btn");
    await called(s, "clipboard_write");
    assert.equal(s.callsOf("clipboard_write")[0].text, `${DE["No tracking data"]}\n${DE.VIN}\n${VIN}`);

    // The dialogs of the history say it in German too.
    await s.page.click("tr.history-row .entry-delete-btn");
    await s.page.waitForSelector(".history-delete-overlay");
    assert.deepEqual(await englishShown(), [], "the delete confirmation");
    await s.page.keyboard.press("Escape");
    await s.page.click(".section[data-section-key='history'] .history-controls > .btn");
    await s.page.waitForSelector(".manual-entry-overlay");
    assert.deepEqual(await englishShown(), [], "the manual entry dialog");
    await s.close();
  });
});

describe("outside texts stay text", () => {
  it("shows markup from orders, history and errors as text", async () => {
    const markup = '<img src=x onerror="window.__xss=1">';
    const order = cashOrder({ order: { referenceNumber: `RN${markup}`, orderStatus: markup },
      view: { modelLabel: `<b>${markup}</b>`, storeName: markup } });
    const s = await openWithOrders([order], {
      history_get_by_order: [{ operation: "changed", key: `<i>${markup}</i>`, value: markup, old_value: `<script>window.__xss=2</script>`, timestamp: markup, ignored: false }],
      timeline_from_order: [{ timestamp: "2025-01-01", key: markup, value: markup }],
      auth_get_saved_tokens: { access_token: "A" }, auth_is_token_valid: true, history_backup_status: null,
      orders_fetch: reject(`owner_api: 500:${markup}`),
    });
    await s.page.waitForSelector("tr.history-row");
    await s.page.click("#fetch-btn");
    await s.page.waitForFunction(() => document.getElementById("output").textContent.includes("owner_api"));
    const found = await s.page.evaluate(() => ({
      images: document.querySelectorAll("#details img, #output img, .toast-container img").length,
      bolds: document.querySelectorAll("#details b, #details i, #details script").length,
      xss: window.__xss ?? null,
      text: document.getElementById("details").textContent,
    }));
    assert.deepEqual({ ...found, text: undefined }, { images: 0, bolds: 0, xss: null, text: undefined });
    assert.ok(found.text.includes(markup));
    assert.deepEqual(await outputJson(s.page), { error: `owner_api: 500:${markup}` });
    await s.close();
  });
});

const toastsWithVariant = (page) => page.$$eval(".toast", (nodes) =>
  nodes.map((n) => [n.querySelector(".toast-body").textContent, n.className.replace(/.*toast--(\w+).*/, "$1")]));

// Waits until a fetch has ended: the spinner is down and the network status was asked.
async function fetchEnded(s, count = 1) {
  await called(s, "network_status", count);
  await s.page.waitForFunction(() => !document.querySelector("#global-spinner.is-visible"));
}

describe("failures as the user reads them", () => {
  const saved = { access_token: "A", refresh_token: "R" };
  const cases = [
    { name: "offline", fail: { orders_fetch: reject("not reachable") }, shot: "offline-en",
      toast: ["Error fetching orders: Cannot reach the service. Check the connection and try again.", "error"],
      raw: "not reachable" },
    { name: "the service failed", fail: { orders_fetch: reject('5xx:{"error":"internal_error","id":"x"}') },
      toast: ["Error fetching orders: The service is having trouble. Please try again later.", "error"],
      raw: '5xx:{"error":"internal_error","id":"x"}' },
    { name: "too many requests", fail: { orders_fetch: reject('429:{"error":"slow down"}') },
      toast: ["Error fetching orders: Too many requests. Please wait a moment and try again.", "error"],
      raw: '429:{"error":"slow down"}' },
    { name: "a refresh already running is information", fail: { orders_fetch: reject("An order refresh is already running.") },
      toast: ["An order refresh is already running.", "info"], raw: "An order refresh is already running." },
    { name: "a refused request", fail: { orders_fetch: reject('404:{"error":"not_found"}') },
      toast: ["Error fetching orders: The service refused the request.", "error"], raw: '404:{"error":"not_found"}' },
    { name: "a token refresh that cannot reach the sign-in service",
      fail: { auth_is_token_valid: false, auth_refresh_token: reject({ code: "auth_refresh.failed", detail: "not reachable" }) },
      toast: ["Error fetching orders: Cannot reach the service. Check the connection and try again.", "error"],
      raw: "auth_refresh.failed: not reachable" },
    { name: "any other text stays as it is", fail: { orders_fetch: reject("No space left on device") },
      toast: ["Error fetching orders: No space left on device", "error"], raw: "No space left on device" },
    { name: "in German", fail: { orders_fetch: reject('5xx:{"error":"internal_error"}') }, shot: "service-failed-de",
      language: { locale_get_language: "de", locale_get_translations: DE },
      toast: ["Fehler beim Abrufen der Bestellungen: Der Dienst hat gerade Probleme. Bitte versuche es später erneut.", "error"],
      raw: '5xx:{"error":"internal_error"}' },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const s = await openOrders({ auth_get_saved_tokens: saved, auth_is_token_valid: true,
        history_backup_status: null, ...c.language, ...c.fail });
      await s.page.click("#fetch-btn");
      await s.page.waitForFunction(() => document.getElementById("output").textContent.includes("error"));
      assert.deepEqual(await outputJson(s.page), { error: c.raw }, "the raw text stays in the debug output");
      const shown = await toastsWithVariant(s.page);
      assert.deepEqual(shown[shown.length - 1], c.toast);
      if (c.shot) await s.page.screenshot({ path: `${await artifactDir("failures")}/${c.shot}.png` });
      await s.close();
    });
  }
});

describe("a fetch whose order details failed", () => {
  const saved = { access_token: "A", refresh_token: "R" };
  const refs = Array.from({ length: 34 }, (_, i) => `RN2000${String(i).padStart(5, "0")}`);
  const orderOf = (ref, extra = {}) => cashOrder({ order: { referenceNumber: ref }, ...extra });
  const failure = (ref, error) => ({ status: "error", order_id: ref, error });
  const profile = { status: "zezuv_app_profile", app_version: "4.0", source: "remote", stale: false };
  const report = { status: "option_codes_report_skipped", reason: "telemetry_disabled" };
  const tooLarge = "too large: the answer is larger than 4 MiB";
  // One case per cause of changes not recorded, in English and German; each native reason ends
  // with a full stop and names figures, as the refresh writes them.
  const notRecordedCases = () => {
    const german = { locale_get_language: "de", locale_get_translations: DE };
    const notRecorded = (kind, extra = {}) => ({ status: "history_append_failed", kind,
      error: `the history cannot be saved: ${kind} at 1048576 bytes.`, ...extra });
    const kinds = [
      { kind: "save_failed", record: notRecorded("save_failed"),
        en: "The changes of this fetch could not be saved in the history. They are found again at the next "
          + "fetch; if the disk is full, free some space first.",
        de: "Die Änderungen dieses Abrufs konnten nicht im Verlauf gespeichert werden. Sie werden beim nächsten "
          + "Abruf wieder gefunden; ist der Speicher voll, schaffe zuerst freien Platz." },
      { kind: "too_many_changes", record: notRecorded("too_many_changes", { orders: 212 }),
        en: "This fetch found more changes than it can record at once: the changes of 212 orders are kept and "
          + "recorded at the next fetch.",
        de: "Dieser Abruf hat mehr Änderungen gefunden, als er auf einmal schreiben kann: Die Änderungen von 212 "
          + "Bestellungen werden aufbewahrt und beim nächsten Abruf geschrieben." },
      { kind: "too_many_changes of one order", record: notRecorded("too_many_changes", { orders: 1 }),
        en: "This fetch found more changes than it can record at once: the changes of one order are kept and "
          + "recorded at the next fetch.",
        de: "Dieser Abruf hat mehr Änderungen gefunden, als er auf einmal schreiben kann: Die Änderungen einer "
          + "Bestellung werden aufbewahrt und beim nächsten Abruf geschrieben." },
      { kind: "too_large", record: notRecorded("too_large"),
        en: "Changes of this fetch were too large for the history and could not be recorded; they will not "
          + "appear in it. The orders are shown as fetched.",
        de: "Änderungen dieses Abrufs waren zu groß für den Verlauf und konnten nicht geschrieben werden; sie "
          + "erscheinen dort nicht. Die Bestellungen werden so angezeigt, wie sie abgerufen wurden." },
      { kind: "an unknown kind", record: notRecorded("from_a_later_version"),
        en: "The changes of this fetch were not recorded in the history.",
        de: "Die Änderungen dieses Abrufs wurden nicht in den Verlauf geschrieben." },
    ];
    return kinds.flatMap((k) => [
      { name: `changes not recorded: ${k.kind}`, orders: refs.slice(0, 1), debug: [k.record],
        toast: [`Orders fetched. ${k.en}`, "warning"] },
      { name: `in German, changes not recorded: ${k.kind}`, orders: refs.slice(0, 1), language: german,
        debug: [k.record], toast: [`Bestellungen abgerufen. ${k.de}`, "warning"] },
    ]).concat([
      { name: "failed details, and changes that wait and changes too large", orders: refs.slice(0, 2),
        debug: [failure(refs[0], "5xx"), kinds[1].record, kinds[3].record],
        toast: ["Orders fetched; the details of one order could not be updated, the earlier ones are shown. "
          + `${kinds[1].en} ${kinds[3].en}`, "warning"] },
    ]);
  };
  const cases = [
    { name: "every order's details arrived", orders: refs.slice(0, 2), debug: [],
      toast: ["Orders fetched.", "success"] },
    { name: "the gateway failed for all 34 orders", orders: refs,
      debug: refs.map((ref, i) => failure(ref, i < 3 ? "5xx"
        : "not requested: the task gateway failed for 3 orders in a row")),
      toast: ["Orders fetched; the details of 34 orders could not be updated, the earlier ones are shown.", "warning"] },
    { name: "one order refused with 422", orders: refs.slice(0, 2),
      debug: [{ status: "422", order_id: refs[1], body: "bad" }],
      toast: ["Orders fetched; the details of one order could not be updated, the earlier ones are shown.", "warning"] },
    { name: "one answer past the size limit", orders: refs.slice(0, 3),
      debug: [failure(refs[0], "not reachable"), failure(refs[2], tooLarge)],
      toast: ["Orders fetched; the details of 2 orders could not be updated, the earlier ones are shown. "
        + "One details answer was larger than the size limit.", "warning"] },
    { name: "two answers past the size limit", orders: refs.slice(0, 2),
      debug: [failure(refs[0], tooLarge), failure(refs[1], tooLarge)],
      toast: ["Orders fetched; the details of 2 orders could not be updated, the earlier ones are shown. "
        + "2 details answers were larger than the size limit.", "warning"] },
    { name: "in German", orders: refs.slice(0, 3), language: { locale_get_language: "de", locale_get_translations: DE },
      debug: [failure(refs[0], "5xx"), failure(refs[1], "5xx"), failure(refs[2], tooLarge)],
      toast: ["Bestellungen abgerufen; die Details von 3 Bestellungen konnten nicht aktualisiert werden, die bisherigen "
        + "werden angezeigt. Eine Antwort mit Details war größer als die erlaubte Größe.", "warning"] },
    // An order whose details never arrived has no earlier ones to show.
    { name: "a new order whose details never arrived", orders: refs.slice(0, 2), missing: [refs[1]],
      debug: [failure(refs[1], "5xx")],
      toast: ["Orders fetched; the details of one order could not be fetched, none have arrived yet.", "warning"] },
    { name: "two new orders whose details never arrived", orders: refs.slice(0, 2), missing: refs.slice(0, 2),
      debug: [failure(refs[0], "5xx"), failure(refs[1], "5xx")],
      toast: ["Orders fetched; the details of 2 orders could not be fetched, none have arrived yet.", "warning"] },
    { name: "failed details, earlier ones for one order and none for another", orders: refs.slice(0, 3),
      missing: [refs[2]], debug: [failure(refs[0], "5xx"), failure(refs[2], "5xx")],
      toast: ["Orders fetched; the details of 2 orders could not be updated: the earlier ones are shown for 1, "
        + "none have arrived yet for 1.", "warning"] },
    { name: "in German, details that never arrived", orders: refs.slice(0, 1), missing: refs.slice(0, 1),
      language: { locale_get_language: "de", locale_get_translations: DE }, debug: [failure(refs[0], "5xx")],
      toast: ["Bestellungen abgerufen; die Details einer Bestellung konnten nicht abgerufen werden, bisher sind keine "
        + "eingetroffen.", "warning"] },
    // Changes the history did not take: each cause its own sentence, in the page's language; the
    // native reason (English, with the program's figures) stays in the debug output only.
    ...notRecordedCases(),
    // At its size limit the history is kept as a backup and a new one starts: a notice, no failure.
    { name: "the history reached its size limit", orders: refs.slice(0, 1),
      debug: [{ status: "history_limit_reached", backup_path: "/home/u/.local/share/velk/backups/history-1" }],
      toast: ["Orders fetched. The history reached its size limit. The full history was kept as a backup in "
        + "/home/u/.local/share/velk/backups/history-1, and a new history started with your notes, the milestones, "
        + "the timeline and the newest changes. "
        + "Restore backup in the settings brings the full history back to read its older entries, but replaces "
        + "what was recorded since (kept in a Pre-Restore backup), and the next fetch with changes starts a new "
        + "history again.", "info"] },
    { name: "in German, the history reached its size limit", orders: refs.slice(0, 1),
      language: { locale_get_language: "de", locale_get_translations: DE },
      debug: [{ status: "history_limit_reached", backup_path: "/b/history-1" }],
      toast: ["Bestellungen abgerufen. Der Verlauf hat seine Größengrenze erreicht. Der vollständige Verlauf wurde als "
        + "Sicherung in /b/history-1 aufbewahrt, und ein neuer Verlauf beginnt mit deinen Notizen, den Meilensteinen, der Zeitleiste und den neuesten Änderungen. "
        + "„Sicherung wiederherstellen“ in den Einstellungen holt den vollständigen Verlauf zurück, um seine älteren "
        + "Einträge zu lesen, ersetzt aber, was seither aufgezeichnet wurde (es bleibt in einer Sicherung „Vor "
        + "Wiederherstellung“), und der nächste Abruf mit Änderungen beginnt wieder einen neuen Verlauf.", "info"] },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const missing = new Set(c.missing ?? []);
      const entryOf = (ref) => (missing.has(ref) ? { ...orderOf(ref), details_missing: true } : orderOf(ref));
      const result = { orders: c.orders.map(entryOf), diffs: [], had_cache: true,
        debug: [profile, ...c.debug, report] };
      const s = await openOrders({ auth_get_saved_tokens: saved, auth_is_token_valid: true,
        history_backup_status: null, orders_fetch: result, telemetry_track_usage: null, network_status: {},
        ...c.language });
      // Every toast shown, kept: a toast may be gone again before a loaded machine looks.
      await s.page.evaluate(() => {
        window.__toasts = [];
        new MutationObserver((changes) => {
          for (const node of changes.flatMap((change) => [...change.addedNodes])) {
            if (node.nodeType !== 1 || !node.classList.contains("toast")) continue;
            window.__toasts.push([node.querySelector(".toast-body").textContent,
              node.className.replace(/.*toast--(\w+).*/, "$1")]);
          }
        }).observe(document.body, { childList: true, subtree: true });
      });
      await s.page.click("#fetch-btn");
      await fetchEnded(s);
      const shown = await s.page.evaluate(() => window.__toasts);
      assert.deepEqual(shown[shown.length - 1], c.toast);
      assert.equal(await s.page.textContent("#status"), c.toast[0]);
      if (c.toast[1] !== "success") {
        assert.ok(!shown.some(([text]) => text === "Orders fetched." || text === "Bestellungen abgerufen."),
          "no plain success");
      }
      // The refusals stay in the debug output as they came.
      assert.deepEqual((await outputJson(s.page)).debug, result.debug);
      await s.close();
    });
  }

  it("shows each order's own time of its details", async () => {
    const lastFetch = Date.UTC(2025, 10, 3, 17, 7);
    const s = await openWithOrders([
      { ...orderOf(refs[0]), details_received_at: Date.UTC(2024, 1, 29, 12, 0) },
      { ...orderOf(refs[1]), details_received_at: Date.UTC(2025, 0, 2, 8, 30) },
      orderOf(refs[2]),
      { ...orderOf(refs[3]), details_missing: true },
    ], {}, { local: { "ui.lastFetchTimestamp": String(lastFetch) }, contextOptions: { timezoneId: "UTC", locale: "en-GB" } });
    const updated = await s.page.$$eval(".order-head-updated", (nodes) => nodes.map((n) => n.textContent));
    const at = (ms) => s.page.evaluate(async (value) => (await import("./js/orders.js")).formatDisplayTimestamp(value), ms);
    assert.deepEqual(updated, [
      `Last updated ${await at(Date.UTC(2024, 1, 29, 12, 0))}`,
      `Last updated ${await at(Date.UTC(2025, 0, 2, 8, 30))}`,
      `Last updated ${await at(lastFetch)}`, // an entry that does not say: the last fetch
      "Details have not arrived yet", // no time for details that never came, not even the last fetch
    ]);
    assert.match(updated[0], /2024/);
    assert.match(updated[1], /2025/);
    await s.close();
  });
});

describe("a token the services refuse", () => {
  const refusal = '401:{"error":"invalid_token"}';
  const orders = [cashOrder()];
  // The owner API refuses every token but the renewed one.
  const ownerApi = (good = "NEW") => (args) => (args.accessToken === good ? fetchResult(orders) : reject(refusal));
  const sequenceOf = (s) => s.calls.map((c) => c.cmd)
    .filter((cmd) => /^(auth_refresh|tokens_delete|auth_start_in_app|orders_fetch)/.test(cmd));

  it("is refreshed once and the fetch runs again", async () => {
    const s = await openOrders({ auth_get_saved_tokens: { access_token: "OLD", refresh_token: "R" },
      auth_is_token_valid: true, auth_refresh_token: { access_token: "NEW" }, history_backup_status: null,
      orders_fetch: ownerApi(), telemetry_track_usage: null, network_status: {} });
    await s.page.click("#fetch-btn");
    await fetchEnded(s);
    assert.deepEqual(sequenceOf(s), ["orders_fetch", "auth_refresh_token", "orders_fetch"]);
    assert.deepEqual(s.callsOf("orders_fetch").map((a) => a.accessToken), ["OLD", "NEW"]);
    assert.deepEqual(s.callsOf("auth_refresh_token"), [{ refreshToken: "R", save: true }]);
    assert.equal(await s.page.$$eval(".order-section", (n) => n.length), 1);
    assert.ok(!(await toasts(s.page)).some((text) => text.startsWith("Error")), "no error for a renewed session");
    await s.close();
  });

  it("also when only the order details were refused", async () => {
    const refusedDetails = { ...fetchResult(orders), debug: [{ status: "error", order_id: REF, error: refusal }] };
    const s = await openOrders({ auth_get_saved_tokens: { access_token: "OLD", refresh_token: "R" },
      auth_is_token_valid: true, auth_refresh_token: { access_token: "NEW" }, history_backup_status: null,
      orders_fetch: (args) => (args.accessToken === "NEW" ? fetchResult(orders) : refusedDetails),
      telemetry_track_usage: null, network_status: {} });
    await s.page.click("#fetch-btn");
    await fetchEnded(s, 2);
    assert.deepEqual(sequenceOf(s), ["orders_fetch", "auth_refresh_token", "orders_fetch"]);
    await s.close();
  });

  it("with every order's details refused, one warning for the fetch after the sign-in and none before", async () => {
    let tokens = { access_token: "OLD", refresh_token: "R" };
    const refusedEverywhere = { ...fetchResult(orders), debug: [{ status: "error", order_id: REF, error: refusal }] };
    const s = await openOrders({ auth_get_saved_tokens: () => tokens, auth_is_token_valid: true,
      auth_refresh_token: { access_token: "NEW" }, history_backup_status: null,
      tokens_delete: () => { tokens = null; return null; }, auth_start_in_app: null,
      orders_fetch: refusedEverywhere, telemetry_track_usage: null, network_status: {} });
    await s.page.evaluate(() => {
      window.__toasts = [];
      new MutationObserver((changes) => {
        for (const node of changes.flatMap((change) => [...change.addedNodes])) {
          if (node.nodeType === 1 && node.classList.contains("toast")) {
            window.__toasts.push(node.querySelector(".toast-body").textContent);
          }
        }
      }).observe(document.body, { childList: true, subtree: true });
    });
    await s.page.click("#fetch-btn");
    await called(s, "auth_start_in_app");
    await s.page.waitForFunction(() => document.getElementById("status").textContent === "Login window opened. Please log in ...");
    tokens = { access_token: "SIGNED-IN", refresh_token: "R2" };
    await emitEvent(s.page, "auth://done", tokens);
    await fetchEnded(s, 3);
    const warning = "Orders fetched; the details of one order could not be updated, the earlier ones are shown.";
    const shown = await s.page.evaluate(() => window.__toasts);
    assert.deepEqual(s.callsOf("orders_fetch").map((a) => a.accessToken), ["OLD", "NEW", "SIGNED-IN"]);
    assert.equal(shown.filter((text) => text === warning).length, 1, shown.join(" | "));
    assert.ok(shown.indexOf("Session expired. Please log in again.") < shown.indexOf(warning));
    await s.close();
  });

  const signInCases = [
    { name: "a refresh the sign-in service refuses leads to the sign-in",
      commands: { auth_refresh_token: reject({ code: "auth_refresh.login_required", detail: "x" }) },
      sequence: ["orders_fetch", "auth_refresh_token", "tokens_delete", "auth_start_in_app"] },
    { name: "a renewed token refused again leads to the sign-in, without a second refresh",
      commands: { auth_refresh_token: { access_token: "NEWER" } },
      sequence: ["orders_fetch", "auth_refresh_token", "orders_fetch", "tokens_delete", "auth_start_in_app"] },
    { name: "a token refreshed by this press already is not refreshed again",
      commands: { auth_refresh_token: { access_token: "NEWER" } }, expired: true,
      sequence: ["auth_refresh_token", "orders_fetch", "tokens_delete", "auth_start_in_app"] },
  ];
  for (const c of signInCases) {
    it(c.name, async () => {
      let tokens = { access_token: "OLD", refresh_token: "R" };
      // Tokens of the sign-in are valid here whatever the case says of the old ones.
      const s = await openOrders({ auth_get_saved_tokens: () => tokens, history_backup_status: null,
        auth_is_token_valid: (args) => !c.expired || args.accessToken === "NEW",
        tokens_delete: () => { tokens = null; return null; }, auth_start_in_app: null,
        orders_fetch: ownerApi(), telemetry_track_usage: null, network_status: {}, ...c.commands });
      await s.page.click("#fetch-btn");
      await called(s, "auth_start_in_app");
      await s.page.waitForFunction(() => document.getElementById("status").textContent === "Login window opened. Please log in ...");
      assert.deepEqual(sequenceOf(s), c.sequence);
      assert.ok((await toasts(s.page)).includes("Session expired. Please log in again."));
      assert.ok(!(await toasts(s.page)).some((text) => text.startsWith("Error")));
      // Not stuck: the sign-in ends with tokens the owner API takes, and the orders come.
      tokens = { access_token: "NEW", refresh_token: "R2" };
      await emitEvent(s.page, "auth://done", tokens);
      await s.page.waitForSelector(".order-section");
      await s.close();
    });
  }
});

describe("one sign-in at a time", () => {
  const signInCommands = (state) => ({
    auth_get_saved_tokens: () => state.tokens, auth_is_token_valid: true, history_backup_status: null,
    auth_start_in_app: () => state.start(), orders_fetch: fetchResult([cashOrder()]),
    telemetry_track_usage: null, network_status: {},
  });

  it("a closed login window ends the waiting, and the next Fetch starts afresh", async () => {
    const state = { tokens: null, start: () => null };
    const s = await openOrders(signInCommands(state));
    await s.page.click("#fetch-btn");
    await s.page.waitForFunction(() => document.getElementById("status").textContent === "Login window opened. Please log in ...");
    await emitEvent(s.page, "auth://done", "login window closed");
    await s.page.waitForFunction(() => document.getElementById("status").textContent !== "Login window opened. Please log in ...");
    assert.equal(await s.page.textContent("#status"), "Login window closed. Press Fetch Orders to log in.");
    const shown = await toastsWithVariant(s.page);
    assert.deepEqual(shown[shown.length - 1], ["Login window closed. Press Fetch Orders to log in.", "info"]);
    assert.ok(!shown.some(([text]) => text.startsWith("Login failed")));

    await s.page.click("#fetch-btn");
    await called(s, "auth_start_in_app", 2);
    await s.page.waitForFunction(() => document.getElementById("status").textContent === "Login window opened. Please log in ...");
    state.tokens = { access_token: "A", refresh_token: "R" };
    await emitEvent(s.page, "auth://done", state.tokens);
    await fetchEnded(s);
    assert.equal(s.callsOf("orders_fetch").length, 1);
    await s.close();
  });

  it("presses of Fetch while the sign-in runs leave one listener: one sign-in, one fetch", async () => {
    // The second press opens the window again (it is brought forward), the third cannot.
    const starts = [() => null, () => null, () => reject("the login window could not be created")];
    const state = { tokens: null, start: () => starts.shift()() };
    const s = await openOrders(signInCommands(state));
    for (let press = 1; press <= 3; press++) {
      await s.page.click("#fetch-btn");
      await called(s, "auth_start_in_app", press);
      await s.page.waitForFunction(() => !document.querySelector("#global-spinner.is-visible"));
    }
    await s.page.waitForFunction(() => document.getElementById("status").textContent
      !== "Opening login window ...");
    state.tokens = { access_token: "A", refresh_token: "R" };
    await emitEvent(s.page, "auth://done", state.tokens);
    await fetchEnded(s);
    // Another turn of the page's loop gives a second listener its chance to fetch.
    await s.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
    assert.equal(s.callsOf("orders_fetch").length, 1);
    await s.close();
  });

  // A window that cannot be opened is an error, never "opened"; a sign-in waited for before
  // (its window open) is still waited for.
  const refusedCases = [
    { name: "a login window that cannot be opened is told as an error", presses: 1 },
    { name: "a login window that cannot be opened leaves the earlier sign-in waited for", presses: 2 },
  ];
  for (const c of refusedCases) {
    it(c.name, async () => {
      const starts = [() => null, () => reject("the login window could not be created")].slice(2 - c.presses);
      const state = { tokens: null, start: () => starts.shift()() };
      const s = await openOrders(signInCommands(state));
      for (let press = 1; press <= c.presses; press++) {
        await s.page.click("#fetch-btn");
        await called(s, "auth_start_in_app", press);
      }
      const failure = "The login window could not be opened: the login window could not be created";
      await s.page.waitForFunction((text) => document.getElementById("status").textContent === text, failure);
      const shown = await toastsWithVariant(s.page);
      assert.deepEqual(shown[shown.length - 1], [failure, "error"]);
      assert.deepEqual(await outputJson(s.page), { error: "the login window could not be created" });
      state.tokens = { access_token: "A", refresh_token: "R" };
      await emitEvent(s.page, "auth://done", state.tokens);
      if (c.presses === 2) {
        await fetchEnded(s);
        assert.equal(s.callsOf("orders_fetch").length, 1);
      } else {
        await s.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
        assert.equal(s.callsOf("orders_fetch").length, 0, "no sign-in was waited for");
      }
      await s.close();
    });
  }
});

describe("the restore offer", () => {
  const status = (path, size = 2048, current = 1024) => ({ backup_available: true, restore_recommended: true,
    latest_backup_path: path, latest_backup_history_size: size, current_history_size: current });
  const offerCommands = (state) => ({
    auth_get_saved_tokens: { access_token: "A" }, auth_is_token_valid: true,
    history_backup_status: () => state.status,
    history_list_backups: () => [{ path: state.status.latest_backup_path, modified: "2025-11-03T18:07:00Z",
      history_size: state.status.latest_backup_history_size, tag: null }],
    history_restore_backup: null, orders_fetch: fetchResult([]), telemetry_track_usage: null, network_status: {},
  });

  for (const answer of ["restore", "decline"]) {
    it(`is not made again for the same backup after a ${answer}`, async () => {
      const state = { status: status("/b/1") };
      const s = await openOrders(offerCommands(state));
      await s.page.click("#fetch-btn");
      await s.page.waitForSelector(".backup-overlay");
      await s.page.click(answer === "restore" ? ".backup-overlay .btn.attention" : ".backup-overlay .btn.surface");
      await fetchEnded(s);
      // The same backup, also after a reload: no offer, straight to the fetch.
      await s.page.reload();
      await called(s, "bootstrap", 2);
      await s.page.click("#fetch-btn");
      await fetchEnded(s, 2);
      assert.equal(s.callsOf("history_list_backups").length, 1);
      assert.equal(await s.page.$$eval(".backup-overlay", (n) => n.length), 0);
      // A newer backup is offered again.
      state.status = status("/b/2", 4096);
      await s.page.click("#fetch-btn");
      await s.page.waitForSelector(".backup-overlay");
      await s.close();
    });
  }

  it("after a deliberate restore on the settings page", async () => {
    const state = { status: status("/b/1") };
    const commands = { ...offerCommands(state), settings_list_languages: ["en"], history_restore_backup: null };
    const s = await env.open("settings.html", { commands: startCommands(commands),
      local: { "ui.settings.section.actions": "0" } });
    await s.page.waitForSelector("#manual-backup-restore");
    await s.page.click("#manual-backup-restore");
    await s.page.waitForSelector(".backup-overlay");
    await s.page.click(".backup-overlay .btn.attention");
    await called(s, "history_restore_backup");
    await s.page.goto(new URL("index.html", s.page.url()).href);
    await called(s, "bootstrap");
    await s.page.waitForFunction(() => !document.querySelector("#global-spinner.is-visible"));
    await s.page.click("#fetch-btn");
    await fetchEnded(s);
    assert.equal(s.callsOf("history_list_backups").length, 1, "listed for the settings dialog only");
    await s.close();
  });

  it("shows two sizes that round alike in bytes", async () => {
    const state = { status: status("/b/1", 4100, 4090) };
    const s = await openOrders(offerCommands(state));
    await s.page.click("#fetch-btn");
    await s.page.waitForSelector(".backup-overlay");
    const text = "A backup of your history looks newer (4100 B) than the current file (4090 B). Restore it before fetching?";
    assert.ok((await toasts(s.page)).includes(text));
    assert.equal(await s.page.textContent(".backup-overlay p"), text);
    await s.page.screenshot({ path: `${await artifactDir("restore-offer")}/sizes-in-bytes.png` });
    await s.close();
  });
});

describe("one order of the orders", () => {
  it("is the same after a fetch, after a reload and in Share All", async () => {
    const a = cashOrder({ order: { referenceNumber: "RN100000001" } });
    const b = financeOrder({ order: { referenceNumber: "RN100000002" } });
    const c = cashOrder({ order: { referenceNumber: "RN100000003", vin: "5YJ3E7EB9NF999999" } });
    const shown = (page) => page.$$eval(".order-head-left-top strong", (n) => n.map((x) => x.textContent.split("#")[1]));
    const expected = ["RN100000001", "RN100000002", "RN100000003"];
    // The snapshot answers in reference order, the service in its own.
    const s = await openWithOrders([a, b, c], {
      auth_get_saved_tokens: { access_token: "A" }, auth_is_token_valid: true, history_backup_status: null,
      orders_fetch: fetchResult([c, a, b]), telemetry_track_usage: null, network_status: {},
      share_generate: (args) => args.orders.map((entry) => entry.order.referenceNumber).join(","),
    });
    assert.deepEqual(await shown(s.page), expected);
    await s.page.click("#fetch-btn");
    await fetchEnded(s);
    assert.deepEqual(await shown(s.page), expected);
    await s.page.click("#share-btn");
    await called(s, "clipboard_write");
    assert.equal(s.callsOf("clipboard_write")[0].text, expected.join(","));
    // Share Order of the second header shares the second order.
    await s.page.$eval(".order-section:nth-child(2) .order-share-btn", (button) => button.click());
    await called(s, "clipboard_write", 2);
    assert.equal(s.callsOf("clipboard_write")[1].text, "RN100000002");
    await s.page.reload();
    await s.page.waitForSelector(".order-section");
    assert.deepEqual(await shown(s.page), expected);
    await s.close();
  });
});

// Waits until every milestone strip shows the derived state (each state of these tests has a
// date), not only that the page asked for it: the answers come later, the later on a busy machine.
function stripsFilled(s, count) {
  return s.page.waitForFunction((n) => {
    const strips = [...document.querySelectorAll(".order-timeline")];
    return strips.length === n && strips.every((strip) => strip.querySelector(".order-timeline-date"));
  }, count);
}

// Waits until the browser has laid out the order at `index` (a list lays out only the orders near
// the screen, at its next rendering after a change).
function laidOut(s, index) {
  return s.page.waitForFunction((i) => document.querySelector(`.order-section:nth-child(${i + 1}) .order-head`)
    ?.checkVisibility({ contentVisibilityAuto: true }), index);
}

// The derived states answered only when the test lets them through.
function heldDerivedStates(state = DERIVED) {
  let gate = Promise.resolve();
  return {
    command: async () => { await gate; return state; },
    hold() {
      const held = deferred();
      gate = held.promise;
      return held.resolve;
    },
  };
}

describe("a long list of orders", () => {
  it("lays out only the orders near the screen, and a fetch that shows them again leaves the page still", async () => {
    const orders = Array.from({ length: 40 }, (_, i) => (i % 2 ? financeOrder : cashOrder)(
      { order: { referenceNumber: `RN1000000${String(i).padStart(2, "0")}` } }));
    const derived = heldDerivedStates();
    const s = await openWithOrders(orders, {
      auth_get_saved_tokens: { access_token: "A" }, auth_is_token_valid: true, history_backup_status: null,
      orders_fetch: fetchResult([...orders].reverse()), telemetry_track_usage: null, network_status: {},
      order_derived_state_from_order: derived.command,
    }, { local: { "ui.lastFetchTimestamp": String(Date.now() - 60_000) } });
    const rendered = (index) => s.page.$eval(`.order-section:nth-child(${index + 1}) .order-head`,
      (head) => head.checkVisibility({ contentVisibilityAuto: true }));
    await stripsFilled(s, orders.length);
    await laidOut(s, 0);
    assert.equal(await rendered(39), false, "an order far below the screen was laid out");
    const top = () => s.page.$eval(".order-section:nth-child(31)", (n) => n.getBoundingClientRect().top);
    await s.page.$eval(".order-section:nth-child(31)", (n) => n.scrollIntoView());
    await laidOut(s, 30);
    const before = await top();
    // The fetch shows the list again and asks for the strips again; the page stays still while
    // their answers are on the way and after they have come.
    const release = derived.hold();
    await s.page.click("#fetch-btn");
    await fetchEnded(s);
    await laidOut(s, 30);
    const waiting = await top();
    assert.ok(Math.abs(waiting - before) < 1, `the 31st order moved from ${before} to ${waiting} before the strips came`);
    release();
    await stripsFilled(s, orders.length);
    const after = await top();
    assert.ok(Math.abs(after - before) < 1, `the 31st order moved from ${before} to ${after}`);
    await s.close();
  });
});

describe("the first paint", () => {
  const allDated = { timeline: { orderedDate: "2025-01-02", vinAssigned: true, vinDate: "2025-02-03",
    builtCompleted: true, builtDate: "2025-02-10", deliveryCenterCompleted: true, deliveryCenterDate: "2025-02-20",
    readyCompleted: true, readyDate: "2025-03-01", pickupCompleted: true, pickupDate: "2025-03-04" } };
  const cases = [
    { name: "some steps dated", state: DERIVED },
    { name: "every step dated and done", state: allDated },
  ];
  for (const c of cases) {
    it(`keeps its place when the milestone strips fill in: ${c.name}`, async () => {
      const orders = Array.from({ length: 5 }, (_, i) => (i % 2 ? financeOrder : cashOrder)(
        { order: { referenceNumber: `RN2000000${i}` } }));
      const derived = heldDerivedStates(c.state);
      const release = derived.hold();
      const s = await openWithOrders(orders, { order_derived_state_from_order: derived.command });
      await laidOut(s, 4);
      const layout = () => s.page.$$eval(".order-section", (nodes) => nodes.map((n) => {
        const box = n.getBoundingClientRect();
        return [Math.round(box.top * 8) / 8, Math.round(box.height * 8) / 8];
      }));
      const first = await layout();
      release();
      await stripsFilled(s, orders.length);
      assert.deepEqual(await layout(), first, "the orders' places and heights [top, height] changed");
      await s.close();
    });
  }
});

describe("a window that does not paint", () => {
  it("still gets its milestone strips and the later rows of an opened order", async () => {
    const history = Array.from({ length: 90 }, (_, i) => ({ operation: "added", key: `K${i}`, value: `v${i}`,
      timestamp: "2024-01-01", ignored: false }));
    const s = await env.open(null, { commands: startCommands({ orders_get_cached: { orders: [cashOrder()] },
      history_get_by_order: history }) });
    // A hidden or minimised window runs no animation frames.
    await s.page.addInitScript(() => { window.requestAnimationFrame = () => 0; });
    await s.page.goto(new URL("index.html", env.server.url).href);
    // The test's own waits look on a timer too, not at every frame.
    await s.page.waitForFunction(() => document.querySelector(".order-timeline .order-timeline-date"), null,
      { polling: 50 });
    await s.page.waitForFunction(() => document.querySelector("tr.history-row[data-view-index='89']"), null,
      { polling: 50 });
    assert.equal((await historyRows(s.page)).length, 90);
    await s.close();
  });
});

describe("vehicle pictures", () => {
  const order = [cashOrder({ order: { mktOptions: "APBS,MT322" } })];
  const cases = [
    { name: "from the address the native side uses", config: { compositorBaseUrl: "http://127.0.0.1:8787" },
      base: "http://127.0.0.1:8787" },
    { name: "with a path", config: { compositorBaseUrl: "https://pictures.example.test/zz/" },
      base: "https://pictures.example.test/zz" },
    { name: "the production host without one", config: {}, base: "https://static-assets.zezuv.com" },
    { name: "the production host for an address that is no web address",
      config: { compositorBaseUrl: "javascript:alert(1)" }, base: "https://static-assets.zezuv.com" },
    { name: "the production host for an address with a query",
      config: { compositorBaseUrl: "https://x.test/?a=1" }, base: "https://static-assets.zezuv.com" },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const s = await openWithOrders(order, {}, { pageConfig: c.config });
      const picture = await s.page.$eval(".order-head-vehicle-image", (n) => n.style.backgroundImage);
      assert.equal(picture,
        `url("${c.base}/configurator/compositor?options=$APBS,$MT322&view=STUD_3QTR&model=m3&size=920&bkba_opt=1")`);
      await s.close();
    });
  }
});

describe("page module", () => {
  it("offers the page's functions and state under their own names", async () => {
    const s = await openOrders();
    const missing = await s.page.evaluate(async () => {
      const page = await import("./js/orders.js");
      const names = [
        "pageState", "loadLastFetchTimestamp", "saveLastFetchTimestamp", "loadMaskTailSetting",
        "applyHomePageTranslations", "bootstrap", "ensureAccessToken", "maybeOfferHistoryRestore",
        "doFetch", "fetchOrders", "shareSingleOrder", "shareAllOrders", "makeSection", "maskTail",
        "maskVin", "maybeMask", "maskSensitiveJson", "maskSensitiveOccurrences",
        "maskSensitiveOccurrencesForOrders", "buildSensitiveReplacementMap", "collectSensitiveStrings",
        "setSensitiveReplacements", "applySensitiveReplacements", "renderOrders", "getModelLabel",
        "buildOrderHeaderImageUrl", "collectOrderOptionCodes", "resolveZezuvModelFromOrder",
        "buildOrderTimeline", "fetchDerivedOrderState", "formatDisplayTimestamp", "formatSignalDate",
        "buildOrderDetailsFragment", "renderOrderDetailsInto", "fetchHistoryData",
        "createHistorySection", "refreshHistorySection", "setHistoryMode", "setHistorySort",
        "getHistoryModeConfig", "buildHistoryCopyText", "buildHistoryRawText", "formatValueForCopy",
        "copyEntryToClipboard", "createEntryCopyButton", "createHistoryValueNode",
        "createJsonPreviewElement", "sanitizeJsonValue", "stringifyForDisplay", "translateLabel",
        "translateOperationValue", "isTodayString", "showHistoryDeleteConfirm", "showManualEntryDialog",
        "buildTimelineSection", "refreshTimelineSection", "setTimelineSort", "translateTimelineKey",
        "formatStatusSuffix", "buildTimelineCopyText", "buildTimelineRawText",
      ];
      return names.filter((name) => !(name in page));
    });
    assert.deepEqual(missing, []);
    await s.close();
  });
});
