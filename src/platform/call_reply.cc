#include "platform/call_reply.h"

#include <atomic>
#include <memory>

namespace vorq::platform {
namespace {

// `send` is used on the event-loop thread, and by the destructor, which runs
// wherever the last copy of the reply goes, after every other use.
struct PendingAnswer {
  Platform* platform;
  SendAnswer send;
  // Set by the first reply, on whichever thread: a later one, even on the
  // loop thread while the first is still on its way, is dropped.
  std::atomic<bool> given{false};

  PendingAnswer(Platform* p, SendAnswer s) : platform(p), send(std::move(s)) {}
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  ~PendingAnswer() {
    if (send) platform->post([send = std::move(send)] { send(false, kNoAnswer); });
  }

  void answer(bool ok, const std::string& text) {
    if (!send) return;
    SendAnswer once = std::move(send);
    send = nullptr;
    once(ok, text);
  }
};

}  // namespace

std::string answer_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

Reply call_reply(Platform& p, SendAnswer send) {
  auto pending = std::make_shared<PendingAnswer>(&p, std::move(send));
  return [pending](Result<json> r) {
    if (pending->given.exchange(true)) return;
    bool ok = r.has_value();
    std::string text = ok ? answer_text(*r) : r.error();
    if (pending->platform->on_loop_thread()) {
      pending->answer(ok, text);
      return;
    }
    pending->platform->post([pending, ok, text = std::move(text)] { pending->answer(ok, text); });
  };
}

}  // namespace vorq::platform
