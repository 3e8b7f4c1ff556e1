// The chat page: the project's web chat in a sandboxed frame. The page calls no command itself.
import { t, setStatusAndToast } from "./util.js";
import { bootstrapCore, bootstrapSecondaryTopbar } from "./page-bootstrap.js";
import { isWebAddress } from "./nav.js";
import { shareCachedOrders } from "./share.js";

// Where the chat lives.
export const CHAT_FRAME_ADDRESS = "https://chat.velk.varno.com/";

function applyChatTranslations() {
  document.title = t("Title.Chat");
  const heading = document.querySelector("h1[data-i18n]");
  if (heading) heading.textContent = t("Chat");
  const frame = document.getElementById("chat-frame");
  if (frame) frame.setAttribute("title", t("Chat frame title"));
}

export async function startChatPage() {
  const frame = document.getElementById("chat-frame");
  if (frame && isWebAddress(CHAT_FRAME_ADDRESS) && !frame.getAttribute("src")) {
    frame.setAttribute("src", CHAT_FRAME_ADDRESS);
  }
  await bootstrapCore({ applyPageTranslations: applyChatTranslations });
  bootstrapSecondaryTopbar({
    onShare: () => shareCachedOrders({ setStatusAndToast }),
    setStatusAndToast,
  });
}
