// The dialog in which the user picks a history backup to restore. It only answers the chosen
// backup folder; the caller restores it.
import { attachEscapeDismiss, holdModalFocus } from "./confirm-dialog.js";
import { el, fillPlaceholders, localGet, localSet, t, twoDigits } from "./util.js";

const TEXTS = {
  auto: {
    title: "Data loss detected",
    text: "A backup of your history looks newer ({backupSize}) than the current file ({currentSize}). Restore it before fetching?",
    hint: "Choose a backup and restore it to recover your data.",
  },
  manual: {
    title: "Backup restore",
    text: "Please choose a backup to restore. Latest backup: {backupSize}, current file: {currentSize}.",
    hint: "Choose a backup from the list and confirm restore.",
  },
  // Only backups taken before a restore or an import, or of a full history: no latest one to name.
  tagged: {
    title: "Backup restore",
    text: "Please choose a backup to restore. Current file: {currentSize}.",
    hint: "Choose a backup from the list and confirm restore.",
  },
};

export function formatFileSize(bytes = 0) {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes <= 0) return "0 KB";
  const kilobytes = bytes / 1024;
  if (kilobytes < 1024) return `${kilobytes.toFixed(1)} KB`;
  return `${(kilobytes / 1024).toFixed(1)} MB`;
}

// The sizes of the newest backup's history and of the current file, as the texts of the offer
// show them. Two sizes that differ never read the same: when their rounded forms are equal, both
// are given in bytes.
export function formatSizePair(backupBytes, currentBytes) {
  const backupSize = formatFileSize(backupBytes ?? 0);
  const currentSize = formatFileSize(currentBytes ?? 0);
  const bytes = (value) => (typeof value === "number" && Number.isFinite(value) && value > 0
    ? Math.round(value) : 0);
  if (backupSize !== currentSize || bytes(backupBytes) === bytes(currentBytes)) {
    return { backupSize, currentSize };
  }
  return { backupSize: `${bytes(backupBytes)} B`, currentSize: `${bytes(currentBytes)} B` };
}

// The newest backup (of a backup status) that the user has answered already: restored a backup
// while it was the newest, or declined the offer to restore it. The same backup is not offered
// again; a newer one, or the same folder with another history size, is.
const ANSWERED_BACKUP_KEY = "history.restore.answered";

function backupIdentity(status) {
  return JSON.stringify([String(status?.latest_backup_path ?? ""), status?.latest_backup_history_size ?? 0]);
}

export function markBackupOfferAnswered(status) {
  localSet(ANSWERED_BACKUP_KEY, backupIdentity(status));
}

export function isBackupOfferAnswered(status) {
  return localGet(ANSWERED_BACKUP_KEY) === backupIdentity(status);
}

// "03.11.2025 18:07" in local time, or null when the text is no date. The label keeps this form
// in every interface language.
function formatBackupDate(text) {
  if (typeof text !== "string" || !text.trim()) return null;
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return null;
  return `${twoDigits(date.getDate())}.${twoDigits(date.getMonth() + 1)}.${date.getFullYear()} ` +
    `${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}`;
}

// Backups taken before a restore or an import hold what the user chose to replace, and one taken
// when the history reached its limit holds the full history the program set aside: they are
// listed, but never preselected over an ordinary backup.
const NOT_PRESELECTED = new Set(["pre-restore", "pre-import", "history-full"]);

const TAG_LABELS = { "pre-import": "Pre-Import", "pre-restore": "Pre-Restore", "history-full": "History Full" };

function backupLabel(backup) {
  const label = t(Object.hasOwn(TAG_LABELS, backup?.tag) ? TAG_LABELS[backup.tag] : "Backup");
  const size = formatFileSize(backup?.history_size ?? 0);
  const date = formatBackupDate(backup?.modified);
  // The word "vom" stays as it is in every language; only the tag word is translated.
  return date ? `${label} vom ${date} (${size})` : `${label} (${size})`;
}

// The newest ordinary backup; without one listed, nothing: the user picks a tagged one on purpose.
function defaultChoice(status, backups) {
  const latest = typeof status?.latest_backup_path === "string" ? status.latest_backup_path : null;
  if (backups.length === 0) return latest;
  const regular = backups.find((backup) => !NOT_PRESELECTED.has(backup?.tag));
  if (regular) return regular.path ?? null;
  return latest !== null && backups.some((backup) => backup?.path === latest) ? latest : null;
}

// Gives a promise of the chosen backup path, or null.
export function showBackupRestoreDialog(status, backups = [], options = {}) {
  const reason = options?.reason ?? "auto";
  const list = Array.isArray(backups) ? backups : [];
  const hasLatest = typeof status?.latest_backup_path === "string";
  const texts = reason === "auto" ? TEXTS.auto : (hasLatest || list.length === 0 ? TEXTS.manual : TEXTS.tagged);
  const sizes = formatSizePair(status?.latest_backup_history_size, status?.current_history_size);
  let choice = defaultChoice(status, list);
  // Restoring replaces the current history: it carries the warning look, and the focus starts
  // on Cancel so that Enter alone restores nothing.
  const cancel = el("button", { class: "btn surface", type: "button", text: t("Cancel") });
  const restore = el("button", { class: "btn attention", type: "button", text: t("Restore backup") });
  restore.disabled = choice === null;

  const items = list.map((backup, index) => {
    const path = typeof backup?.path === "string" ? backup.path : "";
    const radio = el("input", { type: "radio", name: "backup-choice", id: `backup-option-${index}`, value: path });
    radio.checked = choice !== null && path === choice;
    radio.addEventListener("change", () => {
      if (radio.checked) choice = path;
      restore.disabled = choice === null;
    });
    return el("li", {}, [
      el("label", { for: `backup-option-${index}` }, [
        radio,
        el("div", {}, [el("div", { text: backupLabel(backup) }), el("div", { class: "meta", text: path })]),
      ]),
    ]);
  });
  if (items.length === 0) items.push(el("li", { text: t("No backups found.") }));

  // The web view does not count a choice that Up or Down moved to as focused from the keyboard
  // (it draws no ring for it): the list marks the focus that keys moved within it itself.
  const choices = el("ul", { class: "backup-list" }, items);
  choices.addEventListener("keydown", () => choices.classList.add("is-keyboard"));
  choices.addEventListener("pointerdown", () => choices.classList.remove("is-keyboard"));
  const overlay = el("div", { class: "storage-overlay backup-overlay", role: "dialog", "aria-modal": "true", tabindex: "-1" }, [
    el("div", { class: "storage-dialog" }, [
      el("h2", { text: t(texts.title) }),
      el("p", { text: fillPlaceholders(t(texts.text), sizes) }),
      el("p", { class: "small", text: t(texts.hint) }),
      choices,
      el("div", { class: "storage-actions" }, [cancel, restore]),
    ]),
  ]);

  return new Promise((resolve) => {
    let settled = false;
    let detachEscape = () => {};
    let releaseFocus = () => {};
    const finish = (answer) => {
      if (settled) return;
      settled = true;
      detachEscape();
      overlay.remove();
      releaseFocus();
      resolve(answer);
    };
    restore.addEventListener("click", () => finish(choice ?? null));
    cancel.addEventListener("click", () => finish(null));
    overlay.addEventListener("click", (event) => {
      if (event.target === overlay) finish(null);
    });
    detachEscape = attachEscapeDismiss(document, () => finish(null));
    document.body.appendChild(overlay);
    releaseFocus = holdModalFocus(overlay, cancel);
  });
}
