/*
 * Registers the "webview" plug-in, whose commands list every window's web view and report where a
 * labelled web view sits in its window. `placement_of` finds the web view by label and pairs its
 * logical bounds with the window's scale factor. The position and size commands multiply by that
 * factor and round to whole physical pixels. Asking for the developer tools is always rejected.
 */
#include <cmath>

#include "core/app_state.hpp"
#include "core/backend.hpp"
#include "plugins/plugin_support.hpp"
#include "plugins/built_in_plugins.hpp"

namespace shell::plugins {
namespace {

// Where the web view of that label is laid out in its window, and the window's scale factor, which turns that into the
// physical pixels the window commands answer in.
struct Placement {
  detail::WebviewBounds bounds;
  // A factor of 1 leaves logical units unchanged.
  double scale = 1;
};

// The search stops at the first window whose web view has the label. From then on, an error
// reading that window's facts or bounds rejects the call instead of trying other windows.
std::expected<Placement, std::string> placement_of(const CommandCall& call) {
  auto label = read_command_arg<std::string>(call, "label");
  if (!label) return std::unexpected(label.error());
  for (const auto& window : call.handle().state().window_snapshot()) {
    auto webview = window->webview();
    // Windows without a web view are skipped.
    if (!webview || webview->label() != *label) continue;
    auto facts = window->facts();
    if (!facts) return std::unexpected(facts.error().to_string());
    auto bounds = window->webview_bounds();
    if (!bounds) return std::unexpected(bounds.error().to_string());
    return Placement{*bounds, facts->scale_factor};
  }
  // Reached when no window's web view carries the label.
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
    auto placed = placement_of(call);
    if (!placed) return detail::reject(std::move(call), placed.error());
    const auto& [bounds, scale] = *placed;
    // For example, a logical offset of 24 at scale 1.5 gives 36 physical pixels. `llround` rounds
    // halves away from zero.
    detail::reply_json(std::move(call), Json{{"x", std::llround(bounds.position.x * scale)},
                                             {"y", std::llround(bounds.position.y * scale)}});
  };
  plugin.commands["webview_size"] = [](CommandCall call, const CommandScopes&) {
    auto placed = placement_of(call);
    if (!placed) return detail::reject(std::move(call), placed.error());
    const auto& [bounds, scale] = *placed;
    // For example, 1000 × 676 logical at scale 1.5 gives 1500 × 1014.
    detail::reply_json(std::move(call), Json{{"width", std::llround(bounds.size.width * scale)},
                                             {"height", std::llround(bounds.size.height * scale)}});
  };
  // A released application carries no developer tools.
  plugin.commands["internal_toggle_devtools"] = [](CommandCall call, const CommandScopes&) {
    detail::reject(std::move(call), "the developer tools are not available in this build");
  };
  return plugin;
}

}  // namespace shell::plugins
