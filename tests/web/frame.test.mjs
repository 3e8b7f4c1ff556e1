// The page frame in Chromium: start order, top and side bar wiring, toasts, spinner, clipboard,
// outside links, and outside texts kept as text.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { importModules, reject, useBrowser } from "./harness.mjs";

const env = useBrowser(before, after);

const THEMES = ["crimson", "daylight", "emerald", "garnet", "midnight", "slate"];
const GERMAN = { Home: "Start", Settings: "Einstellungen", VelkSong: "VELK-Song", "Fetch Orders": "Bestellungen abrufen" };

// Runs bootstrapCore in the frame fixture; `options` is source text of the options object.
async function bootstrap(page, options = "{}") {
  await page.evaluate(`(async () => {
    const m = await import("/js/page-bootstrap.js");
    await m.bootstrapCore(${options});
  })()`);
}

describe("start sequence", () => {
  it("applies the theme, then loads translations, then the partials", async () => {
    const log = [];
    let hrefWhenTranslating = null;
    let session;
    session = await env.open("__frame.html", {
      commands: {
        settings_list_themes: () => (log.push("themes"), THEMES),
        locale_get_language: async () => {
          log.push("language");
          hrefWhenTranslating = await session.page.evaluate(
            () => document.getElementById("theme-stylesheet").getAttribute("href"));
          return "de";
        },
        locale_get_translations: (args) => (log.push(`translations:${args.lang}`), GERMAN),
      },
      local: { "ui.debug": "0" },
    });
    const { page } = session;
    page.on("request", (request) => {
      const url = new URL(request.url());
      if (url.pathname.startsWith("/partials/")) log.push(url.pathname);
    });
    await bootstrap(page, `{ beforePartials: async () => { window.__order = document.querySelectorAll("#home-btn").length; } }`);
    assert.deepEqual(log, ["themes", "language", "translations:de", "/partials/topbar.html", "/partials/sidebar.html"]);
    assert.equal(hrefWhenTranslating, "css/themes/crimson.css", "first theme of the list, nothing stored");
    assert.equal(await page.evaluate(() => window.__order), 0, "beforePartials runs before the partials");
    const texts = await page.evaluate(() => ({
      home: document.querySelector("#home-btn .label").textContent,
      song: document.querySelector("#velksong-btn .label").textContent,
      news: document.querySelector("#news-btn .label").textContent,
      heading: document.querySelector("h1").textContent,
      debugPanel: document.getElementById("output").style.display,
    }));
    assert.deepEqual(texts, { home: "Start", song: "VELK-Song", news: "News", heading: "Einstellungen", debugPanel: "none" });
    assert.deepEqual(session.errors, []);
    await session.close();
  });

  it("keeps slate and the written texts without the bridge, and a stored theme wins", async () => {
    const outside = await env.open("__frame.html", { bridge: false, local: { "ui.theme": "Garnet" } });
    await bootstrap(outside.page);
    const state = await outside.page.evaluate(() => ({
      href: document.getElementById("theme-stylesheet").getAttribute("href"),
      song: document.querySelector("#velksong-btn .label").textContent,
    }));
    assert.deepEqual(state, { href: "css/themes/slate.css", song: "VelkSong" }, "garnet is unknown without the list; keys show as they are");
    assert.deepEqual(outside.errors, []);
    await outside.close();

    const inside = await env.open("__frame.html", {
      commands: { settings_list_themes: THEMES, locale_get_language: reject("no"), locale_get_translations: {} },
      local: { "ui.theme": " Midnight.css" },
    });
    await bootstrap(inside.page);
    assert.equal(await inside.page.evaluate(() => document.getElementById("theme-stylesheet").getAttribute("href")),
      "css/themes/midnight.css");
    await inside.close();
  });

  it("draws the stored theme before the theme list comes, and a theme whose sheet is gone as the built-in one", async () => {
    const shown = (page) => page.evaluate(() => ({
      href: document.getElementById("theme-stylesheet").getAttribute("href"),
      bg: getComputedStyle(document.body).backgroundColor,
    }));
    const stored = await env.open("__frame.html", { commands: { settings_list_themes: THEMES }, local: { "ui.theme": "Daylight" } });
    // The page has loaded; its modules have not started, nor asked for the list.
    assert.deepEqual(await shown(stored.page), { href: "css/themes/daylight.css", bg: "rgb(238, 242, 248)" });
    assert.deepEqual(stored.calls.map((c) => c.cmd), []);
    await bootstrap(stored.page);
    assert.deepEqual(await shown(stored.page), { href: "css/themes/daylight.css", bg: "rgb(238, 242, 248)" }, "the list keeps it");
    await stored.close();

    const gone = await env.open("__frame.html", { commands: { settings_list_themes: THEMES }, local: { "ui.theme": "ocean" } });
    await gone.page.waitForFunction(() => document.getElementById("theme-stylesheet").getAttribute("href") === "css/themes/slate.css");
    assert.deepEqual(await shown(gone.page), { href: "css/themes/slate.css", bg: "rgb(17, 24, 39)" });
    await bootstrap(gone.page);
    assert.deepEqual(await shown(gone.page), { href: "css/themes/crimson.css", bg: "rgb(20, 20, 23)" },
      "a name the list lacks gives the list's first theme, as before");
    await gone.close();
  });

  it("draws the default theme the native side names from the first frame when none is stored", async () => {
    const shown = (page) => page.evaluate(() => ({
      href: document.getElementById("theme-stylesheet").getAttribute("href"),
      bg: getComputedStyle(document.body).backgroundColor,
    }));
    const CRIMSON = { href: "css/themes/crimson.css", bg: "rgb(20, 20, 23)" };
    const cases = [
      { name: "nothing stored", local: {}, first: CRIMSON },
      { name: "a stored theme", local: { "ui.theme": "Daylight" },
        first: { href: "css/themes/daylight.css", bg: "rgb(238, 242, 248)" } },
      { name: "a stored theme whose sheet is gone", local: { "ui.theme": "ocean" }, first: CRIMSON },
    ];
    for (const c of cases) {
      const s = await env.open("__frame.html", { commands: { settings_list_themes: THEMES },
        pageConfig: { defaultTheme: "crimson" }, local: c.local });
      await s.page.waitForFunction((href) =>
        document.getElementById("theme-stylesheet").getAttribute("href") === href, c.first.href);
      // The page has loaded; its modules have not started, nor asked for the list.
      assert.deepEqual(await shown(s.page), c.first, c.name);
      assert.deepEqual(s.calls.map((call) => call.cmd), [], c.name);
      await bootstrap(s.page);
      assert.deepEqual(await shown(s.page), c.first, `${c.name}: the list keeps it`);
      await s.close();
    }
  });

  it("goes on when a partial cannot be fetched", async () => {
    const session = await env.open(null, { commands: {} });
    await session.page.route("**/partials/topbar.html", (route) => route.fulfill({ status: 404, body: "gone" }));
    await session.page.goto(new URL("__frame.html", env.server.url).href);
    await bootstrap(session.page);
    const state = await session.page.evaluate(() => ({
      topbar: document.getElementById("topbar").innerHTML,
      privacy: Boolean(document.getElementById("privacy-btn")),
    }));
    assert.deepEqual(state, { topbar: "", privacy: true });
    assert.ok(session.errors.some((text) => text.includes("includePartials failed") && text.includes("partials/topbar.html")),
      session.errors.join("\n"));
    await session.close();
  });
});

