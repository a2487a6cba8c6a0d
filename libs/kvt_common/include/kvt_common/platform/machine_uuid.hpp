// The machine's hardware UUID, the key material of stored-secret encryption.
//
// On macOS it is the IOKit registry's platform UUID as the `ioreg` tool prints it; on Linux the
// DMI product UUID when readable, else the systemd machine id written as a UUID. Both forms are
// upper case, 36 characters (8-4-4-4-12).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kvt_common::platform {

// The UUID text, kept for the life of the process once read; none when the machine has none
// or it could not be read (nothing is logged), and then read again at the next call.
std::optional<std::string> machine_uuid();

// Where `machine_uuid` reads from. Replacing it drops the kept value; an empty function restores
// this machine's own source. For tests of machines without a UUID; returns the source it
// replaced.
using MachineUuidSource = std::function<std::optional<std::string>()>;
MachineUuidSource set_machine_uuid_source(MachineUuidSource source);

// This machine's own source, read afresh.
std::optional<std::string> read_machine_uuid();

// The value of the "IOPlatformUUID" line of `ioreg -rd1 -c IOPlatformExpertDevice` output: the
// text after the line's last "=", blanks and double quotes stripped from both ends.
std::optional<std::string> parse_ioreg_platform_uuid(std::string_view ioreg_output);

// 32 hexadecimal digits (a machine id, trailing line break allowed) as an upper-case UUID text;
// none for anything else.
std::optional<std::string> machine_id_as_uuid(std::string_view machine_id);

}  // namespace kvt_common::platform
