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

// Keys in t("..."), in both branches of t(cond ? "..." : "..."), and in data-i18n="...".
function usedKeys() {
  const keys = new Map();
  const add = (key, file) => keys.set(key, path.relative(webRoot, file));
  for (const file of filesBelow(webRoot, ".js")) {
    const source = fs.readFileSync(file, "utf8");
    for (const [, inner] of source.matchAll(/\bt\(([^()]*)\)/g)) {
      const single = /^\s*"((?:[^"\\]|\\.)*)"\s*$/.exec(inner);
      const choice = /\?\s*"((?:[^"\\]|\\.)*)"\s*:\s*"((?:[^"\\]|\\.)*)"\s*$/.exec(inner);
      if (single) add(JSON.parse(`"${single[1]}"`), file);
      if (choice) for (const part of choice.slice(1)) add(JSON.parse(`"${part}"`), file);
    }
  }
  for (const file of filesBelow(webRoot, ".html")) {
    for (const [, key] of fs.readFileSync(file, "utf8").matchAll(/data-i18n="([^"]+)"/g)) add(key, file);
  }
  return keys;
}

const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

it("German covers every key the pages use, with the same placeholders", () => {
  const de = readJson("de.json");
  const en = readJson("en.json");
  const keys = usedKeys();
  assert.ok(keys.size > 40, `found only ${keys.size} keys`);
  for (const [key, file] of keys) {
    assert.equal(typeof de[key], "string", `${file}: "${key}" has no German text`);
    assert.notEqual(de[key].trim(), "", key);
  }
  for (const [key, text] of Object.entries(de)) {
    assert.deepEqual(placeholders(text), placeholders(en[key] ?? key), `placeholders of "${key}"`);
  }
});
