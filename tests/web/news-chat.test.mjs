// The news and chat pages in Chromium with the stub bridge: the banner cards, the empty and
// failed lists, opening a link by id, and a chat frame that is sandboxed and cannot reach the
// bridge.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, it } from "node:test";
import { reject, useBrowser, until } from "./harness.mjs";
import { EN, startCommands } from "./order-fixtures.mjs";

const env = useBrowser(before, after);

const frameCommands = (extra = {}) => ({
  settings_list_themes: ["slate"],
  locale_get_language: "en",
  locale_get_translations: EN,
  ...extra,
});

const toasts = (page) => page.$$eval(".toast-body", (nodes) => nodes.map((n) => n.textContent));

const BANNERS = [
  { id: 12, title: "New <b>release</b>", text: "Line one\nLine two", url: "https://news.example.test/12",
    created_at: "2025-02-01T00:00:00Z", dismissed: true, clicked: false },
  { id: 9, title: "", text: "No link here", url: "", created_at: "2025-01-01T00:00:00Z" },
  { id: 3, title: "Old", text: "Missing url" },
];

// `table` is the stub's own table, so a test may change answers while the page runs.
async function openNews(table) {
  const s = await env.open("news.html", { commands: table });
  await until(s.page, () => s.callsOf("banners_list").length > 0, "banners_list");
  await s.page.waitForFunction(() => !document.querySelector("#global-spinner.is-visible"));
  return s;
}

describe("news page", () => {
  it("lists every banner as a card, texts as text, a button only with a link", async () => {
    const s = await openNews(frameCommands({ banners_list: BANNERS }));
    const cards = await s.page.$$eval("#details .card", (nodes) => nodes.map((card) => {
      const [title, text, actions] = card.children;
      return {
        title: title.textContent, markup: title.children.length,
        text: text.textContent, wrap: getComputedStyle(text).whiteSpace,
        buttons: [...actions.querySelectorAll("button")].map((b) => [b.className, b.dataset.id, b.textContent]),
      };
    }));
    assert.deepEqual(cards, [
      { title: "New <b>release</b>", markup: 0, text: "Line one\nLine two", wrap: "pre-wrap",
        buttons: [["btn surface news-open", "12", "Open link"]] },
      { title: "", markup: 0, text: "No link here", wrap: "pre-wrap", buttons: [] },
      { title: "Old", markup: 0, text: "Missing url", wrap: "pre-wrap", buttons: [] },
    ]);
    const view = await s.page.evaluate(() => ({ title: document.title,
      heading: document.getElementById("news-heading").textContent,
      status: document.getElementById("status").textContent,
      active: document.querySelector("#news-btn.active") !== null }));
    assert.deepEqual(view, { title: "News - VELK", heading: "News", status: "", active: true });
    assert.deepEqual(s.errors, []);
    await s.close();
  });

  const outcomes = [
    { name: "an empty list", answer: [], panel: "No news available.", toasts: [] },
    { name: "no list at all", answer: null, panel: "No news available.", toasts: [] },
    { name: "a failed list", answer: reject("banner file unreadable"), panel: "",
      toasts: ["News error: banner file unreadable"] },
  ];
  for (const c of outcomes) {
    it(`${c.name} leaves no spinner behind`, async () => {
      const s = await openNews(frameCommands({ banners_list: c.answer }));
      if (c.toasts.length) await until(s.page, async () => (await toasts(s.page)).length > 0, "toast");
      assert.equal(await s.page.textContent("#details"), c.panel);
      assert.deepEqual(await toasts(s.page), c.toasts);
      assert.equal(await s.page.$("#global-spinner.is-visible"), null);
      await s.close();
    });
  }

  it("Open link reads the list again, records the click and opens the banner's address", async () => {
    const commands = frameCommands({ banners_list: BANNERS, banner_mark_clicked: reject("offline"), external_open: null });
    const s = await openNews(commands);
    await s.page.click('button.news-open[data-id="12"]');
    await until(s.page, () => s.callsOf("external_open").length === 1, "external_open");
    await s.page.click('button.news-open[data-id="12"]');
    await until(s.page, () => s.callsOf("external_open").length === 2, "second open");
    assert.deepEqual(s.calls.map((c) => c.cmd).filter((cmd) => /^banner|^external/.test(cmd)),
      ["banners_list", "banners_list", "banner_mark_clicked", "external_open",
        "banners_list", "banner_mark_clicked", "external_open"]);
    assert.deepEqual(s.callsOf("banner_mark_clicked"), [{ uid: 12 }, { uid: 12 }]);
    assert.deepEqual(s.callsOf("external_open")[0], { url: "https://news.example.test/12" });
    await s.close();
  });

  it("a banner gone or changed since the page was drawn opens nothing unsafe", async () => {
    const commands = frameCommands({ banners_list: BANNERS, banner_mark_clicked: null, external_open: null });
    const s = await openNews(commands);
    commands.banners_list = [{ ...BANNERS[0], url: "javascript:alert(1)" }];
    await s.page.click('button.news-open[data-id="12"]');
    await until(s.page, () => s.callsOf("banners_list").length === 2, "second list");
    commands.banners_list = [];
    await s.page.click('button.news-open[data-id="12"]');
    await until(s.page, () => s.callsOf("banners_list").length === 3, "third list");
    // Two round trips: the page has handled the last answer before they return.
    await s.page.evaluate(() => 0);
    await s.page.evaluate(() => 0);
    assert.deepEqual(s.callsOf("banner_mark_clicked"), [{ uid: 12 }]);
    assert.deepEqual(s.callsOf("external_open"), []);
    await s.close();
  });
});

