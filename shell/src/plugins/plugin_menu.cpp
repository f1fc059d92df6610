// The "menu" plug-in: menus that the page builds, held natively as resources of the page that made them, popped
// up as context menus or set as the application's or a window's menu. An item's activation reaches the page
// through the channel given when the item was made.
#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "core/app_state.hpp"
#include "core/backend.hpp"
#include "plugins/built_in_plugins.hpp"
#include "plugins/image_resource.hpp"
#include "plugins/plugin_support.hpp"
#include "plugins/resources.hpp"
#include "shell/channel.hpp"
#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/status_bar.hpp"

namespace shell::plugins {
namespace {

// The Kind names in KIND_NAMES are the strings the page sends as "kind" and receives back from
// describe.
enum class Kind { Menu, MenuItem, Predefined, Submenu, Check, Icon };

constexpr std::pair<std::string_view, Kind> KIND_NAMES[] = {
    {"Menu", Kind::Menu},   {"MenuItem", Kind::MenuItem}, {"Predefined", Kind::Predefined},
    {"Submenu", Kind::Submenu}, {"Check", Kind::Check},   {"Icon", Kind::Icon},
};

// A linear search of KIND_NAMES. An unknown name yields nullopt, and callers report it as "unknown
// menu kind".
std::optional<Kind> kind_from(std::string_view name) {
  for (const auto& [text, kind] : KIND_NAMES)
    if (text == name) return kind;
  return std::nullopt;
}
// Every Kind is listed in KIND_NAMES, so the "MenuItem" fallback is not reached for the six
// defined values.
std::string_view name_of(Kind kind) {
  for (const auto& [text, value] : KIND_NAMES)
    if (value == kind) return text;
  return "MenuItem";
}
// Only Menu and Submenu hold children. This test gates item insertion, popups and window/app
// menus, leaf matching in find_item, and the submenu field in model_of.
bool has_items(Kind kind) { return kind == Kind::Menu || kind == Kind::Submenu; }

// Page names for predefined items. "Maximize" maps to PredefinedRole::Zoom, and BringAllToFront
// has no page name, so the page cannot request it.
constexpr std::pair<std::string_view, PredefinedRole> ROLES[] = {
    {"Separator", PredefinedRole::Separator}, {"Copy", PredefinedRole::Copy},
    {"Cut", PredefinedRole::Cut},             {"Paste", PredefinedRole::Paste},
    {"SelectAll", PredefinedRole::SelectAll}, {"Undo", PredefinedRole::Undo},
    {"Redo", PredefinedRole::Redo},           {"Minimize", PredefinedRole::Minimize},
    {"Maximize", PredefinedRole::Zoom},       {"Fullscreen", PredefinedRole::Fullscreen},
    {"Hide", PredefinedRole::Hide},           {"HideOthers", PredefinedRole::HideOthers},
    {"ShowAll", PredefinedRole::ShowAll},     {"CloseWindow", PredefinedRole::CloseWindow},
    {"Quit", PredefinedRole::Quit},           {"About", PredefinedRole::About},
    {"Services", PredefinedRole::Services},
};

// Items whose work only macOS does: the Services submenu, hiding the other applications and showing them again.
bool macos_only(PredefinedRole role) {
  return role == PredefinedRole::Services || role == PredefinedRole::HideOthers || role == PredefinedRole::ShowAll;
}

// Supplies the default label when the page gives no text. A separator gets empty text.
std::string_view role_text(PredefinedRole role) {
  switch (role) {
    case PredefinedRole::Separator: return "";
    case PredefinedRole::Copy: return "Copy";
    case PredefinedRole::Cut: return "Cut";
    case PredefinedRole::Paste: return "Paste";
    case PredefinedRole::SelectAll: return "Select All";
    case PredefinedRole::Undo: return "Undo";
    case PredefinedRole::Redo: return "Redo";
    case PredefinedRole::Minimize: return "Minimize";
    case PredefinedRole::Zoom: return "Maximize";
    case PredefinedRole::Fullscreen: return "Toggle Full Screen";
    case PredefinedRole::Hide: return "Hide";
    case PredefinedRole::HideOthers: return "Hide Others";
    case PredefinedRole::ShowAll: return "Show All";
    case PredefinedRole::CloseWindow: return "Close Window";
    case PredefinedRole::Quit: return "Quit";
    case PredefinedRole::About: return "About";
    case PredefinedRole::Services: return "Services";
    case PredefinedRole::BringAllToFront: return "Bring All to Front";
  }
  return "";
}

// How many menu resources one page holds at a time, counted by the resources themselves.
struct PageCount {
  // Incremented by each MenuNode's constructor and decremented by its destructor. It therefore
  // counts nodes still alive through any holder: the resource table, a parent's items, the app or
  // window menus, or backend callbacks.
  std::atomic<std::size_t> live{0};
};

// A menu, a submenu or an item, held by the page that made it.
class MenuNode final : public detail::Resource {
 public:
  // Each node shares its page's PageCount. The weak_ptr in MenuState::counts therefore expires
  // only once every node of that page has been destroyed.
  MenuNode(Kind kind, std::string id, std::string owner, std::uint64_t page, std::shared_ptr<PageCount> count)
      : kind(kind), id(std::move(id)), owner(std::move(owner)), page(page), count_(std::move(count)) {
    ++count_->live;
  }
  ~MenuNode() override { --count_->live; }

