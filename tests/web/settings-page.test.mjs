// The settings page in Chromium with the stub bridge: how stored values are shown, what is saved
// at once and what only Save writes (and in which order), the developer controls, the section
// order editor and the actions.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { deferred, reject, useBrowser, until } from "./harness.mjs";
import { EN } from "./order-fixtures.mjs";

const env = useBrowser(before, after);

const THEMES = ["crimson", "daylight", "emerald", "garnet", "midnight", "slate"];

function pageCommands(settings = {}, extra = {}) {
  return {
    settings_list_themes: THEMES,
    locale_get_language: "en",
    locale_get_translations: EN,
    storage_private_status: { private_dir: "/p", files: [], legacy_hint_root: null, legacy_hint_private: null },
    settings_get: settings,
    settings_list_languages: ["de", "en", "fr"],
    settings_set: null,
    telemetry_set_consent: null,
    ...extra,
  };
}

// Opens the settings page with every section open and waits for the controls.
async function openSettings(settings, extra = {}, options = {}) {
  const local = { "ui.settings.section.privacy": "0", "ui.settings.section.layout": "0",
    "ui.settings.section.details-layout": "0", "ui.settings.section.actions": "0", ...options.local };
  const s = await env.open("settings.html", { commands: pageCommands(settings, extra), ...options, local });
  await s.page.waitForSelector("#theme-select");
  return s;
}

// With the page's clock stopped, its timers cannot poll: the stub tells when the writes arrived.
function writesReached(count) {
  const reached = deferred();
  return {
    done: reached.promise,
    handler: (args, calls) => {
      if (calls.filter((c) => c.cmd === "settings_set").length >= count) reached.resolve();
      return null;
    },
  };
}

const value = (page, selector) => page.$eval(selector, (node) => (node.type === "checkbox" ? node.checked : node.value));
const toasts = (page) => page.$$eval(".toast-body", (nodes) => nodes.map((n) => n.textContent));
const sets = (s) => s.callsOf("settings_set").map(({ key, value: v }) => [key, v]);

describe("loading", () => {
  const cases = [
    { name: "mask lengths held to their ranges (low, fraction)",
      settings: { "privacy.mask_tail_vin": 2, "privacy.mask_tail_rn": 4.5 }, vin: "3", rn: "5" },
    { name: "mask lengths held to their ranges (high)",
      settings: { "privacy.mask_tail_vin": 7.4, "privacy.mask_tail_rn": 12 }, vin: "6", rn: "9" },
    { name: "null counts as 0, a text that is no number as missing",
      settings: { "privacy.mask_tail_vin": null, "privacy.mask_tail_rn": "abc" }, vin: "3", rn: "6" },
    { name: "missing values", settings: {}, vin: "6", rn: "6", mode: "zezuv", ui: "en", share: "en" },
    { name: "unknown mode and languages the list lacks",
      settings: { language_api_mode: "foo", language_ui: "xx", language_share: " de " }, mode: "zezuv", ui: "en", share: "de" },
    { name: "the older keys", settings: { language: "fr", "share.language": "fr", language_api_mode: "system" },
      mode: "system", ui: "fr", share: "fr" },
    { name: "consent only as the JSON value true", settings: { "telemetry-consent": "true" }, consent: false },
    { name: "consent given", settings: { "telemetry-consent": true, "ui.debug.visible": true }, consent: true, developer: true },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const s = await openSettings(c.settings);
      const checks = [["vin", "#mask-tail-select-vin"], ["rn", "#mask-tail-select-rn"],
        ["mode", "#language-api-mode-select"], ["ui", "#language-ui-select"], ["share", "#share-language-select"],
        ["consent", "#telemetry-consent"], ["developer", "#developer-toggle-visible"]];
      for (const [key, selector] of checks) {
        if (key in c) assert.equal(await value(s.page, selector), c[key], key);
      }
      assert.deepEqual(s.errors, []);
      await s.close();
    });
  }

  it("builds the sections in order, collapsed unless stored open, with the stored theme applied", async () => {
    const s = await env.open("settings.html", { commands: pageCommands({ "ui.theme": " Midnight.CSS ",
      locale_system: "de-de", locale_zezuv: "xx", country: "AT" }),
    local: { "ui.settings.section.layout": "0" } });
    await s.page.waitForSelector("#theme-select", { state: "attached" });
    const view = await s.page.evaluate(() => ({
      sections: [...document.querySelectorAll("#details > .section")].map((n) => [n.dataset.sectionKey,
        n.querySelector(".section-body").style.display !== "none",
        n.querySelector(".toggle").getAttribute("aria-label")]),
      stored: ["privacy", "layout", "details-layout", "actions"].map((k) => localStorage.getItem(`ui.settings.section.${k}`)),
      theme: document.getElementById("theme-stylesheet").getAttribute("href"),
      localTheme: localStorage.getItem("ui.theme"),
      themeOptions: [...document.querySelectorAll("#theme-select option")].map((o) => o.textContent),
      modes: [...document.querySelectorAll("#language-api-mode-select option")].map((o) => o.textContent),
      languages: [...document.querySelectorAll("#language-ui-select option")].map((o) => [o.value, o.textContent]),
      title: document.title,
      save: document.getElementById("save-settings").textContent,
    }));
    assert.deepEqual(view.sections, [["privacy", false, "Expand"], ["layout", true, "Collapse"],
      ["details-layout", false, "Expand"], ["actions", false, "Expand"]]);
    assert.deepEqual(view.stored, ["1", "0", "1", "1"]);
    assert.equal(view.theme, "css/themes/midnight.css");
    assert.equal(view.localTheme, "midnight");
    assert.deepEqual(view.themeOptions, ["Crimson", "Daylight", "Emerald", "Garnet", "Midnight", "Slate"]);
    assert.deepEqual(view.modes, ["English (en_US)", "System language (de_DE)", "Order language (Pending)"]);
    assert.deepEqual(view.languages, [["de", "Deutsch"], ["en", "English"], ["fr", "Français"]]);
    assert.equal(view.title, "Settings - VELK");
    assert.equal(view.save, "Save");

    await s.page.click('[data-section-key="privacy"] .section-header');
    assert.equal(await s.page.evaluate(() => localStorage.getItem("ui.settings.section.privacy")), "0");
    await s.close();
  });

  it("a failed load keeps the loading text and shows the error", async () => {
    const s = await env.open("settings.html", { commands: pageCommands({}, { settings_list_languages: reject("disk gone") }) });
    await until(s.page, async () => (await toasts(s.page)).length > 0, "toast");
    assert.deepEqual(await toasts(s.page), ["Error loading settings: disk gone"]);
    assert.equal(await s.page.textContent("#details"), "Loading settings ...");
    await s.close();
  });
});

