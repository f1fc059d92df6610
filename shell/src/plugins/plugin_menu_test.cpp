/*
 * Tests for the menu plugin, driven through the `plugin:menu|…` commands as the page of window
 * "main" would send them, with results checked against the headless backend's popups, application
 * menu, window menus and channel messages. The MenuPlugin fixture builds the window before each
 * test, creates resources with `make`, and reads either a reply's JSON (`invoke`) or its rejection
 * text (`refused`). The tests cover building and changing menus, choosing items and the message
 * that reaches the item's channel, icons and their limits, items that exist only on macOS, ids
 * that are unknown, of the wrong kind or owned by another page, and the per-page resource limit,
 * which a reload resets.
 */
#include <gtest/gtest.h>

#include "plugins/built_in_plugins.hpp"
#include "core/backend.hpp"
#include "plugins/plugin_test_support.hpp"
#include "shell/status_bar.hpp"

namespace shell {
namespace {

using test_support::json_of;
using test_support::PluginApp;
using test_support::rejection_of;

// Fixture whose helpers all speak as the page of window "main": each call goes through
// `app_.invoke` with the command prefixed by `plugin:menu|`.
class MenuPlugin : public ::testing::Test {
 protected:
  PluginApp app_{{}};
  // Channel ids handed out by `make`, from 100 upward, one per resource, so that each item's
  // handler channel differs from every other and a message in `heard()` can only come from the
  // item that was chosen.
  std::uint64_t next_channel_ = 100;

  // Expects the command to succeed. On a rejection it records a non-fatal failure that includes
  // the rejection text, then returns null Json so the test can still go on.
  Json invoke(const std::string& command, Json args) {
    auto reply = app_.invoke("plugin:menu|" + command, std::move(args));
    auto json = json_of(reply);
    EXPECT_TRUE(json) << command << ": " << rejection_of(reply);
    return json.value_or(Json());
  }
  // Returns the rejection text of the reply, for tests that expect the command to be refused.
  std::string refused(const std::string& command, Json args) {
    return rejection_of(app_.invoke("plugin:menu|" + command, std::move(args)));
  }
  // Makes one resource; its [rid, id].
  Json make(const std::string& kind, Json options, bool with_channel = true) {
    // The resource kind and its options go in as separate args; the handler, when there is one, is
    // a channel object the item sends its id to when it is chosen.
    Json args{{"kind", kind}, {"options", std::move(options)}};
    if (with_channel) args["handler"] = Json{{"__channel__", next_channel_++}};
    return invoke("new", std::move(args));
  }
  // Every message the page's channels have received so far, in the order received; tests count
  // them to show that a choice did or did not reach a handler.
  std::vector<headless::ChannelMessage> heard() const { return app_.headless().webview("main")->channel_messages(); }