  // kind, id, owner and page are fixed at creation; node_by_rid compares owner and page against
  // the caller to refuse other pages.
  const Kind kind;
  const std::string id;
  const std::string owner;  // the web view whose page made it
  const std::uint64_t page;
  // Guarded by the plug-in's mutex.
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
  bool checked = false;
  std::optional<PredefinedRole> role;
  std::optional<AboutMetadata> about;
  std::optional<Image> icon;
  // Children are shared with the resource table, so removing a child from this list does not
  // destroy it while the page still holds its id.
  std::vector<std::shared_ptr<MenuNode>> items;
  // Set only for nodes made directly by the "new" command with a handler. Nodes made by
  // create_default or nested in options have none, and activate then sends nothing.
  std::optional<Channel> handler;
  // The id under which the page holds it; another one is given when the page has closed that.
  std::atomic<detail::ResourceId> rid{0};

 private:
  std::shared_ptr<PageCount> count_;
};

struct Held {
  std::string owner;
  std::string model_id;
};

// The plug-in's state: one lock for every node, the page counts, and the menus set on the application and windows.
struct MenuState {
  std::mutex mutex;
  // Keyed by (web view label, page number). Entries are weak and are pruned in page_count when
  // expired.
  std::map<std::pair<std::string, std::uint64_t>, std::weak_ptr<PageCount>> counts;
  // The resource ids each page was given, so a page's menus go when a new page is loaded in its web view.
  std::map<std::pair<std::string, std::uint64_t>, std::vector<detail::ResourceId>> given;
  // Generates ids ("1", "2", …) for nodes whose options give none. It is shared by all pages and
  // advances only when an id is generated.
  std::uint64_t next_id = 1;
  // These strong references keep a set menu alive even after the page has closed its resource id.
  std::shared_ptr<MenuNode> app_menu;
  std::map<std::string, std::shared_ptr<MenuNode>> window_menus;
  // What was last drawn of them, so a change the page makes shows there.
  std::optional<Menu> app_menu_drawn;
  std::map<std::string, Menu> window_menus_drawn;
};

using NodePtr = std::shared_ptr<MenuNode>;
using Lock = std::unique_lock<std::mutex>;

// Wraps a cause in the common "invalid args for command" message used by new_command's failures.
std::string refusal(std::string_view command, std::string_view cause) {
  return shell::format("invalid args for command `{}`: {}", command, cause);
}

// ---- reading the page's references --------------------------------------------------------------------------

std::expected<NodePtr, std::string> node_by_rid(const CommandCall& call, detail::ResourceId rid,
                                                std::optional<Kind> kind = std::nullopt) {
  // A rid missing from the table, or naming something other than a MenuNode, is reported as
  // nonexistent. Owner and page must both match the caller, so a new page in the same web view
  // cannot use its predecessor's menus.
  auto node = detail::resources(call.handle()).get<MenuNode>(rid);
  if (!node) return std::unexpected(shell::format("menu resource {} does not exist", rid));
  if (node->owner != call.caller().webview_label || node->page != call.caller().page)
    return std::unexpected(shell::format("menu resource {} belongs to another page", rid));
  if (kind && node->kind != *kind)
    return std::unexpected(shell::format("menu resource {} is a {}, not a {}", rid, name_of(node->kind), name_of(*kind)));
  return node;
}

// {rid, kind} of the call.
std::expected<NodePtr, std::string> target(const CommandCall& call) {
  // "rid" is required. "kind" is optional, and when present it must both be a known kind and match
  // the node's kind.
  auto rid = read_command_arg<detail::ResourceId>(call, "rid");
  if (!rid) return std::unexpected(rid.error());
  auto kind_text = detail::read_optional_arg<std::string>(call, "kind");
  if (!kind_text) return std::unexpected(kind_text.error());
  std::optional<Kind> kind;
  if (*kind_text) {
    kind = kind_from(**kind_text);
    if (!kind) return std::unexpected(shell::format("unknown menu kind `{}`", **kind_text));
  }
  return node_by_rid(call, *rid, kind);
}

// An item reference: [rid, kind].
std::expected<NodePtr, std::string> item_ref(const CommandCall& call, const Json& value) {
  // Accepts only a two-element array of a non-negative integer and a string, e.g. [12, "Check"].
  // Anything else is refused with the value dumped into the message.
  if (!value.is_array() || value.size() != 2 || !value[0].is_number_integer() || value[0].get<std::int64_t>() < 0 ||
      !value[1].is_string())
    return std::unexpected(shell::format("expected a menu item as [rid, kind], got {}", value.dump()));
  auto kind = kind_from(value[1].get<std::string>());
  if (!kind) return std::unexpected(shell::format("unknown menu kind `{}`", value[1].get<std::string>()));
  // The value is range-checked as uint64 before narrowing to ResourceId, so a too-large id is
  // reported as nonexistent instead of wrapping to another id.
  if (value[0].get<std::uint64_t>() > std::numeric_limits<detail::ResourceId>::max())
    return std::unexpected(shell::format("menu resource {} does not exist", value[0].get<std::uint64_t>()));
  return node_by_rid(call, value[0].get<detail::ResourceId>(), *kind);
}

// The node's resource id for the calling page: the one it holds, or a new one when it closed that.
detail::ResourceId rid_of(const CommandCall& call, MenuState& state, const NodePtr& node) {
  auto& table = detail::resources(call.handle());
  // Reuses the stored id only if it is nonzero and the table still maps it to this very node.
  // Otherwise the page closed it, so a fresh id is added and recorded in `given`. This function
  // locks state.mutex, so it must be called without that lock held.
  if (auto rid = node->rid.load(); rid != 0 && table.get<MenuNode>(rid) == node) return rid;
  const auto rid = table.add(node);
  node->rid = rid;
  std::lock_guard lock(state.mutex);
  state.given[{node->owner, node->page}].push_back(rid);
  return rid;
}

Json describe(const CommandCall& call, MenuState& state, const NodePtr& node) {
  // The page receives a node as [rid, id, kindName], with the rid valid for the calling page.
  return Json::array({rid_of(call, state, node), node->id, name_of(node->kind)});
}

// ---- making nodes ---------------------------------------------------------------------------------------------

class Maker {
 public:
  // Maker changes next_id, given and counts without locking. Callers that call make must hold
  // state.mutex for the whole call, as new_command and create_default do.
  Maker(const CommandCall& call, MenuState& state) : call_(call), state_(state) {}