describe("immediate changes", () => {
  it("the UI language is saved at once and the page reloads 300 ms later; the same language does nothing", async () => {
    const written = writesReached(1);
    const s = await openSettings({ language_ui: "en" }, { settings_set: written.handler }, { clock: true });
    await s.page.selectOption("#language-ui-select", "en");
    assert.deepEqual(sets(s), []);
    await s.page.evaluate(() => { window.__stillHere = true; });
    await s.page.selectOption("#language-ui-select", "de");
    await written.done;
    await s.page.waitForSelector(".toast-body");
    assert.deepEqual(sets(s), [["language_ui", "de"]]);
    assert.deepEqual(await toasts(s.page), ["Language changed. Reloading..."]);
    await s.page.clock.runFor(250);
    assert.equal(await s.page.evaluate(() => window.__stillHere), true);
    await Promise.all([s.page.waitForEvent("load"), s.page.clock.runFor(100)]);
    assert.equal(await s.page.evaluate(() => window.__stillHere), undefined);
    await s.close();
  });

  const modes = [
    { name: "English", settings: {}, choice: "en", writes: ["en", "en", "US"] },
    { name: "system with a parsable locale", settings: { locale_system: "de_AT" }, choice: "system", writes: ["system", "de", "AT"] },
    { name: "system without one: the request language and stored country",
      settings: { language_api_mode: "en", language_api: "fr", country: "BE" }, choice: "system", writes: ["system", "fr", "BE"] },
    { name: "order language without one: the system locale",
      settings: { language_api_mode: "en", locale_system: "sv-se" }, choice: "zezuv", writes: ["zezuv", "sv", "SE"] },
    { name: "order language with nothing known: US", settings: { language_api_mode: "en" }, choice: "zezuv",
      writes: ["zezuv", "en", "US"] },
  ];
  for (const c of modes) {
    it(`request language: ${c.name}`, async () => {
      const s = await openSettings(c.settings);
      await s.page.selectOption("#language-api-mode-select", c.choice);
      await until(s.page, async () => sets(s).length === 3, "three writes");
      assert.deepEqual(sets(s), [["language_api_mode", c.writes[0]], ["language_api", c.writes[1]], ["country", c.writes[2]]]);
      assert.deepEqual(await toasts(s.page), ["API language updated."]);
      await s.close();
    });
  }

  it("a rejected request-language write stops the sequence", async () => {
    const s = await openSettings({ language_api_mode: "zezuv" }, {
      settings_set: ({ key }) => (key === "language_api" ? reject("read-only") : null) });
    await s.page.selectOption("#language-api-mode-select", "en");
    await until(s.page, async () => (await toasts(s.page)).length > 0, "toast");
    assert.deepEqual(sets(s), [["language_api_mode", "en"], ["language_api", "en"]]);
    assert.deepEqual(await toasts(s.page), ["Error saving settings: read-only"]);
    await s.close();
  });

  it("share language and theme are saved at once", async () => {
    const s = await openSettings({ language_share: "en" });
    await s.page.selectOption("#share-language-select", "fr");
    await until(s.page, async () => sets(s).length === 1, "share write");
    await s.page.selectOption("#theme-select", "daylight");
    await until(s.page, async () => sets(s).length === 2, "theme write");
    assert.deepEqual(sets(s), [["language_share", "fr"], ["ui.theme", "daylight"]]);
    assert.equal(await s.page.getAttribute("#theme-stylesheet", "href"), "css/themes/daylight.css");
    assert.equal(await s.page.evaluate(() => localStorage.getItem("ui.theme")), "daylight");
    await until(s.page, async () => (await toasts(s.page)).length === 2, "toasts");
    assert.deepEqual(await toasts(s.page), ["Share language updated.", "Theme updated."]);
    await s.close();
  });
});

