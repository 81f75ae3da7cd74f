// The main window's navigation guard, shell side. The web-process module
// (extension/) cancels every navigation of a page's main frame, before its
// request is made, unless its origin was allowed for that page; sub-frames
// are not judged there. This side allows origins and hears of the refused
// navigations:
//
// - a web view without a navigation handler allows any origin;
// - the shell's own loads allow the address's origin when the handler does;
// - a refused navigation is put to the window's handler, which either
//   refuses it (and deals with the address itself) or allows it: the page had
//   not heard of that origin yet (a new web process, a lost message), so it is
//   told and the address is loaded once more.
//
// Loads the module cannot judge (addresses without fetch metadata: the
// shell's own scheme, data:, file:) are checked again on the main frame's load
// events (guard_main_frame_load).
#include "platform/gtk/gtk_platform_impl.h"
#include "platform/gtk/page_call_messages.h"
#include "platform/url.h"

namespace vorq::platform::gtk {
namespace {

void send_allow(WebKitWebView* view, const std::string& scheme, const std::string& host, int port) {
  webkit_web_view_send_message_to_page(
      view, webkit_user_message_new(kAllowMessage, g_variant_new("(ssi)", scheme.c_str(), host.c_str(), port)),
      nullptr, nullptr, nullptr);
}

// False when the address has no origin to allow.
bool allow_origin_of(WebKitWebView* view, const std::string& address) {
  auto url = parse_url(address);
  if (!url) return false;
  Origin origin = origin_of(*url);
  if (origin.opaque) return false;
  // The module reads addresses with this same parser: the host goes as it
  // writes it (an IPv6 address in its brackets).
  send_allow(view, origin.scheme, origin.host, origin.port);
  return true;
}

}  // namespace

void GtkPlatform::guard_navigations(WebKitWebView* view) {
  auto label = labels_.find(view);
  if (label == labels_.end()) return;
  auto w = find(label->second);
  if (w && !w->handlers->navigation) send_allow(view, "*", "", 0);
  g_signal_connect(view, "user-message-received",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitUserMessage* m, gpointer self) -> gboolean {
                     if (g_strcmp0(webkit_user_message_get_name(m), kRefusedMessage) != 0) return FALSE;
                     GVariant* params = webkit_user_message_get_parameters(m);
                     if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
                       const char* uri = nullptr;
                       g_variant_get(params, "(&s)", &uri);
                       static_cast<GtkPlatform*>(self)->on_navigation_refused(v, uri ? uri : "");
                     }
                     return TRUE;
                   }),
                   this);
  // No error page for a refused navigation: the page shown stays.
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer) -> gboolean {
                     return g_strcmp0(uri, kRefusedAddress) == 0;
                   }),
                   nullptr);
}

bool GtkPlatform::allow_own_load(WebKitWebView* view, const std::string& address) {
  auto label = labels_.find(view);
  if (label == labels_.end()) return true;
  auto w = find(label->second);
  if (!w || !w->handlers->navigation) return true;
  auto handlers = w->handlers;
  if (!handlers->navigation(address)) return false;
  allow_origin_of(view, address);
  return true;
}

void GtkPlatform::on_navigation_refused(WebKitWebView* view, const std::string& address) {
  auto label = labels_.find(view);
  if (label == labels_.end()) return;
  auto w = find(label->second);
  if (!w) return;
  auto handlers = w->handlers;
  bool allowed = true;
  if (!handlers->navigation) {
    send_allow(view, "*", "", 0);
  } else {
    allowed = handlers->navigation(address) && allow_origin_of(view, address);
  }
  if (!allowed) return;
  // Once only: a page that refuses the same address again right after it
  // was allowed is not sent round in circles.
  auto& last = retried_address_[view];
  if (last == address) return;
  last = address;
  webkit_web_view_load_uri(view, address.c_str());
}

}  // namespace vorq::platform::gtk
