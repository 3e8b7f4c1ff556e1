// The import dialog: copies the private data files of an older installation into the current
// data folder. It comes up at start while files are missing and the user has neither imported
// nor skipped, and on request from the settings page.
import { holdModalFocus } from "./confirm-dialog.js";
import { promptTelemetryConsentIfNeeded } from "./telemetry.js";
import { el, invoke, localGet, localRemove, localSet, pickDirectory, t } from "./util.js";

const STATE_KEY = "storage.import.state";
const PREVIEW_DELAY_MS = 250;

// --- paths ---

// Forward slashes, no repeated slashes, no trailing slash (except for "/" itself).
export function normalizePath(path) {
  if (!path) return "";
  let text = String(path).replace(/\\/g, "/").replace(/\/+/g, "/");
  if (text.length > 1 && text.endsWith("/")) text = text.slice(0, -1);
  return text;
}

export function parentPath(path) {
  const text = normalizePath(path);
  if (text === "" || text === "/") return text;
  const cut = text.lastIndexOf("/");
  return cut <= 0 ? "/" : text.slice(0, cut);
}

// The installation folder for a path inside an older installation.
export function adjustInstallRoot(path) {
  const text = normalizePath(path);
  const lower = text.toLowerCase();
  if (lower.endsWith("/app/migrations")) return parentPath(parentPath(text));
  if (lower.endsWith("/app") || lower.endsWith("/python-app")) return parentPath(text);
  if (lower.endsWith("/data") || lower.endsWith("/data/private")) return parentPath(parentPath(text));
  return text;
}

// --- status ---

async function readStatus(asked) {
  if (!invoke) return null;
  try {
    const status = await (asked ?? invoke("storage_private_status", {}));
    return status && typeof status === "object" ? status : null;
  } catch (err) {
    console.error("storage_private_status failed", err);
    return null;
  }
}

function allFilesPresent(status) {
  return Boolean(status) && Array.isArray(status.files) && status.files.every((file) => file?.exists === true);
}

function nonEmpty(text) {
  return typeof text === "string" && text !== "" ? text : null;
}

function importedAny(summary) {
  return Boolean(summary) && Array.isArray(summary.copied) && summary.copied.length > 0;
}

function summaryText(summary) {
  const given = summary && typeof summary === "object" ? summary : {};
  const names = (list) => (Array.isArray(list) ? list.map(String) : []);
  const parts = [];
  const copied = names(given.copied);
  const skipped = names(given.skipped);
  const missing = names(given.missing);
  if (copied.length) parts.push(`${t("Imported files")}: ${copied.join(", ")}`);
  if (skipped.length) parts.push(`${t("Skipped (already present)")}: ${skipped.join(", ")}`);
  if (missing.length) parts.push(`${t("Missing in source")}: ${missing.join(", ")}`);
  if (given.source) parts.push(`${t("Import source")}: ${String(given.source)}`);
  return parts.join(" • ");
}

// --- the dialog ---

// Present and missing files differ by a word and by the colour of their mark, both drawn
// without an emoji font (a plain desktop has none).
function fileItems(status) {
  const files = Array.isArray(status?.files) ? status.files : [];
  return files.map((file) => {
    const exists = file?.exists === true;
    return el("li", { class: exists ? "ok" : "missing" }, [
      el("span", { class: "storage-file-mark", "aria-hidden": "true" }),
      el("span", { class: "name", text: String(file?.name ?? "") }),
      el("span", { class: "storage-file-state", text: t(exists ? "Present" : "Missing") }),
    ]);
  });
}