  // A new node from {kind, options}; nested "items" may be references or option objects of their own.
  std::expected<std::pair<detail::ResourceId, NodePtr>, std::string> make(Kind kind, const Json& options,
                                                                          std::optional<Channel> handler, int depth) {
    // The top level is depth 0 and each nested option object adds 1, so a seventeenth level of
    // nesting is refused.
    if (depth > 16) return std::unexpected("menus nest at most 16 deep");
    if (!options.is_null() && !options.is_object()) return std::unexpected("the menu options must be an object");
    // Every field is read before any error is reported. Errors are then returned in the order id,
    // text, enabled, checked, accelerator.
    auto id = detail::read_optional_field<std::string>(options, "id");
    auto text = detail::read_optional_field<std::string>(options, "text");
    auto enabled = detail::read_optional_field<bool>(options, "enabled");
    auto checked = detail::read_optional_field<bool>(options, "checked");
    auto accelerator = detail::read_optional_field<std::string>(options, "accelerator");
    if (!id) return std::unexpected(id.error());
    if (!text) return std::unexpected(text.error());
    if (!enabled) return std::unexpected(enabled.error());
    if (!checked) return std::unexpected(checked.error());
    if (!accelerator) return std::unexpected(accelerator.error());

    std::optional<PredefinedRole> role;
    std::optional<AboutMetadata> about;
    // A predefined item must name a role. Roles that exist only on macOS are refused here, and
    // About also reads the metadata its panel shows.
    if (kind == Kind::Predefined) {
      auto predefined = read_role(options);
      if (!predefined) return std::unexpected(predefined.error());
      role = *predefined;
      if (macos_only(*role))
        return std::unexpected(shell::format("the predefined menu item {} exists only on macOS, not on Linux",
                                             role_text(*role)));
      if (*role == PredefinedRole::About) {
        auto metadata = read_about(options);
        if (!metadata) return std::unexpected(metadata.error());
        about = std::move(*metadata);
      }
    }
    if (options.is_object() && options.contains("nativeIcon") && !options["nativeIcon"].is_null())
      return std::unexpected("native icons exist only on macOS, not on Linux");
    // Runs before the node is constructed, so a first menu of a new page first closes the web
    // view's older pages' menus. The cap is then checked against nodes already alive: with live
    // one below the limit this node is made, and with live at the limit it is refused.
    auto count = page_count();
    if (!count) return std::unexpected(count.error());
    // An id from the options is used as given, and duplicates are not checked. Without one,
    // next_id supplies a decimal string.
    auto node = std::make_shared<MenuNode>(kind, id->value_or(shell::format("{}", state_.next_id++)),
                                           call_.caller().webview_label, call_.caller().page, *count);
    // Explicit text wins. Otherwise a predefined item takes its role's label, and any other node
    // gets empty text.
    node->text = text->value_or(role ? std::string(role_text(*role)) : std::string());
    node->enabled = enabled->value_or(true);
    node->checked = checked->value_or(false);
    node->accelerator = *accelerator;
    node->role = role;
    node->about = std::move(about);
    node->handler = std::move(handler);
    // Only Icon nodes read "icon"; other kinds ignore the field.
    if (kind == Kind::Icon && options.is_object() && options.contains("icon") && !options["icon"].is_null()) {
      auto icon = read_icon(options["icon"]);
      if (!icon) return std::unexpected(icon.error());
      node->icon = std::move(*icon);
    }
    // Array entries are references [rid, kind] resolved against the caller's page. Any other entry
    // is made as a nested node. Children are resolved before the parent is added, so the parent's
    // rid comes after those of its nested children.
    if (options.is_object() && options.contains("items") && !options["items"].is_null()) {
      if (!has_items(kind)) return std::unexpected(shell::format("a {} holds no items", name_of(kind)));
      if (!options["items"].is_array()) return std::unexpected("items: expected an array");
      for (const auto& entry : options["items"]) {
        auto child = entry.is_array() ? item_ref(call_, entry) : make_nested(entry, depth);
        if (!child) return std::unexpected(child.error());
        node->items.push_back(std::move(*child));
      }
    }
    // `given` is updated without locking here because the caller holds state.mutex during make.
    const auto rid = detail::resources(call_.handle()).add(node);
    node->rid = rid;
    state_.given[{node->owner, node->page}].push_back(rid);
    return std::pair{rid, node};
  }

