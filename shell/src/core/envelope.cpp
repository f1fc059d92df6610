/*
 * Reads and writes the service's envelopes and holds oversized events to the event limit.
 * fit_envelope reads an envelope into views of its own text, runs each oversized event item
 * through fit_event, and writes the envelope again with fresh lengths. fit_event shortens long
 * texts first. If the event is still over its target, it splits the event into removable parts,
 * takes the largest until the target is met, and records in "extra" what it did. All sizes are
 * measured as dump_json writes them.
 */
#include "core/envelope.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace shell::detail {
namespace {

// The service keeps texts up to this long (a message's 8,192 characters); longer ones it cuts anyway.
constexpr std::size_t MAX_TEXT_BYTES = 8192;
// Kept free for the note that says what was left out.
constexpr std::size_t NOTE_ROOM = 4096;
// At most this many removed parts are named in the note; the rest are only counted.
constexpr std::size_t NOTED_PARTS = 16;

// What says which event this is; the rest of an event may go.
bool is_identity(const std::string& key, const Json& value) {
  // Only plain values count: an object-valued "release", say, is a removable part like any other
  // member.
  static constexpr std::array keys{"event_id", "timestamp", "platform", "level", "release", "environment"};
  return value.is_primitive() && std::ranges::find(keys, key) != keys.end();
}

// Members whose entries go one by one rather than all at once.
Json* entries_of(const std::string& key, Json& value) {
  // The array itself, or the "values" array of an object holding one; anything else under these
  // keys goes as one member.
  if (key != "breadcrumbs" && key != "exception" && key != "threads") return nullptr;
  if (value.is_array()) return &value;
  if (auto values = value.find("values"); value.is_object() && values != value.end() && values->is_array())
    return &*values;
  return nullptr;
}

struct Part {
  std::string name;
  std::size_t bytes = 0;
  Json* entries = nullptr;  // the array it is an entry of; null for a member of the event
  std::size_t index = 0;
};

std::vector<Part> parts_of(Json& event) {
  std::vector<Part> parts;
  for (auto& [key, value] : event.items()) {
    if (is_identity(key, value)) continue;
    if (Json* entries = entries_of(key, value)) {
      // Each entry costs its written size and a comma. The member holding the array is never a
      // part itself, so even an emptied array stays.
      for (std::size_t i = 0; i < entries->size(); ++i)
        parts.push_back({key + "[" + std::to_string(i) + "]", dump_json((*entries)[i]).size() + 1, entries, i});
    } else {
      // The quoted key, the value, the colon and a comma: for "tags":{"a":1} that is 6 + 7 + 2 =
      // 15.
      parts.push_back({key, dump_json(Json(key)).size() + dump_json(value).size() + 2});
    }
  }
  return parts;
}

}  // namespace

std::optional<EnvelopeView> read_envelope(std::string_view text) {
  EnvelopeView out;
  auto end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  out.header = text.substr(0, end);
  if (auto header = parse_json(out.header); !header || !header->is_object()) return std::nullopt;
  text.remove_prefix(end + 1);
  while (!text.empty()) {
    end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    auto header = parse_json(text.substr(0, end));
    if (!header || !header->is_object() || !header->contains("type") || !(*header)["type"].is_string())
      return std::nullopt;
    text.remove_prefix(end + 1);
    EnvelopeItem item{std::move(*header), {}};
    // With a length, the payload is taken by count, so it may hold newlines and zero bytes. It
    // must be followed by a newline unless the text ends there.
    if (auto length = item.header.find("length"); length != item.header.end()) {
      // A negative or fractional length, or one past the text's end, refuses the whole envelope.
      if (!length->is_number_unsigned() || length->get<std::uint64_t>() > text.size()) return std::nullopt;
      item.payload = text.substr(0, length->get<std::size_t>());
      text.remove_prefix(item.payload.size());
      if (!text.empty()) {
        if (text.front() != '\n') return std::nullopt;
        text.remove_prefix(1);
      }
    } else {
      end = text.find('\n');
      item.payload = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    out.items.push_back(std::move(item));
  }
  if (out.items.empty()) return std::nullopt;
  return out;
}

std::string write_envelope(std::string_view header, const std::vector<EnvelopeItem>& items) {
  std::size_t size = header.size() + 1;
  for (const auto& item : items) size += item.payload.size() + 64;
  std::string out;
  out.reserve(size);
  out.append(header);
  out.push_back('\n');
  for (const auto& item : items) {
    Json item_header = item.header;
    item_header["length"] = item.payload.size();
    out += dump_json(item_header);
    out.push_back('\n');
    out.append(item.payload);
    out.push_back('\n');
  }
  return out;
}

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::size_t shorten_texts(Json& value, std::size_t max_bytes) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (text.size() <= max_bytes) return 0;
    constexpr std::string_view mark = "...";
    // Leaves room for the mark. With max_bytes 14 and a two-byte letter at bytes 10 and 11, the
    // cut starts at 11, steps back to 10, and the result is 13 bytes. A limit of three or less
    // leaves only "...".
    std::size_t cut = max_bytes > mark.size() ? max_bytes - mark.size() : 0;
    // Never in the middle of a character: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += mark;
    return 1;
  }
  std::size_t shortened = 0;
  if (value.is_structured())
    for (auto& child : value) shortened += shorten_texts(child, max_bytes);
  return shortened;
}

