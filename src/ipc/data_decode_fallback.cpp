// Stands in for the strict reader of the JSON form until that reader is linked in: every frame
// reads as no message, so the server reads and drops requests. Delete this file when the
// reader (which defines decode_data) lands; the duplicate definition makes the build say so.
#include "ipc/data_json.hpp"

namespace libtovarind::ipc {

std::optional<Data> decode_data(std::string_view) { return std::nullopt; }

}  // namespace libtovarind::ipc
