// What the request handler does with each message, apart from writing the reply: the dispatch
// table of the service socket. Kept apart from the socket so the async part stays a thin shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/data/data.hpp"
#include "ipc/restart_check.hpp"

namespace libtovarind::ipc {

// The outcome of one request. The checks run when this ends, after the reply has been written
// or has failed: the transport check first (declared last), then the restart check.
struct HandledRequest {
  std::optional<Data> reply;
  bool close = false;  // a `Close` request: the process is to end
  std::optional<RestartCheck> restart_check;
  std::optional<TransportModeCheck> transport_check;
};

// Acts on `data` and fills `out` with the reply, if the request has one, and with the checks
// that are to end after it.
void dispatch_request(Data data, HandledRequest& out);

// "true" or "false".
std::string_view bool_text(bool value);

// The bytes as lower-case hex in groups of four digits separated by single blanks.
std::string public_key_fingerprint(const Bytes& key);

// A local option; for "enable-udp-punch" and "enable-ipv6-punch" an unset option reads "N"
// unless the rendezvous server is the product's public service.
std::string local_option_with_punch_default(const std::string& key);

void set_local_option_value(const std::string& key, const std::string& value);

// "log_path: ..., config: ..., username: ..."
std::string system_info_text();

}  // namespace libtovarind::ipc
