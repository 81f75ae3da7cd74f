// A window whose page process ends on its own (a crash, the engine's memory
// limit) would keep a dead picture: its page is loaded again, a few times in
// a short while at most (PageRestarts); past that the window shows a plain
// page that says the page stopped and links to it. Each end is written to the
// shell log.
#pragma once

#include <string>
#include <string_view>

#include "core/app.h"

namespace vorq {

// Event-loop thread. Does nothing for a window that is gone.
void on_page_process_ended(App& app, const platform::PageProcessEnded& ended);

// The plain page shown instead of `address` (empty: no link to it).
std::string stopped_page_html(std::string_view address);

}  // namespace vorq
