// The two banners of the orders page: the update banner under the top bar, offered from the
// page's own update check, and the start-up banner, a modal overlay with the message that the
// start-up command picked. Banner texts come from outside and are only ever set as text; their
// addresses reach the system opener only when they are http or https.
import { t, el, sessionGet, sessionSet } from "./util.js";
import { isWebAddress } from "./nav.js";
import { errorText } from "./error-text.js";
import { pageState, call, isPlainObject } from "./orders-state.js";

const SKIP_VERSION_KEY = "update.skip.version";

// The address as the opener gets it (the parsed, serialised form), or null when it is empty or
// not an http(s) address.
function webAddressOf(value) {
  if (typeof value !== "string" || !value.trim() || !isWebAddress(value)) return null;
  return new URL(value).href;
}

function textOf(value) {
  return value === undefined || value === null ? "" : String(value);
}

function nonEmptyText(value) {
  return typeof value === "string" && value.trim() !== "" ? value : "";
}

// ---------------------------------------------------------------------------------------------
// Update banner.

function updateStatusOf(answer) {
  return String(answer?.status ?? "").toLowerCase();
}

export async function maybeCheckForUpdates() {
  let answer;
  try {
    answer = await call("update_check_manifest", {});
  } catch (err) {
    console.warn("Update check failed", errorText(err));
    return;
  }
  if (!answer || updateStatusOf(answer) === "current") return;
  showUpdateBanner(answer);
}

export function removeUpdateBanner() {
  pageState.updateBannerEl?.remove();
  pageState.updateBannerEl = null;
  pageState.updateActionInFlight = false;
}

function setButtonsEnabled(buttons, enabled) {
  for (const button of buttons) button.disabled = !enabled;
}

export function showUpdateBanner(answer) {
  if (!isPlainObject(answer) || pageState.updateBannerEl) return;
  const status = updateStatusOf(answer);
  if (status !== "upgrade" && status !== "downgrade") return;
  const latest = textOf(answer.latest);
  if (sessionGet(SKIP_VERSION_KEY) === latest) return;
  const downgrade = status === "downgrade";
  const manualUrl = webAddressOf(answer.manual_download_url);
  if (answer.manual_download_url && !manualUrl) {
    console.warn("Update banner: the manual download address is not an http(s) address");
  }

  const detailText = downgrade
    ? nonEmptyText(answer.downgrade_reason) || t("The currently installed build was withdrawn. "
      + "We recommend returning to the previous stable release.")
    : nonEmptyText(answer.message) || t("A newer build is ready to install. "
      + "Installing keeps you on the latest fixes and features.");
  const actionText = downgrade ? "Downgrade now" : manualUrl ? "Download update" : "Update now";

  const detail = el("div", { class: "update-banner-detail", text: detailText });
  const action = el("button", { class: "btn primary update-banner-btn", type: "button", text: t(actionText) });
  const later = el("button", { class: "btn surface update-banner-btn", type: "button", text: t("Later") });
  const buttons = [action, later];
  const banner = el("div", { class: `update-banner${downgrade ? " update-banner--downgrade" : ""}` }, [
    el("div", { class: "update-banner-message" }, [
      el("div", { class: "update-banner-headline",
        text: t(downgrade ? "Downgrade recommended" : "Update available") }),
      el("div", { class: "update-banner-version",
        text: `${t("Latest version")}: ${latest} \u00b7 ${t("Current version")}: ${textOf(answer.current)}` }),
      detail,
    ]),
    el("div", { class: "update-banner-actions" }, buttons),
  ]);

  action.addEventListener("click", async () => {
    if (!manualUrl) {
      try {
        await performApplicationUpdate(answer, action, later, detail);
      } catch (err) {
        console.warn("update action failed", errorText(err));
        pageState.updateActionInFlight = false;
        setButtonsEnabled(buttons, true);
      }
      return;
    }
    if (pageState.updateActionInFlight) return;
    pageState.updateActionInFlight = true;
    setButtonsEnabled(buttons, false);
    try {
      await call("external_open", { url: manualUrl });
    } catch (err) {
      console.warn("manual download open failed", errorText(err));
      detail.textContent = `${t("Download failed to open")}: ${errorText(err)}`;
    } finally {
      pageState.updateActionInFlight = false;
      setButtonsEnabled(buttons, true);
    }
  });
  later.addEventListener("click", () => {
    sessionSet(SKIP_VERSION_KEY, latest);
    removeUpdateBanner();
  });

  const topbar = document.getElementById("topbar");
  if (topbar && topbar.parentNode) topbar.after(banner);
  else document.body.prepend(banner);
  pageState.updateBannerEl = banner;
}

