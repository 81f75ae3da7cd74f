/*
 * Builds a snapshot of the main window's state and sends it to that window as the desktop:state
 * event. schedule_desktop_state and publish_desktop_state share the Shell's desktop_state_pending
 * flag, so a burst of requests gives one publisher thread and one event. desktop_state_publishers
 * counts the publisher threads still running.
 */
#include "core/desktop_state.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "platform/loop_call.h"
#include "platform/threads.h"

namespace vorq {

std::atomic<int> desktop_state_publishers{0};

namespace {

constexpr auto kPublishDelay = std::chrono::milliseconds(80);
constexpr auto kQueryLimit = std::chrono::seconds(2);

}  // namespace

nlohmann::json DesktopState::to_json() const {
  // A non-finite zoom such as NaN or infinity becomes null, because JSON numbers cannot hold it.
  return {{"canGoBack", can_go_back},   {"canGoForward", can_go_forward},
          {"fullscreen", fullscreen},   {"maximized", maximized},
          {"packaged", packaged},       {"zoom", std::isfinite(zoom) ? nlohmann::json(zoom) : nlohmann::json(nullptr)}};
}

DesktopState desktop_state_payload(App& app) {
  auto& p = app.platform;
  Shell& shell = shell_state(app);
  DesktopState s;

  // One trip to the event loop answers the navigation and window questions.
  struct Answer {
    platform::NavigationState navigation;
    bool fullscreen = false, maximized = false;
  };
  // One loop call answers all four questions. A question that fails inside leaves its defaults,
  // and a timeout after kQueryLimit leaves every flag false.
  auto answer = platform::call_on_loop(
      p,
      [&p] {
        Answer a;
        if (auto n = p.navigation_state("main")) a.navigation = *n;
        if (auto i = p.window_info("main")) {
          a.fullscreen = i->fullscreen;
          a.maximized = i->maximized;
        }
        return a;
      },
      kQueryLimit);
  if (answer) {
    s.can_go_back = answer->navigation.can_go_back;
    s.can_go_forward = answer->navigation.can_go_forward;
    s.fullscreen = answer->fullscreen;
    s.maximized = answer->maximized;
  }
  // packaged and zoom come from the Shell record on the calling thread, without the loop; zoom is
  // read under zoom_lock.
  s.packaged = shell.packaged;
  {
    std::lock_guard hold(shell.zoom_lock);
    s.zoom = shell.zoom;
  }
  return s;
}

void schedule_desktop_state(App& app) {
  Shell& shell = shell_state(app);
  // exchange returns the previous value, so only the call that turns the flag from false to true
  // starts a thread. For example, three requests within 80 ms start one publisher.
  if (shell.desktop_state_pending.exchange(true)) return;
  // Counted before the thread starts, so that a publisher about to run is never missing from the
  // count.
  ++desktop_state_publishers;
  platform::start_thread("the desktop state publisher", [&app] {
    publish_desktop_state(app);
    --desktop_state_publishers;
  });
}

void publish_desktop_state(App& app) {
  // The wait lets the rest of a burst fold into this one publication.
  std::this_thread::sleep_for(kPublishDelay);
  // Cleared before reading: a change made while the state is read schedules
  // a publication of its own.
  shell_state(app).desktop_state_pending.store(false);
  auto& p = app.platform;
  auto exists = platform::call_on_loop(p, [&p] { return p.window_exists("main"); }, kQueryLimit);
  // With no main window, or no answer in time, nothing is sent and nothing fails.
  if (!exists || !*exists) return;
  nlohmann::json payload = desktop_state_payload(app).to_json();
  // The emit is posted to the event loop and its result is dropped; the payload is moved into the
  // task.
  p.post([&p, payload = std::move(payload)] { (void)p.emit("main", "desktop:state", payload); });
}

}  // namespace vorq
