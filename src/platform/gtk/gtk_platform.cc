// The platform's event loop: GTK's main loop on the thread that made the
// platform, and the tasks other threads post to it.
#include <cstdlib>

#include "platform/gtk/gtk_close_requests.h"
#include "platform/gtk/gtk_loop_tasks.h"
#include "platform/gtk/gtk_platform_impl.h"

namespace vorq::platform {

std::unique_ptr<Platform> make_gtk_platform(std::vector<std::string> args) {
  return std::make_unique<gtk::GtkPlatform>(std::move(args));
}

}  // namespace vorq::platform

namespace vorq::platform::gtk {

GtkPlatform::GtkPlatform(std::vector<std::string> args)
    : args_(std::move(args)), loop_thread_(std::this_thread::get_id()) {}

GtkPlatform::~GtkPlatform() {
  drop_closed_pages();
  instance_.reset();
}

int GtkPlatform::run() {
  expect_loop_thread();
  if (!windows_.empty()) gtk_main();
  end_page_processes_at_exit();
  return exit_code_.load();
}

void GtkPlatform::quit(int code) {
  exit_code_ = code;
  // An open dialog (a download's Save As) runs a loop inside the main one:
  // it is answered as cancelled so that its caller goes on and the main loop
  // can end. At once when asked on the loop thread, so that close requests
  // made right after reach their windows without the dialog's grab.
  if (on_loop_thread()) cancel_open_dialogs();
  post([] {
    cancel_open_dialogs();
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void GtkPlatform::post(std::function<void()> task) { post_to_loop(std::move(task)); }

bool GtkPlatform::on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

void GtkPlatform::called_off_loop_thread(const char* operation) {
  std::fprintf(stderr,
               "vorqagent: %s was called off the event-loop thread; window and web-view operations must be "
               "posted to the loop\n",
               operation);
  std::abort();
}

}  // namespace vorq::platform::gtk
