// The message exchanged with rendezvous servers: one `RendezvousEnvelope` per transport frame,
// in the Protocol Buffers binary encoding (proto3 rules). The envelope holds at most one of 21
// bodies, on the field numbers 6 to 26; every message keeps the fields it does not know and
// writes them back.
//
// Field names other than `serial`, `port`, `server_update` and `servers` carry their field
// number only: this service gives the other bodies no meaning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kvt_common/result.hpp"

namespace kvt_common::rendezvous {

// Raw bytes of a `bytes` field (no UTF-8 requirement), as opposed to `std::string` text.
using Bytes = std::string;

// Fields a message did not recognise, each re-encoded in canonical form (key, then value), in
// the order they arrived. Written back after the known fields.
struct UnknownFields {
  std::string encoded;

  bool empty() const noexcept { return encoded.empty(); }
  bool operator==(const UnknownFields&) const = default;
};

struct EnvelopeBody6 {
  std::string field1;
  std::int32_t field2 = 0;
  UnknownFields unknown_fields;
  bool operator==(const EnvelopeBody6&) const = default;
};

struct EnvelopeBody7 {
  bool field2 = false;
  UnknownFields unknown_fields;
  bool operator==(const EnvelopeBody7&) const = default;
};

struct EnvelopeBody8 {
  std::string field1;
  std::int32_t field2 = 0;
  std::string field3;
  std::int32_t field4 = 0;
  std::string field5;
  std::string field6;
  std::int32_t field7 = 0;
  bool field8 = false;
  std::int32_t field9 = 0;
  Bytes field10;
  UnknownFields unknown_fields;
  bool operator==(const EnvelopeBody8&) const = default;
};

struct EnvelopeBody9 {
  Bytes field1;
  std::string field2;
  std::int32_t field3 = 0;
  std::int32_t field4 = 0;
  bool field5 = false;
  std::int32_t field6 = 0;
  Bytes field7;
  UnknownFields unknown_fields;
  bool operator==(const EnvelopeBody9&) const = default;
};

struct EnvelopeBody10 {
  Bytes field1;
  std::string field2;
  std::string field3;
  std::int32_t field4 = 0;
  std::string field5;
  std::int32_t field6 = 0;
  Bytes field7;
  UnknownFields unknown_fields;
  bool operator==(const EnvelopeBody10&) const = default;
};

struct EnvelopeBody11 {
  Bytes field1;
  Bytes field2;
  std::int32_t field3 = 0;
  std::string field4;
  // One-of: index 1 = field 5 (int32), index 2 = field 6 (bool).
  std::variant<std::monostate, std::int32_t, bool> choice;
  std::string field7;
  std::int32_t field8 = 0;
  bool field9 = false;
  std::int32_t field10 = 0;
  Bytes field11;
  UnknownFields unknown_fields;
  bool operator==(const EnvelopeBody11&) const = default;
};

struct EnvelopeBody12 {
  Bytes field1;
  std::string field2;
  Bytes field3;
  UnknownFields unknown_fields;
  bool operator==(const EnvelopeBody12&) const = default;
};

struct EnvelopeBody13 {
  Bytes field1;
  Bytes field2;
  std::string field3;
  std::string field4;
  std::string field5;
  Bytes field6;
  UnknownFields unknown_fields;
  bool operator==(const EnvelopeBody13&) const = default;
};

// A new rendezvous server list with its serial number.
struct ServerListUpdate {
  std::int32_t serial = 0;
  std::vector<std::string> servers;
  UnknownFields unknown_fields;
  bool operator==(const ServerListUpdate&) const = default;
};

struct EnvelopeBody15 {
  std::string field1;
  Bytes field2;
  Bytes field3;
  std::string field4;
  bool field5 = false;
  UnknownFields unknown_fields;
  bool operator==(const EnvelopeBody15&) const = default;
};

struct EnvelopeBody16 {
  std::int32_t field1 = 0;
  std::int32_t field2 = 0;
  UnknownFields unknown_fields;
  bool operator==(const EnvelopeBody16&) const = default;
};

struct EnvelopeBody17 {
  std::string field1;
  UnknownFields unknown_fields;
  bool operator==(const EnvelopeBody17&) const = default;
};

struct EnvelopeBody18 {
  std::string field1;
  std::string field2;
  Bytes field3;
  std::string field4;
  bool field5 = false;
  std::string field6;
  std::int32_t field7 = 0;
  std::string field8;
  UnknownFields unknown_fields;
  bool operator==(const EnvelopeBody18&) const = default;
};

struct EnvelopeBody19 {
  Bytes field1;
  std::string field2;
  std::string field3;
  // One-of: index 1 = field 4 (string), index 2 = field 5 (bytes).
  std::variant<std::monostate, std::string, Bytes> choice;
  std::string field6;
  std::string field7;
  std::int32_t field9 = 0;
  Bytes field10;
  std::int32_t field11 = 0;
  UnknownFields unknown_fields;
  bool operator==(const EnvelopeBody19&) const = default;
};

// Asks the server which source port it sees; `serial` is the stored server-list serial.
struct NatProbeRequest {
  std::int32_t serial = 0;
  UnknownFields unknown_fields;
  bool operator==(const NatProbeRequest&) const = default;
};

// The port the server observed, and possibly a new server list.
struct NatProbeReply {
  std::int32_t port = 0;
  std::optional<ServerListUpdate> server_update;
  UnknownFields unknown_fields;
  bool operator==(const NatProbeReply&) const = default;
};

struct EnvelopeBody22 {
  std::string field1;
  std::string field2;
  std::string field3;
  std::string field4;
  std::string field5;
  std::string field6;
  std::string field7;
  UnknownFields unknown_fields;
  bool operator==(const EnvelopeBody22&) const = default;
};

struct EnvelopeBody23 {
  std::string field1;
  std::vector<std::string> field2;
  UnknownFields unknown_fields;
  bool operator==(const EnvelopeBody23&) const = default;
};

struct EnvelopeBody24 {
  Bytes field1;
  UnknownFields unknown_fields;
  bool operator==(const EnvelopeBody24&) const = default;
};

struct EnvelopeBody25 {
  std::vector<Bytes> field1;
  UnknownFields unknown_fields;
  bool operator==(const EnvelopeBody25&) const = default;
};

inline constexpr int first_body_field = 6;
inline constexpr int last_body_field = 26;

struct RendezvousEnvelope {
  // Index 0: no body; index i: the body of union field i + 5 (fields 17 and 26 share a type).
  using Body = std::variant<std::monostate, EnvelopeBody6, EnvelopeBody7, EnvelopeBody8,
                            EnvelopeBody9, EnvelopeBody10, EnvelopeBody11, EnvelopeBody12,
                            EnvelopeBody13, ServerListUpdate, EnvelopeBody15, EnvelopeBody16,
                            EnvelopeBody17, EnvelopeBody18, EnvelopeBody19, NatProbeRequest,
                            NatProbeReply, EnvelopeBody22, EnvelopeBody23, EnvelopeBody24,
                            EnvelopeBody25, EnvelopeBody17>;

