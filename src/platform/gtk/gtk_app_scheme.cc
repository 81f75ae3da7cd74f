// The shell's own pages: the embedded assets, served under the shell's own
// scheme to the web views of its windows.
#include "platform/gtk/gtk_platform_impl.h"
#include "platform/url.h"

namespace vorq::platform::gtk {

std::string GtkPlatform::app_url(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(kScheme) + "://" + kAppHost + "/" + std::string(path);
}

std::string GtkPlatform::resolve_url(std::string_view url) const {
  if (url.find("://") != std::string_view::npos || url.starts_with("about:")) return std::string(url);
  return app_url(url);
}

void GtkPlatform::serve_app_page(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<GtkPlatform*>(self_ptr);
  // Read as the access check reads the page's address, so that what is
  // served as an own page is what the check takes for one.
  const char* text = webkit_uri_scheme_request_get_uri(request);
  auto url = parse_url(text ? text : "");
  std::optional<Asset> asset;
  if (url && is_app_page(*url)) asset = self->context_->assets.get(url->path);
  if (!asset) {
    g_autoptr(GError) err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such app page");
    webkit_uri_scheme_request_finish_error(request, err);
    return;
  }
  // The bytes take the decompressed asset over rather than a copy of it, and
  // the stream keeps its own reference to them for as long as the engine
  // reads from it.
  auto* text_held = new std::string(std::move(asset->bytes));
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
      text_held->data(), text_held->size(), [](gpointer held) { delete static_cast<std::string*>(held); }, text_held);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  // The shell's own pages are framed by none but themselves. The engine
  // does not apply these to this scheme today; the page API module refuses
  // such frames itself.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", "frame-ancestors 'self'");
  soup_message_headers_append(headers, "X-Frame-Options", "SAMEORIGIN");
  // The response takes the headers over.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace vorq::platform::gtk
