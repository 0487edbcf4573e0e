// Serves the embedded web files to the web views over the "zd" URI scheme, registered as secure
// (a secure context for the page's APIs) and CORS-enabled (module scripts load with `crossorigin`).
// The page carries the configuration's content security policy.
#include <libsoup/soup.h>

#include "shell/gtk/impl.h"

namespace zd::shell::gtk {

namespace {
void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& impl = *static_cast<GtkApp::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file = find_file(impl.opts.assets.files, path ? path : "/");
  std::shared_ptr<const std::string> body;
  if (file) {
    auto& cached = impl.file_cache[file];
    if (!cached) {
      if (auto bytes = file_bytes(*file)) cached = std::make_shared<const std::string>(std::move(*bytes));
    }
    body = cached;
  }
  static const auto empty = std::make_shared<const std::string>();
  if (!body) body = empty;

  auto* keep = new std::shared_ptr<const std::string>(body);
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); },
                                             keep);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  g_object_unref(stream);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (file && body != empty) {
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    const std::string mime(file->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    if (file->mime == "text/html" && !impl.csp.empty())
      soup_message_headers_append(headers, "Content-Security-Policy", impl.csp.c_str());
  } else {
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
  }
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}
}  // namespace

void GtkApp::Impl::register_scheme(WebKitWebContext* ctx) {
  const std::string scheme(SCHEME);
  webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), on_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace zd::shell::gtk
