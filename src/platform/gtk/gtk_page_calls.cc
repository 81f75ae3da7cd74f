// Page calls: the web-process module (extension/) installs the page API in
// every frame and sends each call here with the calling frame's address and
// security origin. Here the call passes the access check before anything else
// runs; then the standard calls are served by the platform and the program's
// own page commands go to the page-command hook.
#include "platform/access.h"
#include "platform/call_reply.h"
#include "platform/gtk/g_ptr.h"
#include "platform/gtk/gtk_platform_impl.h"
#include "platform/gtk/page_call_messages.h"
#include "platform/json_read.h"
#include "platform/url.h"

namespace vorq::platform::gtk {
namespace {

constexpr const char* kModuleName = "libvorq-page-api.so";

void send_reply(WebKitUserMessage* message, bool ok, const std::string& text) {
  webkit_user_message_send_reply(message, webkit_user_message_new(kReplyMessage, g_variant_new("(bs)", ok, text.c_str())));
}

// Where the web-process module is: beside the executable when run from the
// build folder, else in the installed library folder.
std::optional<std::filesystem::path> page_api_module_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  for (auto dir : {exe.parent_path() / "webext", exe.parent_path().parent_path() / "lib" / "vorqagent" / "webext"}) {
    if (std::filesystem::is_regular_file(dir / kModuleName, ec)) return dir;
  }
  return std::nullopt;
}

}  // namespace

Status GtkPlatform::install_page_api() {
  auto dir = page_api_module_dir();
  if (!dir) return fail(std::string("the page API module ") + kModuleName + " was not found beside the program");
  GVariantBuilder scripts;
  g_variant_builder_init(&scripts, G_VARIANT_TYPE("as"));
  for (const auto& s : context_->page_api_scripts) g_variant_builder_add(&scripts, "s", s.c_str());
  webkit_web_context_set_web_extensions_directory(web_context_.get(), dir->c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(web_context_.get(),
                                                                 g_variant_new("(as)", &scripts));
  return {};
}

// Sent as a message to the web process rather than as script text to
// evaluate: the page API module hands it to the main frame's dispatchEvent,
// and the shell's process never needs a script context of its own.
Status GtkPlatform::emit(std::string_view window, std::string_view event, const json& payload) {
  auto w = find(window);
  if (!w) return {};
  std::string text = answer_text(payload);
  std::string name(event);
  webkit_web_view_send_message_to_page(w->view,
                                       webkit_user_message_new(kEventMessage, g_variant_new("(ss)", name.c_str(), text.c_str())),
                                       nullptr, nullptr, nullptr);
  return {};
}

void GtkPlatform::connect_page_calls(WebKitWebView* view) {
  g_signal_connect(view, "user-message-received",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitUserMessage* m, gpointer self) -> gboolean {
                     return static_cast<GtkPlatform*>(self)->on_page_call(v, m);
                   }),
                   this);
}

bool GtkPlatform::on_page_call(WebKitWebView* view, WebKitUserMessage* message) {
  if (g_strcmp0(webkit_user_message_get_name(message), kCallMessage) != 0) return false;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sssbs)"))) {
    send_reply(message, false, "The page call could not be read.");
    return true;
  }
  const char *name = nullptr, *args_text = nullptr, *frame_url = nullptr, *engine_origin = nullptr;
  gboolean main_frame = FALSE;
  g_variant_get(params, "(&s&s&sb&s)", &name, &args_text, &frame_url, &main_frame, &engine_origin);

  auto label = labels_.find(view);
  if (label == labels_.end()) {
    send_reply(message, false, std::string("Command ") + name + " not allowed by ACL");
    return true;
  }

  // The calling page is the frame that made the call. Its address counts only
  // when the engine's own security origin for the frame agrees with it: a
  // sandboxed frame or a document that inherited another origin
  // (about:blank, srcdoc) is then an opaque page that no grant matches.
  Caller caller;
  caller.webview = label->second;
  caller.window = label->second;
  auto url = parse_url(frame_url);
  Origin origin = url ? origin_of(*url) : Origin{};
  if (!origin.opaque && origin.serialize() == engine_origin) {
    caller.url = frame_url;
    caller.own_page = is_app_page(*url);
  }

  auto admitted = check_access(context_->access, name, caller);
  if (!admitted) {
    send_reply(message, false, admitted.error());
    return true;
  }

  // Read with the depth limit before anything copies or walks the value: a
  // page's 100,000-deep argument would otherwise overflow this thread's stack.
  auto parsed = parse_json_limited(args_text);
  if (!parsed && json::accept(args_text)) {
    send_reply(message, false, std::string("invalid args for command ") + name + ": nested deeper than " +
                                   std::to_string(kMaxJsonDepth) + " levels");
    return true;
  }
  json args = parsed ? std::move(*parsed) : json();
  if (!args.is_object()) {
    send_reply(message, false, std::string("invalid args for command ") + name + ": expected an object");
    return true;
  }

  std::string command = name;
  if (command.find('.') != std::string::npos) {
    auto r = standard_call(caller, command, args);
    send_reply(message, r.has_value(), r ? answer_text(*r) : r.error());
    return true;
  }

  // The message is let go in the turn that answers it.
  auto held = add_ref(message);
  Reply reply = call_reply(*this, [held](bool ok, const std::string& text) { send_reply(held.get(), ok, text); });
  bool handled = hooks_.page_command && hooks_.page_command(PageCommand{caller, command, std::move(args)}, reply);
  if (!handled) reply(fail("Command " + command + " not found"));
  return true;
}

}  // namespace vorq::platform::gtk