describe("save", () => {
  const ORDER = ["language_ui", "language_api_mode", "language_api", "country", "ui.theme",
    "privacy.mask_tail_vin", "privacy.mask_tail_rn"];

  it("writes consent, then the settings in order, with numbers for the mask lengths", async () => {
    const s = await openSettings({ "telemetry-consent": false, language_ui: "en", language_api_mode: "en",
      "ui.theme": "slate", "privacy.mask_tail_vin": 4, language_share: "de", "ui.debug.visible": true });
    await s.page.check("#telemetry-consent");
    await s.page.selectOption("#mask-tail-select-rn", "8");
    await s.page.click("#save-settings");
    await until(s.page, async () => (await toasts(s.page)).length > 0, "toast");
    const order = s.calls.filter((c) => c.cmd === "settings_set" || c.cmd === "telemetry_set_consent")
      .map((c) => (c.cmd === "settings_set" ? c.args.key : "consent"));
    assert.deepEqual(order, ["consent", ...ORDER]);
    assert.deepEqual(s.callsOf("telemetry_set_consent"), [{ consent: true }]);
    assert.deepEqual(sets(s), [["language_ui", "en"], ["language_api_mode", "en"], ["language_api", "en"],
      ["country", "US"], ["ui.theme", "slate"], ["privacy.mask_tail_vin", 4], ["privacy.mask_tail_rn", 8]]);
    assert.deepEqual(await toasts(s.page), ["Settings saved."]);
    await s.close();
  });

  const consentCases = [
    { name: "an undecided user who left the box alone records no refusal", settings: {}, tick: false, writes: [] },
    { name: "an undecided user who ticked the box consents", settings: {}, tick: true, writes: [{ consent: true }] },
    { name: "a decision stored before is written again", settings: { "telemetry-consent": false }, tick: false,
      writes: [{ consent: false }] },
  ];
  for (const c of consentCases) {
    it(c.name, async () => {
      const s = await openSettings(c.settings);
      if (c.tick) await s.page.check("#telemetry-consent");
      await s.page.click("#save-settings");
      await until(s.page, async () => sets(s).length === ORDER.length, "all writes");
      assert.deepEqual(s.callsOf("telemetry_set_consent"), c.writes);
      await s.close();
    });
  }

  it("the first rejection stops Save", async () => {
    const s = await openSettings({}, { settings_set: ({ key }) => (key === "country" ? reject("disk full") : null) });
    await s.page.click("#save-settings");
    await until(s.page, async () => (await toasts(s.page)).length > 0, "toast");
    assert.deepEqual(sets(s).map(([key]) => key), ["language_ui", "language_api_mode", "language_api", "country"]);
    assert.deepEqual(await toasts(s.page), ["Error saving settings: disk full"]);
    await s.close();
  });

  it("a rejected consent saves nothing else", async () => {
    const s = await openSettings({ "telemetry-consent": true }, { telemetry_set_consent: reject("locked") });
    await s.page.click("#save-settings");
    await until(s.page, async () => (await toasts(s.page)).length > 0, "toast");
    assert.deepEqual(sets(s), []);
    assert.deepEqual(await toasts(s.page), ["Error saving settings: locked"]);
    await s.close();
  });

  it("a changed UI language reloads 400 ms after Save", async () => {
    const written = writesReached(ORDER.length);
    const s = await openSettings({ language_ui: "en" }, { settings_set: written.handler }, { clock: true });
    await s.page.evaluate(() => { window.__stillHere = true; });
    // Set without a change event, so that only Save writes it.
    await s.page.$eval("#language-ui-select", (node) => { node.value = "fr"; });
    await s.page.click("#save-settings");
    await written.done;
    await s.page.waitForSelector(".toast-body");
    assert.deepEqual(await toasts(s.page), ["Language changed. Reloading..."]);
    await s.page.clock.runFor(350);
    assert.equal(await s.page.evaluate(() => window.__stillHere), true);
    await Promise.all([s.page.waitForEvent("load"), s.page.clock.runFor(100)]);
    await s.close();
  });
});