  // An icon is drawn at the size of a line of text, so it is held to the bounds of the agenda's icons.
  std::expected<Image, std::string> read_icon(const Json& value) {
    // A non-negative integer names an ImageResource in the table. Its pixel area is multiplied in
    // 64 bits, so for example a 200x150 image gives 30000, which is compared with
    // MAX_STATUS_IMAGE_PIXELS without overflow.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
      auto image = detail::resources(call_.handle()).get<detail::ImageResource>(value.get<detail::ResourceId>());
      if (!image) return std::unexpected(shell::format("resource id {} is invalid", value.get<std::uint64_t>()));
      const auto& held = image->image();
      if (std::uint64_t{held.width} * held.height > MAX_STATUS_IMAGE_PIXELS)
        return std::unexpected(shell::format("icon: an image of {}x{} pixels is too large for a menu (at most {})",
                                             held.width, held.height, MAX_STATUS_IMAGE_PIXELS));
      return held;
    }
    // The array length is checked before conversion, so an oversized byte array is refused before
    // it is copied into a vector.
    if (value.is_array() && value.size() > MAX_STATUS_IMAGE_BYTES)
      return std::unexpected(shell::format("icon: the image is larger than {} bytes", MAX_STATUS_IMAGE_BYTES));
    auto bytes = read_json<std::vector<std::uint8_t>>(value);
    if (!bytes) return std::unexpected("icon: expected an image resource id or image bytes");
    // Decoding is bounded by the same pixel limit that applies to image resources.
    auto decoded = decode_image(*bytes, MAX_STATUS_IMAGE_PIXELS);
    if (!decoded) return std::unexpected("icon: " + decoded.error());
    return decoded;
  }

 private:
  std::expected<NodePtr, std::string> make_nested(const Json& entry, int depth) {
    // A nested option object: a submenu when it has items, a predefined item when it names one, a check item when
    // it has a check state, otherwise a plain item. Nested items have no channel of their own.
    Kind kind = Kind::MenuItem;
    // The keys are tested in the order items, item, checked, icon. For example,
    // {"text":"File","items":[…]} becomes a Submenu, {"item":"Copy"} becomes Predefined, and
    // {"checked":false} becomes Check; an object with both "items" and "item" is a Submenu.
    if (entry.is_object() && entry.contains("items")) kind = Kind::Submenu;
    else if (entry.is_object() && entry.contains("item")) kind = Kind::Predefined;
    else if (entry.is_object() && entry.contains("checked")) kind = Kind::Check;
    else if (entry.is_object() && entry.contains("icon")) kind = Kind::Icon;
    auto made = make(kind, entry, std::nullopt, depth + 1);
    if (!made) return std::unexpected(made.error());
    return made->second;
  }

  std::expected<PredefinedRole, std::string> read_role(const Json& options) {
    // The item may be a name string ("Copy") or a single-key object ({"About": {…}}) whose key is
    // the name. Any other shape leaves the name empty, which matches no role.
    const Json item = options.is_object() && options.contains("item") ? options["item"] : Json();
    std::string name;
    if (item.is_string()) name = item.get<std::string>();
    else if (item.is_object() && item.size() == 1) name = item.begin().key();
    for (const auto& [text, role] : ROLES)
      if (text == name) return role;
    return std::unexpected(shell::format("unknown predefined menu item {}", item.dump()));
  }

  // {"item": {"About": {name?, version?, copyright?}}}: what the About panel shows; the application's name when empty.
  static std::expected<AboutMetadata, std::string> read_about(const Json& options) {
    // Called only after read_role found About, so "item" is present. When item is the plain string
    // "About", fields is null and all three values stay absent.
    const Json& item = options["item"];
    const Json fields = item.is_object() ? item.begin().value() : Json();
    AboutMetadata about;
    for (auto [key, field] : {std::pair{"name", &about.name}, std::pair{"version", &about.version},
                              std::pair{"copyright", &about.copyright}}) {
      auto value = detail::read_optional_field<std::string>(fields, key);
      if (!value) return std::unexpected("About: " + value.error());
      *field = std::move(*value);
    }
    return about;
  }

  std::expected<std::shared_ptr<PageCount>, std::string> page_count() {
    // Counts are per page, i.e. per (web view label, page number) pair.
    const std::pair key{call_.caller().webview_label, call_.caller().page};
    auto& slot = state_.counts[key];
    auto count = slot.lock();
    // No live count exists either because this page is making its first menu or because all its
    // nodes have died. Then every id given to a different page of the same web view is closed and
    // its `given` entry dropped, while this page's own entries are kept.
    if (!count) {
      // A new page: the menus of the web view's earlier pages are gone with them.
      auto& table = detail::resources(call_.handle());
      for (auto it = state_.given.begin(); it != state_.given.end();) {
        if (it->first.first != key.first || it->first.second == key.second) {
          ++it;
          continue;
        }
        for (auto rid : it->second)
          if (table.get<MenuNode>(rid)) table.close(rid);
        it = state_.given.erase(it);
      }
      // Expired counts of any web view are pruned, except this key's slot, which is about to be
      // refilled.
      std::erase_if(state_.counts, [&](const auto& entry) { return entry.second.expired() && entry.first != key; });
      count = std::make_shared<PageCount>();
      slot = count;
    }
    // The limit compares nodes alive now, including ones the page closed but a menu still holds.
    if (count->live.load() >= MAX_MENU_RESOURCES_PER_PAGE)
      return std::unexpected(shell::format("too many menu items: a page may hold {} at a time",
                                           MAX_MENU_RESOURCES_PER_PAGE));
    return count;
  }

