#include <cmath>

#include "core/app_state.hpp"
#include "core/backend.hpp"
#include "plugins/plugin_support.hpp"
#include "plugins/built_in_plugins.hpp"

namespace shell::plugins {
namespace {

// Each window holds one web view that fills its inner area.
std::expected<detail::WindowFacts, std::string> facts_of_webview(const CommandCall& call) {
  auto label = read_command_arg<std::string>(call, "label");
  if (!label) return std::unexpected(label.error());
  for (const auto& window : call.handle().state().window_snapshot()) {
    auto webview = window->webview();
    if (!webview || webview->label() != *label) continue;
    auto facts = window->facts();
    if (!facts) return std::unexpected(facts.error().to_string());
    return *facts;
  }
  return std::unexpected("webview not found");
}

}  // namespace

Plugin webview() {
  Plugin plugin;
  plugin.name = "webview";
  plugin.commands["get_all_webviews"] = [](CommandCall call, const CommandScopes&) {
    Json all = Json::array();
    for (const auto& window : call.handle().state().window_snapshot())
      if (auto webview = window->webview())
        all.push_back(Json{{"windowLabel", webview->window_label()}, {"label", webview->label()}});
    detail::reply_json(std::move(call), std::move(all));
  };
  plugin.commands["webview_position"] = [](CommandCall call, const CommandScopes&) {
    auto facts = facts_of_webview(call);
    if (!facts) return detail::reject(std::move(call), facts.error());
    detail::reply_json(std::move(call), Json{{"x", 0}, {"y", 0}});
  };
  plugin.commands["webview_size"] = [](CommandCall call, const CommandScopes&) {
    auto facts = facts_of_webview(call);
    if (!facts) return detail::reject(std::move(call), facts.error());
    auto scale = facts->scale_factor;
    detail::reply_json(std::move(call), Json{{"width", std::llround(facts->inner_size.width * scale)},
                                             {"height", std::llround(facts->inner_size.height * scale)}});
  };
  // A released application carries no developer tools.
  plugin.commands["internal_toggle_devtools"] = [](CommandCall call, const CommandScopes&) {
    detail::reject(std::move(call), "the developer tools are not available in this build");
  };
  return plugin;
}

}  // namespace shell::plugins
