// The web-process half of the page API. WebKit loads this module into every
// web process of the shell's web context. For every frame (cross-origin
// frames included) it installs the page API in the page's main world, and it
// turns each call into a message to the web view that carries the calling
// frame's address and its security origin as the engine knows them.
//
// Why here and not in a script message handler: a main-world handler tells
// the shell which web view called but not which frame, and any frame of the
// page (a cross-origin iframe too) can reach it. Here each page API is bound
// to its own frame, and the origin is read in an isolated world, where page
// scripts cannot redefine what `self.origin` answers.
//
// Each page API instance speaks for the document whose script it was
// installed for, not for whatever the frame shows later: a function a page
// kept from an earlier document of a frame is refused once the frame shows
// another one. The document is known by its global object, which the engine
// makes anew for each document (it keeps one only for a frame's first
// about:blank followed by a page of that same origin, and the page API with
// it).
//
// The main window's navigation guard is kept here too, where each request is
// seen before it is sent: a navigation of the page's main frame is told from
// a frame's by the fetch metadata the engine sets on it ("Sec-Fetch-Dest:
// document" with "Sec-Fetch-Mode: navigate", which pages cannot set), and one
// whose origin the shell has not allowed for this page is cancelled before it
// leaves, with redirects judged the same way. The shell then hears of it and
// decides what to do (see gtk_navigation_guard.cc). Until the shell has
// allowed an origin for a page, none is allowed: a page in a process started
// later, or whose first message was lost, fails closed.
//
// Events from the shell arrive as messages to the page and go to the main
// frame's dispatchEvent.
//
// Initialisation data from the shell: (as) the page API script texts; the
// first is a function expression that takes the native `post` channel.
#include <webkit2/webkit-web-extension.h>

#include <libsoup/soup.h>

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gtk/g_ptr.h"
#include "platform/gtk/page_call_messages.h"
#include "platform/url.h"

namespace {

using vorq::platform::gtk::adopt_ref;
using vorq::platform::gtk::GPtr;
using vorq::platform::gtk::kAllowMessage;
using vorq::platform::gtk::kCallMessage;
using vorq::platform::gtk::kEventMessage;
using vorq::platform::gtk::kProcessMessage;
using vorq::platform::gtk::kRefusedAddress;
using vorq::platform::gtk::kRefusedMessage;

std::vector<std::string> g_scripts;
WebKitScriptWorld* g_origin_world = nullptr;

constexpr const char* kAllowedKey = "vorq-allowed-origins";
// The page's main frame, remembered when its window object is set up.
constexpr const char* kMainFrameKey = "vorq-main-frame";

// What a page API instance is bound to. Weak: the frame and page may go
// while the page still holds the function.
struct Binding {
  GWeakRef page;
  GWeakRef frame;
  const void* document = nullptr;
  // The document's security origin, read at its first call: a document keeps
  // its origin for life, and reading it costs a script evaluation per call.
  std::optional<std::string> origin;
};

void free_binding(gpointer data) {
  auto* b = static_cast<Binding*>(data);
  g_weak_ref_clear(&b->page);
  g_weak_ref_clear(&b->frame);
  delete b;
}

void finish(JSCValue* done, bool ok, const char* text) {
  g_autoptr(JSCValue) r = jsc_value_function_call(done, G_TYPE_BOOLEAN, ok, G_TYPE_STRING, text, G_TYPE_NONE);
  jsc_context_clear_exception(jsc_value_get_context(done));
}

// The frame's security origin, read where page scripts cannot interfere.
std::string frame_origin(WebKitFrame* frame) {
  g_autoptr(JSCContext) iso = webkit_frame_get_js_context_for_script_world(frame, g_origin_world);
  if (!iso) return "null";
  std::string out = "null";
  g_autoptr(JSCValue) v = jsc_context_evaluate(iso, "self.origin", -1);
  if (v && jsc_value_is_string(v)) {
    g_autofree char* s = jsc_value_to_string(v);
    out = s ? s : "null";
  }
  jsc_context_clear_exception(iso);
  return out;
}

// The global object of the document the frame shows now, as an identity
// only. A page API's function keeps its own document's global object alive,
// so while it can be called no later document's global can take its address.
const void* frame_document(WebKitFrame* frame) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return webkit_frame_get_javascript_global_context(frame);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// The page's text as UTF-8, whole: nothing when it holds a NUL (which a C
// string would cut it short at) or an unpaired surrogate (which the engine
// hands over as U+FFFD, as it does bytes that are not UTF-8).
std::optional<std::string> exact_text(JSCValue* value) {
  if (!value || !jsc_value_is_string(value)) return std::nullopt;
  g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(value);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text = data ? std::string(data, size) : std::string();
  if (text.find('\0') != std::string::npos || text.find("\xEF\xBF\xBD") != std::string::npos ||
      !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return std::nullopt;
  // The engine may also drop an unpaired surrogate: the text must be as long,
  // in UTF-16 code units, as the page's string.
  double units = -1;
  g_autoptr(JSCValue) length = jsc_value_object_get_property(value, "length");
  if (length && jsc_value_is_number(length)) units = jsc_value_to_double(length);
  jsc_context_clear_exception(jsc_value_get_context(value));
  glong written = 0;
  g_autofree gunichar2* utf16 =
      g_utf8_to_utf16(text.data(), static_cast<glong>(text.size()), nullptr, &written, nullptr);
  if (!utf16 || units != static_cast<double>(written)) return std::nullopt;
  return text;
}

// Takes back the reference to the page's callback that the call was sent with.
void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  GPtr<JSCValue> done = adopt_ref(static_cast<JSCValue*>(data));
  g_autoptr(GError) error = nullptr;
  g_autoptr(WebKitUserMessage) reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    finish(done.get(), false, error ? error->message : "The shell did not answer.");
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(reply);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)"))) {
    gboolean ok = FALSE;
    const char* text = nullptr;
    g_variant_get(params, "(b&s)", &ok, &text);
    finish(done.get(), ok, text);
  } else {
    finish(done.get(), false, "The shell gave an answer the page cannot read.");
  }
}

