// The import dialog, the consent overlay and the backup restore dialog in Chromium.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { afterPendingTimers, artifactDir, deferred, importModules, reject, useBrowser } from "./harness.mjs";
import { DE, EN } from "./order-fixtures.mjs";

const env = useBrowser(before, after);

const FILE_NAMES = ["settings.json", "zezuv_tokens.json", "zezuv_orders.json", "zezuv_order_history.json"];

function status({ present = [], hintRoot = null, hintPrivate = null } = {}) {
  return {
    private_dir: "/home/u/.local/share/com.varno.velk/storage/private",
    files: FILE_NAMES.map((name) => ({ name, path: `/p/${name}`, exists: present.includes(name) })),
    legacy_hint_root: hintRoot,
    legacy_hint_private: hintPrivate,
  };
}

// Starts a module function in the page without waiting for it; its result lands in
// window.__result (or window.__failure).
async function start(page, module, call) {
  await importModules(page, [module]);
  await page.evaluate(`(() => {
    window.__result = undefined;
    window.__failure = undefined;
    const m = window.__mods[${JSON.stringify(module)}];
    Promise.resolve(${call}).then((r) => { window.__result = r === undefined ? "undefined" : r; },
      (e) => { window.__failure = String(e); });
  })()`);
}

const result = (page) => page.waitForFunction(() => window.__result !== undefined || window.__failure !== undefined)
  .then(() => page.evaluate(() => window.__failure ? { failure: window.__failure } : window.__result));

const message = (page) => page.evaluate(() => {
  const line = document.querySelector(".storage-message");
  return line ? [line.textContent, line.getAttribute("data-variant")] : null;
});

