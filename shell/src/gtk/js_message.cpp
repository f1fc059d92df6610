#include "gtk/js_message.hpp"

#include <cstring>

namespace shell::gtk {
namespace {

GObjectPtr<JSCValue> property(JSCValue* object, const char* name) {
  return GObjectPtr<JSCValue>(jsc_value_object_get_property(object, name));
}

Bytes copy_bytes(const void* data, std::size_t size) {
  const auto* begin = static_cast<const std::uint8_t*>(data);
  return Bytes(begin, begin + size);
}

}  // namespace

std::expected<BridgeMessage, std::string> read_bridge_message(JSCValue* message) {
  if (message == nullptr || !jsc_value_is_object(message)) return std::unexpected("the message is not an object");
  auto cmd = property(message, "cmd");
  if (!cmd || !jsc_value_is_string(cmd.get())) return std::unexpected("the command name is not a string");
  GCharPtr name(jsc_value_to_string(cmd.get()));
  BridgeMessage result{name ? std::string(name.get()) : std::string(), Json::object()};

  // The engine's message channel turns typed arrays into plain objects, so bytes travel as base64 text,
  // which both sides encode and decode natively.
  auto bytes = property(message, "bytes");
  if (bytes && jsc_value_is_string(bytes.get())) {
    GCharPtr text(jsc_value_to_string(bytes.get()));
    gsize size = 0;
    GCharPtr decoded(reinterpret_cast<char*>(g_base64_decode(text ? text.get() : "", &size)));
    result.body = copy_bytes(decoded.get(), size);
    return result;
  }
  // Arguments travel as JSON text, which keeps the order of their keys.
  auto json = property(message, "json");
  if (!json || !jsc_value_is_string(json.get())) return std::unexpected("the command arguments are missing");
  GCharPtr text(jsc_value_to_string(json.get()));
  auto parsed = parse_json(text ? text.get() : "");
  if (!parsed) return std::unexpected("the command arguments are not JSON: " + parsed.error());
  if (parsed->is_null()) *parsed = Json::object();
  if (!parsed->is_object()) return std::unexpected("the command arguments must be an object or bytes");
  result.body = std::move(*parsed);
  return result;
}

GObjectPtr<JSCValue> make_reply_value(JSCContext* context, Reply reply) {
  if (auto* bytes = std::get_if<Bytes>(&reply)) {
    GCharPtr text(g_base64_encode(bytes->data(), bytes->size()));
    GObjectPtr<JSCValue> object(jsc_value_new_object(context, nullptr, nullptr));
    GObjectPtr<JSCValue> encoded(jsc_value_new_string(context, text.get()));
    jsc_value_object_set_property(object.get(), "b", encoded.get());
    return object;
  }
  if (auto* rejection = std::get_if<Rejection>(&reply)) {
    GObjectPtr<JSCValue> object(jsc_value_new_object(context, nullptr, nullptr));
    GObjectPtr<JSCValue> text(jsc_value_new_string_from_bytes(
        context, GBytesPtr(g_bytes_new(rejection->text.data(), rejection->text.size())).get()));
    jsc_value_object_set_property(object.get(), "e", text.get());
    return object;
  }
  // JSON goes as its text; the bridge has the engine parse it, so nothing is ever built as script.
  const std::string text = std::get<Json>(reply).dump(-1, ' ', false, Json::error_handler_t::replace);
  GObjectPtr<JSCValue> object(jsc_value_new_object(context, nullptr, nullptr));
  GObjectPtr<JSCValue> value(jsc_value_new_string_from_bytes(context, GBytesPtr(g_bytes_new(text.data(), text.size())).get()));
  jsc_value_object_set_property(object.get(), "v", value.get());
  return object;
}

}  // namespace shell::gtk
