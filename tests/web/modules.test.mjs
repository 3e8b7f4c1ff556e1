// Page modules that need no document, under node --test.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { formatFileSize, formatSizePair } from "../../web/js/backup-restore.js";
import { attachEscapeDismiss } from "../../web/js/confirm-dialog.js";
import { adjustInstallRoot, normalizePath, parentPath } from "../../web/js/storage.js";
import {
  clampMaskTail,
  classifyError,
  errorStatus,
  fillPlaceholders,
  normalizeTheme,
  readMaskTails,
  setAvailableThemes,
  t,
} from "../../web/js/util.js";

function keydown(key) {
  const event = new Event("keydown", { bubbles: true });
  Object.defineProperty(event, "key", { value: key });
  return event;
}

describe("attachEscapeDismiss", () => {
  it("fires once on Escape, ignores other keys, and detaching twice does nothing", () => {
    const doc = new EventTarget();
    const seen = [];
    const detach = attachEscapeDismiss(doc, (event) => seen.push(event.key));
    doc.dispatchEvent(keydown("Enter"));
    assert.deepEqual(seen, []);
    const escape = keydown("Escape");
    doc.dispatchEvent(escape);
    doc.dispatchEvent(keydown("Escape"));
    assert.deepEqual(seen, ["Escape"]);
    assert.equal(escape.cancelBubble, true, "propagation stopped");
    detach();
    detach();
  });

  it("stays quiet after an early detach", () => {
    const doc = new EventTarget();
    let calls = 0;
    attachEscapeDismiss(doc, () => calls++)();
    doc.dispatchEvent(keydown("Escape"));
    assert.equal(calls, 0);
  });

  it("refuses what is not document-like", () => {
    for (const doc of [null, undefined, {}, { addEventListener() {} }, "document"]) {
      assert.throws(() => attachEscapeDismiss(doc, () => {}), {
        name: "TypeError",
        message: "attachEscapeDismiss requires a document-like object",
      });
    }
  });
});

describe("themes", () => {
  it("sanitises names against the loaded list", () => {
    assert.deepEqual(setAvailableThemes("crimson"), ["slate"], "a non-list changes nothing");
    assert.deepEqual(setAvailableThemes(["", "  ", null]), ["slate"], "no usable names change nothing");
    assert.deepEqual(setAvailableThemes(["Garnet.css", "crimson", " GARNET ", "daylight"]),
      ["slate", "garnet", "crimson", "daylight"]);
    assert.deepEqual(setAvailableThemes(["crimson", "daylight", "emerald", "garnet", "midnight", "slate"]),
      ["crimson", "daylight", "emerald", "garnet", "midnight", "slate"], "slate present keeps the order");
    const cases = [
      ["Daylight", "daylight"],
      ["EMERALD.css", "emerald"],
      [" midnight.CSS ", "midnight"],
      ["ocean", "crimson"],
      ["", "crimson"],
      [null, "crimson"],
      ["slate.css.css", "crimson"],
    ];
    for (const [given, expected] of cases) assert.equal(normalizeTheme(given), expected, String(given));
  });
});

describe("texts", () => {
  it("t gives the key without translations and nothing for an empty key", () => {
    assert.equal(t(""), "");
    assert.equal(t(null), "");
    assert.equal(t(undefined), "");
    assert.equal(t("Import now"), "Import now");
    assert.equal(t("constructor"), "constructor", "no inherited member counts as a translation");
  });

  it("placeholders are filled once and literally", () => {
    const cases = [
      ["Preview failed: {error}", { error: "$& and $1 and $$" }, "Preview failed: $& and $1 and $$"],
      ["{a} {a}", { a: "x" }, "x {a}"],
      ["{a} and {b}", { a: "{b}", b: "y" }, "{b} and y"],
      ["no placeholder", { a: "x" }, "no placeholder"],
      ["{missing}", {}, "{missing}"],
      ["{n}", { n: null }, ""],
    ];
    for (const [template, values, expected] of cases) {
      assert.equal(fillPlaceholders(template, values), expected, template);
    }
  });
});

describe("mask lengths", () => {
  it("one reader holds both settings to their ranges", () => {
    const cases = [
      [{}, 6, 6],
      [{ "privacy.mask_tail_vin": 7, "privacy.mask_tail_rn": 12 }, 6, 9],
      [{ "privacy.mask_tail_vin": 2.4, "privacy.mask_tail_rn": 4.5 }, 3, 5],
      [{ "privacy.mask_tail_vin": " 4 ", "privacy.mask_tail_rn": "8" }, 4, 8],
      [{ "privacy.mask_tail_vin": null, "privacy.mask_tail_rn": "" }, 6, 6],
      [{ "privacy.mask_tail_vin": "abc", "privacy.mask_tail_rn": true }, 6, 6],
      [{ "privacy.mask_tail_vin": Infinity, "privacy.mask_tail_rn": -3 }, 6, 3],
    ];
    for (const [settings, vin, rn] of cases) {
      assert.deepEqual(readMaskTails(settings), { maskTailVin: vin, maskTailRn: rn }, JSON.stringify(settings));
    }
    assert.deepEqual(readMaskTails(null), { maskTailVin: 6, maskTailRn: 6 });
    assert.equal(clampMaskTail("x", 9), 6);
    assert.equal(clampMaskTail(7, 6), 6);
  });
});

