// The boot-time update check and the page's update command, with the updater
// service replaced by a script.
#include <gtest/gtest.h>

#include "core/splash_state.h"
#include "support/shell_world.h"
#include "features/updates/boot_update_check.h"
#include "features/updates/update_command.h"

namespace vorq {
namespace {

using platform::UpdateOffer;
using testing::ShellWorld;

// What the scripted updater does, and what it was asked.
struct ScriptedUpdater {
  platform::Status build_result;
  platform::Result<std::optional<UpdateOffer>> check_result = std::optional<UpdateOffer>();
  platform::Status download_result;
  platform::Status install_result;
  std::vector<std::string> calls;
  std::vector<std::chrono::seconds> limits;
  std::vector<std::chrono::seconds> deadlines;
  json splash_at_download;
  App* app = nullptr;

  platform::UpdaterService service() {
    platform::UpdaterService s;
    s.build = [this](const UpdaterConfig&, const SemVer&, std::chrono::seconds limit) -> platform::Result<platform::Updater> {
      calls.push_back("build");
      limits.push_back(limit);
      if (!build_result) return platform::fail(build_result.error());
      platform::Updater u;
      u.install_dir = "/opt/vorq";
      u.program = "vorqagent";
      return u;
    };
    s.check = [this](const platform::Updater&) {
      calls.push_back("check");
      return check_result;
    };
    s.download_and_install = [this](const platform::Updater& u, const UpdateOffer&) -> platform::Status {
      calls.push_back("download_and_install");
      deadlines.push_back(u.download_deadline);
      if (app) {
        std::lock_guard hold(app->shell->splash_lock);
        splash_at_download = app->shell->splash_state;
      }
      if (!download_result) return download_result;
      return install_result;
    };
    s.download = [this](const platform::Updater& u, const UpdateOffer&) -> platform::Result<std::string> {
      calls.push_back("download");
      deadlines.push_back(u.download_deadline);
      if (!download_result) return platform::fail(download_result.error());
      return std::string("archive");
    };
    s.install = [this](const platform::Updater&, const UpdateOffer&, std::string_view bytes) -> platform::Status {
      calls.push_back("install " + std::string(bytes));
      return install_result;
    };
    return s;
  }
};

std::optional<UpdateOffer> offer(std::optional<std::string> notes = std::nullopt) {
  return UpdateOffer{"1.0.4", std::move(notes), "https://vorqagent.example/downloads/a.tar.gz", "sig"};
}

struct UpdatesTest : ::testing::Test {
  ShellWorld world;
  ScriptedUpdater updater;
  void SetUp() override {
    hosted_mode = true;
    updater.app = &world.app;
    world.app.shell->splash_state = initial_splash_state("boot", "Starting backend", 4);
  }
  void TearDown() override { hosted_mode = false; }
  platform::Result<json> command(const json& mode) {
    return run_update_command_with(world.app, mode, updater.service());
  }
  int restarts() {
    int n = 0;
    for (const auto& op : world.p.ops()) n += op == "restart /opt/vorq/vorqagent";
    return n;
  }
};

TEST_F(UpdatesTest, LocalModeAnswersManagedWithoutAnyRequest) {
  hosted_mode = false;
  for (const json& mode : {json("install"), json(nullptr), json("check")}) {
    auto answer = command(mode);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"available":false,"current":"1.0.3","managed":true})");
  }
  EXPECT_TRUE(updater.calls.empty());
}

