// The IPC message model. (Placeholder until the message model lands: a frame decodes to nothing.)
#pragma once

namespace libtovarind::ipc {

struct Data {};

}  // namespace libtovarind::ipc
