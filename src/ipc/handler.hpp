// The answer to each IPC request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ipc/data/data.hpp"
#include "ipc/stream.hpp"

namespace libtovarind::ipc {

// Handles one request that arrived on `stream`, replying on it when the request has an answer.
// The connection reads its next request only after this has finished.
boost::asio::awaitable<void> handle_request(Data data, IpcStream& stream);

}  // namespace libtovarind::ipc