describe("developer controls", () => {
  it("switching them off also ends debug mode and hides the debug button", async () => {
    const s = await openSettings({ "ui.debug.visible": true }, {}, { local: { "ui.debug": "1", "ui.debug.visible": "1" } });
    assert.equal(await s.page.isVisible("#debug-btn"), true);
    assert.equal(await s.page.isVisible("#output"), true);
    await s.page.uncheck("#developer-toggle-visible");
    await until(s.page, async () => (await toasts(s.page)).length > 0, "toast");
    assert.deepEqual(sets(s), [["ui.debug.visible", false]]);
    assert.deepEqual(await s.page.evaluate(() => [localStorage.getItem("ui.debug.visible"), localStorage.getItem("ui.debug")]),
      ["0", "0"]);
    assert.equal(await s.page.isVisible("#output"), false);
    assert.equal(await s.page.isVisible("#debug-btn"), false);
    assert.deepEqual(await toasts(s.page), ["Debug mode disabled."]);
    await s.close();
  });

  it("a rejected write ticks the box back", async () => {
    const pending = deferred();
    const s = await openSettings({}, { settings_set: () => pending.promise });
    await s.page.check("#developer-toggle-visible");
    pending.resolve(reject("no space"));
    await until(s.page, async () => (await toasts(s.page)).length > 0, "toast");
    assert.equal(await value(s.page, "#developer-toggle-visible"), false);
    assert.deepEqual(await toasts(s.page), ["Error saving settings: no space"]);
    assert.equal(await s.page.evaluate(() => localStorage.getItem("ui.debug.visible")), null);
    assert.equal(await s.page.isVisible("#debug-btn"), false);
    await s.close();
  });
});

describe("section order editor", () => {
  const labels = (page) => page.$$eval(".section-order-item", (items) => items.map((item) => [
    item.querySelector(".section-order-label").textContent,
    ...[...item.querySelectorAll("button")].map((b) => b.disabled)]));

  it("moves sections, keeps the ends disabled and resets to the default", async () => {
    const s = await openSettings({}, {}, { local: { "ui.section.order": JSON.stringify(["history", "order"]) } });
    assert.deepEqual(await labels(s.page), [
      ["Change History", true, false], ["Order Details", false, false], ["Configuration", false, false],
      ["Delivery Information", false, false], ["Financing Information", false, false], ["Order Timeline", false, true]]);
    await s.page.click('.section-order-item:nth-child(1) button[aria-label="Move section down"]');
    const stored = () => s.page.evaluate(() => JSON.parse(localStorage.getItem("ui.section.order")));
    assert.deepEqual(await stored(), ["order", "history", "config", "delivery", "financing", "timeline"]);
    await s.page.click('.section-order-item:nth-child(6) button[aria-label="Move section up"]');
    assert.deepEqual(await stored(), ["order", "history", "config", "delivery", "timeline", "financing"]);
    await s.page.click(".section-order-actions button");
    assert.deepEqual(await stored(), ["order", "config", "delivery", "financing", "timeline", "history"]);
    assert.deepEqual(await toasts(s.page), ["Section order updated.", "Section order updated.", "Section order reset."]);
    await s.close();
  });
});

