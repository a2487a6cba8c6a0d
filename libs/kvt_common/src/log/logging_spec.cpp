// The level specification: "[entry[,entry...]][/regex]" where an entry is a level name (the
// default), a module name (that module at trace) or "module=level" (empty level: trace).
#include <algorithm>
#include <cstdint>

#include "kvt_common/log/logging_detail.hpp"
#include "kvt_common/utf8.hpp"

namespace kvt_common::logging_detail {

namespace {

using log::Level;

// Has to parse, since from_env_value dereferences the result of parsing it without a check.
constexpr std::string_view default_spec = "debug";

bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool has_space(std::string_view s) noexcept { return std::any_of(s.begin(), s.end(), is_space); }

// Folds ASCII capitals in a but not in b, so b must already be lower case, as the names table is:
// "WARN" matches "warn".
bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<Level> level_from_name(std::string_view word) noexcept {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : names)
    if (equals_ignoring_case(word, name)) return level;
  return std::nullopt;
}

// Expects a trimmed, non-empty entry. "net= info" is accepted because the level text is trimmed,
// while "net =info" fails on the space left in the module. An unknown word alone becomes a module
// at trace, but after "=" it is an error.
std::optional<LevelSpec::Entry> parse_entry(std::string_view entry) {
  const auto eq = entry.find('=');
  if (eq == std::string_view::npos) {
    if (has_space(entry)) return std::nullopt;
    // Level names win over module names here; a module called "info" can still be set as
    // "info=debug".
    if (auto level = level_from_name(entry)) return LevelSpec::Entry{std::nullopt, *level};
    return LevelSpec::Entry{std::string(entry), Level::Trace};
  }
  const std::string_view module = entry.substr(0, eq);
  const std::string_view level_text = trim(entry.substr(eq + 1));
  if (module.empty() || has_space(module)) return std::nullopt;
  if (level_text.find('=') != std::string_view::npos) return std::nullopt;
  if (level_text.empty()) return LevelSpec::Entry{std::string(module), Level::Trace};
  if (auto level = level_from_name(level_text)) return LevelSpec::Entry{std::string(module), *level};
  return std::nullopt;
}

}  // namespace

// One bad entry, a second "/" or a pattern that does not compile rejects the whole text. An empty
// text parses to a spec without entries, for which enabled returns false.
std::optional<LevelSpec> LevelSpec::parse(std::string_view text) {
  LevelSpec spec;
  std::string_view modules = text;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    const std::string_view pattern = text.substr(slash + 1);
    if (pattern.find('/') != std::string_view::npos) return std::nullopt;
    modules = text.substr(0, slash);
    try {
      spec.regex_ = std::make_shared<const boost::regex>(pattern.begin(), pattern.end());
    } catch (...) {
      return std::nullopt;
    }
  }

  while (true) {
    const auto comma = modules.find(',');
    // Without a comma, substr(0, npos) takes the rest, so the last entry is handled before the
    // loop ends. Blank entries, as in "info,,net", are skipped.
    const std::string_view entry = trim(modules.substr(0, comma));
    if (!entry.empty()) {
      auto parsed = parse_entry(entry);
      if (!parsed) return std::nullopt;
      spec.entries_.push_back(std::move(*parsed));
    }
    if (comma == std::string_view::npos) break;
    modules.remove_prefix(comma + 1);
  }

  // Longest module first so the most specific entry decides; the default last. Among entries
  // for the same module the one given later wins, as a user writing "info,debug" means.
  std::reverse(spec.entries_.begin(), spec.entries_.end());
  // The sort must be stable to keep the reversed order among equal lengths: "info,debug" becomes
  // debug, info, both of length -1, and enabled stops at debug.
  std::stable_sort(spec.entries_.begin(), spec.entries_.end(), [](const Entry& a, const Entry& b) {
    const auto len = [](const Entry& e) -> std::ptrdiff_t {
      return e.module ? static_cast<std::ptrdiff_t>(e.module->size()) : -1;
    };
    return len(a) > len(b);
  });
  return spec;
}

LevelSpec LevelSpec::from_env_value(const char* value) {
  if (value != nullptr) {
    const std::string_view text(value);
    // An empty value reads as unset: it more likely clears the variable than silences the log.
    if (!trim(text).empty() && utf8::is_valid(text)) {
      if (auto spec = parse(text)) return std::move(*spec);
    }
  }
  return *parse(default_spec);
}

// The first matching entry decides, even when it says no, so this relies on the order set up by
// parse. Modules match as plain text prefixes: "net" also covers "network". The comparison needs
// Level values that rise with verbosity.
bool LevelSpec::enabled(Level level, std::string_view target) const noexcept {
  for (const Entry& e : entries_) {
    if (!e.module || target.starts_with(*e.module))
      return static_cast<int>(level) <= static_cast<int>(e.level);
  }
  return false;
}

bool LevelSpec::message_passes(std::string_view message) const noexcept {
  if (!regex_) return true;
  try {
    return boost::regex_search(message.begin(), message.end(), *regex_);
  } catch (...) {
    // A match too complex for the engine: the filter cannot vouch for the record.
    return false;
  }
}

// An upper bound over the entries, not the level of one target: "warn,net=trace" gives Trace, and
// so does "trace,info", though info decides there.
Level LevelSpec::max_level() const noexcept {
  Level max = Level::Off;
  for (const Entry& e : entries_)
    if (static_cast<int>(e.level) > static_cast<int>(max)) max = e.level;
  return max;
}

}  // namespace kvt_common::logging_detail