describe("bars", () => {
  it("wire navigation, the active page, privacy and the debug toggle", async () => {
    const session = await env.open("__frame.html", {
      commands: { settings_list_themes: THEMES, locale_get_language: "en", locale_get_translations: {} },
      local: { "ui.privacy": "1", "ui.debug.visible": "1", "ui.debug": "0" },
    });
    const { page } = session;
    await bootstrap(page);
    await importModules(page, ["page-bootstrap", "util"]);
    await page.evaluate(() => {
      window.__toasts = [];
      window.__mods["page-bootstrap"].bootstrapSecondaryTopbar({
        setStatusAndToast: (text, options) => window.__toasts.push([text, options.variant]),
      });
    });
    assert.equal(await page.locator("#privacy-btn").getAttribute("class"), "btn toggle-on");
    assert.equal(await page.locator("#debug-btn").isVisible(), true, "developer controls are on");
    await page.click("#privacy-btn");
    assert.equal(await page.evaluate(() => localStorage.getItem("ui.privacy")), "0");
    assert.equal(await page.locator("#privacy-btn").getAttribute("class"), "btn");
    await page.click("#debug-btn");
    const debug = await page.evaluate(() => ({
      stored: localStorage.getItem("ui.debug"),
      panel: document.getElementById("output").style.display,
      toasts: window.__toasts,
      on: document.getElementById("debug-btn").classList.contains("toggle-on"),
    }));
    assert.deepEqual(debug, { stored: "1", panel: "", toasts: [["Debug mode enabled.", "info"]], on: true });

    // Fetch on a secondary page leaves the marker and goes to the orders page.
    await Promise.all([page.waitForURL("**/index.html"), page.click("#fetch-btn")]);
    assert.equal(await page.evaluate(() => sessionStorage.getItem("app.pendingFetch")), "1");
    await session.close();
  });

  it("mark the page by its address and hide the debug button by default", async () => {
    const session = await env.open("__frame.html", { bridge: false });
    const { page } = session;
    await bootstrap(page);
    await importModules(page, ["nav"]);
    const marks = await page.evaluate(() => {
      const result = [];
      const nav = window.__mods.nav;
      for (const path of ["/", "/index.html", "/NEWS.html", "/x/chat.html", "/settings.html", "/other.html"]) {
        history.replaceState(null, "", path);
        for (const button of document.querySelectorAll(".active")) button.classList.remove("active");
        nav.enhanceTopbar(document.getElementById("topbar"));
        result.push([path, [...document.querySelectorAll(".active")].map((b) => b.id).join(",")]);
      }
      return result;
    });
    assert.deepEqual(marks, [["/", "home-btn"], ["/index.html", "home-btn"], ["/NEWS.html", "news-btn"],
      ["/x/chat.html", "chat-btn"], ["/settings.html", "settings-btn"], ["/other.html", ""]]);
    assert.equal(await page.locator("#debug-btn").isVisible(), false);
    await Promise.all([page.waitForURL("**/news.html"), page.click("#news-btn")]);
    await session.close();
  });

  it("open only web addresses outside and never move the app window", async () => {
    const session = await env.open("__frame.html", { commands: { external_open: null } });
    const { page } = session;
    await importModules(page, ["nav"]);
    await page.evaluate(() => {
      window.__opened = [];
      window.open = (...args) => { window.__opened.push(args); return null; };
    });
    const start = page.url();
    for (const url of ["javascript:alert(1)", "file:///etc/passwd", "velk://app/index.html", "relative/page.html", "", 42]) {
      await page.evaluate((u) => window.__mods.nav.openExternalLink(u), url);
    }
    assert.deepEqual(session.callsOf("external_open"), []);
    await page.evaluate(() => window.__mods.nav.openExternalLink("https://example.invalid/a"));
    assert.deepEqual(session.callsOf("external_open"), [{ url: "https://example.invalid/a" }]);

    // A failing native opener falls back to a new browsing context, never to this window.
    session.calls.length = 0;
    await page.evaluate(() => { window.open = () => { throw new Error("blocked"); }; });
    const failing = await env.open("__frame.html", { commands: { external_open: reject("no handler") } });
    await importModules(failing.page, ["nav"]);
    await failing.page.evaluate(() => {
      window.__opened = [];
      window.open = (...args) => { window.__opened.push(args); throw new Error("blocked"); };
    });
    const failingStart = failing.page.url();
    await failing.page.evaluate(() => window.__mods.nav.openExternalLink("http://example.invalid/b"));
    assert.deepEqual(await failing.page.evaluate(() => window.__opened),
      [["http://example.invalid/b", "_blank", "noopener"]]);
    assert.equal(failing.page.url(), failingStart);
    assert.equal(page.url(), start);
    await failing.close();
    await session.close();
  });
});

