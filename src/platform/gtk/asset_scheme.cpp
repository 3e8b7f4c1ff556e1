// The app's asset scheme: every page, script, style and font is answered from the compressed
// table in the executable, under the app's origin only, with its content type.
#include "platform/gtk/gtk_shell.hpp"

namespace velk::platform::gtk {

// The capture-free lambda serves as the C callback and gets the shell back through its user data.
// No destroy notifier is given for `this`, so the shell has to stay alive as long as the context
// can still deliver requests.
void GtkShell::register_asset_scheme(WebKitWebContext* web) {
  webkit_web_context_register_uri_scheme(
      web, kScheme,
      [](WebKitURISchemeRequest* request, gpointer data) {
        static_cast<GtkShell*>(data)->handle_scheme_request(request);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // Marked secure, the scheme's pages count as a secure context and don't trip mixed-content
  // rules; CORS-enabled lets them make cross-origin requests to the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

void GtkShell::handle_scheme_request(WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";

  // An address is_app_url rejects is never looked up and ends in the same 404 as a missing asset
  // or a failed decompression.
  const EmbeddedAsset* asset = is_app_url(uri) ? find_asset(path) : nullptr;
  Result<std::string> bytes = asset ? decompress_asset(*asset) : fail("not found");
  const int status = bytes ? 200 : 404;
  if (!bytes) bytes = std::string("not found");

  // The bytes move to a heap string that the GBytes deletes with its last reference. The stream
  // holds its own reference, so the unrefs at the end don't cut off a body still being read.
  auto* owned = new std::string(std::move(*bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                        status == 200 ? "OK" : "Not Found");
  const std::string type(asset && status == 200 ? content_type_for(path)
                                                : std::string_view("text/plain"));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              std::string(kAppOrigin).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  // The response takes ownership of the headers, which is why they alone aren't released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

}  // namespace velk::platform::gtk