  const CommandCall& call_;
  MenuState& state_;
};

// ---- the model the backends draw --------------------------------------------------------------------------------

MenuItem model_of(const MenuNode& node) {
  // Builds the backend's model recursively. checked is set only for Check items. The submenu is
  // emplaced for Menu and Submenu even when empty, so an empty submenu stays distinct from a leaf
  // item.
  MenuItem item;
  item.id = node.id;
  item.text = node.text;
  item.enabled = node.enabled;
  item.accelerator = node.accelerator;
  if (node.kind == Kind::Check) item.checked = node.checked;
  item.role = node.role;
  item.about = node.about;
  item.icon = node.icon;
  if (has_items(node.kind)) {
    item.submenu.emplace();
    for (const auto& child : node.items) item.submenu->push_back(model_of(*child));
  }
  return item;
}

// Only the children form the drawn menu; the top node's own text, id and flags are not part of it.
Menu menu_model(const MenuNode& node) {
  Menu menu;
  for (const auto& child : node.items) menu.items.push_back(model_of(*child));
  return menu;
}

// The item of `id` below `node`, depth first.
MenuNode* find_item(MenuNode& node, std::string_view id) {
  // Only leaves can match. Submenus are searched into but never returned, and with duplicate ids
  // the first leaf in depth-first order is chosen.
  for (const auto& child : node.items) {
    if (child->id == id && !has_items(child->kind)) return child.get();
    if (auto* found = find_item(*child, id)) return found;
  }
  return nullptr;
}

// The item was chosen: a check item changes its state, and the item's channel hears its id.
void activate(MenuState& state, const NodePtr& menu, std::string_view id) {
  // The check state is toggled and the handler copied under the lock. The send happens after the
  // lock is released, so the channel runs without holding state.mutex. A missing or disabled item
  // does nothing.
  std::optional<Channel> handler;
  std::string item_id;
  {
    std::lock_guard lock(state.mutex);
    auto* item = find_item(*menu, id);
    if (item == nullptr || !item->enabled) return;
    if (item->kind == Kind::Check) item->checked = !item->checked;
    handler = item->handler;
    item_id = item->id;
  }
  if (handler) handler->send(Json(item_id));
}

// For example, {"x":10,"y":20} and {"Logical":{"x":10,"y":20}} both give Point{10, 20}. Physical
// and Logical are read the same way, and a missing or non-numeric x or y yields nullopt.
std::optional<Point> read_position(const Json& at) {
  // {x, y}, or the framework's tagged form {"Logical": {x, y}} / {"Physical": {x, y}}.
  const Json* point = &at;
  if (at.is_object() && at.size() == 1 && (at.contains("Logical") || at.contains("Physical")))
    point = &at.begin().value();
  if (!point->is_object() || !(*point)["x"].is_number() || !(*point)["y"].is_number()) return std::nullopt;
  return Point{(*point)["x"].get<double>(), (*point)["y"].get<double>()};
}

// ---- commands ---------------------------------------------------------------------------------------------------

using Body = std::function<void(CommandCall, MenuState&)>;

// Each command captures the shared state, so every command of one plug-in instance works on the
// same MenuState. Scopes are not consulted.
PluginCommand command(std::shared_ptr<MenuState> state, Body body) {
  return [state, body = std::move(body)](CommandCall call, const CommandScopes&) { body(std::move(call), *state); };
}

void reply_or_reject(CommandCall&& call, std::expected<Json, std::string> result) {
  if (!result) return detail::reject(std::move(call), result.error());
  detail::reply_json(std::move(call), std::move(*result));
}

void new_command(CommandCall call, MenuState& state) {
  // "kind" is required, while "options" and "handler" may be absent. A given handler must parse as
  // a channel before any node is made.
  auto kind_text = read_command_arg<std::string>(call, "kind");
  if (!kind_text) return detail::reject(std::move(call), kind_text.error());
  auto kind = kind_from(*kind_text);
  if (!kind) return detail::reject(std::move(call), refusal(call.name(), shell::format("unknown menu kind `{}`", *kind_text)));
  auto options = detail::read_optional_arg<Json>(call, "options");
  if (!options) return detail::reject(std::move(call), options.error());
  std::optional<Channel> handler;
  if (auto given = detail::read_optional_arg<Json>(call, "handler"); !given) {
    return detail::reject(std::move(call), given.error());
  } else if (*given) {
    auto channel = channel_from_value(call, **given, "handler");
    if (!channel) return detail::reject(std::move(call), channel.error());
    handler = std::move(*channel);
  }
  // The lock is held across make because Maker changes shared state. It is released before
  // replying, and the reply is [rid, id] of the top node.
  Lock lock(state.mutex);
  auto made = Maker(call, state).make(*kind, options->value_or(Json()), std::move(handler), 0);
  lock.unlock();
  if (!made) return detail::reject(std::move(call), refusal(call.name(), made.error()));
  detail::reply_json(std::move(call), Json::array({made->first, made->second->id}));
}

void create_default(CommandCall call, MenuState& state) {
  // Submenus are made because their objects have "items", and leaves are predefined because they
  // have "item". The default menu has no handler, and errors are rejected without the refusal
  // prefix.
  const Json options = Json::parse(R"({"items": [
    {"text": "File", "items": [{"item": "CloseWindow"}, {"item": "Quit"}]},
    {"text": "Edit", "items": [{"item": "Undo"}, {"item": "Redo"}, {"item": "Separator"}, {"item": "Cut"},
                               {"item": "Copy"}, {"item": "Paste"}, {"item": "SelectAll"}]},
    {"text": "View", "items": [{"item": "Fullscreen"}]},
    {"text": "Window", "items": [{"item": "Minimize"}, {"item": "Maximize"}, {"item": "Separator"},
                                 {"item": "CloseWindow"}]}]})");
  Lock lock(state.mutex);
  auto made = Maker(call, state).make(Kind::Menu, options, std::nullopt, 0);
  lock.unlock();
  if (!made) return detail::reject(std::move(call), made.error());
  detail::reply_json(std::move(call), Json::array({made->first, made->second->id}));
}

