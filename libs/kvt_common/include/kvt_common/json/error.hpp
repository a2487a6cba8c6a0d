// Why a text did not decode into a value (an IPC message, say). The IPC layer drops the reason;
// tests and the fuzzer look at it to tell the rejection classes apart.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace kvt_common::json {

enum class DecodeErrorKind : std::uint8_t {
  None,            // no error
  Utf8,            // the frame's bytes are not UTF-8
  Syntax,          // not one well-formed JSON text
  NestingLimit,    // arrays and objects nested deeper than allowed
  InvalidType,     // a value of the wrong JSON kind (a float where an integer belongs, ...)
  InvalidValue,    // the right kind out of range (an integer too big, a byte above 255, ...)
  InvalidLength,   // an array with the wrong number of elements
  UnknownVariant,  // a tag that names no variant
  MissingField,    // a required member is absent
  DuplicateField,  // a member given twice
  OutOfMemory,     // the frame's values could not be allocated
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::None;
  // The member concerned for the field errors ("t", "c", a record field), else empty. Always
  // one of the reader's own static names.
  std::string_view field;
  bool operator==(const DecodeError&) const = default;
};

std::string_view to_string(DecodeErrorKind kind);

// Test printing: "missing field from_switch".
void PrintTo(const DecodeError& e, std::ostream* os);

}  // namespace kvt_common::json
