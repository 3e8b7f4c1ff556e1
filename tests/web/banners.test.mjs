// The update banner and the start-up banner of the orders page, in Chromium with the stub
// bridge: which banner shows with which texts, the action guard, "Later" for the session,
// dismissal reported once, the link reported and opened, replacement without a report, and
// outside texts and addresses kept harmless.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { afterPendingTimers, deferred, reject, useBrowser, until } from "./harness.mjs";
import { startCommands } from "./order-fixtures.mjs";

const env = useBrowser(before, after);

async function openOrders(commands = {}, options = {}) {
  const s = await env.open("index.html", { commands: startCommands(commands), ...options });
  await until(s.page, () => s.callsOf("update_check_manifest").length > 0 && s.callsOf("bootstrap").length > 0,
    "start-up");
  await s.page.waitForFunction(() => !document.querySelector("#global-spinner.is-visible"));
  return s;
}

const manifest = (fields) => ({ current: "v1.0.0", latest: "v2.0.0", status: "upgrade", asset: null,
  message: null, downgrade_reason: null, manual_download_url: null, ...fields });

function readBanner(page) {
  return page.evaluate(() => {
    const banner = document.querySelector(".update-banner");
    if (!banner) return null;
    const text = (cls) => banner.querySelector(`.${cls}`)?.textContent ?? null;
    const [action, later] = banner.querySelectorAll(".update-banner-actions button");
    return {
      downgrade: banner.classList.contains("update-banner--downgrade"),
      afterTopbar: banner.previousElementSibling?.id === "topbar",
      headline: text("update-banner-headline"),
      version: text("update-banner-version"),
      detail: text("update-banner-detail"),
      action: action?.textContent, actionClass: action?.className, actionDisabled: action?.disabled,
      later: later?.textContent, laterClass: later?.className, laterDisabled: later?.disabled,
      elements: banner.querySelectorAll("img, b, script").length,
      count: document.querySelectorAll(".update-banner").length,
    };
  });
}

const UPGRADE_TEXT = "A newer build is ready to install. Installing keeps you on the latest fixes and features.";
const DOWNGRADE_TEXT = "The currently installed build was withdrawn. We recommend returning to the previous stable release.";

