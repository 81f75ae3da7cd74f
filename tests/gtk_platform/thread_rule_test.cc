// The real GTK platform, on a display, keeps its windows and web views to
// the event-loop thread: in a debug build a window or web-view operation
// called from another thread ends the program with a line naming it, while
// the operations documented for any thread carry on.
//
// Each case's child builds the platform and makes a hidden window on its
// loop thread, then calls from a second thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "gtk_platform/platform_child.h"

namespace vorq::platform {
namespace {

constexpr const char* kWindow = "probe";

class ThreadRuleTest : public GtkPlatformTest {
 protected:
  void SetUp() override {
#ifdef NDEBUG
    GTEST_SKIP() << "the thread check is a debug-build check";
#endif
    GtkPlatformTest::SetUp();
  }

  // Runs in the child: builds the platform with one hidden window on this
  // thread, then calls `op` from another thread and ends the child with 0 if
  // it came back.
  [[noreturn]] static void call_off_loop(const std::function<void(Platform&)>& op) {
    auto platform = make_platform_in_child({kWindow}, false);
    std::fprintf(stderr, "window made on the loop thread\n");
    std::thread([&] { op(*platform); }).join();
    _exit(0);
  }
};

TEST_F(ThreadRuleTest, WindowAndWebViewOperationsOffTheLoopEndTheProgramNamingThem) {
  const struct {
    const char* operation;
    std::function<void(Platform&)> call;
  } kCases[] = {
      {"create_window",
       [](Platform& p) {
         WindowSettings s;
         s.window.label = "another";
         s.window.visible = false;
         (void)p.create_window(s);
       }},
      {"window_exists", [](Platform& p) { (void)p.window_exists(kWindow); }},
      {"window_info", [](Platform& p) { (void)p.window_info(kWindow); }},
      {"show", [](Platform& p) { (void)p.show(kWindow); }},
      {"navigate", [](Platform& p) { (void)p.navigate(kWindow, "about:blank"); }},
      {"emit", [](Platform& p) { (void)p.emit(kWindow, "ping", nullptr); }},
      {"set_zoom", [](Platform& p) { (void)p.set_zoom(kWindow, 1.5); }},
      {"child_url", [](Platform& p) { (void)p.child_url("child"); }},
      {"warm_up_web_process", [](Platform& p) { p.warm_up_web_process("later"); }},
      {"monitors", [](Platform& p) { (void)p.monitors(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.operation);
    // The window was made on the loop thread before the call: the check
    // passes there and stops the call from the other thread only.
    std::string expected = std::string("on the loop thread(.|\n)*GtkPlatform::") + c.operation + "\\(.*off the event-loop thread";
    EXPECT_DEATH(call_off_loop(c.call), expected);
  }
}

TEST_F(ThreadRuleTest, AnyThreadOperationsRunOffTheLoop) {
  EXPECT_EXIT(call_off_loop([](Platform& p) {
                p.post([] {});
                (void)p.on_loop_thread();
                (void)p.app_url("index.html");
                (void)p.downloads_folder();
                (void)p.local_data_dir();
                (void)p.local_cache_dir();
                (void)p.webview_version();
                (void)p.open_desktop_probe();
                p.quit(0);
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorq::platform
