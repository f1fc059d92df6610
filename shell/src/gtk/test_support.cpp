#include "gtk/test_support.hpp"

#include <memory>

#include "gtk/glib_ptr.hpp"

namespace shell::gtk::testing {

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A short timer keeps the blocking iteration from sleeping past the deadline.
    const guint wake = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    if (GSource* source = g_main_context_find_source_by_id(nullptr, wake)) g_source_destroy(source);
  }
  return true;
}

void pump_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  pump_until([&] { return std::chrono::steady_clock::now() >= until; }, duration + std::chrono::seconds(1));
}

Json run_page_script(WebKitWebView* view, const std::string& body, const char* world,
                     std::chrono::milliseconds limit) {
  struct Outcome {
    bool done = false;
    Json value;
  };
  auto outcome = std::make_shared<Outcome>();
  const std::string wrapped =
      "try { const __result = await (async () => {" + body +
      "})(); return JSON.stringify({ value: __result === undefined ? null : __result }); }"
      " catch (error) { return JSON.stringify({ error: String(error && error.message !== undefined ?"
      " error.message : error) }); }";
  auto* holder = std::make_unique<std::shared_ptr<Outcome>>(outcome).release();
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, world, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
        auto& out = **held;
        GError* raw_error = nullptr;
        GObjectPtr<JSCValue> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
        GErrorPtr error(raw_error);
        out.done = true;
        if (!value) {
          out.value = Json{{"error", error ? error->message : "no result"}};
          return;
        }
        GCharPtr text(jsc_value_to_string(value.get()));
        auto parsed = Json::parse(text ? text.get() : "", nullptr, false);
        out.value = parsed.is_discarded() ? Json{{"error", "unreadable result"}} : parsed;
      },
      holder);
  if (!pump_until([&] { return outcome->done; }, limit)) return Json{{"error", "timeout"}};
  return outcome->value;
}

}  // namespace shell::gtk::testing
