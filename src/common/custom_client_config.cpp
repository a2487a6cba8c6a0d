/*
 * Turns a signed base64 text found beside the executable into entries of the process-wide settings
 * maps. Control runs down one chain: find the executable, read and trim the file, decode it, check
 * the signature, parse the JSON, then write the settings. Each stage returns early on failure, and
 * all checks that can reject the whole text come before the first write. Settings blocks are
 * routed through lookup tables built from four constant key lists, while the remaining top-level
 * strings go to the fixed settings. The functions keep no state of their own; the results live in
 * the maps and the application name held by kvt_common::config.
 */
#include "common/custom_client_config.hpp"

#include <sodium.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "kvt_common/build_settings.hpp"
#include "kvt_common/log/log.hpp"
#include "kvt_common/paths.hpp"
#include "kvt_common/settings.hpp"
#include "kvt_common/utf8.hpp"

namespace libtovarind::common {

KVT_LOG_TARGET("libtovarind::common");

namespace {

// The spelling here is the name a setting is stored under, so changing "_" to "-" in an entry
// changes the stored key. Of the four lists only this one contains underscores, hence only here
// can a listed key differ from its dash form. The array size must follow the number of entries:
// too many fail to compile, too few leave empty keys at the end, which would enter the lookup
// table.
constexpr std::array<std::string_view, 27> kDisplayKeys = {
    "view_only",
    "show_monitors_toolbar",
    "collapse_toolbar",
    "show_remote_cursor",
    "follow_remote_cursor",
    "follow_remote_window",
    "zoom-cursor",
    "show_quality_monitor",
    "disable_audio",
    "enable-file-copy-paste",
    "disable_clipboard",
    "lock_after_session_end",
    "privacy_mode",
    "touch-mode",
    "i444",
    "reverse_mouse_wheel",
    "swap-left-right-mouse",
    "displays_as_individual_windows",
    "use_all_my_displays_for_the_remote_session",
    "view_style",
    "scroll_style",
    "image_quality",
    "custom_image_quality",
    "custom-fps",
    "codec-preference",
    "sync-init-clipboard",
    "trackpad-speed",
};

constexpr std::array<std::string_view, 32> kLocalKeys = {
    "theme",
    "lang",
    "enable-confirm-closing-tabs",
    "enable-open-new-connections-in-tabs",
    "use-texture-render",
    "allow-d3d-render",
    "sync-ab-with-recent-sessions",
    "sync-ab-tags",
    "filter-ab-by-intersection",
    "remote-menubar-drag-left",
    "remote-menubar-drag-right",
    "hideAbTagsPanel",
    "remoteMenubarState",
    "peer-sorting",
    "peer-tab-index",
    "peer-tab-order",
    "peer-tab-visible",
    "peer-card-ui-type",
    "current-ab-name",
    "disable-floating-window",
    "floating-window-size",
    "floating-window-untouchable",
    "floating-window-transparency",
    "floating-window-svg",
    "keep-screen-on",
    "disable-group-panel",
    "pre-elevate-service",
    "allow-remote-cm-modification",
    "allow-auto-record-outgoing",
    "video-save-directory",
    "enable-udp-punch",
    "enable-ipv6-punch",
};

constexpr std::array<std::string_view, 40> kGeneralKeys = {
    "access-mode",
    "enable-keyboard",
    "enable-clipboard",
    "enable-file-transfer",
    "enable-camera",
    "enable-remote-printer",
    "enable-audio",
    "enable-tunnel",
    "enable-remote-restart",
    "enable-record-session",
    "enable-block-input",
    "allow-remote-config-modification",
    "allow-numeric-one-time-password",
    "enable-lan-discovery",
    "direct-server",
    "direct-access-port",
    "whitelist",
    "allow-auto-disconnect",
    "auto-disconnect-timeout",
    "allow-only-conn-window-open",
    "allow-auto-record-incoming",
    "enable-abr",
    "allow-remove-wallpaper",
    "allow-always-software-render",
    "allow-linux-headless",
    "enable-hwcodec",
    "approve-mode",
    "verification-method",
    "proxy-url",
    "proxy-username",
    "proxy-password",
    "custom-rendezvous-server",
    "api-server",
    "key",
    "allow-websocket",
    "preset-address-book-name",
    "preset-address-book-tag",
    "enable-directx-capture",
    "enable-android-software-encoding-half-scale",
    "enable-trusted-devices",
};

// Looked up last, after display, local and general, so a key added here that also stands in one of
// those lists would never reach the built-in map through this list.
constexpr std::array<std::string_view, 23> kBuiltinKeys = {
    "display-name",
    "disable-udp",
    "preset-device-group-name",
    "preset-user-name",
    "preset-strategy-name",
    "remove-preset-password-warning",
    "hide-security-settings",
    "hide-network-settings",
    "hide-server-settings",
    "hide-proxy-settings",
    "hide-remote-printer-settings",
    "hide-websocket-settings",
    "hide-username-on-card",
    "hide-help-cards",
    "default-connect-password",
    "hide-tray",
    "one-way-clipboard-redirection",
    "allow-logon-screen-password",
    "one-way-file-transfer",
    "allow-https-21114",
    "allow-hostname-as-id",
    "register-device",
    "hide-powered-by-me",
};

// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Trims white space at both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view s) {
  // Both are outputs of decode_at: the code point and the number of bytes it takes up.
  char32_t cp;
  size_t len;
  size_t begin = 0;
  while (begin < s.size() && kvt_common::utf8::decode_at(s, begin, cp, len) && is_white_space(cp))
    begin += len;
  size_t end = s.size();
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character. For
    // "a" followed by U+3000 (61 E3 80 80), end is 4 and start moves from 3 to 1; the character
    // decodes as white space, so end becomes 1, and the next round stops at "a". Text made only of
    // white space never gets here, because begin has already reached the end.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!kvt_common::utf8::decode_at(s, start, cp, len) || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Standard alphabet, canonical "=" padding, zero trailing bits, nothing else in the text.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  // Every 4 characters give at most 3 bytes; the extra 3 cover a remainder dropped by the integer
  // division and keep the buffer non-empty for empty text. A 44-character key gets 36 bytes of
  // room and uses 32.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t out_len = 0;
  // The first nullptr means no characters are skipped, so a line break inside the text is an
  // error. The second, in place of an end pointer, makes the call fail unless the whole text is
  // consumed. Empty text succeeds with zero bytes, so callers must check the length themselves.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &out_len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(out_len);
  return out;
}

void fill_table(SettingLookupTables::Table& table, std::span<const std::string_view> keys) {
  // "view_only" is entered as "view-only" -> "view_only", and "zoom-cursor" maps to itself. The
  // mapped views point at string literals, so they stay valid however the tables are copied or
  // moved. If two listed keys shared a dash form, emplace would keep the first.
  for (std::string_view key : keys) table.emplace(dash_form(key), key);
}

}  // namespace