describe("toasts", () => {
  it("a pending toast survives a page change with its remaining time, once", async () => {
    const session = await env.open("__frame.html", { bridge: false, clock: true });
    const { page } = session;
    await importModules(page, ["util"]);
    await page.evaluate(() => window.__mods.util.setStatusAndToast("Saved <b>ok</b>", { variant: "success", timeout: 5000 }));
    assert.equal(await page.locator("#status").textContent(), "Saved <b>ok</b>");
    const record = JSON.parse(await page.evaluate(() => sessionStorage.getItem("ui.toast.pending")));
    assert.deepEqual({ ...record, id: typeof record.id, createdAt: typeof record.createdAt },
      { id: "string", text: "Saved <b>ok</b>", variant: "success", timeout: 5000, sticky: false, createdAt: "number" });

    await page.clock.runFor(2000);
    await page.reload();
    await bootstrap(page);
    const toast = page.locator(".toast");
    assert.equal(await toast.count(), 1);
    assert.equal(await toast.getAttribute("class"), "toast toast--success");
    assert.equal(await page.locator(".toast-body").textContent(), "Saved <b>ok</b>");
    assert.equal(await page.locator(".toast-body b").count(), 0, "markup stays text");
    assert.equal(await page.evaluate(() => sessionStorage.getItem("ui.toast.pending")), null, "shown once");

    await page.clock.runFor(2900);
    assert.equal(await page.locator(".toast.is-closing").count(), 0, "still within its remaining 3 s");
    await page.clock.runFor(200);
    assert.equal(await page.locator(".toast.is-closing").count(), 1);
    await page.clock.runFor(500);
    assert.equal(await page.locator(".toast").count(), 0);

    await page.reload();
    await bootstrap(page);
    assert.equal(await page.locator(".toast").count(), 0, "not shown a second time");
    await session.close();
  });

  it("pending records: expired, sticky, blank and owned by their toast", async () => {
    const session = await env.open("__frame.html", { bridge: false, clock: true });
    const { page } = session;
    await importModules(page, ["util"]);
    const result = await page.evaluate(() => {
      const util = window.__mods.util;
      const put = (record) => sessionStorage.setItem("ui.toast.pending", JSON.stringify(record));
      const out = {};
      put({ id: "a", text: "late", timeout: 1000, createdAt: Date.now() - 1000 });
      util.showPendingToastIfNeeded();
      out.expired = [document.querySelectorAll(".toast").length, sessionStorage.getItem("ui.toast.pending")];
      put({ id: "b", text: "stays", timeout: 1000, sticky: true, createdAt: Date.now() - 99999 });
      util.showPendingToastIfNeeded();
      out.sticky = document.querySelectorAll(".toast").length;
      util.setStatusAndToast("   ");
      out.blank = [document.getElementById("status").textContent, sessionStorage.getItem("ui.toast.pending"),
        document.querySelectorAll(".toast").length];
      util.setStatusAndToast("second", { timeout: 100000 });
      util.showToast("first closes");
      document.querySelector(".toast:last-child .toast-close").click();
      out.kept = JSON.parse(sessionStorage.getItem("ui.toast.pending")).text;
      [...document.querySelectorAll(".toast")].find((t) => t.textContent.includes("second")).querySelector(".toast-close").click();
      out.removed = sessionStorage.getItem("ui.toast.pending");
      return out;
    });
    assert.deepEqual(result, { expired: [0, null], sticky: 1, blank: ["   ", null, 1], kept: "second", removed: null });
    await page.clock.runFor(60000);
    assert.equal(await page.locator(".toast").count(), 1, "the sticky toast stays");
    await session.close();
  });
});