  // The window must exist before any command, since popups, window menus and message delivery all
  // target "main".
  void SetUp() override {
    WindowSettings main;
    main.label = "main";
    ASSERT_TRUE(build_window(app_.handle(), main));
  }
};

// Four items are built, then the menu is grown by append (a submenu at the end) and by insert (the
// check item at position 1), so the final order is open, wrap, separator, more.
TEST_F(MenuPlugin, APageBuildsAMenuAndPopsItUpAndTheChosenItemReachesItsChannel) {
  const auto open = make("MenuItem", Json{{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+O"}});
  const auto wrap = make("Check", Json{{"id", "wrap"}, {"text", "Wrap"}, {"checked", true}});
  const auto line = make("Predefined", Json{{"item", "Separator"}});
  const auto more = make("Submenu", Json{{"id", "more"}, {"text", "More"}, {"items", Json::array({
                                                                                {{"id", "deep"}, {"text", "Deep"}}})}});
  ASSERT_EQ(open[1], "open");
  const auto menu = make("Menu", Json{{"items", Json::array({Json::array({open[0], "MenuItem"}),
                                                             Json::array({line[0], "Predefined"})})}});
  invoke("append", Json{{"rid", menu[0]}, {"kind", "Menu"}, {"items", Json::array({Json::array({more[0], "Submenu"})})}});
  // Here `items` is a single [rid, kind] pair instead of an array of pairs; insert accepts that
  // form too.
  invoke("insert", Json{{"rid", menu[0]}, {"kind", "Menu"}, {"items", Json::array({wrap[0], "Check"})}, {"position", 1}});

  // Each entry returned by `items` is read as [rid, id, kind], so [1] is the item id and [2] its
  // kind.
  const auto items = invoke("items", Json{{"rid", menu[0]}, {"kind", "Menu"}});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0][1], "open");
  EXPECT_EQ(items[1][1], "wrap");
  EXPECT_EQ(items[1][2], "Check");
  EXPECT_EQ(items[3][2], "Submenu");
  EXPECT_EQ(invoke("get", Json{{"rid", menu[0]}, {"kind", "Menu"}, {"id", "wrap"}})[0], wrap[0]);
  // An id the menu does not hold yields null, not a rejection.
  EXPECT_EQ(invoke("get", Json{{"rid", menu[0]}, {"kind", "Menu"}, {"id", "nothing"}}), Json());

  // The popup is given a logical position of (40, 60) over "main", and the command replies with
  // null.
  EXPECT_EQ(invoke("popup", Json{{"rid", menu[0]}, {"kind", "Menu"}, {"window", "main"},
                                 {"at", Json{{"Logical", Json{{"x", 40}, {"y", 60}}}}}}),
            Json());
  const auto popups = app_.headless().popups();
  ASSERT_EQ(popups.size(), 1u);
  EXPECT_EQ(popups[0].window, "main");
  ASSERT_TRUE(popups[0].at);
  EXPECT_EQ(popups[0].at->x, 40);
  // The drawn model reflects each item's options: the text and accelerator of the plain item, the
  // check state, the separator role, and the submenu's own child.
  const auto& drawn = popups[0].menu.items;
  ASSERT_EQ(drawn.size(), 4u);
  EXPECT_EQ(drawn[0].text, "Open");
  EXPECT_EQ(drawn[0].accelerator, "CmdOrCtrl+O");
  EXPECT_EQ(drawn[1].checked, true);
  EXPECT_EQ(drawn[2].role, PredefinedRole::Separator);
  ASSERT_TRUE(drawn[3].submenu);
  EXPECT_EQ(drawn[3].submenu->at(0).text, "Deep");

  // The user picks "Wrap": its channel hears its id and its check mark goes.
  ASSERT_TRUE(app_.headless().choose_popup_item("wrap"));
  ASSERT_EQ(heard().size(), 1u);
  EXPECT_EQ(heard()[0].message, "wrap");
  // Choosing a check item flips its state, so "wrap", created checked, now reads false.
  EXPECT_EQ(invoke("is_checked", Json{{"rid", wrap[0]}, {"kind", "Check"}}), false);
  // Returns false because choosing an item closed the popup, so no popup item is left to choose.
  EXPECT_FALSE(app_.headless().choose_popup_item("open")) << "the menu closed with the choice";
}

// Shows getters and setters for text, enabled state, check state and accelerator, then removal by
// item and by position, and prepend.
TEST_F(MenuPlugin, ItemsAreRemovedTextedEnabledAndChecked) {
  const auto a = make("MenuItem", Json{{"id", "a"}, {"text", "A"}});
  const auto b = make("Check", Json{{"id", "b"}, {"text", "B"}});
  const auto menu = make("Menu", Json{{"items", Json::array({Json::array({a[0], "MenuItem"}), Json::array({b[0], "Check"})})}});
  const Json a_ref{{"rid", a[0]}, {"kind", "MenuItem"}};
  const Json b_ref{{"rid", b[0]}, {"kind", "Check"}};

  EXPECT_EQ(invoke("text", a_ref), "A");
  // Non-ASCII text makes the same round trip as ASCII.
  invoke("set_text", Json{{"rid", a[0]}, {"kind", "MenuItem"}, {"text", "Ä"}});
  EXPECT_EQ(invoke("text", a_ref), "Ä");
  EXPECT_EQ(invoke("is_enabled", a_ref), true);
  invoke("set_enabled", Json{{"rid", a[0]}, {"kind", "MenuItem"}, {"enabled", false}});
  EXPECT_EQ(invoke("is_enabled", a_ref), false);
  invoke("set_checked", Json{{"rid", b[0]}, {"kind", "Check"}, {"checked", true}});
  EXPECT_EQ(invoke("is_checked", b_ref), true);
  invoke("set_accelerator", Json{{"rid", a[0]}, {"kind", "MenuItem"}, {"accelerator", "Ctrl+A"}});
  // A null accelerator clears it, and the command is accepted.
  invoke("set_accelerator", Json{{"rid", a[0]}, {"kind", "MenuItem"}, {"accelerator", nullptr}});

  // A disabled item cannot be chosen.
  invoke("popup", Json{{"rid", menu[0]}, {"kind", "Menu"}});
  // The choice is accepted because the item is found, but a disabled item sends nothing to its
  // channel.
  ASSERT_TRUE(app_.headless().choose_popup_item("a"));
  EXPECT_TRUE(heard().empty());

  invoke("remove", Json{{"rid", menu[0]}, {"kind", "Menu"}, {"item", Json::array({a[0], "MenuItem"})}});
  EXPECT_EQ(invoke("items", Json{{"rid", menu[0]}, {"kind", "Menu"}}).size(), 1u);
  // remove_at replies with the removed item, whose [1] is its id.
  EXPECT_EQ(invoke("remove_at", Json{{"rid", menu[0]}, {"kind", "Menu"}, {"position", 0}})[1], "b");
  // remove_at on a now empty menu replies with null instead of being refused.
  EXPECT_EQ(invoke("remove_at", Json{{"rid", menu[0]}, {"kind", "Menu"}, {"position", 0}}), Json());
  invoke("prepend", Json{{"rid", menu[0]}, {"kind", "Menu"}, {"items", Json::array({a[0], "MenuItem"})}});
  EXPECT_EQ(invoke("items", Json{{"rid", menu[0]}, {"kind", "Menu"}})[0][1], "a");
}

// The same menu resource serves first as the application menu and then as the window's menu, and
// choices from either reach the item's channel.
TEST_F(MenuPlugin, MenusBecomeTheApplicationsOrTheWindowsMenu) {
  const auto quit = make("MenuItem", Json{{"id", "page-quit"}, {"text", "Leave"}});
  const auto file = make("Submenu", Json{{"text", "File"}, {"items", Json::array({Json::array({quit[0], "MenuItem"})})}});
  const auto bar = make("Menu", Json{{"items", Json::array({Json::array({file[0], "Submenu"})})}});
  // Null means no application menu was set before this call.
  EXPECT_EQ(invoke("set_as_app_menu", Json{{"rid", bar[0]}}), Json());
  auto menu = app_.headless().application_menu();
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->items.at(0).submenu->at(0).id, "page-quit");
  // Chosen from the menu bar, the item reaches its channel.
  app_.headless().simulate_menu_event("page-quit");
  ASSERT_EQ(heard().size(), 1u);
  EXPECT_EQ(heard()[0].message, "page-quit");

  const auto other = invoke("create_default", Json::object());
  // Replacing the application menu replies with the [rid, id] of the menu it replaces.
  EXPECT_EQ(invoke("set_as_app_menu", Json{{"rid", other[0]}}), Json::array({bar[0], bar[1]}));
  // The default menu made by create_default has four top-level items.
  EXPECT_EQ(app_.headless().application_menu()->items.size(), 4u);

  EXPECT_EQ(invoke("set_as_window_menu", Json{{"rid", bar[0]}, {"window", "main"}}), Json());
  ASSERT_TRUE(app_.headless().window_menu("main"));
  // Chosen from the window's own menu, the item reaches its channel too; an id the menu does not hold, nobody.
  ASSERT_TRUE(app_.headless().choose_window_menu_item("main", "page-quit"));
  // Returns true even though the window holds no such id, yet no message follows: the count stays
  // at 2.
  ASSERT_TRUE(app_.headless().choose_window_menu_item("main", "no-such-item"));
  ASSERT_EQ(heard().size(), 2u);
  EXPECT_EQ(heard()[1].message, "page-quit");
  // An unknown window label returns false.
  EXPECT_FALSE(app_.headless().choose_window_menu_item("other", "page-quit"));

  // The page's changes to a menu it set show there at once.
  invoke("set_text", Json{{"rid", quit[0]}, {"kind", "MenuItem"}, {"text", "Go"}});
  EXPECT_EQ(app_.headless().window_menu("main")->items.at(0).submenu->at(0).text, "Go");
  const auto extra = make("MenuItem", Json{{"id", "extra"}, {"text", "Extra"}});
  // Appending to the menu that is now the application menu grows it from 4 to 5, with the new item
  // last.
  invoke("append", Json{{"rid", other[0]}, {"kind", "Menu"}, {"items", Json::array({Json::array({extra[0], "MenuItem"})})}});
  EXPECT_EQ(app_.headless().application_menu()->items.size(), 5u);
  EXPECT_EQ(app_.headless().application_menu()->items.back().id, "extra");
}

// The PNG header of an image of that size, with one empty data chunk: enough for a decoder to learn the size.
std::vector<std::uint8_t> png_header(std::uint32_t width, std::uint32_t height) {
  // Bitwise CRC-32 as PNG uses it: it starts from all ones, handles one bit at a time, and inverts
  // at the end.
  auto crc = [](const std::uint8_t* data, std::size_t size) {
    std::uint32_t c = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i) {
      c ^= data[i];
      // `0u - (c & 1u)` is all ones when the low bit is 1 and zero otherwise, so the polynomial is
      // XORed in only when a 1 bit is shifted out.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  std::vector<std::uint8_t> png{137, 80, 78, 71, 13, 10, 26, 10};
  auto be32 = [&](std::uint32_t value) {
    // Big-endian: 1025 is pushed as 0, 0, 4, 1.
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(value >> shift));
  };
  // A chunk is its data length, then its type and data, then a CRC computed over type and data
  // only; recording `start` after writing the length keeps the length out of the CRC.
  auto chunk = [&](const char* type, std::vector<std::uint8_t> data) {
    be32(static_cast<std::uint32_t>(data.size()));
    const auto start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    be32(crc(png.data() + start, png.size() - start));
  };
  std::vector<std::uint8_t> header;
  for (auto value : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<std::uint8_t>(value >> shift));
  // Width and height give eight bytes; the five fixed bytes after them complete the IHDR data.
  header.insert(header.end(), {8, 6, 0, 0, 0});
  chunk("IHDR", header);
  // IDAT is left empty, so the image declares its size without any pixel data, which is enough for
  // a size check to fail.
  chunk("IDAT", {});
  chunk("IEND", {});
  return png;
}

// An icon may be given as raw bytes or as an image resource id; both decode to the same 2x2 RGBA
// image, while an item given no icon has none.
TEST_F(MenuPlugin, IconsTravelInTheMenuModelWithinTheBoundsOfTheAgendasIcons) {
  const auto image = json_of(app_.invoke("plugin:image|from_bytes", Json{{"bytes", test_support::TINY_PNG}}));
  ASSERT_TRUE(image);
  const auto from_bytes = make("Icon", Json{{"id", "today"}, {"text", "Today"}, {"icon", test_support::TINY_PNG}});
  const auto from_image = make("Icon", Json{{"id", "week"}, {"text", "Week"}, {"icon", *image}});
  const auto plain = make("Icon", Json{{"id", "month"}, {"text", "Month"}});
  const auto bar = make("Menu", Json{{"items", Json::array({Json::array({from_bytes[0], "Icon"}),
                                                            Json::array({from_image[0], "Icon"}),
                                                            Json::array({plain[0], "Icon"})})}});
  // With no `window` argument the menu goes to the calling page's own window, "main".
  ASSERT_EQ(invoke("set_as_window_menu", Json{{"rid", bar[0]}}), Json());
  const Image tiny{2, 2, test_support::TINY_PNG_RGBA};
  // The window menu is read afresh on each call, so later checks see the changes made by set_icon;
  // no menu yields an empty list.
  auto items = [&] { return app_.headless().window_menu("main").value_or(Menu{}).items; };
  ASSERT_EQ(items().size(), 3u);
  EXPECT_EQ(items()[0].icon, tiny);
  EXPECT_EQ(items()[1].icon, tiny);
  EXPECT_EQ(items()[2].icon, std::nullopt);
  // set_icon changes what is drawn, and takes it away.
  invoke("set_icon", Json{{"rid", plain[0]}, {"kind", "Icon"}, {"icon", test_support::TINY_PNG}});
  // A null icon removes it, so the first item reads nullopt afterwards.
  invoke("set_icon", Json{{"rid", from_bytes[0]}, {"kind", "Icon"}, {"icon", nullptr}});
  EXPECT_EQ(items()[0].icon, std::nullopt);
  EXPECT_EQ(items()[2].icon, tiny);

  struct Case {
    Json icon;
    std::string text;
  };
  const Case cases[] = {
      {png_header(1025, 1024), "icon: the image is too large: 1025x1024 pixels"},
      {Json::array({1, 2, 3}), "icon: unsupported image format: only PNG images can be read"},
      {"today.png", "icon: expected an image resource id or image bytes"},
  };
  // set_icon and new both reject each case with the same text; new adds its invalid-args prefix.
  for (const auto& [icon, text] : cases) {
    EXPECT_EQ(refused("set_icon", Json{{"rid", plain[0]}, {"kind", "Icon"}, {"icon", icon}}), text);
    EXPECT_EQ(refused("new", Json{{"kind", "Icon"}, {"options", {{"text", "x"}, {"icon", icon}}}}),
              "invalid args for command `plugin:menu|new`: " + text);
  }
  Json too_many_bytes{{"rid", plain[0]}, {"kind", "Icon"}, {"icon", Json::array()}};
  // One byte more than MAX_STATUS_IMAGE_BYTES; the check on byte count is made before any
  // decoding.
  too_many_bytes["icon"].get_ref<Json::array_t&>().resize(MAX_STATUS_IMAGE_BYTES + 1, 0);
  EXPECT_EQ(refused("set_icon", std::move(too_many_bytes)), "icon: the image is larger than 1048576 bytes");
  // A refused set_icon leaves the icon the item already had.
  EXPECT_EQ(items()[2].icon, tiny);
  EXPECT_EQ(refused("set_icon", Json{{"rid", bar[0]}, {"kind", "Menu"}, {"icon", test_support::TINY_PNG}}),
            "only an icon item has an icon");
}

// What only macOS does is refused with a text that says so; the About item carries what its panel shows.
TEST_F(MenuPlugin, ItemsOnlyMacOSHasAreRefusedAndAboutCarriesItsPanel) {
  const auto file = make("Submenu", Json{{"text", "File"}});
  // The message spells out the role name, with "HideOthers" and "ShowAll" written with a space and
  // the others as given.
  for (const char* role : {"Services", "HideOthers", "ShowAll"}) {
    const std::string text = role == std::string("HideOthers") ? "Hide Others"
                             : role == std::string("ShowAll")  ? "Show All"
                                                               : role;
    EXPECT_EQ(refused("new", Json{{"kind", "Predefined"}, {"options", {{"item", role}}}}),
              "invalid args for command `plugin:menu|new`: the predefined menu item " + text +
                  " exists only on macOS, not on Linux");
  }
  // A macOS-only item is refused even when nested among a submenu's items.
  const Json nested{{"text", "App"}, {"items", Json::array({{{"item", "Services"}}})}};
  EXPECT_EQ(refused("new", Json{{"kind", "Submenu"}, {"options", nested}}),
            "invalid args for command `plugin:menu|new`: the predefined menu item Services exists only on macOS, not on "
            "Linux");
  EXPECT_EQ(refused("new", Json{{"kind", "Icon"}, {"options", {{"text", "Open"}, {"nativeIcon", "Folder"}}}}),
            "invalid args for command `plugin:menu|new`: native icons exist only on macOS, not on Linux");
  EXPECT_EQ(refused("set_as_help_menu_for_nsapp", Json{{"rid", file[0]}}),
            "the application's Help menu exists only on macOS, not on Linux");
  EXPECT_EQ(refused("set_as_windows_menu_for_nsapp", Json{{"rid", file[0]}}),
            "the application's Window menu exists only on macOS, not on Linux");

  // About may carry the metadata for its panel; the model below keeps the name and version that
  // were given.
  const auto about = make("Predefined", Json{{"item", {{"About", {{"name", "Kestrelon"}, {"version", "2.0.32"}}}}}});
  const auto plain_about = make("Predefined", Json{{"item", "About"}});
  const auto bar = make("Menu", Json{{"items", Json::array({Json::array({about[0], "Predefined"}),
                                                            Json::array({plain_about[0], "Predefined"})})}});
  ASSERT_EQ(invoke("set_as_app_menu", Json{{"rid", bar[0]}}), Json());
  const auto items = app_.headless().application_menu().value_or(Menu{}).items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].about, (AboutMetadata{.name = "Kestrelon", .version = "2.0.32"}));
  // A bare About carries default metadata.
  EXPECT_EQ(items[1].about, AboutMetadata{});
  // A field of the wrong type is refused, and the message names its path, About: name.
  EXPECT_EQ(refused("new", Json{{"kind", "Predefined"}, {"options", {{"item", {{"About", {{"name", 5}}}}}}}}),
            "invalid args for command `plugin:menu|new`: About: name: invalid type: integer `5`, expected a string");
}

