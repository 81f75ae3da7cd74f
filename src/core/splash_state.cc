/*
 * Holds the splash progress record as JSON in Shell and changes it only through small lambdas run
 * by change_and_publish. That helper also stamps the theme and posts a copy to both the splash and
 * flow windows. Boot reports are read defensively: missing or mistyped fields become empty or
 * absent, texts are cut to kReportTextChars, and phases map to steps 1 to 4. begin_boot_splash and
 * apply_boot_progress first reset the flow kind to 0 under its own lock.
 */
#include "core/splash_state.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "core/text.h"

namespace vorq {
namespace {

using json = nlohmann::json;

// Accepts integers stored as unsigned or as non-negative signed JSON numbers; 3 gives 3, while -1
// or 2.5 give nothing.
std::optional<std::uint64_t> non_negative_integer(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Non-object reports and non-string fields read as empty, so a report of any JSON type is
// accepted.
std::string text_or_empty(const json& report, const char* key) {
  if (!report.is_object()) return {};
  auto it = report.find(key);
  return it != report.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty string counts as absent, so callers keep their own defaults.
std::optional<std::string> non_empty_text(const json& report, const char* key) {
  std::string s = text_or_empty(report, key);
  if (s.empty()) return std::nullopt;
  return cut_report_text(s);
}

// Any JSON number, integer or float, comes out as a double; the caller still checks that it is
// finite.
std::optional<double> number(const json& report, const char* key) {
  if (!report.is_object()) return std::nullopt;
  auto it = report.find(key);
  if (it == report.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The copy is captured by value, so the emits run on the loop after the lock is gone; their
// results are ignored.
void send(App& app, json copy) {
  app.platform.post([&app, copy = std::move(copy)] {
    (void)app.platform.emit("splash", "desktop:splash", copy);
    (void)app.platform.emit("flow", "desktop:splash", copy);
  });
}

// Runs `change` on the stored record and publishes the result, both in one
// hold of the record's lock; the events go out after it is released.
template <class Change>
void change_and_publish(App& app, Change change) {
  Shell& shell = shell_state(app);
  json copy;
  {
    std::lock_guard hold(shell.splash_lock);
    // `dark` is rewritten on every change, so a theme set after the record was made shows up in
    // the next event.
    change(shell.splash_state);
    shell.splash_state["dark"] = splash_dark_value(shell);
    copy = shell.splash_state;
  }
  send(app, std::move(copy));
}

}  // namespace

std::string cut_report_text(std::string_view text) {
  // Strings of a parsed report are valid UTF-8; anything else is repaired
  // first so the cut never splits a character.
  if (!is_valid_utf8(text)) return std::string(utf8_prefix(to_valid_utf8(text), kReportTextChars));
  return std::string(utf8_prefix(text, kReportTextChars));
}

// Progress starts at 0.04, so the bar shows a sliver before any step is done.
json initial_splash_state(const std::string& mode, const std::string& title, std::uint32_t steps) {
  return {{"mode", mode},     {"title", title},   {"step", 1},       {"steps", steps},
          {"label", ""},      {"detail", ""},     {"progress", 0.04}, {"running", true},
          {"error", nullptr}, {"done", false}};
}

json splash_dark_value(const Shell& shell) {
  // Before any theme is known, pages get null rather than a false that could be wrong.
  if (!shell.dark_known.load()) return nullptr;
  return shell.dark.load();
}

void begin_boot_splash(App& app) {
  Shell& shell = shell_state(app);
  {
    std::lock_guard hold(shell.flow_kind_lock);
    shell.flow_kind = 0;
  }
  change_and_publish(app, [](json& s) { s = initial_splash_state("boot", "Starting backend", 4); });
}

void apply_boot_progress(App& app, const json& report) {
  Shell& shell = shell_state(app);
  {
    std::lock_guard hold(shell.flow_kind_lock);
    shell.flow_kind = 0;
  }
  const std::string event = text_or_empty(report, "event");
  const std::string phase = text_or_empty(report, "phase");
  const std::optional<std::string> title = non_empty_text(report, "title");
  const std::optional<std::string> detail = non_empty_text(report, "detail");
  const std::optional<double> progress = number(report, "progress");

  change_and_publish(app, [&](json& s) {
    s["mode"] = "boot";
    s["steps"] = 4;
    if (event == "failed") {
      // A failure leaves step, label, detail and progress as they were.
      s["title"] = title.value_or("VorqAgent didn't finish starting");
      s["error"] = detail.value_or("The assistant did not start.");
      s["running"] = false;
      return;
    }
    if (event == "ready") {
      s["step"] = 4;
      s["label"] = "Opening";
    } else if (phase == "connecting") {
      s["step"] = 1;
      s["label"] = "Connecting";
    } else if (phase == "starting") {
      s["step"] = 2;
      s["label"] = "Starting";
    } else if (phase == "restoring") {
      s["step"] = 3;
      s["label"] = "Restoring";
    } else {
      // A report with no known phase keeps the stored step, or 1 when that is missing or not a
      // non-negative integer.
      auto stored = s.is_object() && s.contains("step") ? non_negative_integer(s["step"]) : std::nullopt;
      s["step"] = stored.value_or(1);
    }
    if (title) s["title"] = *title;
    // Detail is cleared when the report has none, while a missing title keeps the old title.
    s["detail"] = detail.value_or("");
    // A non-finite progress is stored as null; an absent progress keeps the old value.
    if (progress) s["progress"] = std::isfinite(*progress) ? json(*progress) : json(nullptr);
    s["running"] = true;
    s["error"] = nullptr;
  });
}

void set_splash_step(App& app, std::uint32_t step, const std::string& label, const std::string& detail) {
  change_and_publish(app, [&](json& s) {
    std::uint64_t steps = 1;
    // A steps value of 0, or one that cannot be read, becomes 1 so the division below is defined.
    if (s.is_object() && s.contains("steps")) steps = non_negative_integer(s["steps"]).value_or(1);
    if (steps == 0) steps = 1;
    s["step"] = step;
    s["label"] = label;
    s["detail"] = detail;
    // Step 0 wraps to -1 here, which the floor below turns into the first
    // sliver of the bar.
    const auto done_steps = static_cast<std::int32_t>(step - 1u);
    // Step 3 of 4 gives 2/4 = 0.5; step 1 gives 0, which is raised to 0.04.
    s["progress"] = std::max(static_cast<double>(done_steps) / static_cast<double>(steps), 0.04);
    s["running"] = true;
    s["error"] = nullptr;
  });
}

void set_splash_detail(App& app, const std::string& detail) {
  change_and_publish(app, [&](json& s) { s["detail"] = detail; });
}

void finish_splash(App& app) {
  change_and_publish(app, [](json& s) {
    s["progress"] = 1.0;
    s["done"] = true;
    s["running"] = false;
  });
}

void fail_splash(App& app, const std::string& title, const std::string& error) {
  change_and_publish(app, [&](json& s) {
    s["title"] = title;
    s["error"] = error;
    // `done` and progress are left as they were.
    s["running"] = false;
  });
}

void publish_splash(App& app) {
  // The empty change still refreshes `dark` and resends the record.
  change_and_publish(app, [](json&) {});
}

}  // namespace vorq
