/*
 * Tests the keyboard shortcut table and how a key press becomes an accelerator action.
 * shortcut_for maps a key code and the Ctrl, Shift and Alt flags to a command, to an empty command
 * that swallows the key, or to nothing, which leaves the key to the page; the modifier set must
 * match exactly. accelerator_action wraps that lookup for a KeyPress: any table hit is handled,
 * but a repeated press starts a command only for the zoom commands.
 */
#include "core/shortcuts.h"

#include <gtest/gtest.h>

namespace vorq {
namespace {

namespace k = platform::keys;

// Flags are in ctrl, shift, alt order, so kShift is {false, true} and kAltShift is {false, true,
// true}.
struct Mods {
  bool ctrl = false, shift = false, alt = false;
};
constexpr Mods kNone{}, kCtrl{true}, kShift{false, true}, kAlt{false, false, true};
constexpr Mods kCtrlShift{true, true}, kCtrlAlt{true, false, true}, kAltShift{false, true, true};
constexpr Mods kAll{true, true, true};

TEST(ShortcutFor, TheTable) {
  static const struct {
    const char* name;
    std::uint16_t key;
    Mods mods;
    std::optional<std::string_view> command;  // "" swallowed; none: left to the page
  } kCases[] = {
      {"Ctrl+Shift+I", 'I', kCtrlShift, "dev:devtools"},
      {"Ctrl+Shift+I with Alt", 'I', kAll, std::nullopt},
      {"Ctrl+I", 'I', kCtrl, std::nullopt},
      {"Ctrl+Shift+J swallowed", 'J', kCtrlShift, ""},
      {"Ctrl+Shift+C swallowed", 'C', kCtrlShift, ""},
      {"Ctrl+C is the page's copy", 'C', kCtrl, std::nullopt},
      {"Ctrl+Shift+L", 'L', kCtrlShift, "dev:logs"},
      {"Ctrl+L", 'L', kCtrl, std::nullopt},
      {"Ctrl+R", 'R', kCtrl, "dev:reload"},
      {"Ctrl+Shift+R", 'R', kCtrlShift, "dev:force-reload"},
      {"Ctrl+Alt+R", 'R', kCtrlAlt, std::nullopt},
      {"R alone", 'R', kNone, std::nullopt},
      {"F5", k::kF5, kNone, "dev:reload"},
      {"Shift+F5", k::kF5, kShift, "dev:force-reload"},
      {"Ctrl+F5", k::kF5, kCtrl, "dev:force-reload"},
      {"Ctrl+Shift+F5", k::kF5, kCtrlShift, std::nullopt},
      {"Alt+F5", k::kF5, kAlt, std::nullopt},
      {"F11", k::kF11, kNone, "view:fullscreen"},
      {"Ctrl+F11", k::kF11, kCtrl, std::nullopt},
      {"F12", k::kF12, kNone, "dev:devtools"},
      {"Ctrl+F12 is not a zoom key either", k::kF12, kCtrl, std::nullopt},
      {"Shift+F12", k::kF12, kShift, std::nullopt},
      {"Ctrl+=", k::kEqualsPlus, kCtrl, "view:zoom-in"},
      {"Ctrl+Shift+= (Ctrl++)", k::kEqualsPlus, kCtrlShift, "view:zoom-in"},
      {"Ctrl+numeric plus", k::kNumpadAdd, kCtrl, "view:zoom-in"},
      {"Ctrl+Alt+=", k::kEqualsPlus, kCtrlAlt, std::nullopt},
      {"= alone", k::kEqualsPlus, kNone, std::nullopt},
      {"Ctrl+-", k::kMinus, kCtrl, "view:zoom-out"},
      {"Ctrl+numeric minus", k::kNumpadSubtract, kCtrl, "view:zoom-out"},
      {"Ctrl+Shift+- does not zoom out", k::kMinus, kCtrlShift, std::nullopt},
      {"Ctrl+0", k::kDigit0, kCtrl, "view:zoom-reset"},
      {"Ctrl+numeric 0", k::kNumpad0, kCtrl, "view:zoom-reset"},
      {"Ctrl+Shift+0", k::kDigit0, kCtrlShift, std::nullopt},
      {"Ctrl+1", k::kDigit0 + 1, kCtrl, std::nullopt},
      {"Alt+Left", k::kLeft, kAlt, "nav:back"},
      {"Alt+Right", k::kRight, kAlt, "nav:forward"},
      {"Alt+Shift+Left", k::kLeft, kAltShift, std::nullopt},
      {"Ctrl+Alt+Left goes to the zoom keys", k::kLeft, kCtrlAlt, std::nullopt},
      {"Left alone", k::kLeft, kNone, std::nullopt},
      {"Alt+F4", k::kF4, kAlt, "window:close"},
      {"Ctrl+Alt+F4", k::kF4, kCtrlAlt, std::nullopt},
      {"F4 alone", k::kF4, kNone, std::nullopt},
      {"an unknown key with Alt", 'X', kAlt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto found = shortcut_for(c.key, c.mods.ctrl, c.mods.shift, c.mods.alt);
    // Asserting presence first ends a case before the command of an empty result is read.
    ASSERT_EQ(found.has_value(), c.command.has_value());
    if (found) {
      EXPECT_EQ(found->command, *c.command);
    }
  }
}

// A held F5 stays handled yet starts no second reload, while keys with no shortcut are never
// handled, pressed or held.
TEST(AcceleratorAction, RepeatsStartOnlyZoomCommands) {
  static const struct {
    const char* name;
    std::uint16_t key;
    Mods mods;
    bool repeat;
    bool handled;
    std::optional<std::string_view> command;
  } kCases[] = {
      {"F5 pressed", k::kF5, kNone, false, true, "dev:reload"},
      {"F5 held: swallowed without reloading again", k::kF5, kNone, true, true, std::nullopt},
      {"Ctrl+= held: zooms on every repeat", k::kEqualsPlus, kCtrl, true, true, "view:zoom-in"},
      {"Ctrl+- held", k::kMinus, kCtrl, true, true, "view:zoom-out"},
      {"Ctrl+0 held", k::kDigit0, kCtrl, true, true, "view:zoom-reset"},
      {"Alt+Left held", k::kLeft, kAlt, true, true, std::nullopt},
      {"F12 held", k::kF12, kNone, true, true, std::nullopt},
      {"Ctrl+Shift+J: handled, nothing started", 'J', kCtrlShift, false, true, std::nullopt},
      {"no shortcut: not handled", 'A', kCtrl, false, false, std::nullopt},
      {"no shortcut held: not handled", 'A', kCtrl, true, false, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The press targets the window labelled "main"; the last field marks a repeat from a held key.
    platform::KeyPress press{"main", c.key, c.mods.ctrl, c.mods.shift, c.mods.alt, c.repeat};
    auto action = accelerator_action(press);
    EXPECT_EQ(action.handled, c.handled);
    // An empty optional means nothing starts even when handled, as with the swallowed Ctrl+Shift+J
    // and each repeat of a non-zoom key.
    EXPECT_EQ(action.command, c.command);
  }
}

}  // namespace
}  // namespace vorq