export async function performApplicationUpdate(answer, action, later, detail) {
  if (pageState.updateActionInFlight) return;
  pageState.updateActionInFlight = true;
  const buttons = [action, later].filter(Boolean);
  setButtonsEnabled(buttons, false);
  const downgrade = updateStatusOf(answer) === "downgrade";
  const setDetail = (text) => {
    if (detail) detail.textContent = text;
  };
  setDetail(t(downgrade ? "Preparing downgrade \u2026" : "Downloading update \u2026"));
  try {
    // The native side installs only the release that was offered here.
    await call("update_perform", { latest: textOf(answer?.latest) });
  } catch (err) {
    console.warn("update_perform failed", errorText(err));
    pageState.updateActionInFlight = false;
    setButtonsEnabled(buttons, true);
    setDetail(`${t("Update failed")}: ${errorText(err)}`);
    return;
  }
  // The program ends shortly after the installer started: nothing may be started again.
  setDetail(t("Installer launched. The application will close shortly."));
}

// ---------------------------------------------------------------------------------------------
// Start-up banner.

export function setupBannerFromBootstrap(result) {
  const banner = isPlainObject(result) ? result.banner : null;
  if (!isPlainObject(banner) || Object.keys(banner).length === 0) return;
  try {
    showBanner(banner);
  } catch (err) {
    console.warn("Start-up banner failed", errorText(err));
  }
}

export function showBanner(banner) {
  if (typeof pageState.bannerOverlayTeardown === "function") pageState.bannerOverlayTeardown();
  const given = isPlainObject(banner) ? banner : {};
  const id = typeof given.id === "number" && Number.isFinite(given.id) ? given.id : null;
  const title = textOf(given.title);
  const text = textOf(given.text);
  const url = webAddressOf(given.url);

  const overlay = document.getElementById("banner-overlay");
  const dialog = document.getElementById("banner-dialog");
  const titleEl = document.getElementById("banner-title");
  const textEl = document.getElementById("banner-text");
  const openBtn = document.getElementById("banner-open");
  const closeBtn = document.getElementById("banner-close");
  if (!overlay || !dialog || !titleEl || !textEl || !openBtn || !closeBtn) return;

  closeBtn.setAttribute("aria-label", t("Close"));
  titleEl.textContent = title || t("Notice");
  textEl.textContent = text;
  if (url) {
    openBtn.textContent = t("Open link");
    openBtn.style.display = "";
  } else {
    openBtn.style.display = "none";
  }

  // `shown`: this banner still owns the overlay; `dismissed`: it was reported closed.
  let shown = true;
  let dismissed = false;
  let opening = false;

  const onOverlayClick = (event) => {
    if (event.target === overlay) closeWithDismissal();
  };
  const onKeyDown = (event) => {
    if (event.key === "Escape") closeWithDismissal();
  };
  const onClose = () => closeWithDismissal();
  const onOpen = async () => {
    if (opening) return;
    opening = true;
    if (id !== null) {
      try {
        await call("banner_mark_clicked", { uid: id });
      } catch {
        // The click report is best effort.
      }
    }
    try {
      await call("external_open", { url });
    } catch {
      // A link the system cannot open closes the banner all the same.
    }
    closeWithDismissal();
  };

  function hide() {
    if (!shown) return;
    shown = false;
    overlay.removeEventListener("click", onOverlayClick);
    document.removeEventListener("keydown", onKeyDown);
    closeBtn.removeEventListener("click", onClose);
    openBtn.removeEventListener("click", onOpen);
    overlay.classList.remove("is-visible");
    overlay.setAttribute("aria-hidden", "true");
    if (pageState.bannerOverlayTeardown === teardown) pageState.bannerOverlayTeardown = null;
  }

  function teardown() {
    hide();
  }

  // A banner replaced while its link was being opened is still reported, but the overlay,
  // which shows the newer banner by then, is left alone.
  function closeWithDismissal() {
    if (dismissed) return;
    dismissed = true;
    hide();
    if (id !== null) call("banners_mark_dismissed", { uid: id }).catch(() => {});
  }

  overlay.addEventListener("click", onOverlayClick);
  document.addEventListener("keydown", onKeyDown);
  closeBtn.addEventListener("click", onClose);
  if (url) openBtn.addEventListener("click", onOpen);

  overlay.classList.add("is-visible");
  overlay.setAttribute("aria-hidden", "false");
  try {
    dialog.focus({ preventScroll: true });
  } catch {
    // Focus is a convenience.
  }
  pageState.bannerOverlayTeardown = teardown;
}
