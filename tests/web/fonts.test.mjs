// The embedded fonts are the npm packages' own files, and fonts.css names each of them.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { it } from "node:test";
import { fontFiles, licenceFiles, webRoot } from "./tools/fonts.mjs";

it("every embedded font and licence is byte for byte the package's file", () => {
  const files = [...fontFiles(), ...licenceFiles()];
  assert.equal(fontFiles().length, 10);
  for (const file of files) {
    assert.ok(fs.readFileSync(file.target).equals(fs.readFileSync(file.source)),
      `${path.relative(webRoot, file.target)} differs from ${file.pkg}; run npm run fonts`);
  }
  const fontsDir = path.join(webRoot, "assets", "fonts");
  const onDisk = fs.readdirSync(fontsDir, { recursive: true })
    .filter((name) => fs.statSync(path.join(fontsDir, name)).isFile())
    .map((name) => path.join(fontsDir, name))
    .sort();
  assert.deepEqual(onDisk, fontFiles().map((file) => file.target).sort(), "no other files among the font assets");
});

it("fonts.css has one swap-displayed WOFF2 face per file, addressed relative to itself", () => {
  const css = fs.readFileSync(path.join(webRoot, "css", "fonts.css"), "utf8");
  const faces = [...css.matchAll(/@font-face\s*{([^}]*)}/g)].map((match) => match[1]);
  assert.equal(faces.length, 10);
  const urls = [];
  for (const face of faces) {
    assert.match(face, /font-display:\s*swap;/);
    assert.match(face, /font-style:\s*normal;/);
    const url = /url\('([^']+)'\) format\('woff2'\)/.exec(face)[1];
    assert.ok(url.startsWith("../assets/fonts/"), url);
    urls.push(path.resolve(webRoot, "css", url));
  }
  assert.deepEqual(urls.sort(), fontFiles().map((file) => file.target).sort());
});