describe("update banner", () => {
  const shown = [
    { name: "upgrade in capitals, empty message: built-in text, installs",
      answer: manifest({ status: "UPGRADE", message: "" }),
      expect: { downgrade: false, headline: "Update available", detail: UPGRADE_TEXT, action: "Update now" },
      runs: "update_perform" },
    { name: "upgrade with its message and a manual address: opens the address",
      answer: manifest({ message: "Faster <img src=x onerror=alert(1)> sync", manual_download_url: "https://dl.example.test/velk" }),
      expect: { downgrade: false, detail: "Faster <img src=x onerror=alert(1)> sync", action: "Download update" },
      runs: "external_open", url: "https://dl.example.test/velk" },
    { name: "downgrade with a manual address: opens it instead of installing",
      answer: manifest({ status: "downgrade", latest: "v0.9.0", downgrade_reason: "Build withdrawn",
        manual_download_url: "https://dl.example.test/old" }),
      expect: { downgrade: true, headline: "Downgrade recommended", detail: "Build withdrawn", action: "Downgrade now",
        version: "Latest version: v0.9.0 \u00b7 Current version: v1.0.0" },
      runs: "external_open", url: "https://dl.example.test/old" },
    { name: "downgrade without a reason: built-in text, installs",
      answer: manifest({ status: "downgrade", downgrade_reason: "" }),
      expect: { downgrade: true, detail: DOWNGRADE_TEXT, action: "Downgrade now" }, runs: "update_perform" },
    { name: "a manual address that is not http(s) never reaches the opener",
      answer: manifest({ manual_download_url: "file:///etc/passwd" }),
      expect: { action: "Update now" }, runs: "update_perform" },
  ];
  for (const c of shown) {
    it(c.name, async () => {
      const s = await openOrders({ update_check_manifest: c.answer, update_perform: null, external_open: null });
      const banner = await readBanner(s.page);
      assert.ok(banner, "banner shown");
      assert.equal(banner.afterTopbar, true);
      assert.equal(banner.elements, 0, "texts are set as text");
      assert.equal(banner.later, "Later");
      assert.equal(banner.actionClass, "btn primary update-banner-btn");
      assert.equal(banner.laterClass, "btn surface update-banner-btn");
      assert.equal(banner.version, c.expect.version ?? "Latest version: v2.0.0 \u00b7 Current version: v1.0.0");
      for (const [key, value] of Object.entries(c.expect)) assert.equal(banner[key], value, key);
      await s.page.click(".update-banner .btn.primary");
      await until(s.page, () => s.callsOf(c.runs).length > 0, c.runs);
      const other = c.runs === "update_perform" ? "external_open" : "update_perform";
      assert.deepEqual(s.callsOf(other), []);
      if (c.url) assert.deepEqual(s.callsOf("external_open"), [{ url: c.url }]);
      else assert.deepEqual(s.callsOf("update_perform"), [{ latest: c.answer.latest }]);
      assert.deepEqual(s.errors, []);
      await s.close();
    });
  }

  const hidden = [
    ["status current", manifest({ status: "current" })],
    ["an unknown status", manifest({ status: "sideways" })],
    ["no answer", null],
    ["a failed check", reject("invalid manifest: latest")],
  ];
  for (const [name, answer] of hidden) {
    it(`shows nothing for ${name}`, async () => {
      const s = await openOrders({ update_check_manifest: answer });
      assert.equal(await readBanner(s.page), null);
      assert.deepEqual(s.errors, []);
      await s.close();
    });
  }

  it("takes the start-up check's answer and asks for the manifest only when that check has none", async () => {
    const cases = [
      { name: "an update from the start-up check", update: manifest({}), version: "v2.0.0", asked: 0 },
      { name: "current at the start-up check", update: manifest({ status: "current" }), version: null, asked: 0 },
      { name: "the start-up check has not answered", update: null, version: "v3.0.0", asked: 1 },
    ];
    for (const c of cases) {
      const commands = startCommands({ bootstrap: { network: {}, mark: c.name, update: c.update },
        update_check_manifest: manifest({ latest: "v3.0.0" }) });
      const s = await env.open("index.html", { commands });
      // Each page load (a return to the orders page too) decides once its start-up answer is in.
      for (const load of [1, 2]) {
        await s.page.waitForFunction((mark) => document.getElementById("output")?.textContent.includes(mark), c.name);
        if (c.version) await s.page.waitForSelector(".update-banner");
        await afterPendingTimers(s.page);
        assert.equal(s.callsOf("update_check_manifest").length, c.asked * load, `${c.name}, load ${load}`);
        const banner = await readBanner(s.page);
        assert.equal(banner && banner.version.split(" \u00b7 ")[0], c.version && `Latest version: ${c.version}`, c.name);
        if (load === 1) await s.page.reload();
      }
      await s.close();
    }
  });

  it("guards the install while it runs and keeps the buttons disabled after success", async () => {
    const pending = deferred();
    let runs = 0;
    const s = await openOrders({ update_check_manifest: manifest({}),
      update_perform: () => { runs += 1; return pending.promise; } });
    await s.page.click(".update-banner .btn.primary");
    await until(s.page, async () => runs === 1, "update_perform");
    await s.page.evaluate(() => document.querySelector(".update-banner .btn.primary").click());
    let banner = await readBanner(s.page);
    assert.equal(runs, 1, "one install at a time");
    assert.equal(banner.detail, "Downloading update \u2026");
    assert.equal(banner.actionDisabled, true);
    assert.equal(banner.laterDisabled, true);
    pending.resolve(null);
    await until(s.page, async () => (await readBanner(s.page)).detail.startsWith("Installer"), "success");
    banner = await readBanner(s.page);
    assert.equal(banner.detail, "Installer launched. The application will close shortly.");
    assert.equal(banner.actionDisabled, true);
    assert.equal(banner.laterDisabled, true);
    await s.page.evaluate(() => document.querySelector(".update-banner .btn.primary").click());
    assert.equal(runs, 1);
    await s.close();
  });

  const failures = [
    { name: "a failed install shows the error and allows another try", answer: manifest({ status: "downgrade" }),
      commands: { update_perform: reject("sha256 mismatch") }, detail: "Update failed: sha256 mismatch" },
    { name: "a manual address the system cannot open shows the error",
      answer: manifest({ manual_download_url: "https://dl.example.test/x" }),
      commands: { external_open: reject("no handler") }, detail: "Download failed to open: no handler" },
  ];
  for (const c of failures) {
    it(c.name, async () => {
      const s = await openOrders({ update_check_manifest: c.answer, ...c.commands });
      await s.page.click(".update-banner .btn.primary");
      await until(s.page, async () => (await readBanner(s.page)).detail === c.detail, "failure text");
      const banner = await readBanner(s.page);
      assert.equal(banner.actionDisabled, false);
      assert.equal(banner.laterDisabled, false);
      await s.close();
    });
  }

  it("Later hides the banner for this version for the rest of the session", async () => {
    const commands = startCommands({ update_check_manifest: manifest({}) });
    const s = await env.open("index.html", { commands });
    await s.page.waitForSelector(".update-banner");
    await s.page.click(".update-banner .btn.surface");
    assert.equal(await readBanner(s.page), null);
    assert.equal(await s.page.evaluate(() => sessionStorage.getItem("update.skip.version")), "v2.0.0");

    await s.page.reload();
    await until(s.page, () => s.callsOf("update_check_manifest").length === 2, "second check");
    await s.page.waitForFunction(() => !document.querySelector("#global-spinner.is-visible"));
    assert.equal(await readBanner(s.page), null, "same version stays hidden");

    commands.update_check_manifest = manifest({ latest: "v2.1.0" });
    await s.page.reload();
    await s.page.waitForSelector(".update-banner");
    assert.equal((await readBanner(s.page)).version, "Latest version: v2.1.0 \u00b7 Current version: v1.0.0");
    await s.close();
  });
});

