// The one-shot Escape handler of the modal dialogs.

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
