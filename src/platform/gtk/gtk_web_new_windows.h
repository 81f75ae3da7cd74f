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

// The message the top document of a browser's view sends (from the scripts'
// own world, out of the page's reach) when a user's click in it met no link
// the scripts could see: the link, if any, is in a closed shadow root.
inline constexpr const char* kTopClickMessage = "vorqTopClick";

// A new content manager (the caller owns it) with the scripts, for every
// frame of the browser's views and of the pop-ups they open.
WebKitUserContentManager* new_window_scripts();

}  // namespace vorq::platform::gtk
