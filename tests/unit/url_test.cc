#include "platform/url.h"

#include <gtest/gtest.h>

namespace vorq::platform {
namespace {

TEST(ParseUrl, Components) {
  static const struct {
    const char* text;
    const char* scheme;
    const char* username;
    const char* password;  // nullptr: none
    const char* host;
    int port;  // -1: none written (or the default one)
    const char* path;
  } kCases[] = {
      {"http://127.0.0.1:3010/assistant/", "http", "", nullptr, "127.0.0.1", 3010, "/assistant/"},
      {"HTTP://Example.COM", "http", "", nullptr, "example.com", -1, "/"},
      {"https://vorqagent.example:443/x", "https", "", nullptr, "vorqagent.example", -1, "/x"},
      {"http://127.0.0.1:80/", "http", "", nullptr, "127.0.0.1", -1, "/"},
      {"http://127.0.0.1:03010/", "http", "", nullptr, "127.0.0.1", 3010, "/"},
      {"http://127.0.0.1:/", "http", "", nullptr, "127.0.0.1", -1, "/"},
      {"http://user@127.0.0.1:3010/", "http", "user", nullptr, "127.0.0.1", 3010, "/"},
      {"http://user:@127.0.0.1:3010/", "http", "user", "", "127.0.0.1", 3010, "/"},
      {"http://:pw@127.0.0.1:3010/", "http", "", "pw", "127.0.0.1", 3010, "/"},
      {"http://a@b@127.0.0.1/", "http", "a@b", nullptr, "127.0.0.1", -1, "/"},
      {"http://[::1]:3010/x", "http", "", nullptr, "[::1]", 3010, "/x"},
      {"vorq://app/index.html", "vorq", "", nullptr, "app", -1, "/index.html"},
      {"about:blank", "about", "", nullptr, "", -1, "blank"},
      {"http://h/a/./b/../c", "http", "", nullptr, "h", -1, "/a/c"},
      {"http://h/companion/%2e%2e/x", "http", "", nullptr, "h", -1, "/x"},
      {"http://h/a/..", "http", "", nullptr, "h", -1, "/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto u = parse_url(c.text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->username, c.username);
    if (c.password) {
      ASSERT_TRUE(u->password);
      EXPECT_EQ(*u->password, c.password);
    } else {
      EXPECT_FALSE(u->password);
    }
    EXPECT_EQ(u->host, c.host);
    if (c.port < 0) {
      EXPECT_FALSE(u->port);
    } else {
      ASSERT_TRUE(u->port);
      EXPECT_EQ(*u->port, c.port);
    }
    EXPECT_EQ(u->path, c.path);
  }
}

TEST(ParseUrl, QueryAndFragment) {
  auto u = parse_url("http://h/p?q=1#frag?x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/p");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "frag?x");
}

TEST(ParseUrl, RefusesWhatItDoesNotUnderstand) {
  for (const char* text : {"", "/relative", "127.0.0.1:3010", "http:127.0.0.1", "http:/127.0.0.1/", "http:///x",
                           "http://h:99999/", "http://h:12a/", "http://h o/", " http://h/", "http://h/\n",
                           "http://h\\x/", "http://[zz]/", "http://ex%41mple/", "1http://h/", "http://h\xc3\xa9/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_url(text));
  }
}

TEST(Origin, TuplesAndOpaque) {
  EXPECT_EQ(origin_of("http://127.0.0.1:3010/a").serialize(), "http://127.0.0.1:3010");
  EXPECT_EQ(origin_of("https://vorqagent.example:443/a").serialize(), "https://vorqagent.example");
  EXPECT_EQ(origin_of("vorq://app/index.html").serialize(), "vorq://app");
  EXPECT_EQ(origin_of("http://127.0.0.1:3010/a"), origin_of("http://127.0.0.1:3010/b?c"));
  EXPECT_EQ(origin_of("http://127.0.0.1/"), origin_of("http://127.0.0.1:80/"));
  EXPECT_FALSE(origin_of("http://127.0.0.1:3010/") == origin_of("http://127.0.0.1:3011/"));
  EXPECT_FALSE(origin_of("http://127.0.0.1:3010/") == origin_of("https://127.0.0.1:3010/"));
  EXPECT_FALSE(origin_of("http://127.0.0.1:3010/") == origin_of("http://localhost:3010/"));
  // Opaque origins equal nothing, themselves included.
  for (const char* text : {"about:blank", "data:text/html,x", "mailto:a@b", "file:///etc/passwd", "not a url"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(origin_of(text).opaque);
    EXPECT_FALSE(origin_of(text) == origin_of(text));
  }
}

TEST(Origin, AppPages) {
  EXPECT_TRUE(is_app_page(*parse_url("vorq://app/index.html")));
  EXPECT_TRUE(is_app_page(*parse_url("VORQ://APP/logs.html")));
  EXPECT_FALSE(is_app_page(*parse_url("vorq://localhost/")));
  EXPECT_FALSE(is_app_page(*parse_url("http://app/")));
  EXPECT_FALSE(is_app_page(*parse_url("http://vorq.localhost/")));
}

}  // namespace
}  // namespace vorq::platform