bool fit_event(Json& event, std::size_t limit) {
  if (!event.is_object()) return false;
  const std::size_t original = dump_json(event).size();
  if (original <= limit) return false;
  Json note{{"limit_bytes", limit}, {"original_bytes", original}};
  // For the default limit of 1,000,000, texts are kept to 8,192 bytes; a limit of 20,000 would
  // keep them to 5,000.
  if (auto shortened = shorten_texts(event, std::min(MAX_TEXT_BYTES, limit / 4))) note["texts_shortened"] = shortened;

  std::size_t size = dump_json(event).size();
  // The note is added after the removals, so the target leaves it room: 1,000,000 gives 995,904,
  // while a limit of 8,192 or less gives half.
  const std::size_t target = limit > 2 * NOTE_ROOM ? limit - NOTE_ROOM : limit / 2;
  if (size > target) {
    auto parts = parts_of(event);
    std::ranges::stable_sort(parts, std::ranges::greater{}, &Part::bytes);
    std::map<Json*, std::vector<std::size_t>> entries_removed;
    std::vector<std::string> members_removed;
    Json removed = Json::array();
    std::size_t removed_bytes = 0;
    std::size_t removed_count = 0;
    for (const auto& part : parts) {
      if (size <= target) break;
      size -= std::min(size, part.bytes);
      removed_bytes += part.bytes;
      ++removed_count;
      if (removed.size() < NOTED_PARTS) removed.push_back({{"part", part.name.substr(0, 64)}, {"bytes", part.bytes}});
      if (part.entries != nullptr) entries_removed[part.entries].push_back(part.index);
      else members_removed.push_back(part.name);
    }
    // Entries first: erasing members moves the arrays that the entries point into.
    for (auto& [entries, indices] : entries_removed) {
      // Highest index first, so each erase leaves the indices still to be erased in place.
      std::ranges::sort(indices, std::ranges::greater{});
      for (std::size_t index : indices) entries->erase(index);
    }
    for (const auto& member : members_removed) event.erase(member);
    note["removed"] = std::move(removed);
    note["removed_parts"] = removed_count;
    note["removed_bytes"] = removed_bytes;
  }
  auto extra = event.find("extra");
  // A missing or non-object "extra", including one taken out above, becomes an empty object so the
  // note has somewhere to go.
  if (extra == event.end() || !extra->is_object()) event["extra"] = Json::object();
  event["extra"]["trimmed_to_size_limit"] = std::move(note);
  return true;
}

std::string fit_envelope(std::string text) {
  auto view = read_envelope(text);
  // Each view points into text, which this function owns; it is left untouched until
  // write_envelope has copied from it.
  if (!view) return text;
  auto too_large = [](const EnvelopeItem& item) {
    return item.payload.size() > MAX_EVENT_BYTES && item.type() == "event";
  };
  if (std::ranges::none_of(view->items, too_large)) return text;
  std::vector<std::string> fitted;
  fitted.reserve(view->items.size());  // never reallocated: the items point into these texts
  for (auto& item : view->items) {
    if (!too_large(item)) continue;
    // A payload that is larger only because of its spacing may fit once written compactly; then
    // fit_event returns false and the item goes as it came.
    auto event = parse_json(item.payload);
    if (!event || !fit_event(*event)) continue;  // not an object: the service's refusal will say so
    fitted.push_back(dump_json(*event));
    item.payload = fitted.back();
  }
  return write_envelope(view->header, view->items);
}

}  // namespace shell::detail
