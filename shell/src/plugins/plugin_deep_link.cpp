/*
 * Gathers the URLs the application is asked to open, from its launch arguments and from run
 * events, and hands them in batches to one listener. Plug-in initialization registers a per-app
 * DeepLinkState holding the configured schemes and an OpenedUrls queue. The queue keeps batches
 * until a listener registers and remembers the latest batch for get_current. The listen and
 * deliver functions fail while the plug-in is unregistered. link_schemes falls back to reading the
 * configuration when no state exists yet.
 */
#include <algorithm>
#include <cctype>
#include "shell/format.hpp"

#include "plugins/opened_urls.hpp"
#include "plugins/plugin_support.hpp"
#include "plugins/single_instance.hpp"
#include "core/context_access.hpp"
#include "shell/deep_link.hpp"
#include "shell/launch.hpp"
#include "shell/plugins.hpp"
#include "shell/url.hpp"

namespace shell {
namespace {

struct DeepLinkState {
  explicit DeepLinkState(std::vector<std::string> configured) : schemes(std::move(configured)) {}
  // read_config lower-cases the schemes, and launch URLs are matched against them as stored.
  const std::vector<std::string> schemes;  // lower case
  detail::OpenedUrls urls;
};

// A scheme must start with a letter, followed by letters, digits, '+', '-' or '.'. For example
// "1bad" fails on its first character.
bool is_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  return std::ranges::all_of(text, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// {"desktop":{"schemes":["kestrelon","webcal"]}}; no entry means no schemes.
std::expected<std::vector<std::string>, std::string> read_config(const Json* entry) {
  std::vector<std::string> schemes;
  // A missing or null entry, or a missing or null desktop key, gives an empty list. A desktop
  // object without "schemes" is an error.
  if (entry == nullptr || entry->is_null()) return schemes;
  if (!entry->is_object()) return std::unexpected("expected an object");
  auto desktop = entry->find("desktop");
  if (desktop == entry->end() || desktop->is_null()) return schemes;
  if (!desktop->is_object()) return std::unexpected("desktop: expected an object");
  auto listed = desktop->find("schemes");
  if (listed == desktop->end()) return std::unexpected("desktop: missing field `schemes`");
  if (!listed->is_array()) return std::unexpected("desktop.schemes: expected an array of schemes");
  for (const auto& scheme : *listed) {
    if (!scheme.is_string() || !is_scheme(scheme.get<std::string>()))
      return std::unexpected(shell::format("desktop.schemes: not a URL scheme: {}", scheme.dump()));
    auto lower = scheme.get<std::string>();
    // The lambda takes unsigned char so that std::tolower never receives a negative value.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    schemes.push_back(std::move(lower));
  }
  return schemes;
}

Result<std::shared_ptr<DeepLinkState>> state_of(const ShellHandle& app) {
  auto state = managed_state<DeepLinkState>(app);
  if (!state) return fail("the deep-link plug-in is not registered");
  return state;
}

}  // namespace

// Registered state wins. Otherwise the configuration is parsed on the spot, and an invalid
// configuration yields an empty list instead of an error.
std::vector<std::string> detail::link_schemes(const ShellHandle& app) {
  if (auto state = managed_state<DeepLinkState>(app)) return state->schemes;
  return read_config(detail::plugin_config(app, "deep-link")).value_or(std::vector<std::string>());
}

Result<void> listen_opened_urls(const ShellHandle& app, std::function<void(const std::string& urls)> handler) {
  auto state = state_of(app);
  if (!state) return std::unexpected(state.error());
  (*state)->urls.listen(std::move(handler));
  return {};
}

Result<void> deliver_opened_urls(const ShellHandle& app, const std::vector<std::string>& urls) {
  auto state = state_of(app);
  if (!state) return std::unexpected(state.error());
  // Empty batches are dropped, so the listener never receives one.
  if (!urls.empty()) (*state)->urls.deliver(urls);
  return {};
}

Result<void> deliver_launch_arguments(const ShellHandle& app, const std::vector<std::string>& arguments) {
  auto state = state_of(app);
  if (!state) return std::unexpected(state.error());
  const auto& schemes = (*state)->schemes;
  std::vector<std::string> urls;
  // What is ignored here is said once, where the start's arguments are routed.
  for (const auto& argument : arguments) {
    if (read_launch_argument(argument, schemes).kind != LaunchArgumentKind::Url) continue;
    auto url = parse_url(argument);
    if (url && std::ranges::find(schemes, url->scheme) != schemes.end()) urls.push_back(argument);
  }
  if (!urls.empty()) (*state)->urls.deliver(urls);
  return {};
}

Plugin plugins::deep_link() {
  Plugin plugin;
  plugin.name = "deep-link";
  plugin.initialize = [](const ShellHandle& app) -> Result<void> {
    auto schemes = read_config(detail::plugin_config(app, "deep-link"));
    if (!schemes) return fail(shell::format("invalid configuration of plug-in deep-link: {}", schemes.error()));
    // The registration fails when state of this type already exists, which turns a second
    // registration into an error.
    if (!register_managed_state<DeepLinkState>(app, std::move(*schemes)))
      return fail("the deep-link plug-in is registered twice");
    // The links this process was started with: kept until a listener registers. A later start's arguments go to
    // the running instance through the single-instance plug-in instead.
    auto arguments = detail::own_hand_over().args;
    // The first hand-over argument is the program path, which is removed before the arguments are
    // scanned for URLs.
    if (!arguments.empty()) arguments.erase(arguments.begin());  // the program's path
    return deliver_launch_arguments(app, arguments);
  };
  plugin.on_run_event = [](const ShellHandle& app, const RunEvent& event) {
    // Opened events read from arguments are skipped. Their URLs come through
    // deliver_launch_arguments with scheme filtering, so passing them here too would deliver them
    // twice.
    if (const auto* opened = std::get_if<OpenedEvent>(&event); opened && !opened->from_arguments)
      (void)deliver_opened_urls(app, opened->urls);
  };
  plugin.commands["get_current"] = [](CommandCall call, const CommandScopes&) {
    auto state = state_of(call.handle());
    if (!state) return detail::reject(std::move(call), state.error().to_string());
    auto current = (*state)->urls.current();
    // With no batch delivered yet, the reply is null.
    detail::reply_json(std::move(call), current ? Json(*current) : Json(nullptr));
  };
  return plugin;
}

}  // namespace shell
