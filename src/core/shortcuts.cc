/*
 * Maps a key code plus Ctrl, Shift and Alt to a command string. Keys with their own rows are
 * checked first, then the Ctrl zoom keys, then the Alt navigation keys. accelerator_action turns a
 * match into whether the key is kept from the page and which command starts, with auto-repeat
 * filtered out.
 */
#include "core/shortcuts.h"

namespace vorq {
namespace {

namespace k = platform::keys;

// Letter keys are compared by their uppercase ASCII code.
constexpr std::uint16_t kKeyI = 'I', kKeyJ = 'J', kKeyC = 'C', kKeyL = 'L', kKeyR = 'R';

std::optional<ShortcutMatch> match(std::string_view command) { return ShortcutMatch{command}; }

}  // namespace

std::optional<ShortcutMatch> shortcut_for(std::uint16_t key, bool ctrl, bool shift, bool alt) {
  // Each key is tried against its own rows only: Ctrl+F12, for one, is
  // neither F12 nor a zoom key, and goes to the page.
  const bool plain = !ctrl && !shift && !alt;
  const bool ctrl_shift = ctrl && shift && !alt;
  switch (key) {
    case k::kF5:
      if (plain) return match("dev:reload");
      // Shift+F5 and Ctrl+F5 both force a reload, while Ctrl+Shift+F5 or any Alt combination
      // matches nothing.
      if ((shift && !ctrl && !alt) || (ctrl && !shift && !alt)) return match("dev:force-reload");
      return std::nullopt;
    case k::kF11:
      if (plain) return match("view:fullscreen");
      return std::nullopt;
    case k::kF12:
      if (plain) return match("dev:devtools");
      return std::nullopt;
    case kKeyI:
      if (ctrl_shift) return match("dev:devtools");
      return std::nullopt;
    case kKeyJ:
    case kKeyC:
      // The empty command makes Ctrl+Shift+J and Ctrl+Shift+C swallowed without starting anything.
      if (ctrl_shift) return match("");
      return std::nullopt;
    case kKeyL:
      if (ctrl_shift) return match("dev:logs");
      return std::nullopt;
    case kKeyR:
      if (ctrl && !shift && !alt) return match("dev:reload");
      if (ctrl_shift) return match("dev:force-reload");
      return std::nullopt;
    default:
      break;
  }
  // Only keys without a row above get here, so Ctrl+F5 is never taken for a zoom key.
  if (ctrl) {
    switch (key) {
      case k::kNumpadAdd:
      case k::kEqualsPlus:
        // Shift is allowed because '+' on the main row usually needs it; Ctrl+Alt combinations go
        // to the page.
        if (!alt) return match("view:zoom-in");
        return std::nullopt;
      case k::kNumpadSubtract:
      case k::kMinus:
        if (!shift && !alt) return match("view:zoom-out");
        return std::nullopt;
      case k::kDigit0:
      case k::kNumpad0:
        if (!shift && !alt) return match("view:zoom-reset");
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }
  // Ctrl was fully handled above, so this is Alt alone or Alt without Shift.
  if (alt && !shift) {
    switch (key) {
      case k::kLeft: return match("nav:back");
      case k::kRight: return match("nav:forward");
      case k::kF4: return match("window:close");
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

ShortcutAction accelerator_action(const platform::KeyPress& press) {
  auto found = shortcut_for(press.key, press.ctrl, press.shift, press.alt);
  if (!found) return {};
  ShortcutAction action{true, std::nullopt};
  // A row with an empty command keeps the key from the page and starts nothing.
  if (found->command.empty()) return action;
  // A held zoom key keeps zooming, while a held F5 or Ctrl+R acts once and its repeats are
  // swallowed.
  if (press.repeat && !found->command.starts_with("view:zoom")) return action;
  action.command = found->command;
  return action;
}

}  // namespace vorq
