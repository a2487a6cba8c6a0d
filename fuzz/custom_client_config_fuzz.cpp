// Fuzzes the JSON part of the custom client configuration, the text that the signature check
// lets through: any text must be applied or refused without crashing. The settings maps and the
// application name are reset after each input, so every input starts from the same state.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/custom_client_config.hpp"
#include "kvt_common/paths.hpp"
#include "kvt_common/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  namespace cfg = kvt_common::config;
  static const std::string initial_app_name = cfg::app_name();
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  libtovarind::common::apply_verified_custom_client_config(text);
  for (cfg::SettingsMap* map :
       {&cfg::override_settings(), &cfg::default_settings(), &cfg::override_local_settings(),
        &cfg::default_local_settings(), &cfg::override_display_settings(),
        &cfg::default_display_settings(), &cfg::builtin_settings()})
    map->clear();
  cfg::fixed_settings().clear();
  cfg::set_app_name(initial_app_name);
  return 0;
}
