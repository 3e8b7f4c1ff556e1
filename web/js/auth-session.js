// Making sure of a usable access token before a fetch: the saved tokens, their validity, a
// refresh, and on a refresh the sign-in service refuses for good, a sign-out.
import { errorStatus } from "./util.js";

const LOGIN_REQUIRED = "auth_refresh.login_required";
const REFRESH_TOKEN_INVALID = "auth_refresh.refresh_token_invalid";

// The re-login code of a refresh error, from its `code` or, for a plain text, from its words.
export function extractRefreshErrorCode(err) {
  if (err && typeof err === "object" && typeof err.code === "string" && err.code.trim()) {
    return err.code.trim().toLowerCase();
  }
  let text;
  try {
    text = String(err).toLowerCase();
  } catch {
    return "";
  }
  if (text.includes(LOGIN_REQUIRED)) return LOGIN_REQUIRED;
  if (text.includes(REFRESH_TOKEN_INVALID)) return REFRESH_TOKEN_INVALID;
  if (text.includes("login_required")) return LOGIN_REQUIRED;
  if (text.includes("refresh_token is invalid")) return REFRESH_TOKEN_INVALID;
  return "";
}

// True for the errors after which only a new sign-in helps.
export function isInvalidRefreshError(err) {
  const code = extractRefreshErrorCode(err);
  return code === LOGIN_REQUIRED || code === REFRESH_TOKEN_INVALID;
}

// True when a service refused the access token itself (HTTP 401), although it may still look
// valid here: only a refresh or a new sign-in helps then.
export function isRefusedTokenError(err) {
  return errorStatus(err) === "401";
}

async function refreshSaved(tokens, { invoke, onSessionExpired, onRefreshed }) {
  if (!tokens || !tokens.refresh_token) return null;
  let refreshed;
  try {
    refreshed = await invoke("auth_refresh_token", { refreshToken: tokens.refresh_token, save: true });
  } catch (err) {
    if (!isInvalidRefreshError(err)) throw err;
    await endSession({ invoke, onSessionExpired }, err);
    return null;
  }
  if (typeof onRefreshed === "function") onRefreshed();
  return refreshed && refreshed.access_token ? refreshed.access_token : null;
}

function requireInvoke(invoke, name) {
  if (typeof invoke !== "function") throw new TypeError(`${name} requires an invoke function`);
}

// The access token to fetch with, or null when the user has to sign in. `onRefreshed` is told
// when the token came from a refresh.
export async function ensureAccessToken({ invoke, onSessionExpired, onRefreshed } = {}) {
  requireInvoke(invoke, "ensureAccessToken");
  const tokens = await invoke("auth_get_saved_tokens", {});
  if (!tokens) return null;
  // A token answer without an access token text goes straight to the refresh.
  const valid = typeof tokens.access_token === "string"
    ? await invoke("auth_is_token_valid", { accessToken: tokens.access_token })
    : false;
  if (valid === true) return tokens.access_token ? tokens.access_token : null;
  return refreshSaved(tokens, { invoke, onSessionExpired, onRefreshed });
}

// A fresh access token for one that a service refused, however valid it looks: a refresh of the
// saved tokens, or null when the user has to sign in again.
export async function renewAccessToken({ invoke, onSessionExpired, onRefreshed } = {}) {
  requireInvoke(invoke, "renewAccessToken");
  return refreshSaved(await invoke("auth_get_saved_tokens", {}), { invoke, onSessionExpired, onRefreshed });
}

// Signs out after the services refused the session for good: the saved tokens go (a failure
// there is ignored: the sign-in that follows replaces them anyway), and the user is told.
export async function endSession({ invoke, onSessionExpired } = {}, err = null) {
  try {
    await invoke("tokens_delete", {});
  } catch {
    // Replaced by the sign-in that follows.
  }
  if (typeof onSessionExpired === "function") await onSessionExpired(err);
}
