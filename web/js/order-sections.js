// Collapsible sections of the orders page and the inline icons its buttons draw.
import { t, el, localGet, localSet } from "./util.js";

const SVG_NS = "http://www.w3.org/2000/svg";

export function svgIcon(className, viewBox, shapes, { size, strokeWidth = 2 } = {}) {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("class", className);
  svg.setAttribute("viewBox", viewBox);
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("fill", "none");
  svg.setAttribute("stroke", "currentColor");
  svg.setAttribute("stroke-width", String(strokeWidth));
  svg.setAttribute("stroke-linecap", "round");
  svg.setAttribute("stroke-linejoin", "round");
  if (size) {
    svg.setAttribute("width", String(size));
    svg.setAttribute("height", String(size));
  }
  for (const [tag, attrs] of shapes) {
    const shape = document.createElementNS(SVG_NS, tag);
    for (const [name, value] of Object.entries(attrs)) shape.setAttribute(name, value);
    svg.appendChild(shape);
  }
  return svg;
}

export function shareIcon() {
  return svgIcon("icon", "0 0 19.8 19.8", [
    ["path", { d: "M10.9 3.9H4.9a2 2 0 0 0-2 2v9a2 2 0 0 0 2 2h9a2 2 0 0 0 2-2v-6" }],
    ["path", { d: "M12.9 2.9h4v4" }],
    ["path", { d: "M16.9 2.9l-7 7" }],
  ]);
}

export function copyIcon() {
  return svgIcon("icon", "0 0 16 16", [
    ["rect", { x: "5.5", y: "5.5", width: "8", height: "8", rx: "1.5" }],
    ["path", { d: "M10.5 5.5v-2a1 1 0 0 0-1-1h-6a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h2" }],
  ], { size: 16, strokeWidth: 1.5 });
}

export function binIcon() {
  return svgIcon("icon", "0 0 16 16", [
    ["path", { d: "M2.5 4h11" }],
    ["path", { d: "M6 4V2.5h4V4" }],
    ["path", { d: "M4 4l.7 9.5h6.6L12 4" }],
    ["path", { d: "M6.8 6.5v4.5M9.2 6.5v4.5" }],
  ], { size: 16, strokeWidth: 1.5 });
}

function plusMinusIcon(collapsed) {
  const shapes = [["path", { d: "M3 8h10" }]];
  if (collapsed) shapes.push(["path", { d: "M8 3v10" }]);
  return svgIcon("icon toggle-icon", "0 0 16 16", shapes, { size: 16 });
}

function readCollapseState(key, fallback) {
  const stored = localGet(`ui.collapse.${key}`);
  if (stored === "1") return true;
  if (stored === "0") return false;
  return fallback;
}

export function makeSection(key, title, body, collapsed = false, options = {}) {
  const {
    persistState = true, initialCollapsed, onOpen, onClose,
    sectionClass = "", headerClass = "", toggleClass = "",
  } = options;
  let isCollapsed = Boolean(collapsed);
  if (persistState) isCollapsed = readCollapseState(key, isCollapsed);
  else if (typeof initialCollapsed === "boolean") isCollapsed = initialCollapsed;

  const section = el("div", { class: ["section", sectionClass].filter(Boolean).join(" "),
    "data-section-key": key });
  const header = el("div", { class: ["section-header", headerClass].filter(Boolean).join(" ") });
  header.appendChild(title instanceof Node ? title : el("div", { text: String(title ?? "") }));
  const toggle = el("button", { class: ["toggle", toggleClass].filter(Boolean).join(" "),
    type: "button" });
  header.appendChild(toggle);
  const bodyWrap = el("div", { class: "section-body" }, body instanceof Node ? [body] : []);
  section.append(header, bodyWrap);

  const paint = () => {
    bodyWrap.style.display = isCollapsed ? "none" : "";
    toggle.replaceChildren(plusMinusIcon(isCollapsed));
    toggle.setAttribute("aria-label", t(isCollapsed ? "Expand" : "Collapse"));
    toggle.setAttribute("aria-expanded", isCollapsed ? "false" : "true");
  };
  section.toggleSection = (show, toggleOptions = {}) => {
    const open = typeof show === "boolean" ? show : isCollapsed;
    isCollapsed = !open;
    paint();
    if (persistState && !toggleOptions.skipPersist) {
      localSet(`ui.collapse.${key}`, isCollapsed ? "1" : "0");
    }
    if (open && typeof onOpen === "function") onOpen();
    if (!open && typeof onClose === "function") onClose();
  };
  header.addEventListener("click", () => section.toggleSection());
  toggle.addEventListener("click", (event) => {
    event.stopPropagation();
    section.toggleSection();
  });
  paint();
  return section;
}

// Shows or hides a section's body without storing the state.
export function setSectionBodyVisible(section, visible) {
  const bodyWrap = section.querySelector(":scope > .section-body");
  if (!bodyWrap) return;
  if (visible === (bodyWrap.style.display !== "none")) return;
  section.toggleSection(visible, { skipPersist: true });
}

export function isSectionBodyVisible(section) {
  const bodyWrap = section.querySelector(":scope > .section-body");
  return Boolean(bodyWrap) && bodyWrap.style.display !== "none";
}