std::span<const std::string_view> display_setting_keys() { return kDisplayKeys; }
std::span<const std::string_view> local_setting_keys() { return kLocalKeys; }
std::span<const std::string_view> general_setting_keys() { return kGeneralKeys; }
std::span<const std::string_view> builtin_setting_keys() { return kBuiltinKeys; }

std::string dash_form(std::string_view key) {
  std::string out(key);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::string underscore_form(std::string_view key) {
  std::string out = dash_form(key);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

SettingLookupTables SettingLookupTables::build() {
  SettingLookupTables tables;
  fill_table(tables.display, kDisplayKeys);
  fill_table(tables.local, kLocalKeys);
  fill_table(tables.general, kGeneralKeys);
  fill_table(tables.builtin, kBuiltinKeys);
  return tables;
}

void load_custom_client_config() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the path is passed on as none, which ends the load without a log
  // record.
  load_custom_client_config_for(ec ? std::nullopt : std::optional<std::string>(exe.string()),
                                kvt_common::build_settings::custom_config_public_key());
}

void load_custom_client_config_for(const std::optional<std::string>& executable_path,
                                   std::string_view public_key_base64) {
  if (!executable_path || executable_path->empty()) return;
  std::filesystem::path exe(*executable_path);
  std::filesystem::path dir = exe.parent_path();
  // A root has no parent, and neither has a bare file name.
  if (dir.empty() || exe == exe.root_path()) return;
  std::filesystem::path file = dir / ".." / "Resources" / "custom.txt";

  std::error_code ec;
  // The error_code overload reports failure as false instead of throwing, so a missing file, a
  // directory or an inaccessible path all end here silently. Only a file that exists but cannot be
  // used is logged.
  if (!std::filesystem::is_regular_file(file, ec)) return;

  std::ifstream in(file, std::ios::binary);
  std::string content;
  if (in) content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // UTF-8 validity has to be settled before trimming, since trim_white_space decodes characters
  // and expects valid text.
  if (!in.is_open() || in.bad() || !kvt_common::utf8::is_valid(content)) {
    KVT_ERROR("Failed to read custom client config");
    return;
  }
  // Trimming matters because the base64 decoder accepts no white space: a single line feed at the
  // end of the file would otherwise make it fail.
  apply_custom_client_config(trim_white_space(content), public_key_base64);
}

void apply_custom_client_config(std::string_view text) {
  apply_custom_client_config(text, kvt_common::build_settings::custom_config_public_key());
}

void apply_custom_client_config(std::string_view text, std::string_view public_key_base64) {
  auto signed_message = decode_base64(text);
  if (!signed_message) {
    KVT_ERROR("Failed to decode custom client config");
    return;
  }
  auto public_key = decode_base64(public_key_base64);
  // crypto_sign_open takes the key as a bare pointer and reads a fixed number of bytes, so the
  // length must be checked before the call.
  if (!public_key || public_key->size() != crypto_sign_PUBLICKEYBYTES) {
    KVT_ERROR("Failed to parse public key of custom client");
    return;
  }
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) {
    KVT_ERROR("Failed to dec custom client config");
    return;
  }
  // The signed form is a 64-byte signature followed by the message, so a buffer of the full signed
  // size is always large enough. A 100-byte input yields message_len 36, and only that many bytes
  // are passed on.
  std::vector<unsigned char> message(signed_message->size());
  unsigned long long message_len = 0;
  if (signed_message->size() < crypto_sign_BYTES ||
      crypto_sign_open(message.data(), &message_len, signed_message->data(),
                       signed_message->size(), public_key->data()) != 0) {
    KVT_ERROR("Failed to dec custom client config");
    return;
  }
  apply_verified_custom_client_config(
      std::string_view(reinterpret_cast<const char*>(message.data()), message_len));
}