// append, prepend, insert: [rid, kind] items into a menu or submenu.
void add_items(CommandCall call, MenuState& state, bool front, bool at_position) {
  // front selects prepend and at_position selects insert; with neither, items are appended.
  auto menu = target(call);
  if (!menu) return detail::reject(std::move(call), menu.error());
  if (!has_items((*menu)->kind))
    return detail::reject(std::move(call), shell::format("a {} holds no items", name_of((*menu)->kind)));
  auto given = read_command_arg<Json>(call, "items");
  if (!given) return detail::reject(std::move(call), given.error());
  // One reference or a list of them.
  const Json list = given->is_array() && !given->empty() && given->at(0).is_array() ? *given : Json::array({*given});
  std::vector<NodePtr> items;
  for (const auto& entry : list) {
    auto item = item_ref(call, entry);
    if (!item) return detail::reject(std::move(call), item.error());
    // Only direct self-insertion is refused here. All references are resolved before anything is
    // inserted, so one bad entry inserts nothing.
    if (*item == *menu) return detail::reject(std::move(call), "a menu cannot hold itself");
    items.push_back(std::move(*item));
  }
  std::size_t position = 0;
  if (at_position) {
    auto read = read_command_arg<std::size_t>(call, "position");
    if (!read) return detail::reject(std::move(call), read.error());
    position = *read;
  }
  std::lock_guard lock(state.mutex);
  auto& children = (*menu)->items;
  // The position is checked under the lock against the current size. A position equal to the size
  // appends.
  if (at_position && position > children.size())
    return detail::reject(std::move(call), shell::format("position {} is past the end of the menu ({} items)", position,
                                                         children.size()));
  const auto where = at_position ? children.begin() + static_cast<std::ptrdiff_t>(position)
                     : front     ? children.begin()
                                 : children.end();
  children.insert(where, items.begin(), items.end());
  detail::reply_null(std::move(call));
}

// Removes only the first occurrence of the referenced node. The node itself stays alive while the
// page's id or another menu still holds it.
void remove_command(CommandCall call, MenuState& state) {
  auto menu = target(call);
  if (!menu) return detail::reject(std::move(call), menu.error());
  auto given = read_command_arg<Json>(call, "item");
  if (!given) return detail::reject(std::move(call), given.error());
  auto item = item_ref(call, *given);
  if (!item) return detail::reject(std::move(call), item.error());
  std::lock_guard lock(state.mutex);
  auto& children = (*menu)->items;
  auto found = std::ranges::find(children, *item);
  if (found == children.end()) return detail::reject(std::move(call), "the item is not in this menu");
  children.erase(found);
  detail::reply_null(std::move(call));
}

void remove_at(CommandCall call, MenuState& state) {
  auto menu = target(call);
  if (!menu) return detail::reject(std::move(call), menu.error());
  auto position = read_command_arg<std::size_t>(call, "position");
  if (!position) return detail::reject(std::move(call), position.error());
  NodePtr removed;
  {
    std::lock_guard lock(state.mutex);
    auto& children = (*menu)->items;
    // An out-of-range position replies null instead of rejecting.
    if (*position >= children.size()) return detail::reply_null(std::move(call));
    removed = children[*position];
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(*position));
  }
  // The page gets the item back, so it can put it elsewhere.
  detail::reply_json(std::move(call), describe(call, state, removed));
}

void items_command(CommandCall call, MenuState& state) {
  auto menu = target(call);
  if (!menu) return detail::reject(std::move(call), menu.error());
  std::vector<NodePtr> children;
  {
    std::lock_guard lock(state.mutex);
    // Children are copied under the lock and described afterwards, since each describe may take
    // the same mutex.
    children = (*menu)->items;
  }
  Json list = Json::array();
  for (const auto& child : children) list.push_back(describe(call, state, child));
  detail::reply_json(std::move(call), std::move(list));
}

void get_command(CommandCall call, MenuState& state) {
  auto menu = target(call);
  if (!menu) return detail::reject(std::move(call), menu.error());
  auto id = read_command_arg<std::string>(call, "id");
  if (!id) return detail::reject(std::move(call), id.error());
  NodePtr found;
  {
    std::lock_guard lock(state.mutex);
    // Searches direct children only, and replies null when no child has the id.
    for (const auto& child : (*menu)->items)
      if (child->id == *id) {
        found = child;
        break;
      }
  }
  if (!found) return detail::reply_null(std::move(call));
  detail::reply_json(std::move(call), describe(call, state, found));
}

// Reads and changes of one item's own state.
template <class Read>
void read_item(CommandCall call, MenuState& state, Read read) {
  // The callback runs with state.mutex held, so it must not call rid_of, activate or anything else
  // that locks it.
  auto node = target(call);
  if (!node) return detail::reject(std::move(call), node.error());
  std::lock_guard lock(state.mutex);
  reply_or_reject(std::move(call), read(**node));
}

void popup(CommandCall call, std::shared_ptr<MenuState> state) {
  auto menu = target(call);
  if (!menu) return detail::reject(std::move(call), menu.error());
  if (!has_items((*menu)->kind)) return detail::reject(std::move(call), "only a menu or a submenu can pop up");
  auto window = detail::read_optional_arg<std::string>(call, "window");
  if (!window) return detail::reject(std::move(call), window.error());
  // The window defaults to the caller's own window, and any other label is refused.
  const std::string label = window->value_or(call.caller().window_label);
  // A page pops up menus over its own window only.
  if (label != call.caller().window_label)
    return detail::reject(std::move(call), shell::format("a page may pop up a menu only over its own window, not `{}`", label));
  auto at = detail::read_optional_arg<Json>(call, "at");
  if (!at) return detail::reject(std::move(call), at.error());
  std::optional<Point> position;
  if (*at) {
    position = read_position(**at);
    if (!position) return detail::reject(std::move(call), "at: expected a position {x, y}");
  }
  Menu model;
  {
    std::lock_guard lock(state->mutex);
    // A snapshot of the model is taken under the lock and drawn without it. The callback keeps the
    // menu node and the state alive for as long as the backend holds it.
    model = menu_model(**menu);
  }
  auto shown = call.handle().state().backend->popup_menu(
      label, model, position, [state, menu = *menu](std::string_view id) { activate(*state, menu, id); });
  if (!shown) return detail::reject(std::move(call), shown.error().to_string());
  detail::reply_null(std::move(call));
}

