// Preloaded into a program under the start-up bench (LD_PRELOAD), the same way into the real program and into the
// bare window: it reports on a file descriptor when the first page a web view loads has finished loading
// ("loaded") and when its first frame has been drawn ("drawn"), so both sides are timed to the same points
// without changing either. It links to nothing beyond the C library and finds
// the engine's functions in the program once the program has them; it takes itself out of the environment at
// once, so what the program starts (the engine's processes, the crash companion) runs without it.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* FD_VARIABLE = "KESTRELON_STARTUP_PROBE_FD";
constexpr int LOAD_FINISHED = 3;  // WEBKIT_LOAD_FINISHED

int report_fd = -1;
bool watching = false;
bool loaded = false;

using Callback = void (*)();
using ConnectData = unsigned long (*)(void* instance, const char* signal, Callback handler, void* data,
                                      void (*destroy)(void*, void*), int flags);
using AsyncReady = void (*)(void* source, void* result, void* data);
using CallAsync = void (*)(void* view, const char* body, long length, void* arguments, const char* world,
                           const char* source_uri, void* cancellable, AsyncReady callback, void* data);
using CallFinish = void* (*)(void* view, void* result, void** error);
using LoadUri = void (*)(void* view, const char* uri);

template <class Function>
Function engine(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_DEFAULT, name));
}

template <std::size_t size>
void report(const char (&line)[size]) {
  if (report_fd >= 0) (void)::write(report_fd, line, size - 1);
}

void drawn(void* view, void* result, void*) {
  void* error = nullptr;
  if (auto finish = engine<CallFinish>("webkit_web_view_call_async_javascript_function_finish"))
    (void)finish(view, result, &error);  // left as it is: the process is measured, then ended
  report("drawn\n");
  ::close(report_fd);
  report_fd = -1;
}

// The page has loaded: once two animation frames have passed, its first frame is on the screen.
void load_changed(void* view, int event, void*) {
  if (event != LOAD_FINISHED || loaded || report_fd < 0) return;
  loaded = true;
  report("loaded\n");
  if (auto call = engine<CallAsync>("webkit_web_view_call_async_javascript_function"))
    call(view, "return new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));", -1,
         nullptr, nullptr, nullptr, nullptr, &drawn, nullptr);
}

__attribute__((constructor)) void take_over() {
  if (const char* fd = std::getenv(FD_VARIABLE)) {
    report_fd = std::atoi(fd);
    ::fcntl(report_fd, F_SETFD, FD_CLOEXEC);
  }
  ::unsetenv(FD_VARIABLE);
  ::unsetenv("LD_PRELOAD");
}

}  // namespace

// Both programs start their first page with this call.
extern "C" __attribute__((visibility("default"))) void webkit_web_view_load_uri(void* view, const char* uri) {
  static const auto real = reinterpret_cast<LoadUri>(::dlsym(RTLD_NEXT, "webkit_web_view_load_uri"));
  if (!watching && report_fd >= 0) {
    watching = true;
    if (auto connect = engine<ConnectData>("g_signal_connect_data"))
      connect(view, "load-changed", reinterpret_cast<Callback>(&load_changed), nullptr, nullptr, 0);
  }
  if (real != nullptr) real(view, uri);
}
