// How many new windows the pages of the in-app browser may open. The web
// engine asks for each new window while the page waits for the answer, so
// the bound is kept where that answer is given, in the browser's process,
// before any window or page is made for it.
#pragma once

namespace vorq::platform {

// A pop-up needs a user action (a press of a mouse button or a key on one of
// the browser's views): one pop-up per action, never one without, and never
// more than kMaxOpen open at a time. A click handler that calls window.open in
// a loop gets one window; a script on its own gets none.
class PopupGate {
 public:
  static constexpr int kMaxOpen = 4;

  // A press of a mouse button or key reached one of the browser's views.
  void user_input() { armed_ = true; }

  // A page asks for a new window; `user_gesture` is the engine's word that
  // the request comes from a user action. True counts the window as open.
  bool admit(bool user_gesture) {
    if (!user_gesture || !armed_ || open_ >= kMaxOpen) return false;
    armed_ = false;
    ++open_;
    return true;
  }

  // An admitted window went (refused by the shell, or closed).
  void closed() {
    if (open_ > 0) --open_;
  }

  int open() const { return open_; }

 private:
  bool armed_ = false;
  int open_ = 0;
};

}  // namespace vorq::platform
