#include "platform/gtk/gtk_web_new_windows.h"

#include <string>
#include <string_view>

#include "new_window_scripts.h"

namespace vorq::platform::gtk {
namespace {

// Why a navigation of the top and not a new window loaded in the browser:
// the engine lets a frame navigate the top only as browsers do (the top
// document itself and frames of its origin always; a frame of another origin
// once the user has pressed in that frame, or to an address of the top's own
// site; a sandboxed frame only with allow-top-navigation, or
// allow-top-navigation-by-user-activation and a press), and it judges the
// document that navigates, whatever its Referer, however deep it is nested
// and whatever the frame showed before. The scripts give a page no power it
// lacks: any frame may ask for `_top` itself. A page that goes around them
// (document.open with three arguments, say, or a frame the scripts have not
// reached yet) reaches the engine's new-window request, which the helper
// refuses.
//
// The scripts themselves are in new_windows/, one file for each part: the
// names a frame can reach, the listeners that aim links and forms, and what
// each world adds.
constexpr const char* kLinkWorld = "vorq-new-windows";

}  // namespace

WebKitUserContentManager* new_window_scripts() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Each in a function of its own, so that nothing it declares reaches the
  // page's globals.
  const auto compose = [](std::string_view world) {
    return "(() => {\n" + std::string(kNewWindowNames) + std::string(kNewWindowAim) + std::string(world) + "})();";
  };
  const std::string open_script = compose(kNewWindowPageWorld);
  const std::string link_script = compose(kNewWindowLinkWorld);
  g_autoptr(WebKitUserScript) open =
      webkit_user_script_new(open_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  g_autoptr(WebKitUserScript) links =
      webkit_user_script_new_for_world(link_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kLinkWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, open);
  webkit_user_content_manager_add_script(content, links);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kTopClickMessage, kLinkWorld);
  return content;
}

}  // namespace vorq::platform::gtk
