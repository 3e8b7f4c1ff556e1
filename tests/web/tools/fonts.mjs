// The embedded fonts: each WOFF2 file of web/assets/fonts and the npm package file it is taken from.
// The files are copied, never edited, so they can be checked byte for byte against the packages.
import path from "node:path";
import { fileURLToPath } from "node:url";

export const webRoot = fileURLToPath(new URL("../../../web/", import.meta.url));
export const licencesRoot = fileURLToPath(new URL("../../../packaging/font-licences/", import.meta.url));
export const modulesRoot = fileURLToPath(new URL("../node_modules/", import.meta.url));

const families = [
  { pkg: "@fontsource/sour-gummy", stem: "sour-gummy", folder: "sour-gummy-v3-latin", weights: [400, 500, 700] },
  { pkg: "@fontsource/dynapuff", stem: "dynapuff", folder: "dynapuff-v9-latin", weights: [400, 500, 600, 700] },
  { pkg: "@fontsource/roboto-mono", stem: "roboto-mono", folder: "roboto-mono-v31-latin", weights: [400, 500, 700] },
];

// One record per font file: { family package, source path, target path }.
export function fontFiles() {
  return families.flatMap((family) =>
    family.weights.map((weight) => ({
      pkg: family.pkg,
      source: path.join(modulesRoot, family.pkg, "files", `${family.stem}-latin-${weight}-normal.woff2`),
      target: path.join(webRoot, "assets", "fonts", family.folder,
        `${family.folder}-${weight === 400 ? "regular" : weight}.woff2`),
    })));
}

// The licence of each family: installed with the program's documents, not among the page assets.
export function licenceFiles() {
  return families.map((family) => ({
    pkg: family.pkg,
    source: path.join(modulesRoot, family.pkg, "LICENSE"),
    target: path.join(licencesRoot, family.folder, "LICENSE"),
  }));
}
