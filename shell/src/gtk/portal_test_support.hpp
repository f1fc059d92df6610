#pragma once
// A desktop portal of the test's own on the session bus, offering (or not) global shortcuts. It runs on a thread
// of its own, so the program under test may wait for it on the main thread.
#include <memory>
#include <string>
#include <vector>

namespace shell::gtk::testing {

class FakePortal {
 public:
  struct Options {
    bool offers_shortcuts = true;  // false: the portal runs, without the global-shortcut interface
    bool grants_keys = true;       // false: every key asked for is answered as taken
  };
  explicit FakePortal(Options options);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // True once the portal's name is owned on the bus.
  bool ready() const;
  // The preferred triggers of the shortcuts bound so far.
  std::vector<std::string> bound_triggers() const;
  // Sends Activated, then Deactivated, for every shortcut bound so far.
  void press_bound_shortcuts();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace shell::gtk::testing
