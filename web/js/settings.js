// The settings page: four collapsible sections (Privacy, Layout, Details layout, Actions).
// Language, theme, share language and the developer controls are saved as soon as they change;
// telemetry consent, the UI and request language, the theme and the mask lengths are saved
// together by the Save button.
import {
  invoke, t, tFormat, el, setStatusHtml, setStatusAndToast, setOutput, localGet, localSet,
  getAvailableThemes, setAvailableThemes, normalizeTheme, applyTheme, getStoredTheme, storeTheme,
  storeDebugPreference, applyDebugOutputVisibility, clampMaskTail,
} from "./util.js";
import { bootstrapCore, bootstrapSecondaryTopbar } from "./page-bootstrap.js";
import { applyCommonDebugToggle } from "./nav.js";
import { attachEscapeDismiss } from "./confirm-dialog.js";
import { makeSection } from "./order-sections.js";
import { loadSectionOrder, saveSectionOrder, getSectionLabel, getAllSectionKeys } from "./section-order.js";
import { showBackupRestoreDialog } from "./backup-restore.js";
import { shareCachedOrders } from "./share.js";
import { ensureStorageConfigured, openStorageImportDialog } from "./storage.js";
import { errorText } from "./error-text.js";

export const LANGUAGE_NAMES = Object.freeze({
  de: "Deutsch", en: "English", es: "Español", fr: "Français", pl: "Polski", sv: "Svenska",
});

const API_MODES = ["en", "system", "zezuv"];
const VIN_MASK_LENGTHS = [3, 4, 5, 6];
const RN_MASK_LENGTHS = [3, 4, 5, 6, 7, 8, 9];

// What the page knows while it is open: the values last saved, to skip changes that change
// nothing, and what the loaded settings said.
const state = {
  uiLanguage: "en",
  apiLanguage: "en",
  apiMode: "zezuv",
  shareLanguage: "en",
  localeSystem: null,
  localeZezuv: null,
  country: null,
  // Telemetry: the box as loaded, and whether a decision (true or false) is stored at all.
  consentShown: false,
  consentDecided: false,
  sectionOrder: [],
};

function toast(key, variant, replacements) {
  setStatusAndToast(tFormat(key, replacements), { variant });
}

function call(command, args = {}) {
  if (typeof invoke !== "function") return Promise.reject(new Error("invoke unavailable"));
  return invoke(command, args);
}

function isPlainObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function textSetting(value) {
  return typeof value === "string" && value.trim() !== "" ? value.trim() : null;
}

// ---------------------------------------------------------------------------------------------
// Locales and languages.

// A stored locale "de_DE", "de-de" or "DE_de" as {language: "de", region: "DE"}; else null.
export function parseLocale(value) {
  const match = typeof value === "string" ? /^([A-Za-z]{2})[_-]([A-Za-z]{2})$/.exec(value.trim()) : null;
  return match ? { language: match[1].toLowerCase(), region: match[2].toUpperCase() } : null;
}

function localeLabel(value) {
  const parsed = parseLocale(value);
  return parsed ? `${parsed.language}_${parsed.region}` : t("Pending");
}

// The language and region a request-language mode stands for.
export function resolveApiLocale(mode, values = state) {
  if (mode === "en") return { language: "en", region: "US" };
  const learned = parseLocale(values.localeZezuv);
  const system = parseLocale(values.localeSystem);
  if (mode === "zezuv" && learned) return learned;
  if (mode === "system" && system) return system;
  if (system) return system;
  return {
    language: values.apiLanguage || values.uiLanguage || "en",
    region: textSetting(values.country) || "US",
  };
}

export function languageName(code) {
  return Object.hasOwn(LANGUAGE_NAMES, code) ? LANGUAGE_NAMES[code] : code;
}

function capitalised(name) {
  return name ? name.charAt(0).toUpperCase() + name.slice(1) : name;
}

// ---------------------------------------------------------------------------------------------
// Reading the settings.