void post(JSCValue* name_value, JSCValue* args_value, JSCValue* done, gpointer data) {
  if (!done || !jsc_value_is_function(done)) return;
  auto name = exact_text(name_value);
  auto args = exact_text(args_value);
  if (!name) {
    finish(done, false, "The command name is not valid text: it holds a NUL character or an unpaired surrogate.");
    return;
  }
  if (!args) {
    finish(done, false, ("invalid args for command " + *name + ": not valid text").c_str());
    return;
  }
  auto* b = static_cast<Binding*>(data);
  g_autoptr(WebKitWebPage) page = static_cast<WebKitWebPage*>(g_weak_ref_get(&b->page));
  g_autoptr(WebKitFrame) frame = static_cast<WebKitFrame*>(g_weak_ref_get(&b->frame));
  if (!page || !frame) {
    finish(done, false, "The page is gone.");
  } else if (frame_document(frame) != b->document) {
    // A function kept from a document the frame no longer shows: refused as
    // the shell's access check refuses a page without a grant.
    finish(done, false, ("Command " + *name + " not allowed by ACL").c_str());
  } else {
    const char* uri = webkit_frame_get_uri(frame);
    if (!b->origin) b->origin = frame_origin(frame);
    GVariant* params = g_variant_new("(sssbs)", name->c_str(), args->c_str(), uri ? uri : "",
                                     webkit_frame_is_main_frame(frame), b->origin->c_str());
    WebKitUserMessage* message = webkit_user_message_new(kCallMessage, params);
    webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, g_object_ref(done));
  }
}

void report_exception(JSCContext* ctx, const char* what) {
  if (JSCException* e = jsc_context_get_exception(ctx)) {
    g_warning("page API: %s failed: %s", what, jsc_exception_get_message(e));
    jsc_context_clear_exception(ctx);
  }
}

