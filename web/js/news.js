// The news page: every banner the app has received, newest first, as cards. Titles and texts
// come from outside and are set as text only.
import {
  invoke, t, tFormat, el, setStatusHtml, setStatusAndToast, showSpinner, hideSpinner,
} from "./util.js";
import { bootstrapCore, bootstrapSecondaryTopbar } from "./page-bootstrap.js";
import { openExternalLink } from "./nav.js";
import { shareCachedOrders } from "./share.js";
import { errorText } from "./error-text.js";

function call(command, args = {}) {
  if (typeof invoke !== "function") return Promise.reject(new Error("invoke unavailable"));
  return invoke(command, args);
}

function textOf(value) {
  return value === undefined || value === null ? "" : String(value);
}

function hasLink(banner) {
  return typeof banner?.url === "string" && banner.url !== "";
}

export function buildNewsCard(banner) {
  const given = banner && typeof banner === "object" ? banner : {};
  const actions = el("div", { style: "margin-top:6px; display:flex; gap:8px;" });
  if (hasLink(given)) {
    actions.appendChild(el("button", { class: "btn surface news-open", type: "button",
      "data-id": String(given.id), text: t("Open link") }));
  }
  return el("div", { class: "card" }, [
    el("div", { style: "font-weight:600; margin-bottom:4px;", text: textOf(given.title) }),
    el("div", { style: "white-space:pre-wrap; line-height:1.35;", text: textOf(given.text) }),
    actions,
  ]);
}

export async function loadNews() {
  const panel = document.getElementById("details");
  const loading = t("Loading news ...");
  showSpinner(loading);
  setStatusHtml(loading);
  panel?.replaceChildren();
  try {
    const list = await call("banners_list", {});
    setStatusHtml("");
    if (!Array.isArray(list) || list.length === 0) {
      panel?.replaceChildren(el("div", { text: t("No news available.") }));
      return;
    }
    panel?.replaceChildren(...list.map(buildNewsCard));
  } catch (err) {
    setStatusAndToast(tFormat("News error: {error}", { error: errorText(err) }), { variant: "error" });
  } finally {
    hideSpinner();
  }
}

// Reads the list afresh, so a banner changed since the page was drawn is honoured.
export async function openNewsLink(id) {
  try {
    const list = await call("banners_list", {});
    const banner = Array.isArray(list) ? list.find((entry) => entry && entry.id === id) : undefined;
    if (!hasLink(banner)) return;
    try {
      await call("banner_mark_clicked", { uid: id });
    } catch {
      // The click report is best effort.
    }
    await openExternalLink(banner.url);
  } catch (err) {
    console.warn("news link failed", errorText(err));
  }
}

function applyNewsTranslations() {
  document.title = t("Title.News");
  const heading = document.getElementById("news-heading");
  if (heading) heading.textContent = t("News");
}

export async function startNewsPage() {
  await bootstrapCore({ applyPageTranslations: applyNewsTranslations });
  bootstrapSecondaryTopbar({
    onShare: () => shareCachedOrders({ setStatusAndToast }),
    setStatusAndToast,
  });
  document.getElementById("details")?.addEventListener("click", (event) => {
    const button = event.target instanceof Element ? event.target.closest("button.news-open") : null;
    if (!button) return;
    const id = Number.parseInt(button.getAttribute("data-id") ?? "", 10);
    if (Number.isInteger(id)) openNewsLink(id);
  });
  await loadNews();
}