describe("toast element", () => {
  it("carries the pending record's id, the Close label in the interface language and the variant it was given", async () => {
    const session = await env.open("__frame.html", {
      clock: true,
      commands: {
        settings_list_themes: THEMES,
        locale_get_language: "de",
        locale_get_translations: { Close: "Schließen" },
      },
    });
    const { page } = session;
    await bootstrap(page);
    await importModules(page, ["util"]);
    const result = await page.evaluate(() => {
      const util = window.__mods.util;
      util.setStatusAndToast("Stored", { variant: "notice" });
      const record = JSON.parse(sessionStorage.getItem("ui.toast.pending"));
      const toast = document.querySelector(".toast");
      return {
        idMatches: toast.id === record.id && record.id === document.getElementById(record.id)?.id,
        variant: record.variant,
        classes: toast.className,
        label: toast.querySelector(".toast-close").getAttribute("aria-label"),
      };
    });
    assert.deepEqual(result, { idMatches: true, variant: "notice", classes: "toast toast--notice", label: "Schließen" });
    await session.close();
  });
});

describe("spinner and clipboard", () => {
  it("the spinner stays while any caller still shows it", async () => {
    const session = await env.open("__frame.html", { bridge: false });
    const { page } = session;
    await importModules(page, ["util"]);
    const steps = await page.evaluate(() => {
      const u = window.__mods.util;
      const state = () => {
        const overlay = document.getElementById("global-spinner");
        return overlay ? [overlay.classList.contains("is-visible"), overlay.querySelector(".spinner-message").textContent] : null;
      };
      const out = [];
      u.hideSpinner();
      out.push(state());
      u.showSpinner("Loading");
      u.showSpinner("Saving");
      out.push(state());
      u.hideSpinner();
      out.push(state());
      u.hideSpinner();
      out.push(state());
      u.hideSpinner();
      u.showSpinner();
      out.push(state());
      out.push(document.querySelectorAll("#global-spinner").length);
      return out;
    });
    assert.deepEqual(steps, [null, [true, "Saving"], [true, "Saving"], [false, ""], [true, ""], 1]);
    await session.close();
  });

  it("copies through the bridge, then the web clipboard, then the copy command", async () => {
    const run = async (commands, setup) => {
      const session = await env.open("__frame.html", { commands });
      await importModules(session.page, ["util"]);
      await session.page.evaluate(setup);
      const result = await session.page.evaluate(async () => ({
        copied: await window.__mods.util.copyTextToClipboard("VIN 123"),
        notText: await window.__mods.util.copyTextToClipboard(42),
        trail: window.__trail,
        areas: document.querySelectorAll("textarea").length,
      }));
      const bridged = session.callsOf("clipboard_write");
      await session.close();
      return { ...result, bridged };
    };
    const webClipboard = (fails, commandResult) => {
      window.__trail = [];
      Object.defineProperty(navigator, "clipboard", {
        value: { writeText: async (text) => { window.__trail.push(`web:${text}`); if (fails) throw new Error("denied"); } },
      });
      document.execCommand = (name) => { window.__trail.push(`${name}:${document.querySelector("textarea")?.value}`); return commandResult; };
    };
    assert.deepEqual(await run({ clipboard_write: null }, `(${webClipboard})(false, true)`),
      { copied: true, notText: false, trail: [], areas: 0, bridged: [{ text: "VIN 123" }] });
    assert.deepEqual(await run({ clipboard_write: reject("no clipboard") }, `(${webClipboard})(false, true)`),
      { copied: true, notText: false, trail: ["web:VIN 123"], areas: 0, bridged: [{ text: "VIN 123" }] });
    assert.deepEqual(await run({ clipboard_write: reject("no clipboard") }, `(${webClipboard})(true, true)`),
      { copied: true, notText: false, trail: ["web:VIN 123", "copy:VIN 123"], areas: 0, bridged: [{ text: "VIN 123" }] });
    assert.deepEqual(await run({ clipboard_write: reject("no clipboard") }, `(${webClipboard})(true, false)`),
      { copied: false, notText: false, trail: ["web:VIN 123", "copy:VIN 123"], areas: 0, bridged: [{ text: "VIN 123" }] });
  });
});