TEST_F(MenuPlugin, IdsThatNameNoResourceOfThisPageAreRefused) {
  const auto item = make("MenuItem", Json{{"text", "A"}});
  const auto menu = make("Menu", Json::object());
  struct Case {
    std::string command;
    Json args;
    std::string text;
  };
  // Each case pairs a command and its args with the exact rejection expected; this covers unknown
  // rids, the wrong kind, a menu holding itself, out-of-range positions, unknown kinds and roles,
  // and a foreign window.
  const Case cases[] = {
      {"text", Json{{"rid", 9999}, {"kind", "MenuItem"}}, "menu resource 9999 does not exist"},
      {"append", Json{{"rid", menu[0]}, {"kind", "Menu"}, {"items", Json::array({9999, "MenuItem"})}},
       "menu resource 9999 does not exist"},
      {"text", Json{{"rid", item[0]}, {"kind", "Check"}}, "menu resource " + item[0].dump() + " is a MenuItem, not a Check"},
      {"append", Json{{"rid", item[0]}, {"kind", "MenuItem"}, {"items", Json::array({menu[0], "Menu"})}},
       "a MenuItem holds no items"},
      {"append", Json{{"rid", menu[0]}, {"kind", "Menu"}, {"items", Json::array({menu[0], "Menu"})}},
       "a menu cannot hold itself"},
      {"insert", Json{{"rid", menu[0]}, {"kind", "Menu"}, {"items", Json::array({item[0], "MenuItem"})}, {"position", 3}},
       "position 3 is past the end of the menu (0 items)"},
      {"is_checked", Json{{"rid", item[0]}, {"kind", "MenuItem"}}, "only a check item has a check state"},
      {"new", Json{{"kind", "Toaster"}}, "invalid args for command `plugin:menu|new`: unknown menu kind `Toaster`"},
      {"new", Json{{"kind", "Predefined"}, {"options", Json{{"item", "Explode"}}}},
       "invalid args for command `plugin:menu|new`: unknown predefined menu item \"Explode\""},
      {"popup", Json{{"rid", menu[0]}, {"kind", "Menu"}, {"window", "other"}},
       "a page may pop up a menu only over its own window, not `other`"},
      {"set_as_app_menu", Json{{"rid", item[0]}}, "only a menu can be the application's menu"},
  };
  // Streaming the command and args makes a failing case identify itself.
  for (const auto& c : cases) EXPECT_EQ(refused(c.command, c.args), c.text) << c.command << " " << c.args;

  // A resource of another kind (an image) is no menu.
  const auto image = json_of(app_.invoke("plugin:image|from_bytes", Json{{"bytes", test_support::TINY_PNG}}));
  ASSERT_TRUE(image);
  // An image resource's rid does not name a menu resource, so it is reported as not existing.
  EXPECT_EQ(refused("text", Json{{"rid", *image}, {"kind", "MenuItem"}}),
            "menu resource " + image->dump() + " does not exist");

}