describe("import dialog", () => {
  it("stays away when the files are there or the user decided before", async () => {
    const cases = [
      ["all present", { storage_private_status: status({ present: FILE_NAMES }) }, {}, "done"],
      ["empty list counts as complete", { storage_private_status: { ...status(), files: [] } }, {}, "done"],
      ["skipped before", { storage_private_status: status() }, { "storage.import.state": "skip" }, "skip"],
      ["done before, files missing again", { storage_private_status: status() }, { "storage.import.state": "done" }, "done"],
      ["status fails", { storage_private_status: reject("disk gone") }, {}, null],
    ];
    for (const [label, commands, local, state] of cases) {
      const session = await env.open("__frame.html", { commands, local });
      await start(session.page, "storage", "m.ensureStorageConfigured()");
      assert.equal(await result(session.page), false, label);  // no dialog shown
      assert.equal(await session.page.locator(".storage-overlay").count(), 0, label);
      assert.equal(await session.page.evaluate(() => localStorage.getItem("storage.import.state")), state, label);
      await session.close();
    }
  });

  it("shows the status, previews typed paths after a pause, and Escape skips for good", async () => {
    const previews = [];
    const session = await env.open("__frame.html", {
      clock: true,
      commands: {
        storage_private_status: status({ present: ["settings.json"], hintRoot: "/old/Velk", hintPrivate: "/old/Velk/python-app/data/private" }),
        storage_preview_private_dir: (args) => {
          previews.push(args.sourceDir);
          if (args.sourceDir.endsWith("nothing")) return null;
          if (args.sourceDir.endsWith("broken")) return reject("bad $& <b>path</b>");
          return `${args.sourceDir}/python-app/data/private`;
        },
      },
    });
    const { page } = session;
    await start(page, "storage", "m.ensureStorageConfigured()");
    await page.waitForSelector(".storage-overlay");
    const shown = await page.evaluate(() => ({
      input: document.querySelector(".storage-control-row input").value,
      placeholder: document.querySelector(".storage-control-row input").placeholder,
      items: [...document.querySelectorAll(".storage-status-list li")].map((li) =>
        `${li.className}:${li.querySelector(".name").textContent}:${li.querySelector(".storage-file-state").textContent}`),
      dir: document.querySelector(".storage-path .path").textContent,
      overflow: document.body.style.overflow,
      checked: document.getElementById("storage-overwrite").checked,
    }));
    assert.deepEqual(shown, {
      input: "/old/Velk",
      placeholder: "Select installation folder",
      items: ["ok:settings.json:Present", "missing:zezuv_tokens.json:Missing", "missing:zezuv_orders.json:Missing",
        "missing:zezuv_order_history.json:Missing"],
      dir: "/home/u/.local/share/com.varno.velk/storage/private",
      overflow: "hidden",
      checked: false,
    });
    assert.deepEqual(await message(page), ["Detected data/private at: /old/Velk/python-app/data/private", "info"]);

    // Keystrokes restart the wait; one preview runs 250 ms after the last.
    const input = page.locator(".storage-control-row input");
    await input.fill("");
    await input.pressSequentially("C:\\Inst\\python-app\\data\\private");
    await page.clock.runFor(249);
    assert.deepEqual(previews, []);
    await page.clock.runFor(1);
    await page.waitForFunction(() => document.querySelector(".storage-message").textContent.includes("C:/Inst/python-app"));
    assert.deepEqual(previews, ["C:/Inst/python-app"]);
    assert.equal(await input.inputValue(), "C:/Inst/python-app");
    assert.deepEqual(await message(page), ["Detected data/private at: C:/Inst/python-app/python-app/data/private", "info"]);

    for (const [typed, expected] of [
      ["/x/nothing", ["Unable to locate data/private yet.", "error"]],
      ["/x/broken", ["Preview failed: bad $& <b>path</b>", "error"]],
      ["   ", ["Select installation folder", "info"]],
    ]) {
      await input.fill(typed);
      await page.clock.runFor(250);
      await page.waitForFunction((text) => document.querySelector(".storage-message").textContent === text, expected[0]);
      assert.deepEqual(await message(page), expected, typed);
    }
    assert.equal(await page.locator(".storage-message b").count(), 0);

    await input.focus();
    await page.keyboard.press("Escape");
    assert.equal(await result(page), true, "the start-up check is told the dialog was shown");
    assert.equal(await page.locator(".storage-overlay").count(), 0);
    assert.equal(await page.evaluate(() => document.body.style.overflow), "");
    assert.equal(await page.evaluate(() => localStorage.getItem("storage.import.state")), "skip");

    // The next start shows nothing.
    await start(page, "storage", "m.ensureStorageConfigured()");
    assert.equal(await result(page), false);
    assert.equal(await page.locator(".storage-overlay").count(), 0);
    await session.close();
  });

  it("tells present from missing files by word and colour, without an emoji font", async () => {
    const session = await env.open("__frame.html", {
      commands: { storage_private_status: status({ present: ["settings.json", "zezuv_orders.json"] }) },
    });
    const { page } = session;
    await start(page, "storage", "m.openStorageImportDialog()");
    await page.waitForSelector(".storage-status-list li");
    const rows = await page.evaluate(() => [...document.querySelectorAll(".storage-status-list li")].map((li) => {
      const mark = li.querySelector(".storage-file-mark");
      const markStyle = getComputedStyle(mark);
      const after = getComputedStyle(mark, "::after");
      return {
        text: li.textContent,
        state: li.querySelector(".storage-file-state").textContent,
        // What colours the mark: its fill, else its ring.
        colour: markStyle.backgroundColor !== "rgba(0, 0, 0, 0)" ? markStyle.backgroundColor : markStyle.borderTopColor,
        drawn: mark.getBoundingClientRect().width > 0 && after.content !== "none",
      };
    }));
    const success = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--color-success").trim());
    const warning = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--color-warning").trim());
    const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(", ")})`;
    const [present, missing] = [rows[0], rows[1]];
    assert.deepEqual(rows.map((r) => r.state), ["Present", "Missing", "Present", "Missing"]);
    assert.ok(rows.every((r) => r.drawn), "every row has its mark drawn by the style sheet");
    assert.equal(present.colour, rgb(success));
    assert.equal(missing.colour, rgb(warning));
    assert.notEqual(present.colour, missing.colour);
    for (const row of rows) {
      assert.doesNotMatch(row.text, /\p{Extended_Pictographic}|\uFE0F/u, `no emoji in "${row.text}"`);
    }
    await page.screenshot({ path: path.join(await artifactDir("dialogs"), "import-files.png") });
    await session.close();
  });

  it("a late answer of an earlier preview does not overwrite the latest one", async () => {
    const slow = deferred();
    const session = await env.open("__frame.html", {
      clock: true,
      commands: {
        storage_private_status: status(),
        storage_preview_private_dir: (args) => (args.sourceDir === "/first" ? slow.promise : null),
      },
    });
    const { page } = session;
    await start(page, "storage", "m.openStorageImportDialog()");
    const input = page.locator(".storage-control-row input");
    await input.fill("/first");
    await page.clock.runFor(250);
    await input.fill("/second");
    await page.clock.runFor(250);
    await page.waitForFunction(() => document.querySelector(".storage-message").textContent === "Unable to locate data/private yet.");
    slow.resolve("/first/python-app/data/private");
    // Round trips through the page let the late answer arrive and run its continuation.
    for (let i = 0; i < 3; i++) await page.evaluate(() => Promise.resolve());
    assert.equal(session.callsOf("storage_preview_private_dir").length, 2);
    assert.deepEqual(await message(page), ["Unable to locate data/private yet.", "error"]);
    await session.close();
  });

  it("imports, keeps a partial result open, and closes done once everything is there", async () => {
    let statusAnswer = status({ hintPrivate: "/old/python-app/data/private" });
    let importAnswer = { copied: ["settings.json", "zezuv_tokens.json"], skipped: ["zezuv_orders.json"], missing: ["zezuv_order_history.json"], source: "/old/python-app/data/private" };
    const session = await env.open("__frame.html", {
      clock: true,
      local: { "storage.import.state": "skip" },
      commands: {
        storage_private_status: () => statusAnswer,
        storage_import_private_data: () => importAnswer,
        telemetry_should_prompt: false,
      },
    });
    const { page } = session;
    await start(page, "storage", "m.openStorageImportDialog()");
    await page.waitForSelector(".storage-overlay");
    assert.equal(await page.evaluate(() => localStorage.getItem("storage.import.state")), null, "asked again: state reset");
    assert.equal(await page.locator(".storage-control-row input").inputValue(), "/old/python-app/data/private");
    assert.equal(await page.locator(".storage-control-row input").getAttribute("placeholder"), "Select legacy data folder");

    await page.locator(".storage-control-row input").fill("  ");
    await page.click(".storage-actions .btn.primary");
    assert.deepEqual(await message(page), ["Please choose a folder first.", "error"]);
    assert.deepEqual(session.callsOf("storage_import_private_data"), []);

    await page.locator(".storage-control-row input").fill(" /old ");
    await page.check("#storage-overwrite");
    statusAnswer = status({ present: ["settings.json", "zezuv_tokens.json", "zezuv_orders.json"] });
    await page.click(".storage-actions .btn.primary");
    await page.waitForFunction(() => document.querySelector(".storage-message").textContent.startsWith("Import summary"));
    assert.deepEqual(session.callsOf("storage_import_private_data"), [{ sourceDir: "/old", overwrite: true }]);
    assert.deepEqual(await message(page), [
      "Import summary: Imported files: settings.json, zezuv_tokens.json • Skipped (already present): zezuv_orders.json • " +
      "Missing in source: zezuv_order_history.json • Import source: /old/python-app/data/private", "info"]);
    assert.equal(await page.locator(".storage-status-list li.ok").count(), 3);
    assert.equal(await page.locator(".storage-overlay.is-busy").count(), 0);
    await page.clock.runFor(1000);
    assert.equal(await page.locator(".storage-overlay").count(), 1, "stays open with the summary");
    assert.equal(await page.evaluate(() => localStorage.getItem("storage.import.state")), null);

    statusAnswer = status({ present: FILE_NAMES });
    importAnswer = { copied: ["zezuv_order_history.json"], skipped: [], missing: [], source: "/old/python-app/data/private" };
    await page.click(".storage-actions .btn.primary");
    await page.waitForFunction(() => document.querySelector(".storage-message").textContent === "Import completed.");
    assert.deepEqual(await message(page), ["Import completed.", "success"]);
    assert.equal(await page.evaluate(() => localStorage.getItem("storage.import.state")), "done");
    await page.clock.runFor(399);
    assert.equal(await page.locator(".storage-overlay").count(), 1);
    await page.clock.runFor(1);
    const answer = await result(page);
    assert.equal(answer.action, "done");
    assert.equal(answer.status.files.every((f) => f.exists), true);
    await session.waitForCalls("telemetry_should_prompt", 1);
    assert.equal(session.callsOf("telemetry_should_prompt").length, 1, "consent is asked after a completed import");
    await session.close();
  });

  it("says that nothing was imported when every file was already there", async () => {
    const everything = status({ present: FILE_NAMES });
    const session = await env.open("__frame.html", {
      commands: {
        storage_private_status: everything,
        storage_import_private_data: { copied: [], skipped: FILE_NAMES, missing: [], source: "/old/data/private" },
        telemetry_should_prompt: false,
      },
    });
    const { page } = session;
    await start(page, "storage", "m.openStorageImportDialog()");
    await page.waitForSelector(".storage-overlay");
    await page.locator(".storage-control-row input").fill("/old");
    await page.click(".storage-actions .btn.primary");
    await page.waitForFunction(() => document.querySelector(".storage-message").textContent.startsWith("Nothing"));
    assert.deepEqual(await message(page), [`Nothing was imported. Import summary: Skipped (already present): ${FILE_NAMES.join(", ")} • ` +
      "Import source: /old/data/private", "info"]);
    // The dialog stays, so Overwrite can be ticked; closing it is no finished import.
    assert.equal(await page.locator(".storage-overlay").count(), 1);
    assert.equal(await page.isDisabled(".storage-actions .btn.primary"), false);
    await page.click(".storage-close");
    assert.equal((await result(page)).action, "skip");
    await session.close();
  });

  it("shows a failed import as text and picks folders through the native picker", async () => {
    let picked = "C:\\Old\\app\\migrations\\";
    const session = await env.open("__frame.html", {
      commands: {
        storage_private_status: status({ hintRoot: "/hint/root" }),
        storage_import_private_data: reject('<img src=x onerror="window.__pwned=1"> $& "quoted"'),
        storage_pick_install_dir: () => picked,
        storage_preview_private_dir: null,
      },
    });
    const { page } = session;
    await start(page, "storage", "m.openStorageImportDialog()");
    await page.waitForSelector(".storage-overlay");
    await page.click(".storage-actions .btn.primary");
    await page.waitForFunction(() => document.querySelector(".storage-message").textContent.startsWith("Import failed"));
    assert.deepEqual(await message(page), ['Import failed: <img src=x onerror="window.__pwned=1"> $& "quoted"', "error"]);
    assert.equal(await page.locator(".storage-overlay img").count(), 0);
    assert.equal(await page.locator(".storage-overlay.is-busy").count(), 0, "buttons come back after a failure");

    await page.click(".storage-control-row .btn");
    await page.waitForFunction(() => document.querySelector(".storage-message").textContent.startsWith("Unable"));
    assert.deepEqual(session.callsOf("storage_pick_install_dir"), [{ defaultPath: "/hint/root" }]);
    assert.equal(await page.locator(".storage-control-row input").inputValue(), "C:/Old");
    assert.deepEqual(session.callsOf("storage_preview_private_dir"), [{ sourceDir: "C:/Old" }]);

    // Cancelling the picker changes nothing and asks for nothing more.
    picked = null;
    const prompts = [];
    page.on("dialog", (dialog) => {
      prompts.push(dialog.message());
      return dialog.dismiss();
    });
    await page.click(".storage-control-row .btn");
    await session.waitForCalls("storage_pick_install_dir", 2);
    await afterPendingTimers(page);
    assert.deepEqual(prompts, []);
    assert.equal(await page.locator(".storage-control-row input").inputValue(), "C:/Old");
    assert.deepEqual(session.callsOf("storage_preview_private_dir"), [{ sourceDir: "C:/Old" }]);

    await page.click(".storage-close");
    assert.equal((await result(page)).action, "skip");
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await session.close();
  });
});

describe("consent overlay", () => {
  it("asks the backend once and shows at most one overlay", async () => {
    const answer = deferred();
    const session = await env.open("__frame.html", {
      commands: { telemetry_should_prompt: () => answer.promise, telemetry_set_consent: null },
    });
    const { page } = session;
    await importModules(page, ["telemetry"]);
    await page.evaluate(() => {
      window.__answers = [];
      const ask = () => window.__mods.telemetry.promptTelemetryConsentIfNeeded().then((r) => window.__answers.push(r));
      window.__ask = ask;
      ask();
      ask();
    });
    await session.waitForCalls("telemetry_should_prompt", 1);
    answer.resolve(true);
    await page.waitForSelector(".telemetry-overlay.is-visible");
    // A call made while the question shows waits for its answer too, rather than returning at
    // once (the start shows its banner only once the question is answered).
    await page.evaluate(() => {
      window.__ask();
    });
    await afterPendingTimers(page);
    assert.deepEqual(await page.evaluate(() => window.__answers), [], "no call answers before the user does");
    assert.equal(session.callsOf("telemetry_should_prompt").length, 1);
    assert.equal(await page.locator(".telemetry-overlay").count(), 1);
    const texts = await page.evaluate(() => ({
      title: document.querySelector(".telemetry-title").textContent,
      body: document.querySelector(".telemetry-body").textContent,
      buttons: [...document.querySelectorAll(".telemetry-actions button")].map((b) => `${b.className}:${b.textContent}`),
      overflow: document.body.style.overflow,
    }));
    assert.deepEqual(texts, {
      title: "Telemetry Consent Title",
      body: "Telemetry Consent Body",
      buttons: ["btn primary telemetry-accept:Telemetry Consent Accept", "btn ghost telemetry-decline:Telemetry Consent Decline"],
      overflow: "hidden",
    });
    await page.waitForFunction(() => document.activeElement?.classList.contains("telemetry-accept"));

    // A click beside the dialog box declines.
    await page.mouse.click(5, 450);
    await page.waitForFunction(() => window.__answers.length === 3);
    assert.deepEqual(await page.evaluate(() => window.__answers), [false, false, false], "every caller gets the one answer");
    assert.deepEqual(session.callsOf("telemetry_set_consent"), [{ consent: false }]);
    assert.equal(await page.locator(".telemetry-overlay").count(), 0);
    assert.equal(await page.evaluate(() => document.body.style.overflow), "");
    await session.close();
  });

  it("answers on every way out", async () => {
    const cases = [
      ["accept", { telemetry_should_prompt: true, telemetry_set_consent: null }, ".telemetry-accept", true, [{ consent: true }]],
      ["decline", { telemetry_should_prompt: true, telemetry_set_consent: null }, ".telemetry-decline", false, [{ consent: false }]],
      ["escape", { telemetry_should_prompt: true, telemetry_set_consent: null }, "Escape", false, [{ consent: false }]],
      ["saving fails", { telemetry_should_prompt: true, telemetry_set_consent: reject("disk full") }, ".telemetry-accept", true, [{ consent: true }]],
      ["not time to ask", { telemetry_should_prompt: false }, null, false, []],
      ["asking fails", { telemetry_should_prompt: reject("offline") }, null, false, []],
    ];
    for (const [label, commands, action, expected, stored] of cases) {
      const session = await env.open("__frame.html", { commands });
      const { page } = session;
      await start(page, "telemetry", "m.promptTelemetryConsentIfNeeded()");
      if (action) {
        await page.waitForSelector(".telemetry-overlay");
        if (action === "Escape") {
          await page.focus(".telemetry-decline");
          await page.keyboard.press("Escape");
        } else {
          await page.click(action);
        }
      }
      assert.equal(await result(page), expected, label);
      assert.deepEqual(session.callsOf("telemetry_set_consent"), stored, label);
      assert.equal(await page.locator(".telemetry-overlay").count(), 0, label);
      // The guard is cleared: the next call asks again.
      await start(page, "telemetry", "m.promptTelemetryConsentIfNeeded()");
      if (commands.telemetry_should_prompt === true) await page.click(".telemetry-decline");
      await result(page);
      assert.equal(session.callsOf("telemetry_should_prompt").length, 2, label);
      await session.close();
    }

    const outside = await env.open("__frame.html", { bridge: false });
    await start(outside.page, "telemetry", "m.promptTelemetryConsentIfNeeded()");
    assert.equal(await result(outside.page), false);
    assert.ok(outside.errors.some((text) => text.startsWith("telemetry_should_prompt failed")));
    await outside.close();
  });
});

describe("consent overlay's words", () => {
  // The refresh reports every option code of the orders once consent is given: the question says
  // so, in every language, beside the fingerprint, order IDs and models.
  it("names every option code, paint and interior included, among what is sent", async () => {
    const cases = [
      ["en", EN, ["random fingerprint", "pseudonymised order IDs", "vehicle models",
        "every option code of your orders (paint and interior included)"]],
      ["de", DE, ["zufälligen Fingerabdruck", "pseudonymisierte Bestellnummern", "Fahrzeugmodelle",
        "jeden Optionscode deiner Bestellungen (auch Lackierung und Innenausstattung)"]],
    ];
    for (const [language, translations, parts] of cases) {
      const session = await env.open("__frame.html", { commands: { telemetry_should_prompt: true,
        telemetry_set_consent: null, locale_get_language: language, locale_get_translations: translations } });
      await session.page.evaluate(() => import("/js/util.js").then((u) => u.i18nLoad()));
      await start(session.page, "telemetry", "m.promptTelemetryConsentIfNeeded()");
      await session.page.waitForSelector(".telemetry-overlay .telemetry-body");
      const body = await session.page.evaluate(() => document.querySelector(".telemetry-body").textContent);
      for (const part of parts) assert.ok(body.includes(part), `${language}: "${part}" in ${body}`);
      assert.ok(!/\b(only|nur)\b/.test(body), `${language}: nothing says "only": ${body}`);
      await session.close();
    }
  });
});

describe("backup restore dialog", () => {
  const STATUS = { latest_backup_path: "/b/latest", latest_backup_history_size: 49357, current_history_size: 1024 };
  const backup = (path, tag = null, modified = "2025-11-03T18:07:00Z", size = 3072) =>
    ({ path, modified, history_size: size, tag });

  async function openDialog(backups, options = "{}", statusValue = STATUS, sessionOptions = {}) {
    const session = await env.open("__frame.html", { bridge: false, contextOptions: { timezoneId: "UTC" }, ...sessionOptions });
    if (sessionOptions.translations) {
      await session.page.evaluate(() => import("/js/util.js").then((u) => u.i18nLoad()));
    }
    await start(session.page, "backup-restore",
      `m.showBackupRestoreDialog(${JSON.stringify(statusValue)}, ${JSON.stringify(backups)}, ${options})`);
    await session.page.waitForSelector(".backup-overlay");
    return session;
  }

  const checked = (page) => page.evaluate(() =>
    [...document.querySelectorAll("input[name=backup-choice]")].filter((r) => r.checked).map((r) => r.value));

  it("preselects the first regular backup, else nothing listed: Restore waits for a choice", async () => {
    const cases = [
      ["regular after pre-restore", [backup("/b/pre", "pre-restore"), backup("/b/one"), backup("/b/two")], STATUS, ["/b/one"], "/b/one"],
      ["regular after pre-import", [backup("/b/imp", "pre-import"), backup("/b/one")], STATUS, ["/b/one"], "/b/one"],
      ["regular after history-full", [backup("/b/full", "history-full"), backup("/b/one")], STATUS, ["/b/one"], "/b/one"],
      ["only history-full", [backup("/b/full", "history-full")], STATUS, [], null],
      ["all taken before a restore or an import", [backup("/b/imp", "pre-import"), backup("/b/x", "pre-restore")], STATUS, [], null],
      ["all pre-restore, latest listed", [backup("/b/x", "pre-restore"), backup("/b/latest", "pre-restore")], STATUS, ["/b/latest"], "/b/latest"],
      ["all pre-restore, latest not listed", [backup("/b/x", "pre-restore")], STATUS, [], null],
      ["all pre-restore, no latest", [backup("/b/x", "pre-restore")], {}, [], null],
      ["empty list", [], STATUS, [], "/b/latest"],
      ["not a list", "nope", {}, [], null],
    ];
    for (const [label, backups, statusValue, expectedChecked, restored] of cases) {
      const session = await openDialog(backups, "{}", statusValue);
      const { page } = session;
      assert.deepEqual(await checked(page), expectedChecked, label);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Cancel", label);
      const restore = ".storage-actions .btn.attention";
      assert.equal(await page.isDisabled(restore), restored === null, label);
      if (restored === null && Array.isArray(backups) && backups.length) {
        // The user picks one: then Restore answers it.
        const last = backups[backups.length - 1].path;
        await page.check(`input[value="${last}"]`);
        assert.equal(await page.isDisabled(restore), false, label);
        await page.click(restore);
        assert.equal(await result(page), last, label);
      } else if (restored === null) {
        await page.click(".storage-actions .btn.surface");
        assert.equal(await result(page), null, label);
      } else {
        await page.click(restore);
        assert.equal(await result(page), restored, label);
      }
      assert.equal(await page.locator(".backup-overlay").count(), 0, label);
      await session.close();
    }
  });

  it("labels backups, switches the choice and explains by reason", async () => {
    const session = await openDialog([
      backup("/b/one"),
      backup("/b/pre", "pre-restore", "2025-01-02 03:04:05", 1048576),
      backup("/b/odd", null, "yesterday-ish"),
      backup("/b/imp", "pre-import", "2025-01-02 03:04:05"),
    ]);
    const { page } = session;
    const shown = await page.evaluate(() => ({
      title: document.querySelector(".storage-dialog h2").textContent,
      texts: [...document.querySelectorAll(".storage-dialog p")].map((p) => p.textContent),
      labels: [...document.querySelectorAll(".backup-list li label > div > div:first-child")].map((d) => d.textContent),
      meta: [...document.querySelectorAll(".backup-list .meta")].map((d) => d.textContent),
      ids: [...document.querySelectorAll(".backup-list input")].map((i) => `${i.id}:${i.closest("label").htmlFor}`),
      buttons: [...document.querySelectorAll(".storage-actions button")].map((b) => `${b.className}:${b.textContent}`),
    }));
    assert.deepEqual(shown, {
      title: "Data loss detected",
      texts: ["A backup of your history looks newer (48.2 KB) than the current file (1.0 KB). Restore it before fetching?",
        "Choose a backup and restore it to recover your data."],
      labels: ["Backup vom 03.11.2025 18:07 (3.0 KB)", "Pre-Restore vom 02.01.2025 03:04 (1.0 MB)", "Backup (3.0 KB)",
        "Pre-Import vom 02.01.2025 03:04 (3.0 KB)"],
      meta: ["/b/one", "/b/pre", "/b/odd", "/b/imp"],
      ids: ["backup-option-0:backup-option-0", "backup-option-1:backup-option-1", "backup-option-2:backup-option-2",
        "backup-option-3:backup-option-3"],
      buttons: ["btn surface:Cancel", "btn attention:Restore backup"],
    });
    await page.click("text=Pre-Restore vom");
    await page.click(".storage-actions .btn.attention");
    assert.equal(await result(page), "/b/pre");
    await session.close();

    const manual = await openDialog([], "{ reason: 'manual' }", {}, {
      bridge: true,
      translations: true,
      commands: {
        locale_get_language: "de",
        locale_get_translations: {
          "Backup restore": "Wiederherstellung aus einer Sicherung",
          "Please choose a backup to restore. Latest backup: {backupSize}, current file: {currentSize}.":
            "Letzte Sicherung: {backupSize}, aktuelle Datei: {currentSize}. Nochmals: {backupSize}",
          "No backups found.": "Keine Sicherungen gefunden.",
        },
      },
    });
    const german = await manual.page.evaluate(() => ({
      title: document.querySelector(".storage-dialog h2").textContent,
      text: document.querySelector(".storage-dialog p").textContent,
      empty: document.querySelector(".backup-list li").textContent,
    }));
    assert.deepEqual(german, {
      title: "Wiederherstellung aus einer Sicherung",
      text: "Letzte Sicherung: 0 KB, aktuelle Datei: 0 KB. Nochmals: {backupSize}",
      empty: "Keine Sicherungen gefunden.",
    });
    await manual.close();

  });

  it("keeps the word \"vom\" and the date form of the label in every language; only the tag word is translated", async () => {
    const backups = [backup("/b/one"), backup("/b/pre", "pre-restore", "2025-01-02 03:04:05", 1048576),
      backup("/b/imp", "pre-import", "2025-12-24T07:05:00Z"), backup("/b/odd", null, "yesterday-ish"),
      backup("/b/full", "history-full", "2025-12-24T07:05:00Z")];
    const cases = [
      ["en", EN, ["Backup vom 03.11.2025 18:07 (3.0 KB)", "Pre-Restore vom 02.01.2025 03:04 (1.0 MB)",
        "Pre-Import vom 24.12.2025 07:05 (3.0 KB)", "Backup (3.0 KB)", "History Full vom 24.12.2025 07:05 (3.0 KB)"]],
      ["de", DE, ["Sicherung vom 03.11.2025 18:07 (3.0 KB)", "Vor Wiederherstellung vom 02.01.2025 03:04 (1.0 MB)",
        "Vor Import vom 24.12.2025 07:05 (3.0 KB)", "Sicherung (3.0 KB)", "Verlauf voll vom 24.12.2025 07:05 (3.0 KB)"]],
    ];
    for (const [language, translations, labels] of cases) {
      const session = await openDialog(backups, "{}", STATUS, {
        bridge: true,
        translations: true,
        commands: { locale_get_language: language, locale_get_translations: translations },
      });
      assert.deepEqual(await session.page.evaluate(() => [...document.querySelectorAll(".backup-list li label > div > div:first-child")]
        .map((d) => d.textContent)), labels, language);
      await session.close();
    }
  });

  it("closes on Cancel, a click beside it or Escape, once, and lets later keys through", async () => {
    for (const way of ["cancel", "beside", "escape"]) {
      const session = await openDialog([backup("/b/one")]);
      const { page } = session;
      await page.evaluate(() => {
        window.__outerKeys = 0;
        window.addEventListener("keydown", (e) => { if (e.key === "Escape") window.__outerKeys += 1; });
      });
      await page.click(".storage-dialog h2");
      assert.equal(await page.locator(".backup-overlay").count(), 1, "a click inside keeps it open");
      if (way === "cancel") await page.click(".storage-actions .btn.surface");
      if (way === "beside") await page.mouse.click(5, 5);
      if (way === "escape") await page.keyboard.press("Escape");
      assert.equal(await result(page), null, way);
      assert.equal(await page.evaluate(() => window.__outerKeys), 0, `${way}: no key reached the window yet`);
      await page.keyboard.press("Escape");
      assert.equal(await page.evaluate(() => window.__outerKeys), 1, `${way}: later Escape reaches the page`);
      assert.equal(await page.locator(".backup-overlay").count(), 0);
      await session.close();
    }
  });

  it("shows hostile backup data as text", async () => {
    const hostile = `<img src=x onerror="window.__pwned=1">$&"'`;
    const session = await openDialog([backup(hostile, null, hostile)], "{ reason: 'manual' }", { latest_backup_path: hostile });
    const { page } = session;
    assert.equal(await page.locator(".backup-overlay img").count(), 0);
    assert.deepEqual(await page.evaluate(() => [document.querySelector(".meta").textContent,
      document.querySelector("input[name=backup-choice]").value]), [hostile, hostile]);
    await page.click(".storage-actions .btn.attention");
    assert.equal(await result(page), hostile);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await session.close();
  });
});