describe("outside texts", () => {
  it("markup, quotes and $& stay text and create no element", async () => {
    const session = await env.open("__frame.html", { bridge: false });
    const { page } = session;
    await importModules(page, ["util"]);
    const hostile = `<img src=x onerror="window.__pwned=1">"quoted" 'single' $& $1 </div><script>window.__pwned=2</script>`;
    const result = await page.evaluate((text) => {
      const u = window.__mods.util;
      u.setStatusHtml(text);
      u.showToast(text, { variant: "error" });
      u.setOutput(text);
      u.showSpinner(text);
      const node = u.el("div", { class: "x", text, title: text }, [text]);
      document.body.appendChild(node);
      const filled = u.tFormat("Import failed: {error}", { error: text });
      return {
        status: document.getElementById("status").textContent,
        toast: document.querySelector(".toast-body").textContent,
        output: document.getElementById("output").textContent,
        spinner: document.querySelector(".spinner-message").textContent,
        title: node.getAttribute("title"),
        filled,
        images: document.querySelectorAll("img").length,
        scripts: document.querySelectorAll("body script").length,
      };
    }, hostile);
    assert.deepEqual(result, {
      status: hostile, toast: hostile, output: hostile, spinner: hostile, title: hostile,
      filled: `Import failed: ${hostile}`, images: 0, scripts: 0,
    });
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await session.close();
  });

  it("el leaves false and null out and refuses handler attributes", async () => {
    const session = await env.open("__frame.html", { bridge: false });
    await importModules(session.page, ["util"]);
    const result = await session.page.evaluate(() => {
      const { el } = window.__mods.util;
      const box = el("input", { type: "checkbox", checked: false, disabled: null, hidden: undefined, required: true, value: 0 });
      const refused = [];
      for (const name of ["onclick", "ONLOAD", "onerror"]) {
        try { el("div", { [name]: "alert(1)" }); } catch (err) { refused.push(err instanceof TypeError); }
      }
      const parent = el("p", { class: "a b" }, ["x", null, false, "", 0, el("span", { text: "y" }), undefined]);
      return {
        attributes: box.getAttributeNames(),
        checked: box.checked,
        required: box.getAttribute("required"),
        value: box.getAttribute("value"),
        refused,
        html: parent.outerHTML,
      };
    });
    assert.deepEqual(result, {
      attributes: ["type", "required", "value"], checked: false, required: "true", value: "0",
      refused: [true, true, true], html: '<p class="a b">x0<span>y</span></p>',
    });
    await session.close();
  });
});