TEST_F(UpdatesTest, CommandAnswersByTheCheckAndInstallsOnlyForExactlyInstall) {
  struct Case {
    const char* name;
    json mode;
    platform::Result<std::optional<UpdateOffer>> check;
    std::string answer;  // JSON, or the failure text
    std::vector<std::string> calls;
    bool restart = false;
  };
  const std::string unreachable = "Couldn't reach vorqagent.example. Check your connection.";
  const Case cases[] = {
      {"no offer", nullptr, std::optional<UpdateOffer>(), R"({"available":false,"current":"1.0.3"})",
       {"build", "check"}},
      {"offer without notes", nullptr, offer(),
       R"({"available":true,"current":"1.0.3","notes":null,"version":"1.0.4"})", {"build", "check"}},
      {"offer with notes", "check", offer("Faster."),
       R"({"available":true,"current":"1.0.3","notes":"Faster.","version":"1.0.4"})", {"build", "check"}},
      {"Install with a capital I only checks", "Install", offer(),
       R"({"available":true,"current":"1.0.3","notes":null,"version":"1.0.4"})", {"build", "check"}},
      {"install as a non-string only checks", json::array({"install"}), offer(),
       R"({"available":true,"current":"1.0.3","notes":null,"version":"1.0.4"})", {"build", "check"}},
      {"a failed check is the fixed text", "install", platform::fail("timed out after 20 s"), unreachable,
       {"build", "check"}},
      {"install", "install", offer(), "null", {"build", "check", "download", "install archive"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updater.calls.clear();
    updater.check_result = c.check;
    const int before = restarts();
    auto answer = command(c.mode);
    EXPECT_EQ(answer ? answer->dump() : answer.error(), c.answer);
    EXPECT_EQ(updater.calls, c.calls);
    EXPECT_EQ(restarts() - before, c.restart ? 1 : 0);
  }
  EXPECT_EQ(updater.limits.back(), std::chrono::seconds(20));
  // The page waits for the answer: the download has a deadline of its own.
  EXPECT_EQ(updater.deadlines, std::vector<std::chrono::seconds>{std::chrono::minutes(10)});
}

TEST_F(UpdatesTest, CommandFailuresAnswerTheUpdatersTextAndNothingRestarts) {
  updater.build_result = platform::fail("The update key is not a minisign public key.");
  EXPECT_EQ(command("install").error(), "The update key is not a minisign public key.");

  updater.build_result = {};
  updater.check_result = offer();
  updater.download_result = platform::fail("The update's signature does not match the download.");
  EXPECT_EQ(command("install").error(), "The update's signature does not match the download.");
  EXPECT_EQ(restarts(), 0);

  updater.download_result = {};
  updater.install_result = platform::fail("The install folder /opt/vorq cannot be written (Permission denied).");
  EXPECT_EQ(command("install").error(), "The install folder /opt/vorq cannot be written (Permission denied).");
  EXPECT_EQ(restarts(), 0);

  updater.install_result = {};
  world.p.fail_operation("restart", "The program /opt/vorq/vorqagent could not be started (No such file).");
  EXPECT_EQ(command("install").error(), "The program /opt/vorq/vorqagent could not be started (No such file).");
}

TEST_F(UpdatesTest, BootCheckShowsTheOfferOnTheSplashBeforeItDownloads) {
  updater.check_result = offer();
  BootUpdateResult result = boot_update_check_with(world.app, updater.service());
  EXPECT_EQ(result.kind, BootUpdateResult::Kind::installed);
  EXPECT_EQ(updater.calls, (std::vector<std::string>{"build", "check", "download_and_install"}));
  EXPECT_EQ(updater.limits.back(), std::chrono::seconds(8));
  // The splash waits on the download: a deadline of a few minutes at most.
  EXPECT_EQ(updater.deadlines, std::vector<std::chrono::seconds>{std::chrono::minutes(5)});
  EXPECT_EQ(restarts(), 1);
  const json& splash = updater.splash_at_download;
  ASSERT_TRUE(splash.is_object()) << splash.dump();
  EXPECT_EQ(splash.value("title", ""), "Updating Vorq to 1.0.4");
  EXPECT_EQ(splash.value("detail", ""), "Downloading the new version.");
  EXPECT_EQ(splash.value("progress", 0.0), 0.3);
  EXPECT_EQ(splash.value("label", ""), "Connecting");
  EXPECT_EQ(splash.value("step", 0), 1);
}

TEST_F(UpdatesTest, BootCheckGivesNoUpdateOrTheUpdatersTextOnEveryFailure) {
  using Kind = BootUpdateResult::Kind;
  const json before = world.app.shell->splash_state;
  BootUpdateResult none = boot_update_check_with(world.app, updater.service());
  EXPECT_EQ(none.kind, Kind::no_update);
  EXPECT_EQ(world.app.shell->splash_state, before);

  updater.check_result = platform::fail("https://vorqagent.example/downloads/latest.json could not be read (x).");
  BootUpdateResult unreachable = boot_update_check_with(world.app, updater.service());
  EXPECT_EQ(unreachable.kind, Kind::failed);
  EXPECT_EQ(unreachable.error, "https://vorqagent.example/downloads/latest.json could not be read (x).");
  EXPECT_EQ(world.app.shell->splash_state, before);

  updater.check_result = offer();
  updater.download_result = platform::fail("The update's signature does not match the download.");
  BootUpdateResult refused = boot_update_check_with(world.app, updater.service());
  EXPECT_EQ(refused.kind, Kind::failed);
  EXPECT_EQ(refused.error, "The update's signature does not match the download.");
  EXPECT_EQ(restarts(), 0);

  updater.build_result = platform::fail("No update address is configured.");
  EXPECT_EQ(boot_update_check_with(world.app, updater.service()).error, "No update address is configured.");
}

}  // namespace
}  // namespace vorq