void apply_verified_custom_client_config(std::string_view json_text) {
  // The parser keeps the last value of a repeated key, rejects invalid UTF-8 and anything but
  // white space after the value.
  boost::system::error_code json_ec;
  // With an error_code the parser reports malformed text, empty text included, through json_ec
  // rather than by an exception.
  boost::json::value parsed = boost::json::parse(json_text, json_ec);
  if (json_ec || !parsed.is_object()) {
    KVT_ERROR("Failed to parse custom client config");
    return;
  }
  boost::json::object& entries = parsed.as_object();

  // The three special keys are each erased after handling, even when the value has the wrong type,
  // so that the loop over the remaining entries never sees them. Given
  // {"app-name":"Demo","default-settings":{"view-only":"Y"},"foo_bar":"1"}, the name becomes
  // "Demo", the default display map gets "view_only" = "Y", and the fixed settings get "foo_bar" =
  // "1".
  if (auto it = entries.find("app-name"); it != entries.end()) {
    if (it->value().is_string()) {
      auto& lock = kvt_common::config::app_name_lock();
      std::unique_lock guard(lock.mutex);
      lock.value = std::string(it->value().as_string());
    }
    entries.erase(it);
  }

  const SettingLookupTables tables = SettingLookupTables::build();

  if (auto it = entries.find("default-settings"); it != entries.end()) {
    apply_custom_settings_object(it->value(), tables, false);
    entries.erase(it);
  }
  if (auto it = entries.find("override-settings"); it != entries.end()) {
    apply_custom_settings_object(it->value(), tables, true);
    entries.erase(it);
  }

  // These keys are stored exactly as written, with no table lookup and no change between dash and
  // underscore. Numbers, booleans and nested values are skipped.
  for (const auto& entry : entries) {
    if (!entry.value().is_string()) continue;
    kvt_common::config::fixed_settings().insert(std::string(entry.key()),
                                                std::string(entry.value().as_string()));
  }
}