describe("folder picker", () => {
  it("takes the native picker's answer, a cancel included, and asks for a typed path only when no picker could be shown", async () => {
    const cases = [
      // [label, bridge answer (undefined: no bridge), prompt reply (null: cancelled), result,
      //  prompt default (null: no prompt shown)]
      ["picked", "/chosen", "/typed", "/chosen", null],
      ["cancelled", null, "/typed", null, null],
      ["blank answer", "   ", "/typed", null, null],
      ["failed, then typed", reject("no portal"), "  /typed  ", "/typed", "/start"],
      ["no bridge, typed", undefined, "/typed", "/typed", "/start"],
      ["no bridge, blank reply", undefined, "   ", null, "/start"],
      ["no bridge, prompt cancelled", undefined, null, null, "/start"],
    ];
    for (const [label, answer, reply, expected, promptDefault] of cases) {
      const session = await env.open("__frame.html", answer === undefined
        ? { bridge: false }
        : { commands: { storage_pick_install_dir: answer } });
      const { page } = session;
      let seenDefault = null;
      page.on("dialog", (dialog) => {
        seenDefault = dialog.defaultValue();
        return reply === null ? dialog.dismiss() : dialog.accept(reply);
      });
      await importModules(page, ["util"]);
      const result = await page.evaluate(() => window.__mods.util.pickDirectory({ defaultPath: "/start" }));
      assert.equal(result, expected, label);
      assert.equal(seenDefault, promptDefault, label);
      if (answer !== undefined) assert.deepEqual(session.callsOf("storage_pick_install_dir"), [{ defaultPath: "/start" }], label);
      await session.close();
    }
  });
});
