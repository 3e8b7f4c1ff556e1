// Every text key the pages use literally has its German text, with the same placeholders.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { it } from "node:test";
import { repoRoot, webRoot } from "./harness.mjs";

const readJson = (name) => JSON.parse(fs.readFileSync(path.join(repoRoot, "resources", "lang", name), "utf8"));

function filesBelow(dir, extension) {
  return fs.readdirSync(dir, { recursive: true })
    .filter((name) => name.endsWith(extension))
    .map((name) => path.join(dir, name));
}

const STRING = String.raw`"((?:[^"\\\n]|\\.)*)"`;
const unquote = (body) => JSON.parse(`"${body}"`);

// Keys the pages translate: the first argument of t, tFormat and the page toast (also when written
// as "..." + "..." over several lines), both branches of t(cond ? "..." : "..."), the `label` of
// the step and mode tables, and data-i18n="...".
function usedKeys() {
  const keys = new Map();
  const add = (key, file) => keys.set(key, path.relative(repoRoot, file));
  const joined = new RegExp(String.raw`(?:\b(?:t|tFormat|toast)\(|\blabel:)\s*(${STRING}(?:\s*\+\s*${STRING})*)`, "g");
  for (const file of filesBelow(webRoot, ".js")) {
    const source = fs.readFileSync(file, "utf8");
    for (const [, literals] of source.matchAll(joined)) {
      add([...literals.matchAll(new RegExp(STRING, "g"))].map((m) => unquote(m[1])).join(""), file);
    }
    for (const [, inner] of source.matchAll(/\bt\(([^()]*)\)/g)) {
      const choice = new RegExp(String.raw`\?\s*${STRING}\s*:\s*${STRING}\s*$`).exec(inner);
      if (choice) for (const part of choice.slice(1)) add(unquote(part), file);
    }
  }
  for (const [key, file] of nativeLabelKeys()) keys.set(key, file);
  for (const file of filesBelow(webRoot, ".html")) {
    for (const [, key] of fs.readFileSync(file, "utf8").matchAll(/data-i18n="([^"]+)"/g)) add(key, file);
  }
  return keys;
}

// Labels the native side hands to the pages, which show them through t (timeline entries, history
// copy texts, the delivery rows), and the keys of the native share text and of the login window's
// own page. A label table is the
// quoted second member of a {"path", "Label"} pair, or the list of timeline event labels.
function nativeLabelKeys() {
  const keys = new Map();
  const read = (relative) => [relative, fs.readFileSync(path.join(repoRoot, relative), "utf8")];
  const pairs = new RegExp(String.raw`\{\s*${STRING}\s*,\s*${STRING}\s*\}`, "g");
  for (const relative of ["src/commands/history_visibility.cpp", "src/util/history_labels.cpp"]) {
    const [file, source] = read(relative);
    for (const m of source.matchAll(pairs)) if (unquote(m[1]).includes(".")) keys.set(unquote(m[2]), file);
  }
  const [labelsFile, labels] = read("src/util/history_labels.cpp");
  const eventList = /kLabels\[\]\s*=\s*\{([^}]*)\}/.exec(labels);
  assert.ok(eventList, "timeline event label list not found");
  for (const m of eventList[1].matchAll(new RegExp(STRING, "g"))) keys.set(unquote(m[1]), labelsFile);
  const [timelineFile, timeline] = read("src/commands/timeline.cpp");
  for (const m of timeline.matchAll(new RegExp(String.raw`current_event\([^;]*?,\s*${STRING}`, "g"))) {
    keys.set(unquote(m[1]), timelineFile);
  }
  // The texts of the login window's page for an unreachable sign-in service.
  const [loginFile, login] = read("src/oauth_plugin.hpp");
  for (const m of login.matchAll(new RegExp(String.raw`kLogin\w*Key\s*=\s*${STRING}`, "g"))) {
    keys.set(unquote(m[1]), loginFile);
  }
  const [shareFile, share] = read("src/commands/share.cpp");
  for (const m of share.matchAll(new RegExp(String.raw`translated(?:_or)?\(tr,\s*${STRING}`, "g"))) {
    keys.set(unquote(m[1]), shareFile);
  }
  return keys;
}

const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

it("German covers every key the pages use, with the same placeholders", () => {
  const de = readJson("de.json");
  const en = readJson("en.json");
  const keys = usedKeys();
  assert.ok(keys.size > 40, `found only ${keys.size} keys`);
  // The label tables were read: a few that must be among them.
  for (const label of ["Reservation", "Order Booked", "Amount Paid", "VIN", "Generated via VELK ({url})", "Try again"]) {
    assert.ok(keys.has(label), `"${label}" not found among the used keys`);
  }
  const missing = [...keys].filter(([key]) => typeof de[key] !== "string" || de[key].trim() === "")
    .map(([key, file]) => `${file}: "${key}"`);
  assert.deepEqual(missing, [], "keys without German text");
  for (const [key, text] of Object.entries(de)) {
    assert.deepEqual(placeholders(text), placeholders(en[key] ?? key), `placeholders of "${key}"`);
  }
});