std::optional<Json> previous_of(const CommandCall& call, MenuState& state, const NodePtr& previous) {
  // The previous menu is handed back as [rid, id] only when it belongs to the calling page;
  // otherwise the reply is null. rid_of may issue it a new id.
  if (!previous || previous->owner != call.caller().webview_label || previous->page != call.caller().page)
    return std::nullopt;
  return Json::array({rid_of(call, state, previous), previous->id});
}

void set_as_app_menu(CommandCall call, MenuState& state) {
  auto menu = target(call);
  if (!menu) return detail::reject(std::move(call), menu.error());
  if ((*menu)->kind != Kind::Menu) return detail::reject(std::move(call), "only a menu can be the application's menu");
  Menu model;
  {
    std::lock_guard lock(state.mutex);
    model = menu_model(**menu);
  }
  // The backend call happens first. A failure therefore leaves the recorded app menu and its drawn
  // model unchanged.
  auto set = call.handle().state().backend->set_application_menu(call.handle(), model);
  if (!set) return detail::reject(std::move(call), set.error().to_string());
  NodePtr previous;
  {
    std::lock_guard lock(state.mutex);
    previous = std::exchange(state.app_menu, *menu);
    // Recording the drawn model lets redraw tell when a later change to this menu needs redrawing.
    state.app_menu_drawn = std::move(model);
  }
  auto answer = previous_of(call, state, previous);
  detail::reply_json(std::move(call), answer.value_or(Json()));
}

void set_as_window_menu(CommandCall call, const std::shared_ptr<MenuState>& shared) {
  auto& state = *shared;
  auto menu = target(call);
  if (!menu) return detail::reject(std::move(call), menu.error());
  if ((*menu)->kind != Kind::Menu) return detail::reject(std::move(call), "only a menu can be a window's menu");
  auto window = detail::read_optional_arg<std::string>(call, "window");
  if (!window) return detail::reject(std::move(call), window.error());
  const std::string label = window->value_or(call.caller().window_label);
  if (label != call.caller().window_label)
    return detail::reject(std::move(call), shell::format("a page may set the menu of its own window only, not `{}`", label));
  Menu model;
  {
    std::lock_guard lock(state.mutex);
    model = menu_model(**menu);
  }
  auto set = call.handle().state().backend->set_window_menu(
      label, model, [shared, menu = *menu](std::string_view id) { activate(*shared, menu, id); });
  if (!set) return detail::reject(std::move(call), set.error().to_string());
  NodePtr previous;
  {
    std::lock_guard lock(state.mutex);
    // Set menus are tracked per window label, and each label holds one menu.
    previous = std::exchange(state.window_menus[label], *menu);
    state.window_menus_drawn[label] = std::move(model);
  }
  auto answer = previous_of(call, state, previous);
  detail::reply_json(std::move(call), answer.value_or(Json()));
}

// The page changed a menu: what is drawn as the application's or a window's menu and no longer matches its menu is
// drawn again.
void redraw(const ShellHandle& app, const std::shared_ptr<MenuState>& state) {
  // Models are computed and compared under the lock, and the backend is called after it is
  // released. The drawn model is updated before the backend call, so a redraw that fails is logged
  // and not tried again until the menu's model changes.
  std::optional<Menu> app_model;
  std::vector<std::tuple<std::string, Menu, NodePtr>> window_models;
  {
    std::lock_guard lock(state->mutex);
    if (state->app_menu) {
      auto model = menu_model(*state->app_menu);
      // The new model is stored as drawn and also copied into app_model for the redraw below.
      if (model != state->app_menu_drawn) app_model = state->app_menu_drawn = std::move(model);
    }
    for (const auto& [label, node] : state->window_menus) {
      auto model = menu_model(*node);
      auto& drawn = state->window_menus_drawn[label];
      if (model == drawn) continue;
      drawn = model;
      window_models.emplace_back(label, std::move(model), node);
    }
  }
  auto& backend = *app.state().backend;
  if (app_model)
    if (auto set = backend.set_application_menu(app, *app_model); !set)
      log_message(LogLevel::Warn, "shell::plugins::menu", "the application menu was not redrawn: " + set.error().to_string());
  for (auto& [label, model, node] : window_models) {
    // A fresh activation callback is given on each redraw, capturing the node and state as
    // set_as_window_menu does.
    auto set = backend.set_window_menu(label, model, [state, node](std::string_view id) { activate(*state, node, id); });
    if (!set)
      log_message(LogLevel::Warn, "shell::plugins::menu",
                  shell::format("the menu of `{}` was not redrawn: {}", label, set.error().to_string()));
  }
}

}  // namespace

