// The theme contract, and every theme drawn in Chromium with a screenshot kept for review.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { artifactDir, importModules, useBrowser, webRoot } from "./harness.mjs";

const THEMES = ["slate", "garnet", "crimson", "midnight", "daylight", "emerald"];
// Used by app.css with a fallback of its own, so no theme needs it.
const WITH_FALLBACK = new Set(["--color-text-inverse"]);

function definedProperties(theme) {
  const css = fs.readFileSync(path.join(webRoot, "css", "themes", `${theme}.css`), "utf8");
  return new Map([...css.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
}

describe("theme sheets", () => {
  it("define the same properties, and every colour app.css uses", () => {
    const appCss = fs.readFileSync(path.join(webRoot, "css", "app.css"), "utf8");
    const used = new Set([...appCss.matchAll(/var\((--[\w-]+)/g)].map((m) => m[1]));
    const reference = [...definedProperties("slate").keys()].sort();
    assert.equal(reference.length, 43, "34 colours and 9 aliases");
    for (const theme of THEMES) {
      const props = definedProperties(theme);
      assert.deepEqual([...props.keys()].sort(), reference, theme);
      for (const name of used) {
        if (!WITH_FALLBACK.has(name)) assert.ok(props.has(name), `${theme} lacks ${name}`);
      }
      for (const [alias, target] of [["--bg", "--color-bg"], ["--panel", "--color-surface-1"], ["--accent", "--color-primary"]]) {
        assert.equal(props.get(alias), `var(${target})`, `${theme} ${alias}`);
      }
    }
    const colourLike = [...used].filter((name) => !name.startsWith("--color-"));
    assert.deepEqual(colourLike, [], "app.css draws only with the colour properties");
  });
});

describe("theme colours that must stand out", () => {
  const hex = (text) => [1, 3, 5].map((i) => parseInt(text.slice(i, i + 2), 16));
  const colour = (text) => (text.startsWith("#") ? [...hex(text), 1] : parseColour(text));

  it("give the keyboard focus ring and the edge of the overlay dialogs 3:1 against what lies around them", () => {
    const weak = [];
    for (const theme of THEMES) {
      const props = definedProperties(theme);
      const get = (name) => colour(props.get(name));
      // A check box or a select sits on the page or on any of the surfaces.
      for (const surface of ["--color-bg", "--color-surface-1", "--color-surface-2", "--color-surface-3"]) {
        const ratio = contrast(over(get("--color-focus-ring-soft"), get(surface)), get(surface));
        if (ratio < 3) weak.push(`${theme} focus ring on ${surface}: ${ratio.toFixed(2)}`);
      }
      // The consent question and the start-up banner lie over the page dimmed by the overlay.
      for (const surface of ["--color-bg", "--color-surface-1", "--color-surface-3"]) {
        const dimmed = over(get("--color-overlay"), get(surface));
        const ratio = contrast(get("--color-dialog-edge"), dimmed);
        if (ratio < 3) weak.push(`${theme} dialog edge over ${surface}: ${ratio.toFixed(2)}`);
      }
    }
    assert.deepEqual(weak, []);
  });
});

describe("themes in the browser", () => {
  const env = useBrowser(before, after);

  it("recolour the page without a reload, load the fonts, and leave a screenshot each", async () => {
    const session = await env.open("__gallery.html", {
      bridge: false,
      contextOptions: { viewport: { width: 1020, height: 1200 } },
    });
    const { page } = session;
    // Colours are compared and photographed at rest, not halfway through a hover fade.
    await page.addStyleTag({ content: "*, *::before, *::after { transition: none !important; }" });
    await importModules(page, ["partials", "util", "backup-restore"]);
    await page.evaluate(async () => {
      await window.__mods.partials.includePartials();
      document.getElementById("home-btn").classList.add("active");
      document.getElementById("privacy-btn").classList.add("toggle-on");
      window.__mods.util.setAvailableThemes(["crimson", "daylight", "emerald", "garnet", "midnight", "slate"]);
      window.__mods.util.showToast("Orders fetched.", { variant: "success", sticky: true });
      window.__mods.util.showToast("Network error: not reachable", { variant: "error", sticky: true });
    });
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      const loaded = [];
      for (const face of ["400 14px 'Roboto Mono'", "700 14px 'Roboto Mono'", "400 14px DynaPuff", "500 14px 'Sour Gummy'"]) {
        await document.fonts.load(face);
        loaded.push(document.fonts.check(face));
      }
      return { loaded, body: getComputedStyle(document.body).fontFamily.split(",")[0] };
    });
    assert.deepEqual(fonts, { loaded: [true, true, true, true], body: '"Roboto Mono"' });

    const dir = await artifactDir("themes");
    for (const theme of THEMES) {
      const expected = definedProperties(theme);
      const drawn = await page.evaluate(async (name) => {
        const link = document.getElementById("theme-stylesheet");
        const loaded = new Promise((resolve) => link.addEventListener("load", resolve, { once: true }));
        const before = link.getAttribute("href");
        const applied = window.__mods.util.applyTheme(name);
        if (link.getAttribute("href") !== before) await loaded;
        const root = getComputedStyle(document.documentElement);
        return {
          applied,
          bg: root.getPropertyValue("--color-bg").trim(),
          body: getComputedStyle(document.body).backgroundColor,
          primary: getComputedStyle(document.querySelector(".btn.primary")).backgroundColor,
          primaryVar: root.getPropertyValue("--color-primary").trim(),
        };
      }, theme);
      assert.equal(drawn.applied, theme);
      assert.equal(drawn.bg, expected.get("--color-bg"), theme);
      const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(", ")})`;
      assert.equal(drawn.body, rgb(expected.get("--color-bg")), `${theme} body`);
      assert.equal(drawn.primary, rgb(expected.get("--color-primary")), `${theme} primary button`);
      await page.hover("#share-btn");
      await page.screenshot({ path: path.join(dir, `${theme}.png`) });
      await page.mouse.move(400, 600);
      await page.evaluate(() => {
        window.__dialog = window.__mods["backup-restore"].showBackupRestoreDialog(
          { latest_backup_path: "/backups/2025-11-03", latest_backup_history_size: 49357, current_history_size: 1024 },
          [
            { path: "/backups/2025-11-03_18-07", modified: "2025-11-03T18:07:00", history_size: 49357, tag: null },
            { path: "/backups/2025-11-01_09-15", modified: "2025-11-01T09:15:00", history_size: 1048576, tag: "pre-restore" },
          ]);
      });
      await page.screenshot({ path: path.join(dir, `${theme}-dialog.png`) });
      await page.click(".backup-overlay .btn.surface");
      assert.equal(await page.evaluate(() => window.__dialog), null);
    }
    await session.close();
  });
});

// WCAG contrast of two opaque colours given as [r, g, b] in 0..255.
function contrast(a, b) {
  const luminance = (rgb) => {
    const [r, g, bl] = rgb.map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// "rgb(1, 2, 3)" or "rgba(1, 2, 3, 0.5)" as [r, g, b, alpha].
function parseColour(text) {
  const parts = /rgba?\(([^)]+)\)/.exec(text)[1].split(/[\s,/]+/).filter(Boolean).map(Number);
  return [parts[0], parts[1], parts[2], parts.length > 3 ? parts[3] : 1];
}

// A translucent colour laid over an opaque one.
function over(top, below) {
  const alpha = top[3];
  return [0, 1, 2].map((i) => top[i] * alpha + below[i] * (1 - alpha));
}

describe("progress text", () => {
  const env = useBrowser(before, after);

  it("reads on a backing of its own in every theme, whatever lies behind the overlay", async () => {
    const session = await env.open("__gallery.html", { bridge: false });
    const { page } = session;
    await importModules(page, ["partials", "util"]);
    await page.evaluate(async () => {
      await window.__mods.partials.includePartials();
      window.__mods.util.setAvailableThemes(["crimson", "daylight", "emerald", "garnet", "midnight", "slate"]);
      window.__mods.util.showSpinner("Fetching orders ...");
    });
    // The circle turns; a still frame makes the screenshots comparable.
    await page.addStyleTag({ content: ".spinner-circle { animation: none !important; }" });
    const dir = await artifactDir("themes");
    for (const theme of THEMES) {
      const drawn = await page.evaluate(async (name) => {
        const link = document.getElementById("theme-stylesheet");
        const loaded = new Promise((resolve) => link.addEventListener("load", resolve, { once: true }));
        const before = link.getAttribute("href");
        window.__mods.util.applyTheme(name);
        if (link.getAttribute("href") !== before) await loaded;
        const style = (selector) => getComputedStyle(document.querySelector(selector));
        return {
          text: style(".spinner-message").color,
          backing: style(".spinner-message").backgroundColor,
        };
      }, theme);
      const text = parseColour(drawn.text);
      assert.equal(text[3], 1, `${theme}: the message is drawn opaque`);
      // The overlay only dims the page, whose text would show through between the letters: the
      // message has an opaque backing, and reads on it.
      const backing = parseColour(drawn.backing);
      assert.equal(backing[3], 1, `${theme}: the message's backing is opaque`);
      const ratio = contrast(text, backing);
      assert.ok(ratio >= 4.5, `${theme}: the progress text on its backing has a contrast of ${ratio.toFixed(2)}:1`);
      await page.screenshot({ path: path.join(dir, `${theme}-spinner.png`) });
    }
    await session.close();
  });
});

