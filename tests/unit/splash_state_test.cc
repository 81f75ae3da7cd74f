/*
 * Tests the splash record kept in app.shell->splash_state under splash_lock, and what each splash
 * function does to it. Every change goes out as a "desktop:splash" event to the "splash" window
 * and then to the "flow" window, each copy carrying the record. The headless platform queues these
 * emissions, and they appear only after run_pending. Boot reports move the record through their
 * event, phase, title, detail and progress keys, and defaults take the place of missing or
 * mistyped values.
 */
#include "core/splash_state.h"

#include <gtest/gtest.h>

#include "support/headless_platform.h"

namespace vorq {
namespace {

using testing::HeadlessPlatform;

struct SplashFixture {
  HeadlessPlatform p;
  App app{p, {}, std::make_unique<Shell>(), std::make_unique<Companion>(), std::make_unique<Web>()};

  SplashFixture() {
    // Every fixture starts from a boot record of four steps, and both windows exist so that each
    // publication reaches two of them.
    app.shell->splash_state = initial_splash_state("boot", "Starting backend", 4);
    WindowConfig splash;
    splash.label = "splash";
    WindowConfig flow;
    flow.label = "flow";
    EXPECT_TRUE(p.create_window({splash, {}, {}}));
    EXPECT_TRUE(p.create_window({flow, {}, {}}));
  }
  json stored() {
    std::lock_guard hold(app.shell->splash_lock);
    return app.shell->splash_state;
  }
  std::vector<testing::Emitted> sent() {
    // Emissions are queued, so the pending work runs first to make them visible.
    p.run_pending();
    return p.emitted();
  }
};

// begin_boot_splash replaces even a rebuild record with a fresh boot one and sets flow_kind back
// to 0; the progress of 0.04 is what step 1 gives.
TEST(SplashState, BeginBootSplashPublishesTheFreshRecordToSplashThenFlow) {
  SplashFixture f;
  f.app.shell->flow_kind = 2;
  f.app.shell->splash_state = initial_splash_state("rebuild", "Rebuilding", 3);
  begin_boot_splash(f.app);
  EXPECT_EQ(f.app.shell->flow_kind, 0);
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].window, "splash");
  EXPECT_EQ(sent[1].window, "flow");
  for (const auto& e : sent) {
    EXPECT_EQ(e.event, "desktop:splash");
    EXPECT_EQ(e.payload.dump(),
              R"({"dark":null,"detail":"","done":false,"error":null,"label":"","mode":"boot","progress":0.04,)"
              R"("running":true,"step":1,"steps":4,"title":"Starting backend"})");
  }
}

// dark is absent until the first publication, null until a theme is known, and after that follows
// the dark flag.
TEST(SplashState, DarkFollowsTheThemeOnceOneIsKnown) {
  SplashFixture f;
  EXPECT_FALSE(f.stored().contains("dark"));  // not before the first publication
  publish_splash(f.app);
  EXPECT_TRUE(f.stored()["dark"].is_null());
  f.app.shell->dark = true;
  publish_splash(f.app);
  EXPECT_TRUE(f.stored()["dark"].is_null());  // a value without a known theme stays null
  f.app.shell->dark_known = true;
  publish_splash(f.app);
  EXPECT_EQ(f.stored()["dark"], true);
  f.app.shell->dark = false;
  set_splash_detail(f.app, "x");
  auto sent = f.sent();
  // There are four publications, set_splash_detail included, each sent to two windows: index 5 is
  // the third publication's flow copy and index 7 the last one's.
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[5].payload["dark"], true);
  EXPECT_EQ(sent[7].payload["dark"], false);
  EXPECT_EQ(sent[7].payload["detail"], "x");
}

// A closed window is passed over without failing the publication.
TEST(SplashState, MissingWindowsReceiveNothing) {
  SplashFixture f;
  ASSERT_TRUE(f.p.close("flow"));
  finish_splash(f.app);
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].window, "splash");
}

