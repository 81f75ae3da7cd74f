// How often a window's page is loaded again after its page process ended:
// a page whose process keeps ending would otherwise be loaded again and again
// for as long as the program runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>

namespace vorq {

enum class PageRestart {
  reload,             // load the page again
  show_stopped_page,  // too many reloads lately: show the plain page instead
};

// Up to `limit` reloads per window within any `span`; an end of the page
// process past that shows the plain page, until the oldest of those reloads
// is more than `span` ago. Plain record: the caller holds it under its lock.
class PageRestarts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kLimit = 3;
  static constexpr std::chrono::seconds kSpan{30};

  // The page process of the window `label` ended at `now`: what to do.
  PageRestart on_process_ended(const std::string& label, Clock::time_point now);

  // The last address the window showed other than the plain page; `address`
  // is what it shows now. Empty when none is known.
  std::string page_address(const std::string& label, const std::string& address);

 private:
  std::map<std::string, std::deque<Clock::time_point>> reloads_;
  std::map<std::string, std::string> addresses_;
};

}  // namespace vorq
