#include <cstdint>
#include <string>
#include <vector>

#include "plugins/plugin_support.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {
namespace {

// An envelope as the page's client serialised it: text, an array of bytes, or raw bytes as the whole body.
std::expected<Bytes, std::string> read_envelope(const CommandCall& call) {
  if (const auto* bytes = std::get_if<Bytes>(&call.body())) return *bytes;
  auto value = read_command_arg<Json>(call, "envelope");
  if (!value) return std::unexpected(value.error());
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    return Bytes(text.begin(), text.end());
  }
  auto bytes = read_json<Bytes>(*value);
  if (!bytes) return std::unexpected("invalid envelope: expected text or bytes");
  return *bytes;
}

// An envelope starts with a header line holding a JSON object; anything else is not one.
bool has_envelope_header(const Bytes& envelope) {
  auto end = std::find(envelope.begin(), envelope.end(), std::uint8_t{'\n'});
  auto header = parse_json(std::string_view(reinterpret_cast<const char*>(envelope.data()),
                                            static_cast<std::size_t>(end - envelope.begin())));
  return header && header->is_object();
}

}  // namespace

Plugin sentry(std::shared_ptr<ErrorReportingClient> client) {
  Plugin plugin;
  plugin.name = "sentry";
  plugin.initialize = [client](const ShellHandle&) -> Result<void> {
    if (!client) return fail("the error-reporting bridge needs a running error-reporting client");
    return {};
  };
  plugin.commands["breadcrumb"] = [client](CommandCall call, const CommandScopes&) {
    auto breadcrumb = read_command_arg<Json>(call, "breadcrumb");
    if (!breadcrumb) return detail::reject(std::move(call), breadcrumb.error());
    if (!breadcrumb->is_object()) return detail::reject(std::move(call), "invalid breadcrumb: expected an object");
    client->add_breadcrumb(std::move(*breadcrumb));
    detail::reply_null(std::move(call));
  };
  plugin.commands["envelope"] = [client](CommandCall call, const CommandScopes&) {
    auto envelope = read_envelope(call);
    if (!envelope) return detail::reject(std::move(call), envelope.error());
    if (!has_envelope_header(*envelope))
      return detail::reject(std::move(call), "invalid envelope: the first line is not a JSON object");
    auto sent = client->send_envelope(std::move(*envelope));
    if (!sent) return detail::reject(std::move(call), sent.error().to_string());
    detail::reply_null(std::move(call));
  };
  // What the native side adds to every event, for the page's client to merge into its own.
  plugin.commands["scope"] = [client](CommandCall call, const CommandScopes&) {
    detail::reply_json(std::move(call), client->scope());
  };
  return plugin;
}

}  // namespace shell::plugins