// Each row starts from a record that has been through a few reports so
// "unchanged" is visible: step 3 "Restoring", title "Old", detail "old",
// progress 0.5.
TEST(SplashState, BootReports) {
  static const struct {
    const char* name;
    const char* report;
    // Phase names match case-sensitively ("Starting" is unknown), a failed event keeps progress at
    // 0.5 whatever it reports, and ready outranks phase.
    const char* expect;  // keys that must hold exactly these values
  } kCases[] = {
      {"starting phase without title or detail", R"({"event":"status","phase":"starting","progress":0.3})",
       R"({"step":2,"label":"Starting","detail":"","progress":0.3,"title":"Old","running":true,"error":null,"mode":"boot","steps":4})"},
      {"connecting", R"({"phase":"connecting","title":"T","detail":"D"})",
       R"({"step":1,"label":"Connecting","title":"T","detail":"D","progress":0.5})"},
      {"ready wins over phase", R"({"event":"ready","phase":"starting"})", R"({"step":4,"label":"Opening"})"},
      {"unknown phase keeps step and label", R"({"phase":"Starting","title":""})",
       R"({"step":3,"label":"Restoring","title":"Old","detail":""})"},
      {"not an object is a plain progress report", "[1,2]",
       R"({"step":3,"label":"Restoring","title":"Old","detail":"","running":true,"error":null})"},
      {"wrong types count as absent", R"({"event":1,"phase":2,"title":3,"detail":false,"progress":"0.9"})",
       R"({"step":3,"label":"Restoring","title":"Old","detail":"","progress":0.5})"},
      {"progress is not clamped", R"({"progress":5})", R"({"progress":5.0})"},
      {"negative progress is kept", R"({"progress":-1})", R"({"progress":-1.0})"},
      {"failed without title and detail", R"({"event":"failed","phase":"starting"})",
       R"({"title":"VorqAgent didn't finish starting","error":"The assistant did not start.","running":false,)"
       R"("step":3,"label":"Restoring","detail":"old","progress":0.5,"done":false})"},
      {"failed with its own texts", R"({"event":"failed","title":"Boom","detail":"Why","progress":0.9})",
       R"({"title":"Boom","error":"Why","running":false,"progress":0.5})"},
      {"failed with empty texts uses the defaults", R"({"event":"failed","title":"","detail":""})",
       R"({"title":"VorqAgent didn't finish starting","error":"The assistant did not start."})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SplashFixture f;
    // Sets the base record: a restoring report gives step 3 with label Restoring. flow_kind 1 then
    // checks that the case's report resets it to 0.
    apply_boot_progress(f.app, json::parse(R"({"phase":"restoring","title":"Old","detail":"old","progress":0.5})"));
    f.app.shell->flow_kind = 1;
    apply_boot_progress(f.app, json::parse(c.report));
    EXPECT_EQ(f.app.shell->flow_kind, 0);
    json s = f.stored();
    const json expect = json::parse(c.expect);
    for (const auto& [key, value] : expect.items()) {
      SCOPED_TRACE(key);
      EXPECT_EQ(s[key], value);
      // An integer report such as 5 must be stored as the float 5.0, so the kind of number is
      // compared too.
      if (value.is_number()) {
        EXPECT_EQ(s[key].is_number_float(), value.is_number_float());
      }
    }
    auto sent = f.sent();
    // Two reports go to two windows each, and the last emission is the flow copy of the case's
    // report.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent.back().payload, s);
  }
}

// Any report rewrites mode and steps to boot's 4, even over a restart record of 3.
TEST(SplashState, ReportsRewriteModeAndStepsOfAnotherFlow) {
  SplashFixture f;
  f.app.shell->splash_state = initial_splash_state("restart", "Restarting", 3);
  f.app.shell->splash_state["step"] = "x";
  apply_boot_progress(f.app, json::parse(R"({"event":"status"})"));
  json s = f.stored();
  EXPECT_EQ(s["mode"], "boot");
  EXPECT_EQ(s["steps"], 4);
  EXPECT_EQ(s["step"], 1);  // a stored step that is not a count starts over
}

// finish_splash sets done and a progress of 1.0; a later report moves progress and running again
// but leaves done set.
TEST(SplashState, ReportAfterFinishKeepsDone) {
  SplashFixture f;
  finish_splash(f.app);
  EXPECT_EQ(f.stored()["progress"], 1.0);
  apply_boot_progress(f.app, json::parse(R"({"event":"status","progress":0.7})"));
  json s = f.stored();
  EXPECT_EQ(s["done"], true);
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["progress"], 0.7);
}

// The cases fit progress = (step − 1) / steps, with steps taken as 1 when they are not a positive
// integer, and 0.04 for step 0 or 1. For example, the second of four gives 1/4 = 0.25, and step 3
// with "many" gives 2/1 = 2.0.
TEST(SplashState, StepProgress) {
  static const struct {
    const char* name;
    json steps;
    std::uint32_t step;
    double progress;
  } kCases[] = {
      {"first of three", 3, 1, 0.04},
      {"last of three", 3, 3, 2.0 / 3.0},
      {"second of four", 4, 2, 0.25},
      {"step zero", 4, 0, 0.04},
      {"zero steps count as one", 0, 2, 1.0},
      {"steps not an integer", "many", 3, 2.0},
      {"negative steps", -5, 3, 2.0},
      {"fractional steps", 2.5, 2, 1.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SplashFixture f;
    f.app.shell->splash_state["steps"] = c.steps;
    // The failure comes first, so the step must clear error and set running again while keeping
    // the failure's title.
    fail_splash(f.app, "Failed", "bad");
    set_splash_step(f.app, c.step, "Label", "Detail");
    json s = f.stored();
    EXPECT_DOUBLE_EQ(s["progress"].get<double>(), c.progress);
    EXPECT_EQ(s["step"], c.step);
    EXPECT_EQ(s["label"], "Label");
    EXPECT_EQ(s["detail"], "Detail");
    EXPECT_EQ(s["running"], true);
    EXPECT_TRUE(s["error"].is_null());
    EXPECT_EQ(s["title"], "Failed");
  }
}

TEST(SplashState, FailAndDetailTouchOnlyTheirKeys) {
  SplashFixture f;
  set_splash_step(f.app, 2, "L", "D");
  json before = f.stored();
  fail_splash(f.app, "Title", "Error text");
  json s = f.stored();
  EXPECT_EQ(s["title"], "Title");
  EXPECT_EQ(s["error"], "Error text");
  EXPECT_EQ(s["running"], false);
  // Copying the three changed keys back and comparing the whole record shows that fail_splash
  // touched nothing else.
  s["title"] = before["title"];
  s["error"] = before["error"];
  s["running"] = before["running"];
  EXPECT_EQ(s, before);
  set_splash_detail(f.app, "New");
  EXPECT_EQ(f.stored()["detail"], "New");
  // Only the detail changes; the error from the failure stays.
  EXPECT_EQ(f.stored()["error"], "Error text");
}

}  // namespace
}  // namespace vorq
