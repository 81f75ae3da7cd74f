// The progress record shown by the splash window (`splash`) and by the
// progress window of the restart and rebuild flows (`flow`).
//
// The record lives in Shell::splash_state and changes only through these
// operations. Each one changes it under its lock, writes the current `dark`
// value into it in the same lock hold, takes a copy, releases the lock and
// then sends `desktop:splash` with the copy to `splash`, then to `flow`.
// Sending is posted to the event loop, so any thread may call these; they
// never block on a window and never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app.h"

namespace vorq {

// A report's title and detail are kept and sent with every later splash
// event, so a host cannot make them as large as it likes: longer texts are
// cut to this many characters before they are stored or printed.
inline constexpr std::size_t kReportTextChars = 2000;
std::string cut_report_text(std::string_view text);

// A new record with the initial values (step 1, progress 0.04, running, no
// error, not done, no `dark`); touches nothing.
nlohmann::json initial_splash_state(const std::string& mode, const std::string& title, std::uint32_t steps);

// The `dark` value pages see: the theme once one was set, else null.
nlohmann::json splash_dark_value(const Shell& shell);

// Flow kind 0 and a fresh "boot" record ("Starting backend", 4 steps).
void begin_boot_splash(App& app);

// Applies one boot report (a line of the desktop host or one the shell
// builds); the report may be any JSON value.
void apply_boot_progress(App& app, const nlohmann::json& report);

// Step, label and detail set; progress recomputed from the step; running, no
// error.
void set_splash_step(App& app, std::uint32_t step, const std::string& label, const std::string& detail);

void set_splash_detail(App& app, const std::string& detail);

// Progress 1, done, not running.
void finish_splash(App& app);

// Title and error set, not running.
void fail_splash(App& app, const std::string& title, const std::string& error);

// Sends the stored record as it is (with `dark` refreshed).
void publish_splash(App& app);

}  // namespace vorq