// True for a document of the shell's own pages in a frame whose ancestors are
// not all of its origin. Read in the isolated world, where another origin's
// window cannot be read and page scripts cannot change the answer.
bool own_page_framed_by_another_origin(WebKitFrame* frame) {
  if (webkit_frame_is_main_frame(frame)) return false;
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri || !g_str_has_prefix(uri, "vorq:")) return false;
  g_autoptr(JSCContext) iso = webkit_frame_get_js_context_for_script_world(frame, g_origin_world);
  if (!iso) return true;
  constexpr const char* kCheck =
      "(() => { let w = self; while (w !== w.parent) { w = w.parent;"
      " try { if (w.origin !== self.origin) return true; } catch (e) { return true; } } return false; })()";
  g_autoptr(JSCValue) v = jsc_context_evaluate(iso, kCheck, -1);
  const bool framed = !v || !jsc_value_is_boolean(v) || jsc_value_to_boolean(v);
  jsc_context_clear_exception(iso);
  return framed;
}

// The engine does not apply frame-ancestors to the shell's own scheme: an own
// page framed by another origin gets no page API and is stopped before any of
// it loads.
bool refuse_framed_own_page(WebKitFrame* frame) {
  if (!own_page_framed_by_another_origin(frame)) return false;
  if (g_autoptr(JSCContext) iso = webkit_frame_get_js_context_for_script_world(frame, g_origin_world)) {
    g_autoptr(JSCValue) r = jsc_context_evaluate(iso, "window.stop(); document.open(); document.close();", -1);
    jsc_context_clear_exception(iso);
  }
  return true;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (webkit_frame_is_main_frame(frame)) {
    auto* main = new GWeakRef;
    g_weak_ref_init(main, frame);
    g_object_set_data_full(G_OBJECT(page), kMainFrameKey, main, [](gpointer p) {
      g_weak_ref_clear(static_cast<GWeakRef*>(p));
      delete static_cast<GWeakRef*>(p);
    });
  }
  if (g_scripts.empty() || refuse_framed_own_page(frame)) return;
  g_autoptr(JSCContext) ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!ctx) return;

  auto* b = new Binding;
  g_weak_ref_init(&b->page, page);
  g_weak_ref_init(&b->frame, frame);
  b->document = frame_document(frame);
  g_autoptr(JSCValue) channel = jsc_value_new_function(ctx, nullptr, G_CALLBACK(post), b, free_binding, G_TYPE_NONE, 3,
                                                       JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);

  // The channel is handed to the core script as an argument and never put on
  // the page's global object.
  g_autoptr(JSCValue) core = jsc_context_evaluate(ctx, g_scripts[0].c_str(), static_cast<gssize>(g_scripts[0].size()));
  if (core && jsc_value_is_function(core)) {
    g_autoptr(JSCValue) r = jsc_value_function_call(core, JSC_TYPE_VALUE, channel, G_TYPE_NONE);
  }
  report_exception(ctx, "the core script");

  for (std::size_t i = 1; i < g_scripts.size(); ++i) {
    g_autoptr(JSCValue) r = jsc_context_evaluate(ctx, g_scripts[i].c_str(), static_cast<gssize>(g_scripts[i].size()));
    report_exception(ctx, "a binding script");
  }
}

// An event from the shell: (ss) name and JSON payload, for the page API's
// dispatchEvent in the main frame.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kEventMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) return TRUE;
  const char *name = nullptr, *payload = nullptr;
  g_variant_get(params, "(&s&s)", &name, &payload);
  auto* main = static_cast<GWeakRef*>(g_object_get_data(G_OBJECT(page), kMainFrameKey));
  g_autoptr(WebKitFrame) frame = main ? static_cast<WebKitFrame*>(g_weak_ref_get(main)) : nullptr;
  g_autoptr(JSCContext) ctx = frame ? webkit_frame_get_js_context(frame) : nullptr;
  if (!ctx) return TRUE;
  g_autoptr(JSCValue) api = jsc_context_get_value(ctx, "__vorqShell");
  if (api && jsc_value_is_object(api)) {
    if (g_autoptr(JSCValue) value = jsc_value_new_from_json(ctx, payload)) {
      g_autoptr(JSCValue) r =
          jsc_value_object_invoke_method(api, "dispatchEvent", G_TYPE_STRING, name, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    }
    report_exception(ctx, "an event");
  }
  jsc_context_clear_exception(ctx);
  return TRUE;
}

