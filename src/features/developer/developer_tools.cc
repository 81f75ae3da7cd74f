/*
 * Opens and closes the main window's web inspector by posting the work to the event loop and
 * returning at once, so success here only means the request was queued. Finding developer-tools
 * windows is the one step that waits for the loop, for at most 2 s. Opening passes the owner check
 * first; resetting only needs the window to show the local service's main page.
 */
#include "features/developer/developer_tools.h"

#include <chrono>

#include "core/local_service.h"
#include "features/developer/owner_check.h"
#include "platform/loop_call.h"
#include "platform/url.h"

namespace vorq {
namespace {

using namespace std::chrono_literals;
using platform::fail;
using platform::json;

constexpr auto kLoopLimit = 2s;

std::unexpected<std::string> refusal() { return fail(std::string(kDeveloperRefusal)); }

}  // namespace

platform::Status open_developer_tools(platform::Platform& platform, std::string_view window) {
  platform.post([&platform, label = std::string(window)] { (void)platform.show_inspector(label); });
  return {};
}

platform::Status close_developer_tools(platform::Platform& platform, std::string_view window) {
  platform.post([&platform, label = std::string(window)] { (void)platform.close_inspector(label); });
  // Found on the calling thread before posting; the ids are copied into the posted task.
  auto found = find_devtools_windows(platform);
  if (!found.empty()) {
    platform.post([&platform, found] {
      for (std::uint64_t id : found) platform.close_native_window(id);
    });
  }
  return {};
}

std::vector<std::uint64_t> find_devtools_windows(platform::Platform& platform) {
  auto found = platform::call_on_loop(
      platform, [&platform] { return platform.devtools_windows("main", kDevtoolsTitlePrefix); }, kLoopLimit);
  return found ? *found : std::vector<std::uint64_t>{};
}

platform::Status toggle_developer_tools(platform::Platform& platform, std::string_view main_window) {
  // A loop that does not answer looks like no open windows, so the toggle then opens.
  if (find_devtools_windows(platform).empty()) return open_developer_tools(platform, main_window);
  return close_developer_tools(platform, main_window);
}

platform::Result<json> run_developer_tools(platform::Platform& platform, std::string_view window, std::uint16_t port) {
  auto access = check_developer_access(platform, window, port);
  if (!access) return fail(access.error());
  if (auto opened = open_developer_tools(platform, window); !opened) return fail(opened.error());
  return json(nullptr);
}

platform::Result<json> run_developer_tools_reset(platform::Platform& platform, std::string_view window) {
  std::string label(window);
  auto url = platform::call_on_loop(platform, [&platform, label] { return platform.webview_url(label); }, kLoopLimit);
  // A missing or unreadable URL is refused like a foreign page; no owner check is made for
  // closing.
  if (!url || !*url || !shows_local_service_main(label, **url)) return refusal();
  if (auto closed = close_developer_tools(platform, window); !closed) return fail(closed.error());
  return json(nullptr);
}

}  // namespace vorq