describe("actions", () => {
  it("token deletion asks first; cancelling keeps the tokens and enables the button again", async () => {
    const s = await openSettings({}, { tokens_delete: null });
    await s.page.click("#tokens-delete-btn");
    await s.page.waitForSelector(".confirm-overlay");
    assert.equal(await s.page.isDisabled("#tokens-delete-btn"), true);
    assert.deepEqual(await s.page.$eval(".confirm-overlay", (o) => [o.querySelector("h2").textContent,
      o.querySelector("p").textContent, ...[...o.querySelectorAll("button")].map((b) => b.textContent)]),
    ["Delete tokens & logout", "Really delete tokens and log out?", "Cancel", "Delete tokens & logout"]);
    // The deletion carries the warning look, and Enter alone does nothing harmful.
    assert.deepEqual(await s.page.$$eval(".confirm-overlay button", (b) => b.map((n) => n.className)),
      ["btn surface", "btn attention"]);
    assert.equal(await s.page.evaluate(() => document.activeElement.textContent), "Cancel");
    await s.page.keyboard.press("Escape");
    await until(s.page, async () => (await toasts(s.page)).length > 0, "toast");
    assert.deepEqual(await toasts(s.page), ["Logout cancelled."]);
    assert.equal(await s.page.$(".confirm-overlay"), null);
    assert.deepEqual(s.callsOf("tokens_delete"), []);
    assert.equal(await s.page.isDisabled("#tokens-delete-btn"), false);
    assert.equal(await s.page.evaluate(() => document.activeElement.id), "tokens-delete-btn",
      "the focus is back on the button, enabled again");

    await s.page.click("#tokens-delete-btn");
    await s.page.click(".confirm-overlay .btn.attention");
    await until(s.page, () => s.callsOf("tokens_delete").length > 0, "tokens_delete");
    await until(s.page, async () => (await toasts(s.page)).length > 1, "toast");
    assert.equal((await toasts(s.page))[1], "Tokens deleted. Please log in again.");
    assert.equal(await s.page.isDisabled("#tokens-delete-btn"), false);
    await s.close();
  });

  it("restore with no backups warns and opens no dialog", async () => {
    const s = await openSettings({}, { history_backup_status: { backup_available: true }, history_list_backups: [] });
    await s.page.click("#manual-backup-restore");
    await until(s.page, async () => (await toasts(s.page)).length > 0, "toast");
    assert.deepEqual(await toasts(s.page), ["No backup found."]);
    assert.equal(await s.page.$(".storage-overlay"), null);
    assert.deepEqual(JSON.parse(await s.page.textContent("#output")), { info: "No backup found." });
    await s.close();
  });

  // Sent there by the notice of a full history: the tagged backups alone are offered, none chosen
  // for the user, and the one picked is restored.
  it("restore with only tagged backups opens the dialog with nothing preselected", async () => {
    const full = { path: "/b/private-20251103-180700-history-full", modified: "2025-11-03T18:07:00+00:00",
      history_size: 67108000, tag: "history-full" };
    const pre = { path: "/b/private-20251102-100000-pre-restore", modified: "2025-11-02T10:00:00+00:00",
      history_size: 2048, tag: "pre-restore" };
    const s = await openSettings({}, {
      history_backup_status: { backup_available: false, latest_backup_path: null, latest_backup_history_size: null,
        current_history_size: 4096, restore_recommended: false },
      history_list_backups: [full, pre],
      history_restore_backup: null,
    });
    await s.page.click("#manual-backup-restore");
    await s.page.waitForSelector(".backup-overlay");
    assert.deepEqual(await s.page.$$eval("input[name=backup-choice]", (radios) =>
      radios.map((radio) => `${radio.value}:${radio.checked}`)), [`${full.path}:false`, `${pre.path}:false`]);
    assert.equal(await s.page.textContent(".storage-dialog p"),
      "Please choose a backup to restore. Current file: 4.0 KB.");
    assert.equal(await s.page.isDisabled(".storage-actions .btn.attention"), true);
    await s.page.check(`input[value="${full.path}"]`);
    await s.page.click(".storage-actions .btn.attention");
    await until(s.page, () => s.callsOf("history_restore_backup").length > 0, "history_restore_backup");
    assert.deepEqual(s.callsOf("history_restore_backup"), [{ backupDir: full.path }]);
    await s.close();
  });

  it("open storage location reports success and failure", async () => {
    let answer = null;
    const s = await openSettings({}, { storage_open_private_dir: () => answer });
    await s.page.click("#storage-open-btn");
    await until(s.page, async () => (await toasts(s.page)).length === 1, "toast");
    answer = reject("no file manager");
    await s.page.click("#storage-open-btn");
    await until(s.page, async () => (await toasts(s.page)).length === 2, "toast");
    assert.deepEqual(await toasts(s.page), ["Storage location opened.",
      "Error opening storage location: no file manager"]);
    await s.close();
  });
});