function showImportDialog(status) {
  if (!status) return Promise.resolve({ action: "cancel", status: null });
  return new Promise((resolve) => {
    const hintRoot = nonEmpty(status.legacy_hint_root);
    const hintPrivate = nonEmpty(status.legacy_hint_private);

    const closeButton = el("button", { class: "storage-close", type: "button", "aria-label": t("Close"), text: "×" });
    const fileList = el("ul", { class: "storage-status-list" }, fileItems(status));
    const input = el("input", {
      type: "text",
      id: "storage-source-input",
      placeholder: t(hintRoot ? "Select installation folder" : "Select legacy data folder"),
    });
    input.value = hintRoot || hintPrivate || "";
    const chooseButton = el("button", { class: "btn", type: "button", text: t("Choose folder") });
    const overwrite = el("input", { type: "checkbox", id: "storage-overwrite" });
    const message = el("div", { class: "storage-message", role: "status", "aria-live": "polite", "data-variant": "info" });
    const importButton = el("button", { class: "btn primary", type: "button", text: t("Import now") });

    const dialog = el("div", { class: "storage-dialog" }, [
      closeButton,
      el("h2", { text: t("Import legacy data") }),
      el("p", { text: t("Legacy Python users can import their old data/private folder.") }),
      el("div", { class: "storage-path small" }, [
        el("strong", { text: t("Current storage directory") }),
        ": ",
        el("span", { class: "path", text: String(status.private_dir ?? "") }),
      ]),
      el("h3", { text: t("Expected files") }),
      fileList,
      el("label", { class: "storage-input-label", for: "storage-source-input", text: t("Select installation folder") }),
      el("div", { class: "storage-control-row" }, [input, chooseButton]),
      el("label", { class: "storage-overwrite" }, [overwrite, t("Overwrite existing files")]),
      message,
      el("div", { class: "storage-actions" }, [importButton]),
    ]);
    const overlay = el("div", { class: "storage-overlay", role: "dialog", "aria-modal": "true", tabindex: "-1" }, [dialog]);

    const setMessage = (text, variant) => {
      message.textContent = text;
      message.setAttribute("data-variant", variant);
    };

    let settled = false;
    let completed = null;
    let previewTimer = null;
    let previewRun = 0;
    const previousOverflow = document.body.style.overflow;
    let releaseFocus = () => {};

    const finish = (result) => {
      if (settled) return;
      settled = true;
      clearTimeout(previewTimer);
      overlay.remove();
      document.body.style.overflow = previousOverflow;
      releaseFocus();
      resolve(result);
    };

    // Only the latest preview may write its answer: an earlier one that answers late would
    // describe a folder that is no longer in the input.
    const preview = async () => {
      clearTimeout(previewTimer);
      const typed = input.value.trim();
      if (!typed) {
        previewRun += 1;
        setMessage(t("Select installation folder"), "info");
        return;
      }
      const adjusted = adjustInstallRoot(typed);
      if (adjusted && adjusted !== input.value) input.value = adjusted;
      if (!invoke) return;
      const run = ++previewRun;
      try {
        const found = await invoke("storage_preview_private_dir", { sourceDir: adjusted || typed });
        if (run !== previewRun || settled) return;
        if (typeof found === "string" && found) setMessage(`${t("Detected data/private at")}: ${found}`, "info");
        else setMessage(t("Unable to locate data/private yet."), "error");
      } catch (err) {
        if (run !== previewRun || settled) return;
        setMessage(`${t("Preview failed:")} ${String(err)}`, "error");
      }
    };

    const setBusy = (busy) => {
      overlay.classList.toggle("is-busy", busy);
      input.disabled = busy;
      chooseButton.disabled = busy;
      importButton.disabled = busy;
    };

    const close = () => {
      // Closed in the short moment between a completed import and its own closing.
      if (completed) {
        finish({ action: "done", status: completed });
        return;
      }
      localSet(STATE_KEY, "skip");
      finish({ action: "skip", status });
    };

    input.addEventListener("input", () => {
      clearTimeout(previewTimer);
      previewTimer = setTimeout(preview, PREVIEW_DELAY_MS);
    });

    chooseButton.addEventListener("click", async () => {
      const start = input.value.trim() || hintPrivate || hintRoot || "";
      const chosen = await pickDirectory({ defaultPath: start });
      if (!chosen || settled) return;
      input.value = adjustInstallRoot(normalizePath(chosen));
      await preview();
    });

    importButton.addEventListener("click", async () => {
      const source = input.value.trim();
      if (!source) {
        setMessage(t("Please choose a folder first."), "error");
        return;
      }
      clearTimeout(previewTimer);
      previewRun += 1;
      setBusy(true);
      setMessage(t("Importing..."), "info");
      try {
        const summary = await invoke("storage_import_private_data", { sourceDir: source, overwrite: overwrite.checked });
        setMessage(`${t("Import summary")}: ${summaryText(summary)}`, "info");
        const fresh = await readStatus();
        if (fresh) fileList.replaceChildren(...fileItems(fresh));
        if (!importedAny(summary)) {
          // Every file already present and none replaced: nothing was imported, whatever the
          // file list shows. The dialog stays, so the user can tick Overwrite and try again.
          setMessage(`${t("Nothing was imported.")} ${t("Import summary")}: ${summaryText(summary)}`, "info");
        } else if (allFilesPresent(fresh)) {
          completed = fresh;
          setMessage(t("Import completed."), "success");
          localSet(STATE_KEY, "done");
          setTimeout(() => {
            finish({ action: "done", status: fresh });
            promptTelemetryConsentIfNeeded();
          }, 400);
          return;
        }
      } catch (err) {
        setMessage(`${t("Import failed:")} ${String(err)}`, "error");
      }
      setBusy(false);
    });

    closeButton.addEventListener("click", close);
    overlay.addEventListener("keydown", (event) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      close();
    });

    document.body.appendChild(overlay);
    document.body.style.overflow = "hidden";
    releaseFocus = holdModalFocus(overlay);
    setTimeout(() => input.focus(), 50);
    if (hintPrivate) setMessage(`${t("Detected data/private at")}: ${hintPrivate}`, "info");
  });
}

// At the start of the orders and settings pages: shows the dialog while files are missing and
// the user has neither imported nor closed it before.
// `asked`: the status, when the caller has asked for it already. Answers whether the import
// dialog was shown (an import changes what was asked of the private folder before it).
export async function ensureStorageConfigured(asked) {
  const status = await readStatus(asked);
  if (!status) return false;
  if (allFilesPresent(status)) {
    localSet(STATE_KEY, "done");
    return false;
  }
  const state = localGet(STATE_KEY);
  if (state === "skip" || state === "done") return false;
  const result = await showImportDialog(status);
  if (result.action === "done" && allFilesPresent(result.status)) localSet(STATE_KEY, "done");
  return true;
}

// The settings page's Import data button: shows the dialog whatever was decided before.
export async function openStorageImportDialog() {
  const status = await readStatus();
  if (!status) return undefined;
  localRemove(STATE_KEY);
  const result = await showImportDialog(status);
  if (result.action === "done" && allFilesPresent(result.status)) localSet(STATE_KEY, "done");
  return result;
}