export function readSettingsValues(settings, languageList) {
  const values = isPlainObject(settings) ? settings : {};
  const languages = Array.isArray(languageList) && languageList.length
    ? languageList.filter((code) => typeof code === "string" && code) : [];
  if (!languages.includes("en")) languages.push("en");

  let uiLanguage = textSetting(values.language_ui) || textSetting(values.language) || "en";
  if (!languages.includes(uiLanguage)) uiLanguage = "en";
  const apiLanguage = textSetting(values.language_api) || uiLanguage || "en";
  const apiMode = API_MODES.includes(values.language_api_mode) ? values.language_api_mode : "zezuv";
  let shareLanguage = textSetting(values.language_share) || textSetting(values["share.language"]) || "en";
  if (!languages.includes(shareLanguage)) shareLanguage = "en";
  const consent = values["telemetry-consent"];

  return {
    languages,
    uiLanguage,
    apiLanguage,
    apiMode,
    shareLanguage,
    localeSystem: typeof values.locale_system === "string" ? values.locale_system : null,
    localeZezuv: typeof values.locale_zezuv === "string" ? values.locale_zezuv : null,
    country: typeof values.country === "string" ? values.country : null,
    // Only the JSON value true is consent, as the native side reads it.
    consent: consent === true,
    consentDecided: typeof consent === "boolean",
    maskTailVin: clampMaskTail(values["privacy.mask_tail_vin"], 6),
    maskTailRn: clampMaskTail(values["privacy.mask_tail_rn"], 9),
    debugVisible: Boolean(values["ui.debug.visible"]),
    theme: textSetting(values["ui.theme"]),
  };
}

// ---------------------------------------------------------------------------------------------
// Confirmation dialog.

export function showConfirmDialog(options = {}) {
  const { title, message, confirmLabel, cancelLabel } = options;
  return new Promise((resolve) => {
    const cancel = el("button", { class: "btn attention", type: "button", text: cancelLabel || t("Cancel") });
    const confirm = el("button", { class: "btn primary", type: "button", text: confirmLabel || t("Confirm") });
    const dialog = el("div", { class: "storage-dialog" }, [
      el("h2", { text: title || t("Confirm") }),
      el("p", { text: message ?? "" }),
      el("div", { class: "storage-actions" }, [cancel, confirm]),
    ]);
    const overlay = el("div", { class: "storage-overlay confirm-overlay", role: "dialog",
      "aria-modal": "true", tabindex: "-1" }, [dialog]);
    let answered = false;
    let detachEscape = () => {};
    const answer = (value) => {
      if (answered) return;
      answered = true;
      detachEscape();
      overlay.remove();
      resolve(value);
    };
    cancel.addEventListener("click", () => answer(false));
    confirm.addEventListener("click", () => answer(true));
    overlay.addEventListener("click", (event) => {
      if (event.target === overlay) answer(false);
    });
    detachEscape = attachEscapeDismiss(document, () => answer(false));
    document.body.appendChild(overlay);
    confirm.focus();
  });
}

// ---------------------------------------------------------------------------------------------
// Sections.

function settingsSection(key, title, content) {
  const storageKey = `ui.settings.section.${key}`;
  const collapsed = localGet(storageKey) !== "0";
  const store = (open) => localSet(storageKey, open ? "0" : "1");
  const section = makeSection(key, t(title), el("div", {}, content), collapsed, {
    persistState: false,
    initialCollapsed: collapsed,
    onOpen: () => store(true),
    onClose: () => store(false),
  });
  localSet(storageKey, collapsed ? "1" : "0");
  return section;
}

function selectOf(id, className, options, selected) {
  const select = el("select", { id, class: className });
  for (const [value, text] of options) {
    const option = el("option", { value: String(value), text });
    if (String(value) === String(selected)) option.selected = true;
    select.appendChild(option);
  }
  return select;
}

