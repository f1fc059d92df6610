// The system's wake notification: observers the application registered, called when the test says the computer
// woke.
#include "headless/state.hpp"

namespace shell::headless {

Result<void> observe_system_wake(Headless::State& state, std::function<void()> observer) {
  if (auto failure = state.failure(Operation::ObserveSystemWake)) return std::unexpected(*failure);
  std::lock_guard lock(state.mutex);
  state.wake_observers.push_back(std::move(observer));
  return {};
}

void Headless::simulate_system_wake() {
  std::vector<std::function<void()>> observers;
  {
    std::lock_guard lock(state_->mutex);
    observers = state_->wake_observers;
  }
  for (const auto& observer : observers) observer();
}

std::size_t Headless::system_wake_observers() const {
  std::lock_guard lock(state_->mutex);
  return state_->wake_observers.size();
}

}  // namespace shell::headless
