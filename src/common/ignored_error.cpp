/*
 * Reports an ignored error as one Debug record, placed at the call site handed in.
 */
#include "common/ignored_error.hpp"

#include <fmt/format.h>

namespace libtovarind::common {

void log_ignored_error(std::string_view target, std::string_view debug_form,
                       std::source_location where) {
  using kvt_common::log::Level;
  // Both checks come before fmt::format, so a filtered record costs no text building.
  if (!kvt_common::log::level_passes(Level::Debug) ||
      !kvt_common::log::detail::enabled(Level::Debug, target))
    return;
  kvt_common::log::detail::write(
      Level::Debug, target, where.file_name(), where.line(),
      fmt::format("{}, {}:{}:{}:{}", debug_form, target, where.file_name(), where.line(),
                  where.column()));
}

}  // namespace libtovarind::common
