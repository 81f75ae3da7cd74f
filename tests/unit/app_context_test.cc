/*
 * Checks the app context built from the embedded assets. It covers the single splash window and
 * its look, the product, identifier, capability and updater settings, the package name and
 * version, and the default icon. It also checks that semantic versions parse strictly and order by
 * precedence. The context is generated once and shared, so each test only reads it.
 */
#include <gtest/gtest.h>

#include "app_context.h"

namespace vorq {
namespace {

const AppContext& context() {
  static const AppContext c = generate_app_context(embedded_assets());
  return c;
}

TEST(AppContext, DeclaresOnlyTheSplashWindowAsConfigured) {
  const auto& windows = context().config.windows;
  ASSERT_EQ(windows.size(), 1u);
  const WindowConfig& w = windows[0];
  EXPECT_EQ(w.label, "splash");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "VorqAgent");
  EXPECT_EQ(w.width, 500.0);
  EXPECT_EQ(w.height, 312.0);
  EXPECT_TRUE(w.centered);
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.skip_taskbar);
  ASSERT_TRUE(w.background.has_value());
  // Alpha 0 gives a fully transparent background, matching the transparent, undecorated splash.
  EXPECT_EQ(w.background->a, 0);
  ASSERT_TRUE(w.inspector.has_value());
  EXPECT_FALSE(*w.inspector);
}

TEST(AppContext, ConfigurationAndPackageFacts) {
  const auto& c = context();
  EXPECT_EQ(c.config.product_name, "Vorq Agent");
  EXPECT_EQ(c.config.identifier, "com.vorqagent.app");
  EXPECT_EQ(c.config.capabilities, (std::vector<std::string>{"default", "owner-developer"}));
  EXPECT_TRUE(c.config.global_page_api);
  EXPECT_FALSE(c.config.security.csp.has_value());
  EXPECT_FALSE(c.config.security.freeze_prototype);
  ASSERT_EQ(c.config.updater.endpoints.size(), 1u);
  EXPECT_EQ(c.config.updater.endpoints[0], "https://vorqagent.example/downloads/latest.json");
  EXPECT_EQ(c.config.updater.install_mode, "passive");
  // Only the key's length is checked, not its content.
  EXPECT_EQ(c.config.updater.pubkey.size(), 152u);
  EXPECT_EQ(c.package.name, "Vorq Agent");
  EXPECT_EQ(c.package.version.text(), "1.0.3");
  EXPECT_EQ(c.package.version.major, 1u);
  EXPECT_EQ(c.package.version.patch, 3u);
  EXPECT_EQ(c.package.description, "VorqAgent desktop window");
  EXPECT_EQ(c.package.package_name, "vorqagent-desktop");
  ASSERT_TRUE(c.default_icon.has_value());
  // The icon holds four RGBA bytes per pixel, so a 32 by 32 icon would need 32 * 32 * 4 = 4096
  // bytes.
  EXPECT_EQ(c.default_icon->rgba.size(), std::size_t(c.default_icon->width) * c.default_icon->height * 4);
}

TEST(SemVer, ParsesStrictlyAndOrdersByPrecedence) {
  static const struct {
    const char* text;
    bool valid;
  } kParse[] = {
      {"1.0.3", true},      {"0.0.0", true},   {"1.2.3-rc.1", true}, {"1.2.3-rc.1+b.5", true}, {"1.2.3+001", true},
      {"1.2", false},       {"1.2.3.4", false}, {"01.2.3", false},   {"1.2.3-01", false},      {"1.2.3-", false},
      {"v1.2.3", false},    {"", false},       {"1..3", false},      {"1.2.3-a..b", false},
  };
  for (const auto& c : kParse) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_semver(c.text).has_value(), c.valid);
  }
  static const struct {
    const char *a, *b;
    int order;
  } kOrder[] = {
      {"1.0.3", "1.0.4", -1},       {"1.10.0", "1.9.0", 1},      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0+a", "1.0.0+b", 0},
  };
  for (const auto& c : kOrder) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // Each pair is compared both ways, so the order is antisymmetric. The dereferences assume
    // every ordering string parses.
    EXPECT_EQ(compare_semver(*parse_semver(c.a), *parse_semver(c.b)), c.order);
    EXPECT_EQ(compare_semver(*parse_semver(c.b), *parse_semver(c.a)), -c.order);
  }
}

}  // namespace
}  // namespace vorq
