#pragma once
// Sign-out: the token files, the web views' cookies, the token cache and the fingerprint.
#include "lib.hpp"

namespace velk {

// Removes every cookie of the web views; failures are passed over.
void clear_webview_cookies(AppHandle& app);

// Command: deletes the default token file and the ZEZUV_TOKENS_PATH file (missing ones are no
// error), wipes the cookies, empties the token cache and forgets the fingerprint.
[[nodiscard]] Result<void> tokens_delete(AppHandle& app);

}  // namespace velk
