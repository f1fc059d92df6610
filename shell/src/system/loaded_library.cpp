#include "system/loaded_library.hpp"

#include <dlfcn.h>

#include "shell/format.hpp"

namespace shell::detail {

std::expected<LoadedLibrary, std::string> LoadedLibrary::open(const char* name) {
  // Bound now, so that a missing function shows here rather than as a crash in the middle of a call.
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(shell::format("cannot load {}: {}", name, why != nullptr ? why : "unknown error"));
  }
  return LoadedLibrary(handle, name);
}

namespace {

// Whether `address` lies in the program file itself rather than in a library it loaded.
bool in_program(void* address) {
  static const void* const program_base = [] {
    Dl_info self{};
    return ::dladdr(reinterpret_cast<void*>(&in_program), &self) != 0 ? self.dli_fbase : nullptr;
  }();
  Dl_info info{};
  return program_base != nullptr && ::dladdr(address, &info) != 0 && info.dli_fbase == program_base;
}

}  // namespace

void* LoadedLibrary::find(const char* symbol) {
  void* found = ::dlsym(handle_, symbol);
  if (found == nullptr && missing_.empty()) missing_ = symbol;
  // Only the program's own definition comes first: another library of the same names (a second build of it that
  // something else loaded) must not be mixed with this one.
  if (void* own = ::dlsym(RTLD_DEFAULT, symbol); found != nullptr && own != nullptr && in_program(own)) return own;
  return found;
}

std::expected<void, std::string> LoadedLibrary::bound() const {
  if (missing_.empty()) return {};
  return std::unexpected(shell::format("{} has no function {}", name_, missing_));
}

}  // namespace shell::detail