describe("chat page", () => {
  it("the frame is sandboxed, sends no referrer and cannot reach the bridge", async () => {
    const s = await env.open(null, { commands: frameCommands() });
    const hostileChat = `<!doctype html><title>chat</title><script>
      const report = {};
      report.ownBridge = typeof window.__VELK__;
      try { report.parentBridge = typeof window.parent.__VELK__; } catch (err) { report.parentBridge = "blocked"; }
      try { window.parent.__VELK__.invoke("tokens_delete", {}); report.invoked = true; } catch (err) { report.invoked = false; }
      try { window.top.location.href = "https://evil.example.test/"; report.navigated = "tried"; } catch (err) { report.navigated = "blocked"; }
      report.referrer = document.referrer;
      document.title = JSON.stringify(report);
    </script>`;
    let requested = null;
    await s.context.route("https://chat.velk.varno.com/**", (route) => {
      requested = route.request().headers();
      return route.fulfill({ status: 200, contentType: "text/html", body: hostileChat });
    });
    await s.page.goto(new URL("chat.html", env.server.url).href);
    await s.page.waitForFunction(() => document.title === "Chat - VELK");
    const attributes = await s.page.$eval("#chat-frame", (frame) => ({
      src: frame.getAttribute("src"),
      sandbox: [...frame.sandbox].sort(),
      referrer: frame.getAttribute("referrerpolicy"),
      title: frame.getAttribute("title"),
      loading: frame.getAttribute("loading"),
      allow: frame.getAttribute("allow"),
      inPanel: frame.parentElement.className,
    }));
    assert.deepEqual(attributes, {
      src: "https://chat.velk.varno.com/",
      sandbox: ["allow-forms", "allow-popups", "allow-same-origin", "allow-scripts"],
      referrer: "no-referrer",
      title: "Velkapp Chat",
      loading: "lazy",
      allow: null,
      inPanel: "panel chat-panel",
    });
    const frame = s.page.frameLocator("#chat-frame");
    await frame.locator("title").waitFor({ state: "attached" });
    await until(s.page, async () => (await s.page.frames()[1]?.title())?.startsWith("{"), "frame report");
    const report = JSON.parse(await s.page.frames()[1].title());
    assert.deepEqual(report, { ownBridge: "undefined", parentBridge: "blocked", invoked: false,
      navigated: "blocked", referrer: "" });
    assert.equal(requested?.referer, undefined);
    assert.equal(s.page.url(), new URL("chat.html", env.server.url).href, "the app window stays");
    assert.deepEqual(s.callsOf("tokens_delete"), []);
    await s.close();
  });
});

