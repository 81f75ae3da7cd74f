// The main window's state as its pages see it: the `desktop:state` event and
// the answer of `window:state`.
#pragma once

#include <atomic>

#include <nlohmann/json.hpp>

#include "core/app.h"

namespace vorq {

struct DesktopState {
  bool can_go_back = false;
  bool can_go_forward = false;
  bool fullscreen = false;
  bool maximized = false;
  bool packaged = true;
  double zoom = 1.0;

  // Keys canGoBack, canGoForward, fullscreen, maximized, packaged, zoom (null
  // when not finite).
  nlohmann::json to_json() const;
};

// Reads the state of the window `main`. The history flags, full screen and
// maximised come from the event-loop thread within 2 s; each is false when
// the question fails or brings no answer in time. Never fails. Any thread but
// the event-loop thread (there it answers inline).
DesktopState desktop_state_payload(App& app);

// Asks for a `desktop:state` publication. The first request of a burst starts
// a publisher that sends one event 80 ms later; requests while one is pending
// are folded into it. Any thread; a thread that cannot start is fatal.
void schedule_desktop_state(App& app);

// The publisher (its own thread): waits 80 ms, clears the pending flag before
// reading, then sends the state to `main` when that window exists.
void publish_desktop_state(App& app);

// Publishers started and not yet finished (tests wait for none).
extern std::atomic<int> desktop_state_publishers;

}  // namespace vorq