// A second window's page, granted `plugin:menu|text` through its label pattern, passes the
// permission check and is then refused because the item belongs to another page.
TEST(MenuPluginWindows, ResourcesOfAnotherWindowsPageAreRefused) {
  auto context = test_support::granting_context({});
  CommandGrant second_window;
  second_window.window_labels.push_back(GlobPattern::compile("second").value());
  context->grants.granted_commands["plugin:menu|text"].push_back(second_window);
  PluginApp app({}, nullptr, context);
  for (const char* label : {"main", "second"}) {
    WindowSettings settings;
    settings.label = label;
    ASSERT_TRUE(build_window(app.handle(), settings));
  }
  const auto item = json_of(app.invoke("plugin:menu|new", Json{{"kind", "MenuItem"}, {"options", {{"text", "A"}}}}));
  ASSERT_TRUE(item);
  // The call comes from the app page loaded in window "second".
  auto reply = app.headless().invoke("second", std::string(test_support::APP_PAGE_URL), "plugin:menu|text",
                                     Json{{"rid", (*item)[0]}, {"kind", "MenuItem"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(rejection_of(*reply), "menu resource " + (*item)[0].dump() + " belongs to another page");
  // The owning page can still read the item.
  EXPECT_EQ(json_of(app.invoke("plugin:menu|text", Json{{"rid", (*item)[0]}, {"kind", "MenuItem"}})), Json("A"));
}

TEST_F(MenuPlugin, APageHoldsABoundedNumberOfMenusAndANewPageStartsAfresh) {
  // Exactly MAX_MENU_RESOURCES_PER_PAGE menus fit; the next one is refused, and the message gives
  // the limit as 4096.
  for (std::size_t n = 0; n < plugins::MAX_MENU_RESOURCES_PER_PAGE; ++n)
    ASSERT_TRUE(json_of(app_.invoke("plugin:menu|new", Json{{"kind", "Menu"}}))) << n;
  EXPECT_EQ(refused("new", Json{{"kind", "Menu"}}),
            "invalid args for command `plugin:menu|new`: too many menu items: a page may hold 4096 at a time");
  // Closing one makes room.
  ASSERT_EQ(json_of(app_.invoke("plugin:resources|close", Json{{"rid", 1}})), Json());
  EXPECT_TRUE(json_of(app_.invoke("plugin:menu|new", Json{{"kind", "Menu"}})));

  auto window = find_window(app_.handle(), "main");
  // A reload starts a new page: it can create menus again, and rid 2 from the old page no longer
  // exists for it.
  ASSERT_TRUE(reload_webview(Webview(window->impl().webview())));
  EXPECT_TRUE(json_of(app_.invoke("plugin:menu|new", Json{{"kind", "Menu"}})));
  EXPECT_EQ(refused("text", Json{{"rid", 2}, {"kind", "Menu"}}), "menu resource 2 does not exist");
}

}  // namespace
}  // namespace shell
