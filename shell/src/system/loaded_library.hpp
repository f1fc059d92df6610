#pragma once
// A library of the system opened when it is first needed rather than at start-up: the program starts without it and
// without the libraries it brings along, and a run that never needs it never loads it. It stays open until the
// process ends, so the functions taken from it stay valid.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace shell::detail {

class LoadedLibrary {
 public:
  // Opens the library by its file name (its soname), wherever the dynamic linker finds libraries. The error names
  // the library and says why it could not be opened.
  static std::expected<LoadedLibrary, std::string> open(const char* name);

  // Points `function`, declared with the type that the library's header gives it, at the library's function of
  // that name, or at the program's own function of that name where the program defines one, as the dynamic linker
  // would bind it had the program been linked with the library. A name the library lacks leaves `function` empty
  // and is reported by bound().
  template <class Function>
  void bind(Function*& function, const char* symbol) {
    function = reinterpret_cast<Function*>(find(symbol));
  }

  // Whether every bind() found its function; the error names the first one missing.
  std::expected<void, std::string> bound() const;

 private:
  LoadedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* find(const char* symbol);

  void* handle_;
  std::string name_;
  std::string missing_;  // the first function not found
};

// What `load` gives (a library's functions, or why not), made once per process by whichever thread asks first and
// kept, a failure included.
template <auto load>
auto load_once() -> std::expected<const typename std::invoke_result_t<decltype(load)>::value_type*, std::string> {
  static const auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace shell::detail
