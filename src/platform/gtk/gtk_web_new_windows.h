// Where the in-app browser's pages send a request for a window without a
// size. The engine does not say which frame of a page asked for a new window,
// so the browser's helper refuses every such request (platform/popup_gate.h):
// a frame of another origin could otherwise put an address of its choosing in
// front of the user. These scripts aim those requests at the page's top
// instead, where the engine judges each one as a navigation of the top by the
// frame that made it.
#pragma once

#include <webkit2/webkit2.h>

namespace vorq::platform::gtk {

// A new content manager (the caller owns it) with the scripts, for every
// frame of the browser's views and of the pop-ups they open.
WebKitUserContentManager* new_window_scripts();

}  // namespace vorq::platform::gtk
