/*
 * Reacts to a web view's page process ending. Under the shell's restart lock it asks PageRestarts
 * whether to reload and which real address the window last showed. It then either reloads, or
 * navigates to that address when the view shows no page, or loads a generated stopped page that
 * escapes the address into a single link. Each outcome, with its reason and any platform failure,
 * goes to the shell log as one line.
 */
#include "core/page_recovery.h"

#include "core/shell_log.h"

namespace vorq {
namespace {

// Escapes the five characters that are special in HTML text and quoted attributes, so the address
// can sit inside href; for example a&b"c becomes a&amp;b&quot;c.
std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Only memory_limit gets its own wording; every other reason reads as a crash.
std::string why(platform::PageProcessEnd reason) {
  return reason == platform::PageProcessEnd::memory_limit ? "its process ran out of memory" : "its process crashed";
}

// This is the same test page_address uses when deciding whether an address is worth keeping.
bool shows_no_page(const std::string& address) { return address.empty() || address == "about:blank"; }

}  // namespace

std::string stopped_page_html(std::string_view address) {
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\">"
      // The page runs nothing; it is text and one link.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
      "<title>Page stopped</title><style>"
      "html{background:#f3f4f6;color:#1f2937;font:15px/1.5 sans-serif}"
      "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;text-align:center}"
      "main{padding:16px}h1{font-size:18px;margin:0 0 8px}a{color:#2563eb}"
      "@media (prefers-color-scheme:dark){html{background:#111827;color:#e5e7eb}a{color:#93c5fd}}"
      "</style></head><body><main><h1>The page stopped.</h1>"
      "<p>It stopped several times in a short while, so it was not loaded again.</p>";
  // With no known address the page carries no link at all, rather than one that points nowhere.
  if (!address.empty())
    html += "<p><a id=\"load-again\" href=\"" + html_escaped(address) + "\">Load the page again</a></p>";
  html += "</main></body></html>";
  return html;
}

void on_page_process_ended(App& app, const platform::PageProcessEnded& ended) {
  auto& p = app.platform;
  const std::string& label = ended.webview;
  if (!app.shell || !p.window_exists(label)) return;
  Shell& shell = *app.shell;
  auto read = p.webview_url(label);
  // A failed URL read counts as showing nothing, so page_address falls back to the address it kept
  // earlier.
  std::string showing = read ? *read : "";
  PageRestart action;
  std::string address;
  {
    // Both calls share one hold so the count and the kept address are read together; the lock is
    // released before any platform call.
    std::lock_guard hold(shell.page_restarts_lock);
    action = shell.page_restarts.on_process_ended(label, PageRestarts::Clock::now());
    address = shell.page_restarts.page_address(label, showing);
  }

  std::string line = "window: the page of " + label + " stopped (" + why(ended.reason) + "); ";
  platform::Status done;
  if (action == PageRestart::reload) {
    // The plain page is no page to load again: the one it stands for is.
    done = shows_no_page(showing) && !address.empty() ? p.navigate(label, address) : p.reload(label);
    line += "loading it again";
  } else {
    // Showing the stopped page adds no reload time, so the next end after the oldest reload is
    // kSpan old reloads again.
    done = p.load_html(label, stopped_page_html(address));
    line += "it was loaded again " + std::to_string(PageRestarts::kLimit) + " times within " +
            std::to_string(PageRestarts::kSpan.count()) + " s already, so the window offers to load it again";
  }
  // `done` holds whichever platform call ran, and its error is appended to the same log line.
  if (!done) line += " (failed: " + done.error() + ")";
  append_shell_log(shell.project_dir, line);
}

}  // namespace vorq
