#pragma once
// Kernel variables by name, as the system's sysctlbyname gives them. On Linux the core answers the few names
// the application asks for with the nearest facts; the headless backend answers what a test scripted.
#include <cstddef>

namespace shell {

// With value null, *size receives the length of the variable's value. Otherwise the value is copied into
// value, whose room *size gives, and *size receives the length copied. Returns 0, or -1 with errno set:
// ENOENT for an unknown name, ENOMEM when the room is too small, EINVAL for a null name or size.
int sysctlbyname(const char* name, void* value, std::size_t* size);

}  // namespace shell
