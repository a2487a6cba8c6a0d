/*
 * Finds the virtual key code for a key and posts finished key events with the injector's mark.
 * `key_code` sends plain keys to a fixed table, returns raw codes as they are, and hands
 * characters to `char_key_code`, which tries fixed positions, then a map built from the active
 * layout, then the US positions. The maps are cached per input source in the injector. One
 * injector serves the process: `input_injector` makes it on first use and returns it with its
 * mutex held, which is what protects the cache and the other mutable state.
 */
#include "keymote/macos/macos_impl.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "keymote/platform/system_settings.hpp"
#include "kvt_common/log/log.hpp"
#include "kvt_common/utf8.hpp"

namespace keymote::macos::macos_impl {

KVT_LOG_TARGET("keymote::macos::macos_impl");

namespace {

// Marks table entries without a key. Zero could not do this, because 0x00 is the code of "a".
constexpr std::uint16_t X = kNoKeyCode;

// Plain keys in the order of `Key` (0-79).
constexpr std::array<std::uint16_t, 80> kKeyCodes = {
    0x3A, 0x33, 0x39, 0x37, 0x3B, 0x75, 0x7D, 0x77, 0x35,           // Alt .. Escape
    0x7A, 0x6D, 0x67, 0x6F, 0x78, 0x63, 0x76, 0x60, 0x61, 0x62,     // F1 F10 F11 F12 F2 .. F7
    0x64, 0x65,                                                     // F8 F9
    0x73, 0x7B, 0x37, 0x3A, 0x79, 0x74, 0x24, 0x7C, 0x38, 0x31,     // Home .. Space
    0x37, 0x30, 0x7E, 0x37,                                         // Super Tab UpArrow Windows
    0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5B, 0x5C,     // Numpad0 .. Numpad9
    X,    0x47, X,    X,    X,    X,    X,    X,    X,    X,        // Cancel Clear Pause .. Convert
    X,    X,    X,    0x69, X,    0x72, X,    X,                    // Select .. Separator
    0x49, 0x48, 0x4A, X,    0x47, 0x36, X,                          // VolumeUp .. Apps
    0x43, 0x45, 0x4E, 0x41, 0x4B, 0x51, 0x4C,                       // Multiply .. NumpadEnter
    0x3C, 0x3E, 0x3D,                                               // RightShift .. RightAlt
};

constexpr char32_t kFallbackFirst = U'\'';
constexpr char32_t kFallbackLast = U'z';

// Covers 0x27 to 0x7A, 84 entries. Characters in that range that are not set below, such as "A" or
// "(", keep the no-key mark instead of reading as code 0.
constexpr std::array<std::uint16_t, kFallbackLast - kFallbackFirst + 1> make_us_fallback() {
  std::array<std::uint16_t, kFallbackLast - kFallbackFirst + 1> t{};
  for (auto& v : t) v = X;
  auto set = [&t](char32_t c, std::uint16_t code) { t[c - kFallbackFirst] = code; };
  set(U'\'', 0x27); set(U',', 0x2B); set(U'-', 0x1B); set(U'.', 0x2F); set(U'/', 0x2C);
  set(U'0', 0x1D); set(U'1', 0x12); set(U'2', 0x13); set(U'3', 0x14); set(U'4', 0x15);
  set(U'5', 0x17); set(U'6', 0x16); set(U'7', 0x1A); set(U'8', 0x1C); set(U'9', 0x19);
  set(U';', 0x29); set(U'=', 0x18); set(U'[', 0x21); set(U'\\', 0x2A); set(U']', 0x1E);
  set(U'`', 0x32);
  set(U'a', 0x00); set(U'b', 0x0B); set(U'c', 0x08); set(U'd', 0x02); set(U'e', 0x0E);
  set(U'f', 0x03); set(U'g', 0x05); set(U'h', 0x04); set(U'i', 0x22); set(U'j', 0x26);
  set(U'k', 0x28); set(U'l', 0x25); set(U'm', 0x2E); set(U'n', 0x2D); set(U'o', 0x1F);
  set(U'p', 0x23); set(U'q', 0x0C); set(U'r', 0x0F); set(U's', 0x01); set(U't', 0x11);
  set(U'u', 0x20); set(U'v', 0x09); set(U'w', 0x0D); set(U'x', 0x07); set(U'y', 0x10);
  set(U'z', 0x06);
  return t;
}
constexpr auto kUsFallback = make_us_fallback();

// Characters whose key is the same on every layout the product supports.
bool has_fixed_position(char32_t c) {
  return c == U'-' || c == U'.' || c == U'/' || c == U'=' || (c >= U'0' && c <= U'9');
}

// The first character of valid UTF-16 text; none for empty or invalid text.
std::optional<char32_t> first_char(const std::u16string& units) {
  if (units.empty()) return std::nullopt;
  std::optional<char32_t> first;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
        return std::nullopt;
      // Joins a surrogate pair: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      // Steps over the low half, which the next round would otherwise reject as a lone surrogate.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    // The loop goes on after the first character, so a broken surrogate later in the text still
    // rejects all of it.
    if (!first) first = c;
  }
  return first;
}

// The id as the desktop hands it to a 256-byte buffer with room for 255 bytes (terminator
// included): the text up to the first zero byte, when it fits and is UTF-8.
std::optional<std::string> usable_source_id(const std::optional<std::string>& id) {
  // The length test counts the whole id, including whatever follows a zero byte.
  if (!id || id->size() > 254) return std::nullopt;
  std::string text = id->substr(0, id->find('\0'));
  if (!kvt_common::utf8::is_valid(text)) return std::nullopt;
  return text;
}

// Expects a positive number. Fractions are cut off, so 0.25 gives 250 and 0.0004 gives 0. Large
// values are capped first, because converting a double that does not fit the integer type is
// undefined.
std::uint32_t interval_ms(double seconds) {
  const double ms = seconds * 1000.0;
  if (ms >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

}  // namespace

// Takes the services installed at this moment; an injector already built keeps its own when others
// are installed later.
InjectorPlatform InjectorPlatform::installed() {
  return {platform::event_system(), platform::keyboard_layouts(),
          &platform::double_click_interval_seconds};
}

InputInjector::InputInjector(InjectorPlatform p) : platform_(std::move(p)) {
  if (platform_.double_click_interval_seconds) {
    const std::optional<double> seconds = platform_.double_click_interval_seconds();
    // Zero, negative and not-a-number answers keep the default.
    if (seconds && *seconds > 0) {
      double_click_interval = interval_ms(*seconds);
      KVT_INFO("double click interval: {}ms", double_click_interval);
    }
  }
  // Without an event system the source stays null.
  if (platform_.events)
    event_source = platform_.events->create_source(platform::SourceState::CombinedSession);
}

std::uint16_t plain_key_code(Key key) {
  const auto i = static_cast<std::size_t>(key);
  // `Layout` (80) and `Raw` (81) lie just past the table and so get no code.
  return i < kKeyCodes.size() ? kKeyCodes[i] : kNoKeyCode;
}

std::uint16_t us_fallback_key_code(char32_t c) {
  // The lower bound also keeps the unsigned subtraction below from wrapping round to a huge index.
  if (c < kFallbackFirst || c > kFallbackLast) return kNoKeyCode;
  return kUsFallback[c - kFallbackFirst];
}

std::uint16_t InputInjector::key_code(const KeyboardKey& key) {
  switch (key.key) {
    case Key::Layout: return char_key_code(key.character);
    // Not checked against the table: a raw 0xFFFF looks the same to the caller as no key code.
    case Key::Raw: return key.code;
    default: return plain_key_code(key.key);
  }
}

std::uint16_t InputInjector::char_key_code(char32_t c) {
  if (has_fixed_position(c)) return us_fallback_key_code(c);
  std::shared_ptr<const platform::KeyboardLayout> layout;
  // Asked anew for each character, so a switch of layout takes effect with the next one.
  if (platform_.layouts) layout = platform_.layouts->current();
  if (layout) {
    if (std::optional<std::string> id = usable_source_id(layout->input_source_id())) {
      std::uint16_t code = kNoKeyCode;
      auto cached = layout_char_maps.find(*id);
      if (cached != layout_char_maps.end()) {
        auto hit = cached->second.find(c);
        // A character absent from a cached map does not cause a rebuild; it falls through to the
        // US position.
        if (hit != cached->second.end()) code = hit->second;
      } else {
        LayoutCharMap map = build_layout_char_map(*id, *layout);
        auto hit = map.find(c);
        if (hit != map.end()) code = hit->second;
        // Stored even when the map is empty, so a layout that yields nothing is not translated
        // again. The code was copied out above, before the map is moved away.
        layout_char_maps.insert_or_assign(*id, std::move(map));
      }
      if (code != kNoKeyCode) return code;
    }
  }
  return us_fallback_key_code(c);
}

LayoutCharMap build_layout_char_map(const std::string& input_source_id,
                                    const platform::KeyboardLayout& layout) {
  KVT_INFO("Create keyboard map for {}", input_source_id);
  LayoutCharMap map;
  // One state for all codes, as the desktop's translation is asked code after code.
  platform::DeadKeyState dead_key_state = 0;
  for (std::uint16_t code = 0; code <= 127; ++code) {
    std::optional<std::u16string> units = layout.translate(code, dead_key_state);
    if (!units) continue;
    // A dead key gives empty text and so no entry, but its state still affects the next code. Of
    // longer text only the first character counts. Later codes overwrite earlier ones: if 0x12 and
    // 0x53 both gave "1", 0x53 would stay.
    if (std::optional<char32_t> c = first_char(*units)) map[*c] = code;
  }
  return map;
}

// For keys other than F11, zero flags are stamped too, which clears whatever the event was created
// with. A null event is dropped silently.
void post_key_event(platform::EventSystem& events, platform::EventFlags flags,
                    bool keep_event_flags, platform::EventRef event, std::uint16_t key_code) {
  if (!event) return;
  // F11 keeps the flags it was made with unless there are modifiers to stamp.
  if (!keep_event_flags && (key_code != 0x67 || flags != 0)) event->set_flags(flags);
  // Has to come before the post, so that the event enters the stream already marked.
  event->set_integer_field(platform::source_user_data_field, kInjectedEventMark);
  events.post(platform::TapLocation::Hid, *event);
}

namespace {

struct ProcessInjector {
  std::mutex mutex;
  std::optional<InputInjector> injector;  // made at first use
};

ProcessInjector& process_injector() {
  static ProcessInjector p;
  return p;
}

}  // namespace

LockedInjector input_injector() {
  ProcessInjector& p = process_injector();
  // Taken before the check, so two threads cannot both create the injector. The lock then moves
  // into the guard; a thread that calls this again while it still holds a guard blocks itself, as
  // the mutex is not recursive.
  std::unique_lock lock(p.mutex);
  if (!p.injector) p.injector.emplace();
  return LockedInjector(std::move(lock), *p.injector);
}

void forget_input_injector_for_testing() {
  ProcessInjector& p = process_injector();
  // Waits until no guard is alive, so the injector is not destroyed under a user. Its layout maps
  // and click state go with it.
  std::lock_guard lock(p.mutex);
  p.injector.reset();
}

}  // namespace keymote::macos::macos_impl
