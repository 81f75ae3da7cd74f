// What the program and its tests' build take from their profiles.
#include "app/build_profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>

namespace vorq {
namespace {

// Returns nullopt when the variable is unset but an empty string when it is set to empty, so the
// last case can tell the two apart.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// A nullopt value unsets the variable; any other value overwrites it, since the third argument to
// setenv is 1.
void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(BuildProfile, TheShellsWindowsServeAnInspectorOnlyWhereTheProfileAsks) {
  constexpr const char* kHttp = "WEBKIT_INSPECTOR_HTTP_SERVER";
  constexpr const char* kServer = "WEBKIT_INSPECTOR_SERVER";
  constexpr const char* kTest = "VORQ_TEST_INSPECTOR_HTTP_SERVER";
  const BuildProfile release{};
  // Only this profile names a test variable; release keeps the default.
  const BuildProfile tests{.inspector_variable = kTest};
  struct Case {
    const char* what;
    const BuildProfile& profile;
    std::optional<std::string> http, server, test;  // before
    // The expected HTTP variable after the call; the server variable is expected unset in every
    // case.
    std::optional<std::string> http_after;
  };
  const Case cases[] = {
      {"the session's variables, the program", release, "127.0.0.1:9222", "127.0.0.1:9223", std::nullopt, std::nullopt},
      {"the tests' variable, the program", release, std::nullopt, std::nullopt, "127.0.0.1:9224", std::nullopt},
      {"the session's variables, the tests' build", tests, "127.0.0.1:9222", "127.0.0.1:9223", std::nullopt,
       std::nullopt},
      {"the tests' variable, the tests' build", tests, "127.0.0.1:9222", "127.0.0.1:9223", "127.0.0.1:9224",
       "127.0.0.1:9224"},
      {"the tests' variable empty", tests, std::nullopt, std::nullopt, "", std::nullopt},
  };
  // The process environment is saved here and restored after the loop. The loop uses only EXPECT
  // checks, which do not return early, so the restore always runs.
  const auto saved = std::make_tuple(env(kHttp), env(kServer), env(kTest));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_env(kHttp, c.http);
    set_env(kServer, c.server);
    set_env(kTest, c.test);
    keep_inspector_off(c.profile);
    EXPECT_EQ(env(kHttp), c.http_after);
    EXPECT_EQ(env(kServer), std::nullopt);
  }
  set_env(kHttp, std::get<0>(saved));
  set_env(kServer, std::get<1>(saved));
  set_env(kTest, std::get<2>(saved));
}

}  // namespace
}  // namespace vorq