describe("German texts", () => {
  const langDir = new URL("../../resources/lang/", import.meta.url);
  const GERMAN = JSON.parse(fs.readFileSync(new URL("de.json", langDir), "utf8"));
  const ENGLISH = JSON.parse(fs.readFileSync(new URL("en.json", langDir), "utf8"));
  const german = (extra) => ({ ...frameCommands(extra), locale_get_language: "de", locale_get_translations: GERMAN });

  // Every text, label and title on the page that is an English key without a German entry.
  const untranslated = (page) => page.evaluate((english) => {
    const found = new Set();
    const check = (text) => {
      for (const candidate of [text, text.trim()]) {
        if (candidate && Object.hasOwn(english, candidate)) found.add(candidate);
      }
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) check(walker.currentNode.nodeValue);
    for (const node of document.querySelectorAll("[aria-label], [title]")) {
      check(node.getAttribute("aria-label") ?? "");
      check(node.getAttribute("title") ?? "");
    }
    check(document.title);
    return [...found];
  }, ENGLISH).then((keys) => keys.filter((key) => !Object.hasOwn(GERMAN, key)));

  it("the settings, news and chat pages and both banners have every text in German", async () => {
    const open = { "ui.settings.section.privacy": "0", "ui.settings.section.layout": "0",
      "ui.settings.section.details-layout": "0", "ui.settings.section.actions": "0" };
    const settings = await env.open("settings.html", { local: open, commands: german({
      storage_private_status: { private_dir: "/p", files: [], legacy_hint_root: null, legacy_hint_private: null },
      settings_get: {}, settings_list_languages: ["de", "en"], settings_list_themes: ["crimson", "slate"] }) });
    await settings.page.waitForSelector("#theme-select");
    assert.deepEqual(await untranslated(settings.page), []);
    assert.equal(await settings.page.evaluate(() => document.documentElement.lang), "de");
    await settings.page.click("#tokens-delete-btn");
    await settings.page.waitForSelector(".confirm-overlay");
    assert.deepEqual(await untranslated(settings.page), []);
    await settings.close();

    for (const [path, extra] of [["news.html", { banners_list: [] }],
      ["news.html", { banners_list: [{ id: 1, title: "x", text: "y", url: "https://news.example.test/" }] }],
      ["chat.html", {}]]) {
      const s = await env.open(path, { commands: german(extra) });
      await s.page.waitForFunction(() => document.getElementById("home-btn") !== null);
      if (path === "news.html") await until(s.page, () => s.callsOf("banners_list").length > 0, "news");
      await s.page.waitForFunction(() => !document.querySelector("#global-spinner.is-visible"));
      assert.deepEqual(await untranslated(s.page), [], path);
      assert.equal(await s.page.evaluate(() => document.documentElement.lang), "de", `${path} says it is German`);
      await s.close();
    }

    const orders = await env.open("index.html", { commands: startCommands({
      locale_get_language: "de", locale_get_translations: GERMAN,
      update_check_manifest: { current: "v1", latest: "v2", status: "downgrade", message: null,
        downgrade_reason: null, manual_download_url: null },
      bootstrap: { banner: { id: 1, title: "", text: "t", url: "https://news.example.test/" }, network: {} } }) });
    await orders.page.waitForSelector(".update-banner");
    await orders.page.waitForSelector("#banner-overlay.is-visible");
    assert.deepEqual(await untranslated(orders.page), []);
    await orders.close();
  });
});
