// Making sure of a usable access token before a fetch: the saved tokens, their validity, a
// refresh, and on a refresh the sign-in service refuses for good, a sign-out.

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

// The access token to fetch with, or null when the user has to sign in.
export async function ensureAccessToken({ invoke, onSessionExpired } = {}) {
  if (typeof invoke !== "function") {
    throw new TypeError("ensureAccessToken requires an invoke function");
  }
  const tokens = await invoke("auth_get_saved_tokens", {});
  if (!tokens) return null;
  // A token answer without an access token text goes straight to the refresh.
  const valid = typeof tokens.access_token === "string"
    ? await invoke("auth_is_token_valid", { accessToken: tokens.access_token })
    : false;
  if (valid === true) return tokens.access_token ? tokens.access_token : null;
  if (!tokens.refresh_token) return null;
  let refreshed;
  try {
    refreshed = await invoke("auth_refresh_token", { refreshToken: tokens.refresh_token, save: true });
  } catch (err) {
    if (!isInvalidRefreshError(err)) throw err;
    try {
      await invoke("tokens_delete", {});
    } catch {
      // The sign-in that follows replaces the tokens anyway.
    }
    if (typeof onSessionExpired === "function") await onSessionExpired(err);
    return null;
  }
  return refreshed && refreshed.access_token ? refreshed.access_token : null;
}
