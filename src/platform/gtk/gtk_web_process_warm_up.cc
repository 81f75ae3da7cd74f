// Starting a window's web process before the window: a new web process takes
// the engine a good part of a second to launch and set up (the page API
// module included), which would otherwise come after the program already
// knows which page it will show.
//
// The process is started by an empty document in a web view that belongs to
// no window and has no label, so the page-call and navigation checks, which
// go by label, give it nothing. The window's web view is made related to it,
// which places it in the same process; the warm-up view is dropped then, and
// the process lives on with the window's view alone.
#include "platform/gtk/gtk_platform_impl.h"

namespace vorq::platform::gtk {

void GtkPlatform::warm_up_web_process(std::string_view label) {
  expect_loop_thread();
  if (warm_view_ || windows_.contains(std::string(label))) return;
  warm_view_ = adopt_ref(
      WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), nullptr))));
  warm_label_ = label;
  webkit_web_view_load_uri(warm_view_.get(), "about:blank");
}

void GtkPlatform::end_web_process_warm_up() {
  expect_loop_thread();
  warm_label_.clear();
  // Cleared before the view goes, so nothing its teardown runs finds it.
  GPtr<WebKitWebView> gone = std::move(warm_view_);
}

}  // namespace vorq::platform::gtk
