// Log records for errors that the code deliberately ignores (a reply that could not be sent to a
// client that has gone, say): one Debug record holding the error's debug form and the place that
// ignored it, "<debug form>, <target>:<file>:<line>:<column>".
#pragma once

#include <source_location>
#include <string_view>

#include "kvt_common/log/log.hpp"

namespace libtovarind::common {

void log_ignored_error(std::string_view target, std::string_view debug_form,
                       std::source_location where);

}  // namespace libtovarind::common

// At a call site inside a file that names its log target with KVT_LOG_TARGET.
#define KVT_LOG_IGNORED(debug_form)                                           \
  ::libtovarind::common::log_ignored_error(kvt_log_target, (debug_form),      \
                                           ::std::source_location::current())
