#include "ipc/handler.hpp"

namespace libtovarind::ipc {

// Requests are read and dropped until the dispatch table is filled in.
boost::asio::awaitable<void> handle_request(Data, IpcStream&) { co_return; }

}  // namespace libtovarind::ipc
