// Ending the web process of a window that has closed, when it does not end
// by itself.
//
// Once a window's web view goes, the engine closes its page and then the web
// process's connection; the process is expected to end within 10 s of that,
// and the engine aborts it otherwise (a crash report on the user's machine).
// A process whose main thread is still busy at that moment misses the mark:
// a page script that does not return, or the page's compositor still
// compiling its shaders where GL is done in software, which on a loaded
// machine takes longer than the whole splash is up. The page itself is gone
// by then and its unload handlers have had their turn, so the shell ends the
// process well before the engine's deadline.
//
// The engine does not tell which process a web view uses; the page API module
// in each web process says so itself (kProcessMessage). A process is ended
// only while it is still this program's own web process and no open window's
// page has said it runs there.
#include <signal.h>

#include <algorithm>

#include "platform/child_process.h"
#include "platform/diagnostics.h"
#include "platform/gtk/gtk_platform_impl.h"
#include "platform/gtk/page_call_messages.h"

namespace vorq::platform::gtk {
namespace {

// Well inside the engine's 10 s, and well past the second or so a process
// takes to end once its page has closed, on a busy machine too.
constexpr guint kEndAfterSeconds = 5;

// True while `pid` is a web process this program started and that has not
// ended: the engine's helper, not a process that took its id since.
bool is_own_live_web_process(pid_t pid) {
  const std::optional<ProcessStatus> status = process_status(pid);
  // The kernel keeps 15 characters of the program's name.
  return status && status->name == std::string_view("WebKitWebProcess").substr(0, 15) && is_live(*status) &&
         status->parent == getpid();
}

}  // namespace

struct GtkPlatform::ClosedPage {
  GtkPlatform* platform;
  std::string label;
  std::set<pid_t> processes;
  // When its processes are ended, on the monotonic clock (microseconds).
  gint64 deadline = 0;
  guint source = 0;
};

void GtkPlatform::watch_page_process(WebKitWebView* view) {
  g_signal_connect(view, "user-message-received",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitUserMessage* message, gpointer self) -> gboolean {
                     if (g_strcmp0(webkit_user_message_get_name(message), kProcessMessage) != 0) return FALSE;
                     GVariant* params = webkit_user_message_get_parameters(message);
                     if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) return TRUE;
                     guint32 pid = 0;
                     g_variant_get(params, "(u)", &pid);
                     if (pid > 1 && pid <= INT_MAX) {
                       auto* platform = static_cast<GtkPlatform*>(self);
                       // A view that is going has nothing left to add.
                       if (platform->labels_.contains(v)) platform->page_processes_[v].insert(static_cast<pid_t>(pid));
                     }
                     return TRUE;
                   }),
                   this);
}

void GtkPlatform::end_page_processes_later(WebKitWebView* view, const std::string& label) {
  auto node = page_processes_.extract(view);
  if (node.empty() || node.mapped().empty()) return;
  auto closed = std::make_shared<ClosedPage>(ClosedPage{this, label, std::move(node.mapped()),
                                                        g_get_monotonic_time() + kEndAfterSeconds * G_USEC_PER_SEC});
  closed_pages_.push_back(closed);
  closed->source = g_timeout_add_seconds(
      kEndAfterSeconds,
      [](gpointer data) -> gboolean {
        auto* page = static_cast<ClosedPage*>(data);
        page->source = 0;
        page->platform->end_page_processes(*page);
        return G_SOURCE_REMOVE;
      },
      closed.get());
}

void GtkPlatform::end_page_processes(const ClosedPage& page) {
  for (pid_t pid : page.processes) {
    bool in_use = false;
    for (const auto& [view, pids] : page_processes_) in_use = in_use || pids.contains(pid);
    if (in_use || !is_own_live_web_process(pid)) continue;
    if (::kill(pid, SIGKILL) == 0) {
      write_diagnostic_line("desktop: the page process of the closed window " + page.label + " (" +
                            std::to_string(pid) + ") had not ended " + std::to_string(kEndAfterSeconds) +
                            " s after the window closed; it was ended");
    }
  }
  std::erase_if(closed_pages_, [&page](const auto& p) { return p.get() == &page; });
}

void GtkPlatform::end_page_processes_at_exit() {
  // A window closed just before the end still has its time: its page may be
  // running its unload handlers. Its process ends by itself once its page
  // has closed, or is ended at its deadline. The engine lets the process go
  // from this thread's loop, which therefore keeps turning meanwhile.
  while (!closed_pages_.empty()) {
    std::shared_ptr<ClosedPage> page = closed_pages_.front();
    if (page->source) g_source_remove(std::exchange(page->source, 0));
    auto running = [&page] {
      return std::any_of(page->processes.begin(), page->processes.end(), is_own_live_web_process);
    };
    while (running() && g_get_monotonic_time() < page->deadline) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(20 * 1000);
    }
    end_page_processes(*page);
  }
  // The pages of windows still open are not closed at the end, so none of
  // them has anything left to run; their processes would only end once this
  // one has, and one that is busy then would be aborted by the engine.
  for (const auto& [view, pids] : page_processes_) {
    for (pid_t pid : pids) {
      if (is_own_live_web_process(pid)) ::kill(pid, SIGKILL);
    }
  }
  page_processes_.clear();
}

void GtkPlatform::drop_closed_pages() {
  for (const auto& page : closed_pages_) {
    if (page->source) g_source_remove(page->source);
  }
  closed_pages_.clear();
}

}  // namespace vorq::platform::gtk
