// The main window's keyboard shortcuts: a key with its modifiers, caught
// before the page sees it, becomes a desktop command run as if the main
// window's page had sent it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/platform.h"

namespace vorq {

// A row of the shortcut table that matched. `command` is empty for keys that
// are only kept from the page.
struct ShortcutMatch {
  std::string_view command;
};

// The row for a key and the state of Ctrl, Shift and Alt; none leaves the key
// to the page and the web view.
std::optional<ShortcutMatch> shortcut_for(std::uint16_t key, bool ctrl, bool shift, bool alt);

// What the key handler does with a press: whether the key is kept from the
// page, and the command to start, if any. Auto-repeat starts only zoom
// commands; other repeated shortcuts are swallowed.
struct ShortcutAction {
  bool handled = false;
  std::optional<std::string_view> command;
};
ShortcutAction accelerator_action(const platform::KeyPress& press);

}  // namespace vorq