describe("layout rules", () => {
  const env = useBrowser(before, after);

  it("side bar labels, toast column, tall dialogs and the light theme's active button", async () => {
    const session = await env.open("__gallery.html", { bridge: false, contextOptions: { viewport: { width: 1020, height: 800 } } });
    const { page } = session;
    await page.addStyleTag({ content: "*, *::before, *::after { transition: none !important; }" });
    await importModules(page, ["partials", "util"]);
    await page.evaluate(() => window.__mods.partials.includePartials());
    const labelWidth = () => page.evaluate(() => document.querySelector("#share-btn .label").getBoundingClientRect().width);
    await page.mouse.move(300, 300);
    assert.equal(await labelWidth(), 0, "icons only at rest");
    await page.hover("#share-btn");
    assert.ok(await labelWidth() > 50, "labels on hover");
    // A click leaves the clicked button focused: the bar must not stay wide over the page then.
    await page.click("#share-btn");
    await page.mouse.move(300, 300);
    assert.equal(await page.evaluate(() => document.activeElement.id), "share-btn");
    assert.equal(await labelWidth(), 0, "icons only again once the pointer has left after a click");
    assert.equal(await page.evaluate(() => document.querySelector(".sidebar-nav").getBoundingClientRect().width), 50);
    // Reached from the keyboard, the bar opens.
    await page.focus("#fetch-btn");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "privacy-btn");
    assert.ok(await labelWidth() > 50, "labels while a button has the keyboard focus");
    await page.evaluate(() => document.activeElement.blur());

    const toasts = await page.evaluate(() => {
      const u = window.__mods.util;
      u.showToast("first", { sticky: true });
      u.showToast("second", { sticky: true });
      const [a, b] = [...document.querySelectorAll(".toast")].map((t) => t.getBoundingClientRect());
      const container = document.querySelector(".toast-container").getBoundingClientRect();
      return { gapToBottom: innerHeight - container.bottom, newestLower: b.top > a.top };
    });
    assert.deepEqual(toasts, { gapToBottom: 52, newestLower: true });

    const dialog = await page.evaluate(() => {
      const overlay = document.createElement("div");
      overlay.className = "storage-overlay";
      const box = document.createElement("div");
      box.className = "storage-dialog";
      for (let i = 0; i < 60; i++) {
        const line = document.createElement("p");
        line.textContent = `Backup ${i}`;
        box.appendChild(line);
      }
      overlay.appendChild(box);
      document.body.appendChild(overlay);
      const result = { height: box.getBoundingClientRect().height, scrolls: box.scrollHeight > box.clientHeight };
      overlay.remove();
      return result;
    });
    assert.ok(dialog.height <= 800 * 0.9 + 0.5 && dialog.scrolls, JSON.stringify(dialog));

    await page.evaluate(() => {
      window.__mods.util.setAvailableThemes(["daylight"]);
      document.getElementById("home-btn").classList.add("active");
    });
    await page.evaluate(async () => {
      const link = document.getElementById("theme-stylesheet");
      const loaded = new Promise((resolve) => link.addEventListener("load", resolve, { once: true }));
      window.__mods.util.applyTheme("daylight");
      await loaded;
    });
    const active = await page.evaluate(() => ({
      button: getComputedStyle(document.getElementById("home-btn")).backgroundColor,
      text: getComputedStyle(document.getElementById("home-btn")).color,
      bar: getComputedStyle(document.getElementById("topbar")).backgroundColor,
    }));
    assert.deepEqual(active, { button: "rgb(31, 41, 51)", text: "rgb(255, 255, 255)", bar: "rgb(233, 239, 249)" });
    await session.close();
  });

  it("entry cells stay table cells, long paths wrap in dialogs, the active mode button inverts, the section order is numbered", async () => {
    const session = await env.open("__gallery.html", { bridge: false });
    const { page } = session;
    const found = await page.evaluate(() => {
      const host = document.createElement("div");
      host.innerHTML = `
        <table class="table history"><tbody>
          <tr><th>2026-01-02</th><td class="indicator-cell history-indicator">+</td>
            <td class="history-content"><div class="history-entry-header"><span class="history-key">Note</span></div>
              <div class="history-value history-value--added">a<br>b<br>c</div></td></tr>
          <tr><td class="history-empty" colspan="3">No history entries</td></tr>
        </tbody></table>
        <table class="table"><tbody>
          <tr><th>No tracking data</th><td class="timeline-content">
            <div class="timeline-entry-header"><span class="timeline-key">Delivery Window</span></div>
            <div class="timeline-value">May 12 - May 30</div></td></tr>
        </tbody></table>
        <button class="btn surface btn-compact history-mode-btn active">Standard</button>
        <div class="storage-dialog"><p class="storage-path small"><strong>Current storage directory</strong>:
          <span class="path">/home/someone/.local/share/com.example.app/storage/private/${"x".repeat(120)}</span></p>
          <ul class="backup-list"><li><label><input type="radio"><div><div>Backup</div>
          <div class="meta">/home/someone/.local/share/com.example.app/storage/backups/private-${"1".repeat(120)}</div></div></label></li></ul></div>
        <ol class="section-order-list"><li class="section-order-item"><span class="section-order-label">A</span></li>
          <li class="section-order-item"><span class="section-order-label">B</span></li></ol>`;
      document.body.appendChild(host);
      const rowsAligned = [...host.querySelectorAll("tr")].slice(0, 1).concat([...host.querySelectorAll("tr")].slice(2))
        .every((tr) => {
          const [th, td] = [tr.querySelector("th"), tr.querySelector("td:last-child")];
          return th.getBoundingClientRect().bottom === td.getBoundingClientRect().bottom;
        });
      const style = (selector, pseudo) => getComputedStyle(host.querySelector(selector), pseudo);
      const surfaceInverse = document.createElement("div");
      surfaceInverse.style.background = "var(--color-surface-inverse)";
      document.body.appendChild(surfaceInverse);
      return {
        display: [style(".history-content").display, style(".timeline-content").display],
        rowsAligned,
        empty: [style(".history-empty").textAlign, style(".history-empty").color === getComputedStyle(document.body).color],
        active: style(".history-mode-btn").backgroundColor === getComputedStyle(surfaceInverse).backgroundColor,
        pathsWrap: host.querySelector(".storage-dialog").scrollWidth <= host.querySelector(".storage-dialog").clientWidth,
        numbers: [...host.querySelectorAll(".section-order-item")]
          .map((li) => getComputedStyle(li, "::before").content.startsWith("counter(section-order")),
      };
    });
    assert.deepEqual(found, {
      display: ["table-cell", "table-cell"],
      rowsAligned: true,
      empty: ["center", false],
      active: true,
      pathsWrap: true,
      numbers: [true, true],
    });
    await session.close();
  });
});
