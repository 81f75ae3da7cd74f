// The names of the messages between the page API module (extension/), which
// runs in each web process, and the shell's web views. Both halves include
// this one list, so that neither can send a message the other never hears.
// Plain constants only: the module is built without the shell's libraries.
#pragma once

namespace vorq::platform::gtk {

// Page to shell: (sssbs) command name, JSON arguments, the calling frame's
// address, whether it is the main frame, and its security origin.
inline constexpr const char* kCallMessage = "vorq-page-call";
// Shell to page, the answer to a call: (bs) ok and the answer's text.
inline constexpr const char* kReplyMessage = "vorq-page-reply";
// Shell to page: (ss) event name and JSON payload for the main frame.
inline constexpr const char* kEventMessage = "vorq-page-event";
// Shell to page: (ssi) an origin the page's main frame may navigate to.
inline constexpr const char* kAllowMessage = "vorq-navigation-allow";
// Page to shell: (s) the address of a main-frame navigation the page refused.
inline constexpr const char* kRefusedMessage = "vorq-navigation-refused";
// Page to shell: (u) the id of the web process the page runs in, sent when
// the page is made there.
inline constexpr const char* kProcessMessage = "vorq-page-process";
// Where the module points a refused navigation, so that it fails without a
// request; the shell shows no error page for it.
inline constexpr const char* kRefusedAddress = "vorq-refused:navigation";

}  // namespace vorq::platform::gtk