function buildPrivacySection(values) {
  const consent = el("input", { type: "checkbox", id: "telemetry-consent" });
  consent.checked = values.consent;
  const vin = selectOf("mask-tail-select-vin", "ui-select ui-select--compact",
    VIN_MASK_LENGTHS.map((n) => [n, String(n)]), values.maskTailVin);
  const rn = selectOf("mask-tail-select-rn", "ui-select ui-select--compact",
    RN_MASK_LENGTHS.map((n) => [n, String(n)]), values.maskTailRn);
  return settingsSection("privacy", "Privacy", [
    el("label", { class: "settings-row settings-check" }, [consent, " ", t("Allow telemetry (usage data)")]),
    el("div", { class: "settings-row" }, [
      el("label", { for: "mask-tail-select-vin", text: t("VIN masking (trailing digits): ") }), vin]),
    el("div", { class: "settings-row" }, [
      el("label", { for: "mask-tail-select-rn", text: t("Order reference masking (trailing digits): ") }), rn]),
  ]);
}

function apiModeOptions() {
  return [
    ["en", `${t("API language option: english")} (en_US)`],
    ["system", `${t("API language option: system")} (${localeLabel(state.localeSystem)})`],
    ["zezuv", `${t("API language option: order")} (${localeLabel(state.localeZezuv)})`],
  ];
}

function languageRow(labelKey, descriptionKey, select) {
  return el("div", { class: "settings-row settings-language-row" }, [
    el("label", { for: select.id, text: t(labelKey) }),
    el("div", { class: "settings-description text-muted", text: t(descriptionKey) }),
    select,
  ]);
}

function showDebugButton(visible) {
  const button = document.getElementById("debug-btn");
  if (!button) return;
  button.style.display = visible ? "" : "none";
  if (!visible) button.classList.remove("toggle-on");
}

function buildLayoutSection(values, theme) {
  const themeSelect = selectOf("theme-select", "ui-select",
    getAvailableThemes().map((name) => [name, t(`Theme ${capitalised(name)}`)]), theme);
  themeSelect.addEventListener("change", () => onThemeChange(themeSelect));

  const languageOptions = values.languages.map((code) => [code, languageName(code)]);
  const uiSelect = selectOf("language-ui-select", "ui-select", languageOptions, values.uiLanguage);
  uiSelect.addEventListener("change", () => onUiLanguageChange(uiSelect.value));
  const modeSelect = selectOf("language-api-mode-select", "ui-select", apiModeOptions(), values.apiMode);
  modeSelect.addEventListener("change", () => onApiModeChange(modeSelect.value));
  const shareSelect = selectOf("share-language-select", "ui-select", languageOptions, values.shareLanguage);
  shareSelect.addEventListener("change", () => onShareLanguageChange(shareSelect.value));

  const developer = el("input", { type: "checkbox", id: "developer-toggle-visible" });
  developer.checked = values.debugVisible;
  developer.addEventListener("change", () => onDeveloperToggle(developer));

  return settingsSection("layout", "Layout", [
    el("div", { class: "settings-row" }, [
      el("label", { for: "theme-select", text: `${t("Theme")}: ` }), themeSelect]),
    el("hr"),
    languageRow("UI language", "UI language description", uiSelect),
    languageRow("API language", "API language description", modeSelect),
    languageRow("Share language", "Share language description", shareSelect),
    el("hr"),
    el("label", { class: "settings-row settings-check" }, [developer, " ", t("Show developer controls")]),
  ]);
}

function buildSectionOrderList(list) {
  const keys = getAllSectionKeys();
  const order = state.sectionOrder.filter((key) => keys.includes(key));
  const items = order.map((key, index) => {
    const up = el("button", { class: "btn surface btn-compact", type: "button", text: "↑",
      "aria-label": t("Move section up") });
    const down = el("button", { class: "btn surface btn-compact", type: "button", text: "↓",
      "aria-label": t("Move section down") });
    up.disabled = index === 0;
    down.disabled = index === order.length - 1;
    up.addEventListener("click", () => moveSection(list, index, -1));
    down.addEventListener("click", () => moveSection(list, index, 1));
    return el("li", { class: "section-order-item", "data-section": key }, [
      el("span", { class: "section-order-label", text: getSectionLabel(key, t) }),
      el("span", { class: "section-order-buttons" }, [up, down]),
    ]);
  });
  list.replaceChildren(...items);
}

