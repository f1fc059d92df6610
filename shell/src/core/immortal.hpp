#pragma once
// Process-wide objects that outlive every thread: worker threads may still use them while the process exits,
// and what they hold stays reachable to the leak checker.
#include <utility>

namespace shell::detail {

template <class T>
union Immortal {
  template <class... Args>
  explicit Immortal(Args&&... args) : value(std::forward<Args>(args)...) {}
  ~Immortal() {}  // never destroyed
  T value;
};

}  // namespace shell::detail