describe("keyboard focus of the dialogs", () => {
  const BACKUPS = [
    { path: "/b/one", modified: "2025-11-03T18:07:00", history_size: 3072, tag: null },
    { path: "/b/two", modified: "2025-11-01T09:15:00", history_size: 2048, tag: null },
  ];
  const ROW = { operation: "added", key: "Manual note", value: "Test drive", timestamp: "2025-01-05" };
  // module, call, overlay, the element that first has the focus
  const cases = [
    ["backup restore", "backup-restore", `m.showBackupRestoreDialog({ latest_backup_path: "/b/one" }, ${JSON.stringify(BACKUPS)})`,
      ".backup-overlay", ".storage-actions .btn.surface"],
    ["import", "storage", "m.openStorageImportDialog()", ".storage-overlay", "#storage-source-input"],
    ["history delete", "orders", `m.showHistoryDeleteConfirm(${JSON.stringify(ROW)}, null)`,
      ".history-delete-overlay", ".storage-actions .btn.surface"],
    ["manual entry", "orders", "m.showManualEntryDialog()", ".manual-entry-overlay", ".manual-entry-textarea"],
    ["consent", "telemetry", "m.promptTelemetryConsentIfNeeded()", ".telemetry-overlay", ".telemetry-accept"],
  ];

  for (const [label, module, call, overlay, first] of cases) {
    it(`${label}: starts on its safe control, keeps Tab inside, and gives the focus back on Escape`, async () => {
      const session = await env.open("__frame.html", {
        commands: {
          storage_private_status: status({ present: ["settings.json"] }),
          telemetry_should_prompt: true,
          telemetry_set_consent: null,
        },
      });
      const { page } = session;
      // The page behind the dialog has its top bar and a control that opens the dialog.
      await importModules(page, ["partials"]);
      await page.evaluate(async () => {
        await window.__mods.partials.includePartials();
        const opener = document.createElement("button");
        opener.id = "opener";
        opener.textContent = "Open";
        document.getElementById("details").appendChild(opener);
      });
      await page.focus("#opener");
      await start(page, module, call);
      await page.waitForSelector(overlay);
      await page.waitForFunction((selector) => document.activeElement?.matches(selector), first);

      const inside = () => page.evaluate((selector) => {
        const active = document.activeElement;
        return document.querySelector(selector).contains(active) ? true : active?.id || active?.tagName;
      }, overlay);
      const stops = await page.evaluate((selector) => document.querySelector(selector).querySelectorAll("button, input, textarea").length, overlay);
      for (const key of ["Tab", "Shift+Tab"]) {
        for (let i = 0; i < stops + 2; i++) {
          await page.keyboard.press(key);
          await afterPendingTimers(page);
          assert.equal(await inside(), true, `${label}: ${key} ${i + 1} stays in the dialog`);
        }
      }
      await page.keyboard.press("Escape");
      await page.waitForFunction((selector) => !document.querySelector(selector), overlay);
      assert.equal(await page.evaluate(() => document.activeElement?.id), "opener", `${label}: the focus is back`);
      await session.close();
    });
  }

  it("a dialog that nothing opened gives the focus to the page's first control on Escape", async () => {
    const session = await env.open("__frame.html", {
      commands: { storage_private_status: status({ present: ["settings.json"] }) },
    });
    const { page } = session;
    await importModules(page, ["partials"]);
    await page.evaluate(() => window.__mods.partials.includePartials());
    const landed = {};
    for (const [label, module, call, overlay] of cases.filter(([label]) => label !== "consent")) {
      // As at the start of the page: the focus is nowhere when the dialog opens.
      await page.evaluate(() => document.activeElement?.blur());
      await start(page, module, call);
      await page.waitForSelector(overlay);
      await page.waitForFunction((selector) => document.querySelector(selector).contains(document.activeElement), overlay);
      await page.keyboard.press("Escape");
      await page.waitForFunction((selector) => !document.querySelector(selector), overlay);
      landed[label] = await page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);
    }
    assert.deepEqual(landed, { "backup restore": "home-btn", import: "home-btn", "history delete": "home-btn",
      "manual entry": "home-btn" });
    await session.close();
  });

  it("Tab steps through the fields of the date before it leaves it", async () => {
    const session = await env.open("__frame.html", {});
    const { page } = session;
    await importModules(page, ["orders"]);
    await page.evaluate(() => { window.__entry = window.__mods.orders.showManualEntryDialog(); });
    await page.waitForFunction(() => document.activeElement?.matches(".manual-entry-textarea"));
    const focused = () => page.evaluate(() => document.activeElement?.className || document.activeElement?.tagName);
    // Backwards into the date, through its own fields (year, day, month), then round to Save.
    const seen = [];
    for (let i = 0; i < 8 && seen.at(-1) !== "btn primary"; i++) {
      await page.keyboard.press("Shift+Tab");
      await afterPendingTimers(page);
      seen.push(await focused());
    }
    const inDate = seen.filter((name) => name === "manual-entry-input").length;
    assert.ok(inDate >= 3, `Shift+Tab stepped through the date's fields: ${seen}`);
    assert.deepEqual(seen.slice(inDate), ["btn primary"], `then went round to Save: ${seen}`);
    await session.close();
  });

  it("a newer dialog holds the focus until it closes, then the older one has it again", async () => {
    const session = await env.open("__frame.html", {});
    const { page } = session;
    await importModules(page, ["orders"]);
    await page.evaluate(() => {
      window.__first = window.__mods.orders.showManualEntryDialog();
    });
    await page.waitForFunction(() => document.activeElement?.matches(".manual-entry-textarea"));
    await page.evaluate(() => {
      window.__second = window.__mods.orders.showHistoryDeleteConfirm({ operation: "added", key: "k", value: "v" }, null);
    });
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.querySelector(".history-delete-overlay").contains(document.activeElement)), true);
    }
    await page.click(".history-delete-overlay .btn.surface");
    assert.equal(await page.evaluate(() => document.activeElement?.className), "manual-entry-textarea");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.querySelector(".manual-entry-overlay").contains(document.activeElement)), true);
    await session.close();
  });
});