function moveSection(list, index, step) {
  const order = [...state.sectionOrder];
  const target = index + step;
  if (index < 0 || target < 0 || target >= order.length) return;
  [order[index], order[target]] = [order[target], order[index]];
  state.sectionOrder = saveSectionOrder(order);
  buildSectionOrderList(list);
  toast("Section order updated.", "success");
}

function buildDetailsLayoutSection() {
  state.sectionOrder = loadSectionOrder().filter((key) => getAllSectionKeys().includes(key));
  const list = el("ol", { class: "section-order-list" });
  buildSectionOrderList(list);
  const reset = el("button", { class: "btn surface", type: "button", text: t("Reset to default order") });
  reset.addEventListener("click", () => {
    state.sectionOrder = saveSectionOrder(getAllSectionKeys());
    buildSectionOrderList(list);
    toast("Section order reset.", "success");
  });
  return settingsSection("details-layout", "Details layout", [
    el("p", { class: "text-muted", text: t("Reorder the sections shown in the details view.") }),
    list,
    el("div", { class: "section-order-actions" }, [reset]),
  ]);
}

const ACTIONS = [
  ["storage-open-btn", "btn surface", "Open storage location", "Opens the folder with your local data.", openStorage],
  ["manual-backup-restore", "btn primary", "Restore backup", "Restore your data from an existing backup.", restoreBackup],
  ["tokens-delete-btn", "btn attention", "Delete tokens & logout", "Delete tokens and log out; requires re-login.", deleteTokens],
  ["manual-import-btn", "btn primary", "Import data", "Import a private data folder (orders, history, settings).", importData],
];

function buildActionsSection() {
  const rows = ACTIONS.map(([id, classes, label, text, action]) => {
    const button = el("button", { id, class: classes, type: "button", text: t(label) });
    button.addEventListener("click", () => action(button));
    return el("div", { class: "actions-row" }, [
      el("div", { class: "actions-text", text: t(text) }),
      el("div", { class: "actions-cta" }, [button]),
    ]);
  });
  return settingsSection("actions", "Actions", [el("div", { class: "actions-stack" }, rows)]);
}

// ---------------------------------------------------------------------------------------------
// Changes saved at once.

function reloadSoon(delay) {
  setTimeout(() => window.location.reload(), delay);
}

async function onThemeChange(select) {
  const name = normalizeTheme(select.value);
  applyTheme(name);
  storeTheme(name);
  try {
    await call("settings_set", { key: "ui.theme", value: name });
    toast("Theme updated.", "success");
  } catch (err) {
    toast("Error saving theme: {error}", "error", { error: errorText(err) });
  }
}

async function onUiLanguageChange(choice) {
  if (!choice || choice === state.uiLanguage) return;
  try {
    await call("settings_set", { key: "language_ui", value: choice });
  } catch (err) {
    toast("Error saving settings: {error}", "error", { error: errorText(err) });
    return;
  }
  state.uiLanguage = choice;
  toast("Language changed. Reloading...", "success");
  reloadSoon(300);
}

async function onApiModeChange(choice) {
  const mode = choice || "zezuv";
  if (mode === state.apiMode) return;
  const locale = resolveApiLocale(mode);
  try {
    await call("settings_set", { key: "language_api_mode", value: mode });
    await call("settings_set", { key: "language_api", value: locale.language });
    await call("settings_set", { key: "country", value: locale.region });
  } catch (err) {
    toast("Error saving settings: {error}", "error", { error: errorText(err) });
    return;
  }
  state.apiMode = mode;
  state.apiLanguage = locale.language;
  state.country = locale.region;
  toast("API language updated.", "success");
}

