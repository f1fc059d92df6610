#pragma once
// Template bodies of shell/app.hpp.
#include <future>

namespace shell {

template <class F>
auto run_on_main_and_wait(const ShellHandle& app, F work) -> Result<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  if (in_main_thread(app)) {
    if constexpr (std::is_void_v<T>) {
      work();
      return {};
    } else {
      return work();
    }
  }
  auto promise = std::make_shared<std::promise<T>>();
  auto result = promise->get_future();
  // The queued work holds the only promise, so dropping it unrun breaks the promise and ends the wait.
  auto posted = post_to_main_thread(app, [promise = std::move(promise), work = std::move(work)]() mutable {
    if constexpr (std::is_void_v<T>) {
      work();
      promise->set_value();
    } else {
      promise->set_value(work());
    }
  });
  if (!posted) return std::unexpected(posted.error());
  try {
    if constexpr (std::is_void_v<T>) {
      result.get();
      return {};
    } else {
      return result.get();
    }
  } catch (const std::future_error&) {
    // The loop ended and dropped the work unrun.
    return fail("the main thread ended before it ran the work");
  }
}

}  // namespace shell
