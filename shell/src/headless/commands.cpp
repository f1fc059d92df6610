// Commands from a page: a test sends them as the web view would and reads the replies the core gave.
#include "state.hpp"

namespace shell::headless {

// answers_ counts every delivery, so a reply counts as answered after the first.
bool PendingReply::answered() const {
  std::lock_guard lock(mutex_);
  return answers_ > 0;
}
std::optional<Reply> PendingReply::reply() const {
  std::lock_guard lock(mutex_);
  return reply_;
}
// Only the first reply is kept; later ones only raise the count, which answer_count shows to a
// test.
void PendingReply::deliver(Reply reply) {
  std::lock_guard lock(mutex_);
  if (answers_++ == 0) reply_ = std::move(reply);
}
int PendingReply::answer_count() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

namespace {

// Records each reply in the shared list under the state's mutex, then hands it on to the pending
// reply. The first lock is released before the pending reply takes its own, so the two mutexes are
// never held together.
class HeadlessChannel final : public detail::ReplyChannel {
 public:
  HeadlessChannel(std::shared_ptr<Headless::State> state, std::shared_ptr<PendingReply> pending, Caller caller)
      : state_(std::move(state)), pending_(std::move(pending)), caller_(std::move(caller)) {}
  void deliver(const std::string& command, Reply reply) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->replies.push_back({command, caller_, reply});
    }
    pending_->deliver(std::move(reply));
  }

 private:
  std::shared_ptr<Headless::State> state_;
  std::shared_ptr<PendingReply> pending_;
  Caller caller_;
};

}  // namespace

// The label fills both of the caller's first fields. The page is filled in only when the window
// has a model with a web view.
std::shared_ptr<PendingReply> Headless::send_command(const std::string& window_label, const std::string& url,
                                                     const std::string& name, CommandBody body) {
  auto app = state_->handle();
  auto pending = std::make_shared<PendingReply>();
  Caller caller{window_label, window_label, url};
  if (auto model = find_model(*state_, window_label); model && model->webview) caller.page = model->webview->page();
  auto channel = std::make_shared<HeadlessChannel>(state_, pending, caller);
  CommandCall call(name, std::move(body), std::move(caller), app, std::move(channel));
  // The web view delivers calls on the main thread.
  auto routed = run_on_main_and_wait(app, [&] { detail::route_command(app, std::move(call)); });
  (void)routed;  // when the loop has ended the dropped call rejects itself
  return pending;
}

// Returns nullopt when no reply comes before the timeout.
std::optional<Reply> Headless::invoke(const std::string& window_label, const std::string& url,
                                      const std::string& name, CommandBody body, std::chrono::milliseconds timeout) {
  auto pending = send_command(window_label, url, name, std::move(body));
  pump_until([&] { return pending->answered(); }, timeout);
  return pending->reply();
}

// Returns a copy taken under the lock, so later replies do not change it.
std::vector<RecordedReply> Headless::replies() const {
  std::lock_guard lock(state_->mutex);
  return state_->replies;
}

}  // namespace shell::headless