async function onShareLanguageChange(choice) {
  const language = String(choice ?? "").trim() || "en";
  if (language === state.shareLanguage) return;
  try {
    await call("settings_set", { key: "language_share", value: language });
  } catch (err) {
    toast("Error saving settings: {error}", "error", { error: errorText(err) });
    return;
  }
  state.shareLanguage = language;
  toast("Share language updated.", "success");
}

async function onDeveloperToggle(box) {
  const on = box.checked;
  try {
    await call("settings_set", { key: "ui.debug.visible", value: on });
  } catch (err) {
    box.checked = !on;
    toast("Error saving settings: {error}", "error", { error: errorText(err) });
    return;
  }
  localSet("ui.debug.visible", on ? "1" : "0");
  if (on) {
    toast("Developer controls enabled.", "info");
  } else {
    storeDebugPreference(false);
    applyDebugOutputVisibility(false);
    toast("Debug mode disabled.", "info");
  }
  showDebugButton(on);
}

// ---------------------------------------------------------------------------------------------
// Actions.

async function openStorage() {
  try {
    await call("storage_open_private_dir", {});
    toast("Storage location opened.", "success");
  } catch (err) {
    toast("Error opening storage location: {error}", "error", { error: errorText(err) });
  }
}

async function restoreBackup() {
  setStatusHtml(t("Checking backups ..."));
  try {
    const status = await call("history_backup_status", {});
    const backups = await call("history_list_backups", {});
    if (!isPlainObject(status) || !status.backup_available || !Array.isArray(backups) || !backups.length) {
      setOutput({ info: t("No backup found.") });
      toast("No backup found.", "warning");
      return;
    }
    const choice = await showBackupRestoreDialog(status, backups, { reason: "manual" });
    if (!choice) {
      setOutput({ info: t("Backup restore skipped by user.") });
      setStatusHtml(t("Restore cancelled."));
      return;
    }
    toast("Restoring history backup ...", "info");
    await call("history_restore_backup", { backupDir: choice });
    toast("History backup restored.", "success");
    setOutput({ info: t("History backup restored.") });
  } catch (err) {
    toast("Error restoring backup: {error}", "error", { error: errorText(err) });
    setOutput({ error: errorText(err) });
  }
}

async function deleteTokens(button) {
  button.disabled = true;
  try {
    const confirmed = await showConfirmDialog({
      title: t("Delete tokens & logout"),
      message: t("Really delete tokens and log out?"),
      confirmLabel: t("Delete tokens & logout"),
      cancelLabel: t("Cancel"),
    });
    if (!confirmed) {
      toast("Logout abgebrochen.", "info");
      return;
    }
    setStatusHtml(t("Deleting tokens ..."));
    await call("tokens_delete", {});
    toast("Tokens deleted. Please log in again.", "success");
    setOutput({ info: t("Tokens deleted.") });
  } catch (err) {
    toast("Error deleting tokens: {error}", "error", { error: errorText(err) });
    setOutput({ error: errorText(err) });
  } finally {
    button.disabled = false;
  }
}

async function importData() {
  setStatusHtml(t("Opening import dialog ..."));
  try {
    const result = await openStorageImportDialog();
    if (result && result.action === "done") toast("Import beendet.", "success");
  } catch (err) {
    toast("Error during import: {error}", "error", { error: errorText(err) });
    setOutput({ error: errorText(err) });
  }
}

// ---------------------------------------------------------------------------------------------
// Save.

