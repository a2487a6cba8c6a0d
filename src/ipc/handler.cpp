#include "ipc/handler.hpp"

#include "common/ignored_error.hpp"
#include "ipc/close.hpp"
#include "ipc/handler_dispatch.hpp"
#include "kvt_common/log/log.hpp"

namespace libtovarind::ipc {

KVT_LOG_TARGET("libtovarind::ipc");

boost::asio::awaitable<void> handle_request(Data data, IpcStream& stream) {
  // Lives in the coroutine frame: its checks end after the reply below, and also when this task
  // is torn down while the reply is being written.
  HandledRequest handled;
  dispatch_request(std::move(data), handled);
  if (handled.close) {
    co_await handle_close();
    co_return;
  }
  if (handled.reply) {
    auto sent = co_await stream.send(*handled.reply);
    // A client that has gone costs one Debug record; the connection reads on.
    if (!sent) KVT_LOG_IGNORED(kvt_common::debug_form(sent.error()));
  }
}

}  // namespace libtovarind::ipc
