// The telemetry consent overlay: asks whether anonymous usage data may be sent, whenever the
// native side says it is time to ask.
import { holdModalFocus } from "./confirm-dialog.js";
import { el, invoke, t } from "./util.js";

// The question being asked, from the moment the native side is asked until the overlay goes (or
// none is shown): the start of the orders page and a completed import may both ask at nearly the
// same moment, and each must wait for the one answer (the start shows its banner only after it).
let consentInProgress = null;

function showConsentOverlay() {
  return new Promise((resolve) => {
    const accept = el("button", { class: "btn primary telemetry-accept", type: "button", text: t("Telemetry Consent Accept") });
    const decline = el("button", { class: "btn ghost telemetry-decline", type: "button", text: t("Telemetry Consent Decline") });
    const overlay = el("div", { class: "telemetry-overlay is-visible", role: "dialog", "aria-modal": "true", tabindex: "-1" }, [
      el("div", { class: "telemetry-dialog" }, [
        el("h2", { class: "telemetry-title", text: t("Telemetry Consent Title") }),
        el("p", { class: "telemetry-body", text: t("Telemetry Consent Body") }),
        el("div", { class: "telemetry-actions" }, [accept, decline]),
      ]),
    ]);
    const previousOverflow = document.body.style.overflow;
    let answered = false;
    let releaseFocus = () => {};

    const answer = async (consent) => {
      if (answered) return;
      answered = true;
      try {
        await invoke("telemetry_set_consent", { consent });
      } catch (err) {
        console.error("telemetry_set_consent failed", err);
      }
      overlay.remove();
      document.body.style.overflow = previousOverflow;
      releaseFocus();
      resolve(consent);
    };

    accept.addEventListener("click", () => answer(true));
    decline.addEventListener("click", () => answer(false));
    overlay.addEventListener("click", (event) => {
      if (event.target === overlay) answer(false);
    });
    overlay.addEventListener("keydown", (event) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      answer(false);
    });

    document.body.appendChild(overlay);
    document.body.style.overflow = "hidden";
    releaseFocus = holdModalFocus(overlay);
    setTimeout(() => accept.focus(), 20);
  });
}

// Gives true when the user accepted, false otherwise (also when nothing was asked). A call made
// while a question is under way gives that question's answer.
// `asked`: the answer of "telemetry_should_prompt", when the caller has asked already.
export function promptTelemetryConsentIfNeeded(asked) {
  if (!consentInProgress) {
    consentInProgress = askConsent(asked).finally(() => {
      consentInProgress = null;
    });
  }
  return consentInProgress;
}

async function askConsent(asked) {
  let ask = false;
  try {
    if (!invoke) throw new Error("the app bridge is not available");
    ask = (await (asked ?? invoke("telemetry_should_prompt", {}))) === true;
  } catch (err) {
    console.error("telemetry_should_prompt failed", err);
    ask = false;
  }
  if (!ask) return false;
  return showConsentOverlay();
}
