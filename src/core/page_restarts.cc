/*
 * Keeps, per window label, a sliding record of recent reload times and the last real address seen.
 */
#include "core/page_restarts.h"

namespace vorq {

PageRestart PageRestarts::on_process_ended(const std::string& label, Clock::time_point now) {
  auto& times = reloads_[label];
  while (!times.empty() && now - times.front() >= kSpan) times.pop_front();
  // With ends at 0, 10 and 20 s, each reloads; an end at 25 s shows the stopped page; one at 31 s
  // drops the 0 s entry and reloads.
  if (times.size() >= kLimit) return PageRestart::show_stopped_page;
  times.push_back(now);
  return PageRestart::reload;
}

std::string PageRestarts::page_address(const std::string& label, const std::string& address) {
  auto& known = addresses_[label];
  if (!address.empty() && address != "about:blank") known = address;
  return known;
}

}  // namespace vorq
