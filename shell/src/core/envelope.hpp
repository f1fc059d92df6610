#pragma once
// Envelopes as the error-reporting service reads them, and the service's size limits each is held to. An envelope
// is a header line (a JSON object), then items: each an item header line (a JSON object with the item's "type"
// and, usually, its "length" in bytes) and the item's payload, ended by a newline.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.hpp"

namespace shell::detail {

// The service's documented limits: a request of at most 20 MiB and an event of at most 1 MB as written.
// Attachments may reach 100 MB an event, so within one envelope only the envelope's own limit binds them.
inline constexpr std::size_t MAX_ENVELOPE_BYTES = 20 * 1024 * 1024;
inline constexpr std::size_t MAX_EVENT_BYTES = 1'000'000;

struct EnvelopeItem {
  Json header;               // "type", "length" and whatever else the item says of itself
  std::string_view payload;  // into the envelope's text, or another text its owner keeps alive
  std::string type() const { return header.value("type", std::string()); }
};

struct EnvelopeView {
  std::string_view header;
  std::vector<EnvelopeItem> items;
};

// The envelope's header and items; nothing when the text is not an envelope of at least one item.
std::optional<EnvelopeView> read_envelope(std::string_view text);
// The envelope of that header and those items, each item's length set to its payload's.
std::string write_envelope(std::string_view header, const std::vector<EnvelopeItem>& items);

// JSON as the transport writes it: bytes that are not UTF-8 are replaced, never thrown on.
std::string dump_json(const Json& value);

// Shortens every text in `value` longer than `max_bytes`, at a character boundary and marked with "...";
// returns how many it shortened.
std::size_t shorten_texts(Json& value, std::size_t max_bytes);

// Holds an event to `limit` bytes as written. Texts longer than the service keeps are shortened; then the
// largest parts (each breadcrumb, exception and thread, any other member) are left out, largest first, until it
// fits; the event's "extra" gets a note of what was done. An event that fits is left alone: false.
bool fit_event(Json& event, std::size_t limit = MAX_EVENT_BYTES);

// The envelope with each of its events held to the event limit. The text is returned as it came when nothing
// needs to change or it does not read as an envelope.
std::string fit_envelope(std::string text);

}  // namespace shell::detail
