// How many new windows the pages of the in-app browser may open. The web
// engine asks for each new window while the page waits for the answer, so
// the bound is kept where that answer is given, in the browser's process.
//
// The engine tells what the page asked for (a window of a size, or none)
// only once a view has been made for the request, so each request gets one,
// kept out of sight until the gate has judged it: few may wait at a time.
#pragma once

namespace vorq::platform {

// What becomes of a request for a new window once its size is known.
enum class PopupVerdict {
  window,   // a sized one that may open: the shell decides
  refused,  // nothing opens, nothing loads
};

// A sized request (a pop-up window) needs a user action (a press of a mouse
// button or a key on one of the browser's views): one window per action,
// never one without, and never more than kMaxOpen open at a time. A click
// handler that calls window.open in a loop gets one window; a script on its
// own gets none.
//
// A request without a size is refused, and neither needs a press nor uses
// one up. Loading it in the browser itself would be a navigation of the top
// document, and the engine does not say which frame asked: a frame of another
// origin could send the whole page anywhere without a press. The browser's
// pages aim such requests at the top themselves (gtk/gtk_web_new_windows.h),
// where the engine judges the frame that asks; the one request they cannot
// aim, a click on a link of the top document's own that is out of their
// reach, the helper loads before it comes here (gtk/gtk_web_helper.cc).
class PopupGate {
 public:
  static constexpr int kMaxOpen = 4;
  static constexpr int kMaxWaiting = 8;

  // A press of a mouse button or key reached one of the browser's views.
  void user_input() { armed_ = true; }

  // A page asks for a new window; true when a view may be made for it. It
  // then waits until answered().
  bool request() {
    if (waiting_ >= kMaxWaiting) return false;
    ++waiting_;
    return true;
  }

  // The size of a request is known; `user_gesture` is the engine's word that
  // it came from a user action. An admitted window counts as open.
  PopupVerdict decide(bool sized, bool user_gesture) {
    if (!sized || !user_gesture || !armed_ || open_ >= kMaxOpen) return PopupVerdict::refused;
    armed_ = false;
    ++open_;
    return PopupVerdict::window;
  }

  // A request no longer waits: its window is shown, or its view went.
  void answered() {
    if (waiting_ > 0) --waiting_;
  }

  // An admitted window went (refused by the shell, or closed).
  void closed() {
    if (open_ > 0) --open_;
  }

  int open() const { return open_; }
  int waiting() const { return waiting_; }

 private:
  bool armed_ = false;
  int open_ = 0;
  int waiting_ = 0;
};

}  // namespace vorq::platform