void apply_custom_settings_object(const boost::json::value& value,
                                  const SettingLookupTables& tables, bool override_side) {
  using kvt_common::config::SettingsMap;
  SettingsMap& display = override_side ? kvt_common::config::override_display_settings()
                                       : kvt_common::config::default_display_settings();
  SettingsMap& local = override_side ? kvt_common::config::override_local_settings()
                                     : kvt_common::config::default_local_settings();
  SettingsMap& general = override_side ? kvt_common::config::override_settings()
                                       : kvt_common::config::default_settings();
  // Both sides share this one map, so a built-in key present in both blocks is written twice, the
  // default first and the override second.
  SettingsMap& builtin = kvt_common::config::builtin_settings();

  // All four maps of the side stay locked for the whole object, always in this order, so that a
  // reader never sees one object half applied. Released in reverse order.
  std::unique_lock display_lock(display.mutex());
  std::unique_lock local_lock(local.mutex());
  std::unique_lock general_lock(general.mutex());
  std::unique_lock builtin_lock(builtin.mutex());

  if (!value.is_object()) return;
  const boost::json::object& object = value.as_object();

  // The views point into the JSON value, which must outlive this vector; each text is copied only
  // when it is inserted.
  std::vector<std::pair<std::string_view, std::string_view>> entries;
  entries.reserve(object.size());
  for (const auto& entry : object)
    if (entry.value().is_string())
      entries.emplace_back(std::string_view(entry.key()),
                           std::string_view(entry.value().as_string()));
  // std::string_view compares like memcmp: ascending byte order.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  auto listed = [](const SettingLookupTables::Table& table,
                   std::string_view key) -> std::optional<std::string_view> {
    auto it = table.find(std::string(key));
    if (it == table.end()) return std::nullopt;
    return it->second;
  };

  for (const auto& [key, text] : entries) {
    // The key is looked up as written, and the tables hold dash forms. So "view-only" is found and
    // stored as "view_only" in the display map alone, whereas "view_only" is not found and takes
    // the last branch. The first table that matches wins. The unlocked inserts rely on the four
    // locks taken above.
    if (auto k = listed(tables.display, key)) {
      display.insert_unlocked(std::string(*k), std::string(text));
    } else if (auto k = listed(tables.local, key)) {
      local.insert_unlocked(std::string(*k), std::string(text));
    } else if (auto k = listed(tables.general, key)) {
      general.insert_unlocked(std::string(*k), std::string(text));
    } else if (auto k = listed(tables.builtin, key)) {
      builtin.insert_unlocked(std::string(*k), std::string(text));
    } else {
      // A key found in no table goes into all four maps under both spellings: "a_b-c" is stored as
      // "a-b-c" and "a_b_c", but not in its mixed form. A key with neither character gives two
      // equal spellings, and the second insert repeats the first.
      const std::string dash = dash_form(key);
      const std::string underscore = underscore_form(dash);
      for (SettingsMap* map : {&display, &local, &general, &builtin}) {
        map->insert_unlocked(underscore, std::string(text));
        map->insert_unlocked(dash, std::string(text));
      }
    }
  }
  // Locks are released in reverse order of declaration: built-in, general, local, display.
}

}  // namespace libtovarind::common