// The origins the shell allowed the page's main frame. Read with the shell's
// own address parser, so that the module and the shell never judge one
// address differently. A "*" scheme allows any, for windows without a guard.
using AllowedOrigins = std::vector<vorq::platform::Origin>;

AllowedOrigins& allowed_origins(WebKitWebPage* page) {
  auto* list = static_cast<AllowedOrigins*>(g_object_get_data(G_OBJECT(page), kAllowedKey));
  if (!list) {
    list = new AllowedOrigins;
    g_object_set_data_full(G_OBJECT(page), kAllowedKey, list,
                           [](gpointer p) { delete static_cast<AllowedOrigins*>(p); });
  }
  return *list;
}

bool origin_allowed(WebKitWebPage* page, const char* uri) {
  const AllowedOrigins& allowed = allowed_origins(page);
  for (const auto& a : allowed)
    if (a.scheme == "*") return true;
  if (!uri) return false;
  vorq::platform::Origin origin = vorq::platform::origin_of(std::string_view(uri));
  for (const auto& a : allowed)
    if (a == origin) return true;
  return false;
}

bool is_main_frame_navigation(WebKitURIRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (!headers) return false;
  const char* dest = soup_message_headers_get_one(headers, "Sec-Fetch-Dest");
  const char* mode = soup_message_headers_get_one(headers, "Sec-Fetch-Mode");
  return g_strcmp0(dest, "document") == 0 && g_strcmp0(mode, "navigate") == 0;
}

// A refused navigation's request is pointed at an address of a scheme no
// one serves, so that it fails where it is, before anything is sent, and the
// page shown stays. (Cancelling it outright makes the engine load an empty
// document in the main frame instead, which would throw the page away.)
gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  if (!is_main_frame_navigation(request)) return FALSE;
  std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  if (origin_allowed(page, uri.c_str())) return FALSE;
  webkit_uri_request_set_uri(request, kRefusedAddress);
  WebKitUserMessage* message = webkit_user_message_new(kRefusedMessage, g_variant_new("(s)", uri.c_str()));
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
  return FALSE;
}

// (ssi) scheme, host (as the shell's parser writes it) and effective port
// the page's main frame may load from.
gboolean on_allow_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kAllowMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssi)"))) return TRUE;
  const char *scheme = nullptr, *host = nullptr;
  gint32 port = -1;
  g_variant_get(params, "(&s&si)", &scheme, &host, &port);
  if (port < 0 || port > 65535) return TRUE;
  vorq::platform::Origin origin;
  origin.opaque = false;
  origin.scheme = scheme;
  origin.host = host;
  origin.port = static_cast<std::uint16_t>(port);
  AllowedOrigins& allowed = allowed_origins(page);
  for (const auto& a : allowed)
    if (a.scheme == origin.scheme && a.host == origin.host && a.port == origin.port) return TRUE;
  allowed.push_back(std::move(origin));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_allow_message), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  // The shell ends this process itself when it outlives the page's window
  // (gtk_page_processes.cc); the engine offers it no other way to know it.
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(kProcessMessage, g_variant_new("(u)", static_cast<guint32>(getpid()))), nullptr,
      nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                const GVariant* data) {
  auto* variant = const_cast<GVariant*>(data);
  if (variant && g_variant_is_of_type(variant, G_VARIANT_TYPE("(as)"))) {
    g_autoptr(GVariantIter) iter = nullptr;
    g_variant_get(variant, "(as)", &iter);
    const char* text = nullptr;
    while (g_variant_iter_loop(iter, "&s", &text)) g_scripts.emplace_back(text);
  }
  g_origin_world = webkit_script_world_new_with_name("vorq-origin");
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
