// Linux keyboard layouts through libxkbcommon: keymaps are compiled from the installed XKB data
// (no display server involved), for the layout named by KVT_KEYBOARD_LAYOUT ("us" when unset or
// empty; "de", "fr", or a layout with its variant such as "de(nodeadkeys)"). The key codes asked
// for are the desktop's virtual key codes, which name key positions of the ANSI keyboard; a table
// turns them into the evdev codes of the same positions. Dead keys are composed through the
// en_US.UTF-8 compose table, the way a desktop carries a dead-key state to the next key.
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include "keymote/platform/keyboard_layout.hpp"
#include "kvt_common/log/log.hpp"
#include "kvt_common/utf8.hpp"

namespace keymote::platform {

KVT_LOG_TARGET("keymote::platform");

namespace {

constexpr const char* kLayoutEnvVar = "KVT_KEYBOARD_LAYOUT";
constexpr std::string_view kDefaultLayout = "us";

// Virtual key code (index) -> evdev key code of the same position; 0 where no key sits.
constexpr std::array<std::uint16_t, 128> kEvdevOfVirtualKey = {
    30,  31,  32,  33,  35,  34,  44,  45,   // 0x00 A S D F H G Z X
    46,  47,  86,  48,  16,  17,  18,  19,   // 0x08 C V section B Q W E R
    21,  20,  2,   3,   4,   5,   7,   6,    // 0x10 Y T 1 2 3 4 6 5
    13,  10,  8,   12,  9,   11,  27,  24,   // 0x18 = 9 7 - 8 0 ] O
    22,  26,  23,  25,  28,  38,  36,  40,   // 0x20 U [ I P Return L J '
    37,  39,  43,  51,  53,  49,  50,  52,   // 0x28 K ; \ , / N M .
    15,  57,  41,  14,  0,   1,   126, 125,  // 0x30 Tab Space ` Backspace - Escape RCmd Cmd
    42,  58,  56,  29,  54,  100, 97,  0,    // 0x38 Shift Caps Option Control RShift ROpt RCtl Fn
    187, 83,  0,   55,  0,   78,  0,   69,   // 0x40 F17 KP. - KP* - KP+ - Clear
    115, 114, 113, 98,  96,  0,   74,  188,  // 0x48 VolUp VolDown Mute KP/ KPEnter - KP- F18
    189, 117, 82,  79,  80,  81,  75,  76,   // 0x50 F19 KP= KP0 KP1 KP2 KP3 KP4 KP5
    77,  71,  190, 72,  73,  124, 89,  95,   // 0x58 KP6 KP7 F20 KP8 KP9 Yen Ro KPComma
    63,  64,  65,  61,  66,  67,  123, 87,   // 0x60 F5 F6 F7 F3 F8 F9 Eisu F11
    122, 183, 186, 184, 0,   68,  127, 88,   // 0x68 Kana F13 F16 F14 - F10 Menu F12
    0,   185, 110, 102, 104, 111, 62,  107,  // 0x70 - F15 Help Home PageUp ForwardDelete F4 End
    60,  109, 59,  105, 106, 108, 103, 0,    // 0x78 F2 PageDown F1 Left Right Down Up -
};

// evdev codes are offset by 8 in XKB keymaps.
constexpr xkb_keycode_t kXkbOffset = 8;

bool is_dead_keysym(xkb_keysym_t sym) {
  return sym >= XKB_KEY_dead_grave && sym <= XKB_KEY_dead_longsolidusoverlay;
}

// Names are passed to XKB, which looks them up as files in its data directories: only plain
// names are accepted.
bool is_plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '_' || c == '-'))
      return false;
  return true;
}

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  char32_t cp = 0;
  std::size_t len = 0;
  for (std::size_t i = 0; i < utf8.size(); i += len) {
    if (!kvt_common::utf8::decode_at(utf8, i, cp, len)) break;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

struct ContextDeleter {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct KeymapDeleter {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct StateDeleter {
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};
struct ComposeTableDeleter {
  void operator()(xkb_compose_table* t) const { xkb_compose_table_unref(t); }
};
struct ComposeStateDeleter {
  void operator()(xkb_compose_state* s) const { xkb_compose_state_unref(s); }
};

class XkbLayout : public KeyboardLayout {
 public:
  XkbLayout(std::string id, std::unique_ptr<xkb_keymap, KeymapDeleter> keymap,
            std::shared_ptr<xkb_compose_table> compose)
      : id_(std::move(id)), keymap_(std::move(keymap)), compose_(std::move(compose)) {
    state_.reset(xkb_state_new(keymap_.get()));
    // The desktop's keypad gives digits without modifiers: lock NumLock as it would be.
    xkb_mod_index_t num = xkb_keymap_mod_get_index(keymap_.get(), XKB_MOD_NAME_NUM);
    if (state_ && num != XKB_MOD_INVALID)
      xkb_state_update_mask(state_.get(), 0, 0, xkb_mod_mask_t{1} << num, 0, 0, 0);
  }

  bool usable() const { return state_ != nullptr; }

  std::optional<std::string> input_source_id() const override { return id_; }

  std::optional<std::u16string> translate(std::uint16_t virtual_key,
                                          DeadKeyState& dead) const override {
    std::lock_guard lock(mutex_);
    if (virtual_key >= kEvdevOfVirtualKey.size() || kEvdevOfVirtualKey[virtual_key] == 0)
      return std::u16string();
    const xkb_keysym_t sym =
        xkb_state_key_get_one_sym(state_.get(), kEvdevOfVirtualKey[virtual_key] + kXkbOffset);
    if (sym == XKB_KEY_NoSymbol) return std::u16string();
    std::string text;
    if (is_dead_keysym(sym)) {
      if (dead != 0) {
        // Two dead keys: the pair may compose; if not, the first shows as itself and the
        // second waits for the next key.
        text = compose(dead, sym);
        if (!text.empty()) {
          dead = 0;
        } else {
          text = spacing_form(dead);
          dead = sym;
        }
      } else {
        dead = sym;
      }
      return limit(to_utf16(text));
    }
    text = keysym_text(sym);
    if (dead != 0) {
      const xkb_keysym_t pending = dead;
      dead = 0;
      std::string composed = compose(pending, sym);
      // A key the dead key does not combine with shows the dead key's own character first.
      text = composed.empty() ? spacing_form(pending) + text : composed;
    }
    return limit(to_utf16(text));
  }

 private:
  static std::string keysym_text(xkb_keysym_t sym) {
    char buf[16] = {};
    int n = xkb_keysym_to_utf8(sym, buf, sizeof(buf));
    return n > 1 ? std::string(buf) : std::string();
  }

  std::string compose(xkb_keysym_t first, xkb_keysym_t second) const {
    if (!compose_) return {};
    std::unique_ptr<xkb_compose_state, ComposeStateDeleter> s(
        xkb_compose_state_new(compose_.get(), XKB_COMPOSE_STATE_NO_FLAGS));
    if (!s) return {};
    xkb_compose_state_feed(s.get(), first);
    xkb_compose_state_feed(s.get(), second);
    if (xkb_compose_state_get_status(s.get()) != XKB_COMPOSE_COMPOSED) return {};
    char buf[64] = {};
    int n = xkb_compose_state_get_utf8(s.get(), buf, sizeof(buf));
    return n > 0 ? std::string(buf) : std::string();
  }

  std::string spacing_form(xkb_keysym_t dead) const { return compose(dead, XKB_KEY_space); }

  // Room for 4 UTF-16 units, as the desktop's translation offers; a pair is never split.
  static std::u16string limit(std::u16string units) {
    if (units.size() > 4) {
      units.resize(4);
      if (units[3] >= 0xD800 && units[3] <= 0xDBFF) units.resize(3);
    }
    return units;
  }

  std::string id_;
  std::unique_ptr<xkb_keymap, KeymapDeleter> keymap_;
  std::unique_ptr<xkb_state, StateDeleter> state_;
  std::shared_ptr<xkb_compose_table> compose_;
  mutable std::mutex mutex_;
};

class XkbLayouts : public KeyboardLayouts {
 public:
  std::shared_ptr<const KeyboardLayout> current() override {
    const char* env = std::getenv(kLayoutEnvVar);
    std::string name = env != nullptr && *env != '\0' ? env : std::string(kDefaultLayout);
    std::lock_guard lock(mutex_);
    auto found = layouts_.find(name);
    if (found != layouts_.end()) return found->second;
    // A layout that does not compile stays unavailable: its absence is remembered too.
    auto layout = compile(name);
    layouts_.emplace(name, layout);
    return layout;
  }

 private:
  std::shared_ptr<const KeyboardLayout> compile(const std::string& name) {
    // "layout" or "layout(variant)".
    std::string layout = name;
    std::string variant;
    if (auto open = name.find('('); open != std::string::npos) {
      if (name.back() != ')') return nullptr;
      layout = name.substr(0, open);
      variant = name.substr(open + 1, name.size() - open - 2);
      if (!is_plain_name(variant)) return nullptr;
    }
    if (!is_plain_name(layout)) return nullptr;
    if (!context_) {
      context_.reset(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
      if (!context_) return nullptr;
      xkb_context_set_log_level(context_.get(), XKB_LOG_LEVEL_CRITICAL);
      compose_.reset(xkb_compose_table_new_from_locale(context_.get(), "en_US.UTF-8",
                                                       XKB_COMPOSE_COMPILE_NO_FLAGS),
                     ComposeTableDeleter{});
    }
    xkb_rule_names names{};
    names.rules = "evdev";
    names.model = "pc105";
    names.layout = layout.c_str();
    names.variant = variant.empty() ? nullptr : variant.c_str();
    std::unique_ptr<xkb_keymap, KeymapDeleter> keymap(
        xkb_keymap_new_from_names(context_.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) {
      KVT_DEBUG("no keyboard layout \"{}\" in the XKB data", name);
      return nullptr;
    }
    auto result = std::make_shared<XkbLayout>("xkb." + name, std::move(keymap), compose_);
    if (!result->usable()) return nullptr;
    return result;
  }

  std::mutex mutex_;
  std::unique_ptr<xkb_context, ContextDeleter> context_;
  std::shared_ptr<xkb_compose_table> compose_;
  std::map<std::string, std::shared_ptr<const KeyboardLayout>> layouts_;
};

}  // namespace

std::shared_ptr<KeyboardLayouts> make_native_keyboard_layouts() {
  return std::make_shared<XkbLayouts>();
}

}  // namespace keymote::platform
