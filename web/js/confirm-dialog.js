// The modal dialogs' shared behaviour: the one-shot Escape handler and the keyboard focus.

// Listens for Escape on `doc`; the first Escape stops the event from reaching listeners further
// out, detaches the listener and calls onEscape. Returns the detach function (idempotent).
export function attachEscapeDismiss(doc, onEscape) {
  if (!doc || typeof doc.addEventListener !== "function" || typeof doc.removeEventListener !== "function") {
    throw new TypeError("attachEscapeDismiss requires a document-like object");
  }
  let attached = true;
  const detach = () => {
    if (!attached) return;
    attached = false;
    doc.removeEventListener("keydown", onKeyDown);
  };
  function onKeyDown(event) {
    if (!event || event.key !== "Escape") return;
    if (typeof event.stopPropagation === "function") event.stopPropagation();
    detach();
    if (typeof onEscape === "function") onEscape(event);
  }
  doc.addEventListener("keydown", onKeyDown);
  return detach;
}

// --- keyboard focus of the modal dialogs ---

export const FOCUSABLE = "a[href], button, input, select, textarea, [tabindex]";

// The dialogs that hold the focus, the newest last; only the newest keeps Tab inside itself.
const holders = [];

// Inputs made of several fields (day, month, year), through which Tab steps first.
const MULTI_FIELD_INPUTS = new Set(["date", "time", "datetime-local", "month", "week"]);

// The elements Tab stops at inside `root`, in document order: enabled and drawn, and of each
// radio group only its checked radio (else its first), as the browser itself steps.
function tabStops(root) {
  const radios = new Map();
  for (const radio of root.querySelectorAll('input[type="radio"][name]')) {
    const chosen = radios.get(radio.name);
    if (!chosen || (radio.checked && !chosen.checked)) radios.set(radio.name, radio);
  }
  return [...root.querySelectorAll(FOCUSABLE)].filter((node) => {
    if (node.disabled || node.tabIndex < 0 || node.getClientRects().length === 0) return false;
    if (node.type === "radio" && node.name) return radios.get(node.name) === node;
    return true;
  });
}

// The Tab key in either direction. Shift+Tab can arrive without its key name: WebKitGTK names the
// X key it comes as (ISO_Left_Tab) "Unidentified", and only the key's code and number say Tab.
function isTabKey(event) {
  return event.key === "Tab" || event.code === "Tab" || event.keyCode === 9;
}

// The first control Tab reaches on the page itself, outside every dialog and overlay that is
// shown over it; null for none.
function firstPageControl(doc) {
  const overlays = [...doc.querySelectorAll('[aria-modal="true"]')];
  return tabStops(doc.body).find((node) => !overlays.some((overlay) => overlay.contains(node))) ?? null;
}

// True when the focus is nowhere: on the page's body, or on an element that is hidden or gone
// (a closed dialog's control keeps it until the view notices).
function unfocused(doc) {
  const active = doc.activeElement;
  return !active || active === doc.body || !active.isConnected || active.getClientRects().length === 0;
}

// Gives the focus back to the element that opened a dialog, or to the page's first control when
// none did (a dialog of the start) or the opener is gone: never to the page's body, where the
// keyboard user cannot see it. A button that disabled itself while its action runs gets it once
// it is enabled again, unless the focus has gone elsewhere by then.
function returnFocus(doc, opener) {
  if (!opener || !opener.isConnected || typeof opener.focus !== "function"
      || opener.getClientRects().length === 0) {
    firstPageControl(doc)?.focus({ preventScroll: true });
    return;
  }
  if (!opener.disabled) {
    opener.focus({ preventScroll: true });
    return;
  }
  const watch = new MutationObserver(() => {
    if (opener.disabled) return;
    watch.disconnect();
    if (opener.isConnected && unfocused(doc)) opener.focus({ preventScroll: true });
  });
  watch.observe(opener, { attributes: true, attributeFilter: ["disabled"] });
}

// Keeps the keyboard inside an open modal dialog: Tab and Shift+Tab go round its own controls
// and never reach the page behind it. The focus goes to `initialFocus` when given. Focus that a
// script moves elsewhere is left alone. The result releases the dialog (idempotent); call it when
// the dialog closes: the focus then returns to what had it before the dialog opened.
export function holdModalFocus(overlay, initialFocus) {
  const doc = overlay.ownerDocument;
  const active = doc.activeElement;
  const opener = active && active !== doc.body && !overlay.contains(active) ? active : null;
  const holder = { overlay };
  holders.push(holder);
  const isNewest = () => holders[holders.length - 1] === holder;

  const onKeyDown = (event) => {
    if (!isTabKey(event) || event.altKey || event.ctrlKey || event.metaKey || !isNewest()) return;
    const backwards = event.shiftKey;
    // Tab at an end of the dialog goes round to its other end.
    const wrapTarget = () => {
      const stops = tabStops(overlay);
      return (backwards ? stops[stops.length - 1] : stops[0]) ?? overlay;
    };
    const stops = tabStops(overlay);
    const focused = doc.activeElement;
    const at = stops.indexOf(focused);
    const atEdge = at === -1 || (backwards ? at === 0 : at === stops.length - 1);
    if (!atEdge) return;
    if (at !== -1 && MULTI_FIELD_INPUTS.has(focused.type)) {
      // Tab may only move to the next field inside the input: look once the browser has moved.
      setTimeout(() => {
        if (isNewest() && overlay.isConnected && !overlay.contains(doc.activeElement)) {
          wrapTarget().focus({ preventScroll: true });
        }
      }, 0);
      return;
    }
    event.preventDefault();
    wrapTarget().focus({ preventScroll: true });
  };
  doc.addEventListener("keydown", onKeyDown);
  if (initialFocus) initialFocus.focus({ preventScroll: true });

  let held = true;
  return () => {
    if (!held) return;
    held = false;
    holders.splice(holders.indexOf(holder), 1);
    doc.removeEventListener("keydown", onKeyDown);
    if (unfocused(doc) || overlay.contains(doc.activeElement)) returnFocus(doc, opener);
  };
}