describe("storage paths", () => {
  it("normalise, find parents and the installation folder", () => {
    const cases = [
      // [input, normalised, parent, installation folder]
      ["", "", "", ""],
      ["/", "/", "/", "/"],
      ["\\", "/", "/", "/"],
      ["C:\\Inst\\python-app\\data\\private", "C:/Inst/python-app/data/private", "C:/Inst/python-app/data", "C:/Inst/python-app"],
      ["C:\\Inst\\app\\migrations\\", "C:/Inst/app/migrations", "C:/Inst/app", "C:/Inst"],
      ["/home/u/Velk/APP", "/home/u/Velk/APP", "/home/u/Velk", "/home/u/Velk"],
      ["/home/u/Velk/Python-App/", "/home/u/Velk/Python-App", "/home/u/Velk", "/home/u/Velk"],
      ["/home/u//Velk/python-app/data", "/home/u/Velk/python-app/data", "/home/u/Velk/python-app", "/home/u/Velk"],
      ["/home/u/Velk", "/home/u/Velk", "/home/u", "/home/u/Velk"],
      ["/home/u/webapp", "/home/u/webapp", "/home/u", "/home/u/webapp"],
      ["Velk", "Velk", "/", "Velk"],
      ["/Velk", "/Velk", "/", "/Velk"],
      ["/app", "/app", "/", "/"],
      ["~/Velk/data/private/", "~/Velk/data/private", "~/Velk/data", "~/Velk"],
    ];
    for (const [input, normalised, parent, root] of cases) {
      assert.equal(normalizePath(input), normalised, `normalise ${input}`);
      assert.equal(parentPath(input), parent, `parent of ${input}`);
      assert.equal(adjustInstallRoot(input), root, `installation folder of ${input}`);
    }
  });
});

describe("formatFileSize", () => {
  it("kilobytes below 1024, then megabytes, and 0 KB for anything else", () => {
    const cases = [
      [undefined, "0 KB"], [0, "0 KB"], [-5, "0 KB"], [NaN, "0 KB"], [Infinity, "0 KB"],
      ["2048", "0 KB"], [null, "0 KB"], [1, "0.0 KB"], [1023, "1.0 KB"], [3072, "3.0 KB"],
      [49357, "48.2 KB"], [1048575, "1024.0 KB"], [1048576, "1.0 MB"], [5.5 * 1048576, "5.5 MB"],
    ];
    for (const [bytes, expected] of cases) assert.equal(formatFileSize(bytes), expected, String(bytes));
    assert.equal(formatFileSize(), "0 KB");
  });
});

describe("classifyError", () => {
  it("tells the kinds of failure from the native side's texts", () => {
    const cases = [
      ["not reachable", "offline"],
      ["orders_fetch: not reachable", "offline"],
      ['5xx:{"error":"internal_error"}', "server"],
      ["5xx", "server"],
      ["owner_api: 500:<b>down</b>", "server"],
      ["the answer is not JSON", "server"],
      [{ code: "auth_refresh.failed", detail: "the answer was cut off: Transferred a partial file" }, "server"],
      ['429:{"error":"slow down"}', "tooManyRequests"],
      ['401:{"error":"invalid_token"}', "signIn"],
      ["403", "signIn"],
      [{ code: "auth_refresh.failed", detail: "401:x" }, "signIn"],
      [{ code: "auth_refresh.login_required", detail: "x" }, "signIn"],
      [{ code: "auth_refresh.failed", detail: "not reachable" }, "offline"],
      ['400:{"error":"invalid_grant"}', "refused"],
      ["token exchange: 404:", "refused"],
      ["An order refresh is already running.", "busy"],
      ["No space left on device", "other"],
      // A number inside a body or a longer text is no status.
      ["Order 401 was not found", "other"],
      ["4011:x", "other"],
      [new Error("boom"), "other"],
    ];
    for (const [err, kind] of cases) assert.equal(classifyError(err), kind, JSON.stringify(err));
    assert.equal(errorStatus("401:body:with:colons"), "401");
    assert.equal(errorStatus("auth_refresh.failed: 5xx"), "5xx");
    assert.equal(errorStatus("not reachable"), null);
  });
});

describe("formatSizePair", () => {
  it("shows two sizes that differ so that they differ", () => {
    const cases = [
      [2048, 0, ["2.0 KB", "0 KB"]],
      [4100, 4090, ["4100 B", "4090 B"]],
      [4096, 4096, ["4.0 KB", "4.0 KB"]],
      [30, 0, ["0.0 KB", "0 KB"]],
      [30, 40, ["30 B", "40 B"]],
      [undefined, null, ["0 KB", "0 KB"]],
      [5 * 1024 * 1024, 5 * 1024 * 1024 + 10, ["5242880 B", "5242890 B"]],
    ];
    for (const [backup, current, [backupSize, currentSize]] of cases) {
      assert.deepEqual(formatSizePair(backup, current), { backupSize, currentSize }, `${backup} / ${current}`);
    }
  });
});
