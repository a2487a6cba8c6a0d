// The local configuration record: single local settings are read and changed; its other fields
// are loaded and written back unchanged.
#include <limits>
#include <mutex>

#include "config_toml.hpp"
#include "config_records_lazy.hpp"
#include "kvt_common/config/config.hpp"

namespace kvt_common::config {

namespace {

// The four numbers are taken all or none: a wrong count, a non-integer or a value out of range
// gives four zeros. An array of three, such as [800, 600, 0], is therefore dropped whole.
std::array<std::int32_t, 4> read_size(const toml::table& t) {
  std::array<std::int32_t, 4> size{};
  const toml::array* a = t.get_as<toml::array>("size");
  if (!a || a->size() != size.size()) return {};
  for (std::size_t i = 0; i < size.size(); ++i) {
    const auto* n = a->get_as<std::int64_t>(i);
    // TOML integers have 64 bits, so the range is checked before the cast. 3000000000 does not fit
    // and makes the whole size zero.
    if (!n || n->get() < std::numeric_limits<std::int32_t>::min() ||
        n->get() > std::numeric_limits<std::int32_t>::max())
      return {};
    size[i] = static_cast<std::int32_t>(n->get());
  }
  return size;
}

const TomlLayout& local_config_layout() {
  static const TomlLayout& layout = *new const TomlLayout{{{"remote_id"},
                                  {"kb_layout_type"},
                                  {"size"},
                                  {"fav"},
                                  {"options", TomlFieldKind::Map},
                                  {"ui_flutter", TomlFieldKind::Map}}};
  return layout;
}

// No field can reject the document, so the reason parameter is left unnamed and the result is true
// in every case.
bool read_local_config_toml(const toml::table& t, ConfigLocal& c, std::string&) {
  c.remote_id = read_text(t, "remote_id");
  c.kb_layout_type = read_text(t, "kb_layout_type");
  c.size = read_size(t);
  c.fav = read_text_list(t, "fav");
  c.options = read_text_map(t, "options");
  c.ui_flutter = read_text_map(t, "ui_flutter");
  return true;
}

}  // namespace

std::optional<std::string> local_config_to_toml(const ConfigLocal& c) {
  TomlText doc;
  // Both maps are written last, because plain keys after a table header would belong to that
  // table.
  doc.string("remote_id", c.remote_id)
      .string("kb_layout_type", c.kb_layout_type)
      .integer_array("size", {c.size[0], c.size[1], c.size[2], c.size[3]})
      .string_array("fav", c.fav)
      .string_table("options", c.options)
      .string_table("ui_flutter", c.ui_flutter);
  return doc.finish();
}

// The writer refers to the caller's record without copying it. store_config_file runs it before
// returning, so the record must stay unchanged for that long; set_local_option ensures this by
// holding the exclusive lock.
void store_local_config(const ConfigLocal& config) {
  store_config_file("_local", [&] { return local_config_to_toml(config); });
}

namespace {

// None when the file could not be read.
std::optional<ConfigLocal> build_local_config() {
  auto loaded =
      load_record_to_keep<ConfigLocal>("_local", local_config_layout(), read_local_config_toml);
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

}  // namespace

ConfigLocal init_local_config() { return build_local_config().value_or(ConfigLocal{}); }

detail::LazyRecord<ConfigLocal>& detail::local_record() {
  static auto& record = *new detail::LazyRecord<ConfigLocal>(build_local_config);
  return record;
}

SharedRecord<ConfigLocal>& shared_local_config() { return detail::local_record().get(); }

// A key that is found nowhere reads as the empty string, so the caller cannot tell it from one
// stored empty.
std::string get_local_option(std::string_view key) {
  auto& shared = shared_local_config();
  std::shared_lock lock(shared.mutex);
  return lookup_setting(override_local_settings(), shared.value.options, default_local_settings(),
                        key)
      .value_or(std::string());
}

void set_local_option(std::string_view key, std::string_view value) {
  // Tested before the lock is taken; a refused value leaves both the record and the file alone.
  if (!option_can_save(override_local_settings(), key, default_local_settings(), value)) return;
  auto& shared = shared_local_config();
  std::unique_lock lock(shared.mutex);
  auto& options = shared.value.options;
  // Choosing the default language keeps the key with an empty value instead of going through
  // update_option, and writes the file even if nothing changed.
  if (key == "lang" && value == "default") {
    options.insert_or_assign(std::string(key), std::string());
    store_local_config(shared.value);
    return;
  }
  // The file is written only when update_option reports a change, still under the lock so that
  // writes follow the order of changes.
  if (update_option(options, key, value)) store_local_config(shared.value);
}

}  // namespace kvt_common::config
