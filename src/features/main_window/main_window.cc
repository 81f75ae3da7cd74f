/*
 * Opens the workspace in the `main` window and answers that window's events. open_workspace_window
 * builds the settings, whose page-load handler shares a FirstLoad with the boot thread. It then
 * creates the window, sets the cookie and navigates, each on the event loop, and waits on the boot
 * thread for the first finished load on the workspace origin. After that it shows the window and
 * hands over from the splash. The handlers keep navigation on that origin, send other http(s)
 * links to the browser, ask where downloads go, and hide, repair or tidy up around the window.
 */
#include "features/main_window/main_window.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "core/desktop_state.h"
#include "core/main_webview.h"
#include "core/shell_log.h"
#include "core/splash_state.h"
#include "platform/diagnostics.h"
#include "platform/loop_call.h"

namespace vorq {
namespace {

using namespace std::chrono_literals;
using platform::fail;
using platform::Status;

// Limits for blocking waits: window calls and the cookie store get 30 s, the splash query 2 s, and
// the first page load 30 s. The splash stays at least 4.3 s after boot_start, then gets 340 ms to
// finish before it closes.
constexpr auto kWindowCallLimit = 30s;
constexpr auto kQueryLimit = 2s;
constexpr auto kFirstLoadLimit = 30s;
constexpr auto kMinimumSplash = 4s + 300ms;
constexpr auto kSplashFinishPause = 340ms;
// A client area further below the window's top than this means a native
// title bar has come back.
constexpr int kTitleBarThreshold = 20;

// The one-shot first-load signal: the page-load handler sends it once; sends
// after the opener gave up are lost.
struct FirstLoad {
  // Fulfilled at most once. The boot thread holds the future and gives up after kFirstLoadLimit.
  std::promise<void> promise;
  std::atomic<bool> sent{false};
  void send() {
    // exchange lets only the first finished load set the value; a second set_value on a
    // std::promise would throw.
    if (!sent.exchange(true)) promise.set_value();
  }
};

// Every handler captures `app` by reference, so the App must outlive the window. `first_load` is
// moved into the page-load handler, which from then on keeps the promise alive.
platform::WindowSettings main_window_settings(App& app, const platform::Origin& origin,
                                              std::shared_ptr<FirstLoad> first_load) {
  platform::WindowSettings s;
  WindowConfig& w = s.window;
  w.label = "main";
  // No first page at all rather than about:blank: the web view then starts
  // with an empty history, so the workspace gets no back entry.
  w.url = "";
  w.title = "Workspace";
  w.width = 1280;
  w.height = 840;
  w.min_width = 960;
  w.min_height = 640;
  w.resizable = true;
  w.decorations = false;
  w.visible = false;
  w.centered = true;
  // The web inspector is only offered outside hosted mode.
  w.inspector = !hosted_mode.load();
  apply_desktop_user_agent(s);
  add_bridge_script(app, s);
  s.handlers.navigation = [&app, origin](const std::string& target) {
    return main_navigation_guard(app, origin, target);
  };
  s.handlers.new_window = [&app](const std::string& url) { open_new_window_outside(app, url); };
  s.handlers.page_load = [&app, origin, first_load = std::move(first_load)](const platform::PageLoad& load) {
    // A load that starts hides the in-app browser. Only a finished load whose origin equals the
    // workspace origin counts as the first load.
    if (!load.finished) {
      if (app.links.hide_in_app_browser) app.links.hide_in_app_browser(app);
      return;
    }
    auto url = platform::parse_url(load.url);
    if (url && platform::origin_of(*url) == origin) first_load->send();
  };
  s.handlers.download = [&app](const platform::DownloadRequest& r) { return choose_download_destination(app, r); };
  s.handlers.window_event = [&app](platform::WindowEvent e) { return on_main_window_event(app, e); };
  return s;
}

// max_age is 30 × 24 × 60 × 60 = 2,592,000 s (30 days). Strict same-site and http-only keep the
// token to requests the workspace makes itself.
platform::Cookie session_cookie(const std::string& token) {
  platform::Cookie c;
  c.name = "vorq_session";
  c.value = token;
  c.domain = "127.0.0.1";
  c.path = "/";
  c.max_age = 30LL * 24 * 60 * 60;
  c.http_only = true;
  c.secure = false;
  c.same_site = platform::SameSite::strict;
  return c;
}

Status set_session_cookie(App& app, const std::string& token) {
  // Shared, so a callback that answers after the timeout still sets a live promise; nobody reads
  // it then.
  auto done = std::make_shared<std::promise<Status>>();
  auto stored = done->get_future();
  app.platform.post([&app, done, cookie = session_cookie(token)] {
    app.platform.set_cookie("main", cookie, [done](Status st) { done->set_value(std::move(st)); });
  });
  if (stored.wait_for(kWindowCallLimit) != std::future_status::ready) return fail("The cookie store did not answer in time.");
  return stored.get();
}

// Fire and forget: the close result is ignored, and failure paths return without waiting for it.
void close_main(App& app) {
  app.platform.post([&app] { (void)app.platform.close("main"); });
}

// Visible, or on its way: a companion that is still being built or not yet
// mapped will be on the desktop in a moment, and the main window must then
// be there to come back to.
bool companion_on_desktop(App& app) {
  // `wanted` is checked first so a companion not yet mapped already counts as on the desktop.
  if (companion_state(app).wanted.load()) return true;
  auto info = app.platform.window_info("companion");
  return info && info->visible;
}

// "ok", or "failed" with the text quoted as a string literal would be.
std::string outcome_text(const Status& outcome) {
  // Example: the error `say "hi"` gives `failed "say \"hi\""`.
  if (outcome) return "ok";
  std::string quoted = "failed \"";
  for (char c : outcome.error()) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

void repair_title_bar(App& app) {
  auto& p = app.platform;
  auto info = p.window_info("main");
  if (!info) return;
  // A gap of more than 20 px between client and outer top means a native bar is back. With inner.y
  // 37 and outer.y 0 the gap is 37, so it is repaired; a frameless window has a gap of 0 and
  // returns here.
  if (info->inner.y - info->outer.y <= kTitleBarThreshold) return;
  if (info->fullscreen) return;
  const bool decorated = info->decorated;
  (void)p.set_decorations("main", false);
  Status outcome = restore_window_caption(app, "main");
  auto now = p.window_info("main");
  const bool maximized = now && now->maximized;
  // When maximized, the rectangle is set to the monitor's work area after the decorations change.
  if (maximized) {
    if (auto area = p.work_area("main")) (void)refresh_window_frame(app, "main", area->x, area->y, area->width, area->height);
  }
  append_shell_log(shell_state(app).project_dir,
                   std::string("window: the native title bar came back (decorated=") + (decorated ? "true" : "false") +
                       ", maximized=" + (maximized ? "true" : "false") + "); hidden again (" + outcome_text(outcome) +
                       ")");
}

}  // namespace

void apply_desktop_user_agent(platform::WindowSettings& settings) { settings.user_agent = kDesktopUserAgent; }

void add_bridge_script(App& app, platform::WindowSettings& settings) {
  auto bridge = app.platform.context().assets.get("bridge.js");
  // With no bridge asset, nothing is added. Otherwise it goes after any existing start script,
  // separated by a newline.
  if (!bridge) return;
  if (!settings.start_script.empty()) settings.start_script += "\n";
  settings.start_script += bridge->bytes;
}

Status open_workspace_window(App& app, const std::string& address, const std::string& token,
                             std::chrono::steady_clock::time_point boot_start) {
  auto& p = app.platform;
  auto url = platform::parse_url(address);
  if (!url) return fail("The workspace address was not accepted.");
  const platform::Origin origin = platform::origin_of(*url);
  // The future is taken before `first_load` is reset, so the shared state now lives only in the
  // handler copies while the boot thread still waits on it.
  auto first_load = std::make_shared<FirstLoad>();
  std::future<void> loaded = first_load->promise.get_future();

  platform::WindowSettings settings = main_window_settings(app, origin, first_load);
  first_load.reset();
  // Settings are captured by copy, so a lambda that runs after the time limit has passed does not
  // read this frame.
  auto built = platform::call_on_loop(p, [&p, settings] { return p.create_window(settings); }, kWindowCallLimit);
  Status created = built ? *built : Status(fail(built.error()));
  if (!created) return fail("The VorqAgent window could not open (" + created.error() + ").");

  const bool dark = shell_state(app).dark.load();
  // Theme and web-view handlers are posted without waiting; they run on the loop before the
  // navigate posted below.
  p.post([&app, dark] {
    (void)app.platform.set_theme("main", dark);
    install_main_webview_handlers(app);
  });

  // An empty token skips the cookie. A cookie failure closes the new window rather than leaving it
  // hidden.
  if (!token.empty()) {
    if (Status cookie = set_session_cookie(app, token); !cookie) {
      close_main(app);
      return fail("The workspace session could not open (" + cookie.error() + ").");
    }
  }

  // Navigation comes only after the cookie store confirmed, so the first request can carry the
  // session.
  auto navigated = platform::call_on_loop(
      p, [&p, target = url->text] { return p.navigate("main", target); }, kWindowCallLimit);
  Status nav = navigated ? *navigated : Status(fail(navigated.error()));
  if (!nav) {
    close_main(app);
    return fail("The workspace could not load (" + nav.error() + ").");
  }

  if (loaded.wait_for(kFirstLoadLimit) != std::future_status::ready) {
    close_main(app);
    return fail("The workspace did not finish loading. Please try again.");
  }

  (void)run_devtools_calls(app, "main", {DevtoolsCall{"Page.resetNavigationHistory", "{}"}});
  // If the boot already took 6 s this returns at once; after 2 s it waits another 2.3 s.
  std::this_thread::sleep_until(boot_start + kMinimumSplash);

  if (!hosted_mode.load() && app.links.expect_companion_after_boot) app.links.expect_companion_after_boot(app);
  // A hidden start leaves the window unshown but still finishes the splash hand-over.
  if (!started_hidden(app.args)) {
    p.post([&p] {
      (void)p.show("main");
      (void)p.focus("main");
    });
  }
  p.post([&app] {
    // The frameless look is restored after showing; a failure only writes a diagnostic line.
    if (Status caption = restore_window_caption(app, "main"); !caption) {
      platform::write_diagnostic_line("desktop caption: " + caption.error());
    }
    (void)app.platform.set_decorations("main", false);
  });

  // A failed or timed-out query counts as no splash.
  auto splash = platform::call_on_loop(p, [&p] { return p.window_exists("splash"); }, kQueryLimit);
  if (splash && *splash) {
    // finish_splash runs first, and the pause gives it 340 ms before the splash closes.
    finish_splash(app);
    std::this_thread::sleep_for(kSplashFinishPause);
    p.post([&p] { (void)p.close("splash"); });
  }

  if (!hosted_mode.load() && app.links.show_companion_after_boot) app.links.show_companion_after_boot(app);
  return {};
}

void prepare_workspace_window(App& app) {
  app.platform.post([&p = app.platform] { p.warm_up_web_process("main"); });
}

void drop_workspace_preparation(App& app) {
  app.platform.post([&p = app.platform] { p.end_web_process_warm_up(); });
}

bool main_navigation_guard(App& app, const platform::Origin& workspace, const std::string& target) {
  // about:blank and the workspace origin pass. A parsable foreign URL goes to the browser and is
  // cancelled; an unparsable one is only cancelled.
  if (target == "about:blank") return true;
  auto url = platform::parse_url(target);
  if (url && platform::origin_of(*url) == workspace) return true;
  if (url) open_external_url(app, *url);
  return false;
}

void open_new_window_outside(App& app, const std::string& target) {
  if (auto url = platform::parse_url(target)) open_external_url(app, *url);
}

void open_external_url(App& app, const platform::Url& url) {
  if (url.scheme != "http" && url.scheme != "https") return;
  // Rejects hostless addresses and any user name or password, even an empty password that is
  // present.
  if (url.host.empty() || !url.username.empty() || url.password) return;
  app.platform.open_uri(url.text);
}

bool is_hosted_assistant_url(const platform::Url& url) {
  // An explicit port, even 443, makes the address not hosted.
  return url.scheme == "https" && url.host == kMakerHost && !url.port && url.username.empty() && !url.password;
}

void bring_main_forward(App& app) {
  app.platform.post([&p = app.platform] {
    // `main` is preferred, then `splash`; with neither, nothing happens.
    const char* label = p.window_exists("main") ? "main" : p.window_exists("splash") ? "splash" : nullptr;
    if (!label) return;
    (void)p.unminimize(label);
    (void)p.show(label);
    (void)p.focus(label);
  });
}

Status restore_window_caption(App& app, std::string_view label) {
  // The desktop's own title bar is the only caption a frameless window can
  // regain here, so restoring the frameless look means turning it off again.
  if (!app.platform.window_exists(label)) return fail("The window " + std::string(label) + " does not exist.");
  return app.platform.set_decorations(label, false);
}

Status refresh_window_frame(App& app, std::string_view label, int x, int y, int width, int height) {
  return app.platform.set_window_rect(label, platform::Rect{x, y, width, height});
}

platform::DownloadDecision choose_download_destination(App& app, const platform::DownloadRequest& request) {
  auto& p = app.platform;
  // With no main window to parent a dialog, the download is allowed with no chosen path.
  if (!p.window_exists("main")) return {true, {}};
  platform::SaveDialog dialog;
  dialog.title = "Save As";
  // Only the file name of the proposed path is offered, and the Downloads folder only when it is a
  // directory.
  dialog.file_name = std::filesystem::path(request.proposed).filename().string();
  if (auto folder = p.downloads_folder()) {
    std::error_code ec;
    if (std::filesystem::is_directory(*folder, ec)) dialog.folder = *folder;
  }
  auto chosen = p.run_save_dialog("main", dialog);
  // A dialog that failed or was cancelled refuses the download.
  if (!chosen || !*chosen) return {false, {}};
  return {true, **chosen};
}

bool on_main_window_event(App& app, platform::WindowEvent event) {
  auto& p = app.platform;
  switch (event) {
    case platform::WindowEvent::resized:
      repair_title_bar(app);
      schedule_desktop_state(app);
      return false;
    case platform::WindowEvent::close_requested:
      // Closing goes ahead unless the companion is on the desktop. In that case the window hides
      // and true keeps it alive.
      if (!companion_on_desktop(app)) return false;
      (void)p.hide("main");
      append_shell_log(shell_state(app).project_dir,
                       "window: closed while Vorq is on the desktop; the window is hidden and Vorq keeps running");
      return true;
    case platform::WindowEvent::destroyed:
      // The progress window of a restart goes too: a flow cannot go on, nor
      // be tried again, without the window it reloads, and left alone it
      // would keep the program running with no way back to a main window.
      // The program then ends as closing the main window ends it.
      for (const char* satellite : {"logs", "companion", "flow"}) {
        // Each satellite is closed only if it still exists, so a missing one is skipped quietly.
        if (p.window_exists(satellite)) (void)p.close(satellite);
      }
      return false;
    case platform::WindowEvent::moved:
    case platform::WindowEvent::scale_changed:
      return false;
  }
  return false;
}

}  // namespace vorq