describe("start-up banner", () => {
  function readOverlay(page) {
    return page.evaluate(() => {
      const overlay = document.getElementById("banner-overlay");
      const open = document.getElementById("banner-open");
      return {
        visible: overlay.classList.contains("is-visible"),
        ariaHidden: overlay.getAttribute("aria-hidden"),
        title: document.getElementById("banner-title").textContent,
        text: document.getElementById("banner-text").textContent,
        markup: document.getElementById("banner-text").children.length,
        open: open.style.display === "none" ? null : open.textContent,
        closeLabel: document.getElementById("banner-close").getAttribute("aria-label"),
        focused: document.activeElement?.id,
      };
    });
  }

  const banner = { id: 7, title: "", text: "Line one\n<b>bold</b>", url: "https://news.example.test/7",
    created_at: "2025-01-01T00:00:00Z", dismissed: false, clicked: false };
  const commands = (extra = {}) => ({ bootstrap: { banner, network: {} }, banners_mark_dismissed: null,
    banner_mark_clicked: null, external_open: null, ...extra });

  it("shows the banner's texts as text, with Notice for an empty title", async () => {
    const s = await openOrders(commands());
    await s.page.waitForSelector("#banner-overlay.is-visible");
    assert.deepEqual(await readOverlay(s.page), { visible: true, ariaHidden: "false", title: "Notice",
      text: "Line one\n<b>bold</b>", markup: 0, open: "Open link", closeLabel: "Close", focused: "banner-close" });
    assert.deepEqual(s.errors, []);
    await s.close();
  });

  it("keeps Tab inside the banner while it shows", async () => {
    const s = await openOrders(commands());
    await s.page.waitForSelector("#banner-overlay.is-visible");
    for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
      await s.page.keyboard.press(key);
      const focused = await s.page.evaluate(() => (document.getElementById("banner-overlay")
        .contains(document.activeElement) ? "inside" : document.activeElement?.id || document.activeElement?.tagName));
      assert.equal(focused, "inside", key);
    }
    await s.close();
  });

  const closers = [
    ["Escape", (page) => page.keyboard.press("Escape")],
    ["the close button", (page) => page.click("#banner-close")],
    ["a click beside the box", (page) => page.click("#banner-overlay", { position: { x: 3, y: 3 } })],
  ];
  for (const [name, close] of closers) {
    it(`${name} closes it and reports the dismissal once`, async () => {
      const s = await openOrders(commands());
      await s.page.waitForSelector("#banner-overlay.is-visible");
      await close(s.page);
      await until(s.page, () => s.callsOf("banners_mark_dismissed").length > 0, "dismissal");
      const overlay = await readOverlay(s.page);
      assert.equal(overlay.visible, false);
      assert.equal(overlay.ariaHidden, "true");
      await s.page.keyboard.press("Escape");
      await s.page.evaluate(() => document.getElementById("banner-close").click());
      assert.deepEqual(s.callsOf("banners_mark_dismissed"), [{ uid: 7 }]);
      assert.deepEqual(s.callsOf("banner_mark_clicked"), []);
      await s.close();
    });
  }

  it("the link reports the click, opens the address and reports the dismissal", async () => {
    const s = await openOrders(commands({ banner_mark_clicked: reject("offline") }));
    await s.page.waitForSelector("#banner-overlay.is-visible");
    await s.page.click("#banner-open");
    await until(s.page, () => s.callsOf("banners_mark_dismissed").length > 0, "dismissal");
    const order = s.calls.map((c) => c.cmd).filter((cmd) => /^banner|^external/.test(cmd));
    assert.deepEqual(order, ["banner_mark_clicked", "external_open", "banners_mark_dismissed"]);
    assert.deepEqual(s.callsOf("external_open"), [{ url: "https://news.example.test/7" }]);
    assert.equal((await readOverlay(s.page)).visible, false);
    await s.close();
  });

  it("an address that is not http(s) gets no open button", async () => {
    const s = await openOrders(commands({ bootstrap: { banner: { ...banner, url: "javascript:alert(1)" } } }));
    await s.page.waitForSelector("#banner-overlay.is-visible");
    assert.equal((await readOverlay(s.page)).open, null);
    await s.page.evaluate(() => document.getElementById("banner-open").click());
    assert.deepEqual(s.callsOf("external_open"), []);
    await s.close();
  });

  it("a banner without an id closes without a report", async () => {
    const s = await openOrders(commands({ bootstrap: { banner: { title: "Hi", text: "t" } } }));
    await s.page.waitForSelector("#banner-overlay.is-visible");
    assert.equal((await readOverlay(s.page)).open, null);
    await s.page.keyboard.press("Escape");
    assert.equal((await readOverlay(s.page)).visible, false);
    assert.deepEqual(s.callsOf("banners_mark_dismissed"), []);
    await s.close();
  });

  it("a replaced banner is not reported; the new one is", async () => {
    const s = await openOrders(commands());
    await s.page.waitForSelector("#banner-overlay.is-visible");
    await s.page.evaluate(async () => {
      const mod = await import("/js/orders.js");
      mod.showBanner({ id: 8, title: "Second", text: "two" });
    });
    const overlay = await readOverlay(s.page);
    assert.equal(overlay.visible, true);
    assert.equal(overlay.title, "Second");
    assert.deepEqual(s.callsOf("banners_mark_dismissed"), []);
    await s.page.click("#banner-close");
    await until(s.page, () => s.callsOf("banners_mark_dismissed").length > 0, "dismissal");
    assert.deepEqual(s.callsOf("banners_mark_dismissed"), [{ uid: 8 }]);
    await s.close();
  });

  it("no banner in the start-up answer leaves the overlay hidden", async () => {
    const s = await openOrders(commands({ bootstrap: { banner: {}, network: {} } }));
    assert.equal((await readOverlay(s.page)).visible, false);
    await s.close();
  });
});