Plugin menu() {
  // All commands and the menu-bar event handler share this one state.
  auto state = std::make_shared<MenuState>();
  Plugin plugin;
  plugin.name = "menu";
  plugin.commands["new"] = command(state, new_command);
  plugin.commands["create_default"] = command(state, create_default);
  plugin.commands["append"] = command(state, [](CommandCall call, MenuState& s) { add_items(std::move(call), s, false, false); });
  plugin.commands["prepend"] = command(state, [](CommandCall call, MenuState& s) { add_items(std::move(call), s, true, false); });
  plugin.commands["insert"] = command(state, [](CommandCall call, MenuState& s) { add_items(std::move(call), s, false, true); });
  plugin.commands["remove"] = command(state, remove_command);
  plugin.commands["remove_at"] = command(state, remove_at);
  plugin.commands["items"] = command(state, items_command);
  plugin.commands["get"] = command(state, get_command);
  // popup and set_as_window_menu take the shared pointer itself because their backend callbacks
  // must keep the state alive.
  plugin.commands["popup"] = [state](CommandCall call, const CommandScopes&) { popup(std::move(call), state); };
  plugin.commands["set_as_app_menu"] = command(state, set_as_app_menu);
  plugin.commands["set_as_window_menu"] = [state](CommandCall call, const CommandScopes&) {
    set_as_window_menu(std::move(call), state);
  };
  // The application menu bar's Help and Window menus, which the system fills in, are a macOS arrangement.
  plugin.commands["set_as_help_menu_for_nsapp"] =
      detail::not_on_linux("the application's Help menu exists only on macOS, not on Linux");
  plugin.commands["set_as_windows_menu_for_nsapp"] =
      detail::not_on_linux("the application's Window menu exists only on macOS, not on Linux");

  plugin.commands["text"] = command(state, [](CommandCall call, MenuState& s) {
    read_item(std::move(call), s, [](MenuNode& node) -> std::expected<Json, std::string> { return Json(node.text); });
  });
  plugin.commands["set_text"] = command(state, [](CommandCall call, MenuState& s) {
    auto text = read_command_arg<std::string>(call, "text");
    if (!text) return detail::reject(std::move(call), text.error());
    read_item(std::move(call), s, [&](MenuNode& node) -> std::expected<Json, std::string> {
      // Predefined items other than separators may be relabeled.
      if (node.kind == Kind::Predefined && node.role == PredefinedRole::Separator)
        return std::unexpected("a separator has no text");
      node.text = *text;
      return Json();
    });
  });
  plugin.commands["is_enabled"] = command(state, [](CommandCall call, MenuState& s) {
    read_item(std::move(call), s, [](MenuNode& node) -> std::expected<Json, std::string> { return Json(node.enabled); });
  });
  plugin.commands["set_enabled"] = command(state, [](CommandCall call, MenuState& s) {
    auto enabled = read_command_arg<bool>(call, "enabled");
    if (!enabled) return detail::reject(std::move(call), enabled.error());
    read_item(std::move(call), s, [&](MenuNode& node) -> std::expected<Json, std::string> {
      node.enabled = *enabled;
      return Json();
    });
  });
  plugin.commands["is_checked"] = command(state, [](CommandCall call, MenuState& s) {
    read_item(std::move(call), s, [](MenuNode& node) -> std::expected<Json, std::string> {
      if (node.kind != Kind::Check) return std::unexpected("only a check item has a check state");
      return Json(node.checked);
    });
  });
  plugin.commands["set_checked"] = command(state, [](CommandCall call, MenuState& s) {
    auto checked = read_command_arg<bool>(call, "checked");
    if (!checked) return detail::reject(std::move(call), checked.error());
    read_item(std::move(call), s, [&](MenuNode& node) -> std::expected<Json, std::string> {
      if (node.kind != Kind::Check) return std::unexpected("only a check item has a check state");
      node.checked = *checked;
      return Json();
    });
  });
  plugin.commands["set_accelerator"] = command(state, [](CommandCall call, MenuState& s) {
    auto accelerator = detail::read_optional_arg<std::string>(call, "accelerator");
    if (!accelerator) return detail::reject(std::move(call), accelerator.error());
    read_item(std::move(call), s, [&](MenuNode& node) -> std::expected<Json, std::string> {
      // Menus, submenus and predefined items refuse accelerators. Passing no accelerator clears
      // one.
      if (has_items(node.kind) || node.kind == Kind::Predefined) return std::unexpected("this item takes no accelerator");
      node.accelerator = *accelerator;
      return Json();
    });
  });
  plugin.commands["set_icon"] = command(state, [](CommandCall call, MenuState& s) {
    auto given = detail::read_optional_arg<Json>(call, "icon");
    if (!given) return detail::reject(std::move(call), given.error());
    std::optional<Image> icon;
    if (*given) {
      // The icon is read before read_item takes the lock. Maker's read_icon touches only the
      // resource table, so no lock is needed for it. An absent icon clears the item's icon.
      auto read = Maker(call, s).read_icon(**given);
      if (!read) return detail::reject(std::move(call), read.error());
      icon = std::move(*read);
    }
    read_item(std::move(call), s, [&](MenuNode& node) -> std::expected<Json, std::string> {
      if (node.kind != Kind::Icon) return std::unexpected("only an icon item has an icon");
      node.icon = std::move(icon);
      return Json();
    });
  });

  // A change to a menu drawn as the application's or a window's menu shows there at once.
  for (const char* name : {"append", "prepend", "insert", "remove", "remove_at", "set_text", "set_enabled", "set_checked",
                           "set_accelerator", "set_icon"})
    plugin.commands[name] = [state, body = std::move(plugin.commands[name])](CommandCall call,
                                                                             const CommandScopes& scopes) {
      // The handle is copied before body takes the call by move. redraw runs after every wrapped
      // command, including rejected ones, and then simply finds no model change.
      const ShellHandle app = call.handle();
      body(std::move(call), scopes);
      redraw(app, state);
    };

  // Items of a page's menu set as the application's menu are chosen from the menu bar.
  plugin.on_menu_event = [state](const ShellHandle&, std::string_view id) {
    // Menu-bar activations go to the app menu. Window menus and popups are activated through their
    // own backend callbacks instead.
    NodePtr menu;
    {
      std::lock_guard lock(state->mutex);
      menu = state->app_menu;
    }
    if (menu) activate(*state, menu, id);
  };
  return plugin;
}

}  // namespace shell::plugins