async function saveSettings() {
  const consentBox = document.getElementById("telemetry-consent");
  const uiSelect = document.getElementById("language-ui-select");
  const modeSelect = document.getElementById("language-api-mode-select");
  const themeSelect = document.getElementById("theme-select");
  const vinSelect = document.getElementById("mask-tail-select-vin");
  const rnSelect = document.getElementById("mask-tail-select-rn");
  if (!consentBox || !uiSelect || !modeSelect || !themeSelect || !vinSelect || !rnSelect) return;

  const consent = consentBox.checked;
  const uiLanguage = uiSelect.value;
  const mode = modeSelect.value || "zezuv";
  const locale = resolveApiLocale(mode);
  const theme = normalizeTheme(themeSelect.value || getAvailableThemes()[0] || "slate");
  const vin = Number(vinSelect.value) || 6;
  const rn = Number(rnSelect.value) || 6;
  // An undecided user who did not touch the box has refused nothing: the consent is written
  // only when the box changed or a decision was stored before.
  const writeConsent = state.consentDecided || consent !== state.consentShown;

  try {
    if (writeConsent) {
      await call("telemetry_set_consent", { consent });
      state.consentDecided = true;
      state.consentShown = consent;
    }
    const writes = [
      ["language_ui", uiLanguage],
      ["language_api_mode", mode],
      ["language_api", locale.language],
      ["country", locale.region],
      ["ui.theme", theme],
      ["privacy.mask_tail_vin", vin],
      ["privacy.mask_tail_rn", rn],
    ];
    for (const [key, value] of writes) await call("settings_set", { key, value });
  } catch (err) {
    toast("Error saving settings: {error}", "error", { error: errorText(err) });
    return;
  }
  applyTheme(theme);
  storeTheme(theme);
  if (uiLanguage !== state.uiLanguage) {
    toast("Language changed. Reloading...", "success");
    reloadSoon(400);
  } else {
    toast("Settings saved.", "success");
  }
  state.uiLanguage = uiLanguage;
  state.apiLanguage = locale.language;
  state.apiMode = mode;
  state.country = locale.region;
}

// ---------------------------------------------------------------------------------------------
// Start.

export async function loadSettingsPage() {
  const panel = document.getElementById("details");
  if (!panel) return;
  panel.textContent = t("Loading settings ...");
  try {
    const [settings, languages, themes] = await Promise.all([
      call("settings_get", {}), call("settings_list_languages", {}), call("settings_list_themes", {}),
    ]);
    setAvailableThemes(themes);
    const values = readSettingsValues(settings, languages);
    const theme = values.theme ? normalizeTheme(values.theme) : getStoredTheme();
    applyTheme(theme);
    storeTheme(theme);

    Object.assign(state, {
      uiLanguage: values.uiLanguage,
      apiLanguage: values.apiLanguage,
      apiMode: values.apiMode,
      shareLanguage: values.shareLanguage,
      localeSystem: values.localeSystem,
      localeZezuv: values.localeZezuv,
      country: values.country,
      consentShown: values.consent,
      consentDecided: values.consentDecided,
    });

    const sections = [
      buildPrivacySection(values),
      buildLayoutSection(values, theme),
      buildDetailsLayoutSection(),
      buildActionsSection(),
    ];
    panel.replaceChildren(...sections);
    showDebugButton(values.debugVisible);
  } catch (err) {
    toast("Error loading settings: {error}", "error", { error: errorText(err) });
  }
}

function applySettingsTranslations() {
  document.title = t("Title.Settings");
  const heading = document.querySelector("h1[data-i18n]");
  if (heading) heading.textContent = t("Settings");
  const save = document.getElementById("save-settings");
  if (save) save.textContent = t("Save");
}

export async function startSettingsPage() {
  await bootstrapCore({ applyPageTranslations: applySettingsTranslations });
  try {
    await ensureStorageConfigured();
  } catch (err) {
    console.error("Storage check failed", err);
  }
  bootstrapSecondaryTopbar({
    beforeFetchRedirect: () => setStatusHtml(t("Switching to dashboard ...")),
    onShare: () => shareCachedOrders({ setStatusAndToast }),
    setStatusAndToast,
    onDebugToggle: (on) => applyCommonDebugToggle(on, { setStatusAndToast }),
  });
  document.getElementById("save-settings")?.addEventListener("click", () => {
    saveSettings().catch((err) => console.error("Save failed", err));
  });
  await loadSettingsPage();
}
