// How the shell reads the in-app browser helper's report of a page's request
// for a new window: a report it cannot read is refused, never taken for a
// request without a size (which would load its address in the browser).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/gtk/gtk_web_wire.h"

namespace vorq::platform::gtk {
namespace {

using nlohmann::json;

TEST(WebWirePopup, OnlyAReportWithAnAddressAndAYesOrNoSizeIsARequest) {
  static const struct {
    const char* name;
    json message;
    bool read;
    bool sized;
  } kCases[] = {
      {"sized", {{"ev", "popup"}, {"id", 1}, {"url", "https://a.test/"}, {"sized", true}}, true, true},
      {"unsized", {{"ev", "popup"}, {"id", 1}, {"url", "https://a.test/"}, {"sized", false}}, true, false},
      {"size missing", {{"ev", "popup"}, {"id", 1}, {"url", "https://a.test/"}}, false, false},
      {"size a text", {{"ev", "popup"}, {"id", 1}, {"url", "https://a.test/"}, {"sized", "false"}}, false, false},
      {"size a number", {{"ev", "popup"}, {"id", 1}, {"url", "https://a.test/"}, {"sized", 0}}, false, false},
      {"size null", {{"ev", "popup"}, {"id", 1}, {"url", "https://a.test/"}, {"sized", nullptr}}, false, false},
      {"address missing", {{"ev", "popup"}, {"id", 1}, {"sized", false}}, false, false},
      {"address a number", {{"ev", "popup"}, {"id", 1}, {"url", 7}, {"sized", false}}, false, false},
      {"an unreadable line", json::object(), false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto request = wire::popup_request(c.message);
    ASSERT_EQ(request.has_value(), c.read);
    if (!request) continue;
    EXPECT_EQ(request->url, "https://a.test/");
    EXPECT_EQ(request->sized, c.sized);
  }
}

}  // namespace
}  // namespace vorq::platform::gtk