  static constexpr std::size_t index_of_field(int field) noexcept {
    return static_cast<std::size_t>(field - (first_body_field - 1));
  }

  Body body;
  UnknownFields unknown_fields;

  // The union field number of the body that is set, 0 when none is.
  int body_field() const noexcept {
    return body.index() == 0 ? 0 : static_cast<int>(body.index()) + (first_body_field - 1);
  }

  // Sets the body of union field `Field`, replacing any other.
  template <int Field, class... Args>
  auto& set_body(Args&&... args) {
    static_assert(Field >= first_body_field && Field <= last_body_field);
    return body.template emplace<index_of_field(Field)>(std::forward<Args>(args)...);
  }

  // The body of union field `Field`, or null when another (or none) is set.
  template <int Field>
  const auto* get_body() const noexcept {
    static_assert(Field >= first_body_field && Field <= last_body_field);
    return std::get_if<index_of_field(Field)>(&body);
  }
  template <int Field>
  auto* get_body() noexcept {
    static_assert(Field >= first_body_field && Field <= last_body_field);
    return std::get_if<index_of_field(Field)>(&body);
  }

  bool operator==(const RendezvousEnvelope&) const = default;
};

inline constexpr int nat_probe_request_field = 20;
inline constexpr int nat_probe_reply_field = 21;

// The encoded envelope in one buffer allocated at its exact size. Fails only for an envelope
// whose encoding would exceed 2 GiB - 1, which no reader accepts.
Result<std::vector<std::uint8_t>> write_envelope(const RendezvousEnvelope& envelope);

// Reads one frame's payload. Fails as a whole (no partial envelope) on truncated or malformed
// input, an int32 outside the 32-bit range, or a string that is not UTF-8.
Result<RendezvousEnvelope> parse_envelope(std::span<const std::uint8_t> bytes);

}  // namespace kvt_common::rendezvous
