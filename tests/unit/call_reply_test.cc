#include "platform/call_reply.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "support/headless_platform.h"

namespace vorq::platform {
namespace {

using testing::HeadlessPlatform;

struct Sent {
  bool ok;
  std::string text;
  bool operator==(const Sent&) const = default;
};

// What the page got, and whether the call's message (a token the send
// function holds) is still held.
struct Call {
  std::vector<Sent> sent;
  std::weak_ptr<int> message;
};

Reply reply_for(HeadlessPlatform& p, Call& call) {
  auto message = std::make_shared<int>(0);
  call.message = message;
  return call_reply(p, [&call, message](bool ok, const std::string& text) { call.sent.push_back({ok, text}); });
}

void on_worker(const std::function<void()>& fn) { std::thread(fn).join(); }

// Every way a reply function can end: the page gets exactly one answer, the
// first one given or the no-answer failure, and the call's message is let go
// in the turn that answers it, whichever copies of the reply live on.
TEST(CallReply, EveryCallGetsExactlyOneAnswer) {
  static const struct {
    const char* name;
    // Gives the reply (or drops it) and returns copies the caller keeps.
    std::function<std::vector<Reply>(Reply)> use;
    bool sent_at_once;  // before the loop runs
    Sent expected;
  } kCases[] = {
      {"answered on a worker",
       [](Reply r) {
         on_worker([r] { r(json{{"a", 1}}); });
         return std::vector<Reply>{r};
       },
       false, {true, R"({"a":1})"}},
      {"failed on a worker",
       [](Reply r) {
         on_worker([r] { r(fail("no such thing")); });
         return std::vector<Reply>{};
       },
       false, {false, "no such thing"}},
      {"answered on the loop thread",
       [](Reply r) {
         r(json(nullptr));
         return std::vector<Reply>{r};
       },
       true, {true, "null"}},
      {"answered twice, from two threads",
       [](Reply r) {
         on_worker([r] { r(json("first")); });
         r(json("second"));
         return std::vector<Reply>{r};
       },
       false, {true, R"("first")"}},
      {"dropped on a worker unanswered",
       [](Reply r) {
         on_worker([r = std::move(r)]() mutable { r = nullptr; });
         return std::vector<Reply>{};
       },
       false, {false, kNoAnswer}},
      {"dropped on the loop thread unanswered", [](Reply) { return std::vector<Reply>{}; }, false,
       {false, kNoAnswer}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HeadlessPlatform p;
    Call call;
    auto kept = c.use(reply_for(p, call));
    EXPECT_EQ(call.sent.size(), c.sent_at_once ? 1u : 0u);
    p.run_pending();
    ASSERT_EQ(call.sent.size(), 1u);
    EXPECT_EQ(call.sent[0], c.expected);
    EXPECT_TRUE(call.message.expired()) << "the message outlives its answer";
    for (auto& r : kept) r(json("late"));
    kept.clear();
    p.run_pending();
    EXPECT_EQ(call.sent.size(), 1u);
  }
}

// A loop that never runs again still lets go of the message of a call that
// was never answered.
TEST(CallReply, AnUnansweredCallLetsGoOfItsMessageWhenTheLoopDropsIt) {
  Call call;
  {
    HeadlessPlatform p;
    on_worker([r = reply_for(p, call)]() mutable { r = nullptr; });
    EXPECT_FALSE(call.message.expired());
  }
  EXPECT_TRUE(call.sent.empty());
  EXPECT_TRUE(call.message.expired());
}

}  // namespace
}  // namespace vorq::platform
