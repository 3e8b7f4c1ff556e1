// Copies the font files and their licences from the installed npm packages into web/assets/fonts
// and packaging/font-licences.
// Run with `npm run fonts` after changing a font package's version.
import fs from "node:fs";
import path from "node:path";
import { fontFiles, licenceFiles } from "./fonts.mjs";

for (const file of [...fontFiles(), ...licenceFiles()]) {
  fs.mkdirSync(path.dirname(file.target), { recursive: true });
  fs.copyFileSync(file.source, file.target);
  console.log(`${path.relative(process.cwd(), file.source)} -> ${path.relative(process.cwd(), file.target)}`);
}
