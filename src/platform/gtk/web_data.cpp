// The web view's data: the one web context every window shares (start-up gives it a data manager
// that keeps page storage and cache in the program's folders) and the cookies of its store.
#include "platform/gtk/gtk_shell.hpp"

namespace velk::platform::gtk {

// Set at most once in practice, by make_web_context, and null until then. That call has to come
// before the first window or cookie call: a window made earlier would hold the default context,
// while the cookie calls would read another store.
WebKitWebContext* shell_web_context = nullptr;
// Falls back on WebKit's shared default context, so callers need no null check. The pointer is
// borrowed and must not be unreferenced.
WebKitWebContext* web_context() {
  return shell_web_context ? shell_web_context : webkit_web_context_get_default();
}

// Both folders are needed: with "/d" and an empty cache folder the branch is skipped and the
// default context is returned.
WebKitWebContext* make_web_context(const std::string& data_folder,
                                   const std::string& cache_folder) {
  // The web view's storage and cache go where the program keeps its own files, not where the
  // engine's defaults would put them.
  if (!data_folder.empty() && !cache_folder.empty()) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_folder.c_str(), "base-cache-directory",
        cache_folder.c_str(), nullptr);
    shell_web_context = webkit_web_context_new_with_website_data_manager(data);
    // The new context holds its own reference to the manager, so the local one is dropped.
    g_object_unref(data);
  }
  return web_context();
}

// WebKit answers asynchronously: `start` launches the request, `finish` turns its result into
// cookies, and await_async returns what lands in the slot.
Result<std::vector<Cookie>> GtkShell::list_cookies() {
  using Out = Result<std::vector<Cookie>>;
  auto start = [](std::shared_ptr<std::optional<Out>> slot) {
    WebKitWebsiteDataManager* data =
        webkit_web_context_get_website_data_manager(web_context());
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data);
    auto finish = [](GObject* source, GAsyncResult* result, GError** error) -> Out {
      GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                 result, error);
      std::vector<Cookie> out;
      // On failure the list is null, so the loop is skipped and the reason stays in `error`.
      for (GList* it = list; it; it = it->next) {
        auto* cookie = static_cast<SoupCookie*>(it->data);
        Cookie listed;
        listed.name = soup_cookie_get_name(cookie);
        listed.value = soup_cookie_get_value(cookie);
        // Assigning a null pointer to a std::string is undefined, hence the checks here and on the
        // path.
        if (const char* domain = soup_cookie_get_domain(cookie)) listed.domain = domain;
        if (const char* path = soup_cookie_get_path(cookie)) listed.path = path;
        listed.secure = soup_cookie_get_secure(cookie);
        listed.http_only = soup_cookie_get_http_only(cookie);
        // A session cookie has no expiry date and leaves the field unset; 1970-01-02 00:00 UTC
        // becomes 86400.
        if (GDateTime* expires = soup_cookie_get_expires(cookie)) {
          listed.expires = g_date_time_to_unix(expires);
        }
        out.push_back(std::move(listed));
      }
      // The caller owns the list and its cookies; the strings were copied above.
      g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
      return Out(std::move(out));
    };
    // `finish` is passed as a type only, so it must stay free of captures.
    webkit_cookie_manager_get_all_cookies(cookies, nullptr, &answer_async<Out, decltype(finish)>,
                                          answer_slot(slot));
  };
  return await_async<Out>(start);
}

Result<void> GtkShell::change_cookie(const Cookie& wanted, bool add) {
  using Out = Result<void>;
  auto start = [wanted, add](std::shared_ptr<std::optional<Out>> slot) {
    WebKitWebsiteDataManager* data =
        webkit_web_context_get_website_data_manager(web_context());
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data);
    // A maximum age of -1 makes a session cookie; an expiry date is set separately below.
    SoupCookie* cookie = soup_cookie_new(wanted.name.c_str(), wanted.value.c_str(),
                                         wanted.domain.c_str(), wanted.path.c_str(), -1);
    // No request has been started here, so the slot must be filled by hand or the caller would
    // wait for an answer that never comes.
    if (!cookie) {
      *slot = Out(fail("invalid cookie"));
      return;
    }
    soup_cookie_set_secure(cookie, wanted.secure);
    soup_cookie_set_http_only(cookie, wanted.http_only);
    if (wanted.expires) {
      GDateTime* expires = g_date_time_new_from_unix_utc(*wanted.expires);
      soup_cookie_set_expires(cookie, expires);
      g_date_time_unref(expires);
    }
    // The returned flag is ignored because a failure is also reported through `error`.
    auto added = [](GObject* source, GAsyncResult* result, GError** error) -> Out {
      webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, error);
      return Out();
    };
    auto deleted = [](GObject* source, GAsyncResult* result, GError** error) -> Out {
      webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, error);
      return Out();
    };
    if (add) {
      webkit_cookie_manager_add_cookie(cookies, cookie, nullptr,
                                       &answer_async<Out, decltype(added)>, answer_slot(slot));
    } else {
      webkit_cookie_manager_delete_cookie(cookies, cookie, nullptr,
                                          &answer_async<Out, decltype(deleted)>, answer_slot(slot));
    }
    // Neither request takes ownership of the cookie, so it is freed here on both branches.
    soup_cookie_free(cookie);
  };
  return await_async<Out>(start);
}

}  // namespace velk::platform::gtk
