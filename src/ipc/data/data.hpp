// The IPC message model: every message on the product's local sockets, in both directions, is
// one `Data` value. A request and its reply are often the same variant, the request without a
// payload and the reply (or the order to change something) with one.
//
// Each variant is a small struct named after it; `Data` is a `std::variant` of them in their
// fixed order, so `Data::index()` is the variant number that the peers agree on. The nested
// enumerations follow the same pattern in their own namespaces. Build a value with the struct
// (`Data{data::Config{"id", std::nullopt}}`), inspect it with `std::get_if`, `std::visit` or
// `index()`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "keymote/keys.hpp"
#include "kvt_common/config/config_records.hpp"
#include "privacy_mode_state.hpp"

namespace libtovarind::ipc {

using Bytes = std::vector<std::uint8_t>;
// Settings and other text-to-text maps; the writer emits them in key order.
using TextMap = kvt_common::TextMap;
using Socks5Server = kvt_common::config::Socks5Server;
using ConfigPair = std::pair<kvt_common::config::Config, kvt_common::config::Config2>;
using keymote::KeyboardKey;
using keymote::MouseButton;

// An optional value kept in its own heap allocation, so that the two large payloads do not make
// every message as big as they are. A value type: copies are deep, equality compares contents.
template <class T>
class HeapOptional {
 public:
  // Starts empty, without an allocation; emptiness is a null pointer and there is no separate
  // flag.
  HeapOptional() = default;
  HeapOptional(std::nullopt_t) {}
  // Not explicit: a payload given by value is moved into a new allocation, so
  // data::SyncConfig{pair} works without naming the wrapper.
  HeapOptional(T value) : p_(std::make_unique<T>(std::move(value))) {}
  // Copies the payload too, so copying a message that holds one costs an allocation and a full
  // copy; pass it by reference or move it where one owner is enough.
  HeapOptional(const HeapOptional& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  // Takes over the pointer and leaves the source empty. A moved-from std::optional would still say
  // it has a value; this one does not.
  HeapOptional(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(const HeapOptional& o) {
    // The copy is made before the old payload is freed, so a throwing copy leaves this object as
    // it was. The self check only saves an allocation.
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  HeapOptional& operator=(HeapOptional&&) noexcept = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // Access through * or -> needs a payload: check has_value() first, as an empty object has a null
  // pointer here.
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  void reset() { p_.reset(); }
  // Takes its argument by value: it is complete before the old payload goes, so a value copied
  // from the current payload is fine. References to the old payload end here.
  T& emplace(T value) {
    p_ = std::make_unique<T>(std::move(value));
    return *p_;
  }

  friend bool operator==(const HeapOptional& a, const HeapOptional& b) {
    // Two empty objects are equal, an empty and a filled one are not. Past this line both pointers
    // can be followed.
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// ---------------------------------------------------------------------------------------------
// Nested enumerations.

// Outcome of switching privacy mode off (defined with privacy mode).
using privacy_mode::PrivacyModeState;
using privacy_mode::privacy_mode_state_count;

// File-system requests; every variant has fields, all of them required on the wire.
namespace fs {
struct FileEntry {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const FileEntry&) const = default;
};
// Has the same two fields as ReadDir, so nothing but the type, and with it the variant index (0
// against 1), tells the two requests apart.
struct ReadEmptyDirs {
  std::string dir;
  bool include_hidden = false;
  bool operator==(const ReadEmptyDirs&) const = default;
};
struct ReadDir {
  std::string dir;
  bool include_hidden = false;
  bool operator==(const ReadDir&) const = default;
};
// Not recursive unless asked: a request built without the last field leaves `recursive` false.
struct RemoveDir {
  std::string path;
  std::int32_t id = 0;
  bool recursive = false;
  bool operator==(const RemoveDir&) const = default;
};
struct RemoveFile {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool operator==(const RemoveFile&) const = default;
};
struct CreateDir {
  std::string path;
  std::int32_t id = 0;
  bool operator==(const CreateDir&) const = default;
};
// `total_size` is a field of its own and is not computed from `files` here, so whoever builds the
// message has to fill in both.
struct NewWrite {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::vector<FileEntry> files;
  bool overwrite_detection = false;
  std::uint64_t total_size = 0;
  std::int32_t conn_id = 0;
  bool operator==(const NewWrite&) const = default;
};
// Carries no file_num, unlike NewWrite above and the write messages below: it can name an id only
// as a whole.
struct CancelWrite {
  std::int32_t id = 0;
  bool operator==(const CancelWrite&) const = default;
};
// `compressed` describes `data` in the same message, so the two have to be set together, block by
// block.
struct WriteBlock {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  Bytes data;
  bool compressed = false;
  bool operator==(const WriteBlock&) const = default;
};
struct WriteDone {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool operator==(const WriteDone&) const = default;
};
struct WriteError {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::string err;
  bool operator==(const WriteError&) const = default;
};
// `offset_blk` has 32 bits while file sizes here have 64, so brace initialisation from a 64-bit
// variable does not compile without a cast.
struct WriteOffset {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint32_t offset_blk = 0;
  bool operator==(const WriteOffset&) const = default;
};
struct CheckDigest {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint64_t file_size = 0;
  std::uint64_t last_modified = 0;
  bool is_upload = false;
  bool operator==(const CheckDigest&) const = default;
};
// Here `id` comes first, while RemoveFile and CreateDir begin with `path`; positional
// initialisation follows the declared order.
struct Rename {
  std::int32_t id = 0;
  std::string path;
  std::string new_name;
  bool operator==(const Rename&) const = default;
};
}  // namespace fs

// A struct rather than an alias, so it is a type of its own for overloads such as variant_name.
// The inherited constructors let an fs::Rename become an FS directly. Equality comes from
// std::variant, which compares the index first and then the held struct; a new variant therefore
// needs an operator== as well.
struct FS : std::variant<fs::ReadEmptyDirs, fs::ReadDir, fs::RemoveDir, fs::RemoveFile,
                         fs::CreateDir, fs::NewWrite, fs::CancelWrite, fs::WriteBlock,
                         fs::WriteDone, fs::WriteError, fs::WriteOffset, fs::CheckDigest,
                         fs::Rename> {
  using variant::variant;
};

namespace keyboard {
struct Sequence {
  std::string value;
  bool operator==(const Sequence&) const = default;
};
// KeyDown, KeyUp, KeyClick and GetKeyState carry the same payload type; a wrapper for each keeps
// them distinct alternatives, which converting construction of the variant needs.
struct KeyDown {
  KeyboardKey value;
  bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
  KeyboardKey value;
  bool operator==(const KeyUp&) const = default;
};
struct KeyClick {
  KeyboardKey value;
  bool operator==(const KeyClick&) const = default;
};
struct GetKeyState {
  KeyboardKey value;
  bool operator==(const GetKeyState&) const = default;
};
}  // namespace keyboard

struct DataKeyboard : std::variant<keyboard::Sequence, keyboard::KeyDown, keyboard::KeyUp,
                                   keyboard::KeyClick, keyboard::GetKeyState> {
  using variant::variant;
};

namespace keyboard_response {
// Shares its name with the request in `keyboard`: that one asks with a key, this one answers with
// a bool. The key is not repeated, so the receiver has to know which request it belongs to.
struct GetKeyState {
  bool value = false;
  bool operator==(const GetKeyState&) const = default;
};
}  // namespace keyboard_response

// A variant with one alternative: index() is 0 whenever it holds a value, and the reply can be
// handled like the other nested enumerations.
struct DataKeyboardResponse : std::variant<keyboard_response::GetKeyState> {
  using variant::variant;
};

namespace mouse {
struct MoveTo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const MoveTo&) const = default;
};
// The fields equal those of MoveTo; the type alone says whether x and y are a position or a signed
// step.
struct MoveRelative {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const MoveRelative&) const = default;
};
struct Down {
  MouseButton value = MouseButton::Left;
  bool operator==(const Down&) const = default;
};
struct Up {
  MouseButton value = MouseButton::Left;
  bool operator==(const Up&) const = default;
};
struct Click {
  MouseButton value = MouseButton::Left;
  bool operator==(const Click&) const = default;
};
struct ScrollX {
  std::int32_t value = 0;
  bool operator==(const ScrollX&) const = default;
};
struct ScrollY {
  std::int32_t value = 0;
  bool operator==(const ScrollY&) const = default;
};
struct Refresh {
  bool operator==(const Refresh&) const = default;
};
}  // namespace mouse

struct DataMouse : std::variant<mouse::MoveTo, mouse::MoveRelative, mouse::Down, mouse::Up,
                                mouse::Click, mouse::ScrollX, mouse::ScrollY, mouse::Refresh> {
  using variant::variant;
};

namespace control {
// The order is both x bounds, then both y bounds, not corner by corner: x from 0 to 1920 and y
// from 0 to 1080 is {0, 1920, 0, 1080}.
struct Resolution {
  std::int32_t minx = 0;
  std::int32_t maxx = 0;
  std::int32_t miny = 0;
  std::int32_t maxy = 0;
  bool operator==(const Resolution&) const = default;
};
}  // namespace control

struct DataControl : std::variant<control::Resolution> {
  using variant::variant;
};

namespace portable_service {
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
// None and zero differ: an empty value carries no count, while one holding 0 does, and the two
// compare unequal.
struct ConnCount {
  std::optional<std::uint64_t> value;
  bool operator==(const ConnCount&) const = default;
};
// The payload is raw bytes that this model does not interpret; Pointer has the same shape and is
// told apart by its type.
struct Mouse {
  Bytes bytes;
  std::int32_t number = 0;
  bool operator==(const Mouse&) const = default;
};
struct Pointer {
  Bytes bytes;
  std::int32_t number = 0;
  bool operator==(const Pointer&) const = default;
};
struct Key {
  Bytes value;
  bool operator==(const Key&) const = default;
};
struct RequestStart {
  bool operator==(const RequestStart&) const = default;
};
struct WillClose {
  bool operator==(const WillClose&) const = default;
};
struct CmShowElevation {
  bool value = false;
  bool operator==(const CmShowElevation&) const = default;
};
}  // namespace portable_service

struct DataPortableService
    : std::variant<portable_service::Ping, portable_service::Pong, portable_service::ConnCount,
                   portable_service::Mouse, portable_service::Pointer, portable_service::Key,
                   portable_service::RequestStart, portable_service::WillClose,
                   portable_service::CmShowElevation> {
  using variant::variant;
  // Out of line: g++ 12 inlines the moves of this variant into a false "may be used
  // uninitialized" warning in every file that moves one.
  DataPortableService() = default;
  // These are declared as a set because they depend on each other: with only a copy or a
  // destructor declared, the compiler would provide no moves, and moving a message would copy its
  // bytes.
  DataPortableService(const DataPortableService&);
  // The noexcept has to stand here, since the definition is in another file. Without it Data would
  // not count as non-throwing to move, and a growing std::vector<Data> would copy its elements.
  DataPortableService(DataPortableService&&) noexcept;
  DataPortableService& operator=(const DataPortableService&);
  DataPortableService& operator=(DataPortableService&&) noexcept;
  ~DataPortableService();
};

// ---------------------------------------------------------------------------------------------
// The variants of `Data`, in their fixed order. Single payloads are named `value`; pairs and
// triples have named members in their positional order.

namespace data {
// The first alternative of Data, so a default-constructed Data is a Login with id 0 and
// `authorized` false, not a data::Empty. With so many bools in a row a swapped pair still compiles
// in positional initialisation; set the members by name.
struct Login {
  std::int32_t id = 0;
  bool is_file_transfer = false;
  bool is_view_camera = false;
  std::string peer_id;
  std::string name;
  bool authorized = false;
  std::string port_forward;
  bool keyboard = false;
  bool clipboard = false;
  bool audio = false;
  bool file = false;
  bool file_transfer_enabled = false;
  bool restart = false;
  bool recording = false;
  bool block_input = false;
  bool from_switch = false;
  bool operator==(const Login&) const = default;
};
struct ChatMessage {
  std::string text;
  bool operator==(const ChatMessage&) const = default;
};
struct SwitchPermission {
  std::string name;
  bool enabled = false;
  bool operator==(const SwitchPermission&) const = default;
};
struct SystemInfo {
  std::optional<std::string> value;
  bool operator==(const SystemInfo&) const = default;
};
// A plain number, not an optional: a message built without a value carries 0, which the receiver
// cannot tell from a real 0.
struct ClickTime {
  std::int64_t value = 0;
  bool operator==(const ClickTime&) const = default;
};
struct MouseMoveTime {
  std::int64_t value = 0;
  bool operator==(const MouseMoveTime&) const = default;
};
struct Authorize {
  bool operator==(const Authorize&) const = default;
};
// Handled by handle_close(), which ends the process; a sender must not wait for a reply.
struct Close {
  bool operator==(const Close&) const = default;
};
struct UserSid {
  std::optional<std::uint32_t> value;
  bool operator==(const UserSid&) const = default;
};
// The reply: (largest server latency, key-confirmed flag).
struct OnlineStatus {
  // One optional around the pair, so both parts are present or neither is.
  std::optional<std::pair<std::int64_t, bool>> value;
  bool operator==(const OnlineStatus&) const = default;
};
// (name, none) reads a configuration item, (name, value) sets it.
struct Config {
  std::string name;
  // A present but empty text sets the item to empty; only none makes it a read.
  std::optional<std::string> value;
  bool operator==(const Config&) const = default;
};
struct Options {
  // An empty map is a value of its own, unlike none: test the optional and not the size of the map
  // to tell the two forms apart.
  std::optional<TextMap> value;
  bool operator==(const Options&) const = default;
};
struct NatType {
  std::optional<std::int32_t> value;
  bool operator==(const NatType&) const = default;
};
// (secret key, public key).
struct ConfirmedKey {
  // Both halves are Bytes, so the compiler does not notice a swapped pair.
  std::optional<std::pair<Bytes, Bytes>> value;
  bool operator==(const ConfirmedKey&) const = default;
};
struct RawMessage {
  Bytes value;
  bool operator==(const RawMessage&) const = default;
};
struct Socks {
  std::optional<Socks5Server> value;
  bool operator==(const Socks&) const = default;
};
// Inside `data` the name FS is this wrapper, so the nested enumeration has to be written ipc::FS.
// The same goes for PrivacyModeState and DataPortableService below.
struct FS {
  ipc::FS value;
  bool operator==(const FS&) const = default;
};
struct Test {
  bool operator==(const Test&) const = default;
};
struct SyncConfig {
  HeapOptional<ConfigPair> value;
  bool operator==(const SyncConfig&) const = default;
};
struct ClipboardFileEnabled {
  bool value = false;
  bool operator==(const ClipboardFileEnabled&) const = default;
};
struct PrivacyModeState {
  std::int32_t code = 0;
  // Starts as OffSucceeded, so a message whose state was left at its default reads as a success;
  // set it explicitly.
  ipc::PrivacyModeState state = ipc::PrivacyModeState::OffSucceeded;
  std::string text;
  bool operator==(const PrivacyModeState&) const = default;
};
struct TestRendezvousServer {
  bool operator==(const TestRendezvousServer&) const = default;
};
struct Keyboard {
  DataKeyboard value;
  bool operator==(const Keyboard&) const = default;
};
struct KeyboardResponse {
  DataKeyboardResponse value;
  bool operator==(const KeyboardResponse&) const = default;
};
struct Mouse {
  DataMouse value;
  bool operator==(const Mouse&) const = default;
};
struct Control {
  DataControl value;
  bool operator==(const Control&) const = default;
};
struct Theme {
  std::string value;
  bool operator==(const Theme&) const = default;
};
struct Language {
  std::string value;
  bool operator==(const Language&) const = default;
};
struct Empty {
  bool operator==(const Empty&) const = default;
};
struct Disconnected {
  bool operator==(const Disconnected&) const = default;
};
struct DataPortableService {
  ipc::DataPortableService value;
  bool operator==(const DataPortableService&) const = default;
};
struct SwitchSidesRequest {
  std::string value;
  bool operator==(const SwitchSidesRequest&) const = default;
};
struct SwitchSidesBack {
  bool operator==(const SwitchSidesBack&) const = default;
};
struct UrlLink {
  std::string value;
  bool operator==(const UrlLink&) const = default;
};
struct VoiceCallIncoming {
  bool operator==(const VoiceCallIncoming&) const = default;
};
struct StartVoiceCall {
  bool operator==(const StartVoiceCall&) const = default;
};
struct VoiceCallResponse {
  bool value = false;
  bool operator==(const VoiceCallResponse&) const = default;
};
struct CloseVoiceCall {
  std::string value;
  bool operator==(const CloseVoiceCall&) const = default;
};
struct FileTransferLog {
  std::string first;
  std::string second;
  bool operator==(const FileTransferLog&) const = default;
};
struct CmErr {
  std::string value;
  bool operator==(const CmErr&) const = default;
};
struct CheckHwcodec {
  bool operator==(const CheckHwcodec&) const = default;
};
struct VideoConnCount {
  std::optional<std::uint64_t> value;
  bool operator==(const VideoConnCount&) const = default;
};
// (key, "get") or (key, "clear"); the reply is (key, token).
struct WaylandScreencastRestoreToken {
  std::string key;
  // Two uses of one field: a command in the request, the token in the reply. The direction of the
  // message decides, not its content.
  std::string value;
  bool operator==(const WaylandScreencastRestoreToken&) const = default;
};
// The configuration as JSON text.
struct HwCodecConfig {
  std::optional<std::string> value;
  bool operator==(const HwCodecConfig&) const = default;
};
// Hardware ids of the trusted devices to remove.
struct RemoveTrustedDevices {
  // An empty list is a valid value and is not the same message as ClearTrustedDevices.
  std::vector<Bytes> value;
  bool operator==(const RemoveTrustedDevices&) const = default;
};
struct ClearTrustedDevices {
  bool operator==(const ClearTrustedDevices&) const = default;
};
struct InstallOption {
  std::optional<std::pair<std::string, std::string>> value;
  bool operator==(const InstallOption&) const = default;
};
// Not optional, unlike VideoConnCount, so there is no form without a count.
struct ControllingSessionCount {
  std::uint64_t value = 0;
  bool operator==(const ControllingSessionCount&) const = default;
};
// The request has none; the answer is (proxy setting or none, the "allow-websocket" value).
struct SocksWs {
  // Two levels of absence: no payload is the request, while a payload whose first part is none is
  // an answer without a proxy setting. Check the outer value before looking at the inner optional.
  HeapOptional<std::pair<std::optional<Socks5Server>, std::string>> value;
  bool operator==(const SocksWs&) const = default;
};
}  // namespace data

// The position in this list is the number the peers agree on: Login 0, Close 7, Config 10, SocksWs
// 48. A new variant goes at the end; inserted earlier it would renumber those after it, and a peer
// with the other order would read a different message. data_variant_names has to change in step.
struct Data
    : std::variant<data::Login, data::ChatMessage, data::SwitchPermission, data::SystemInfo,
                   data::ClickTime, data::MouseMoveTime, data::Authorize, data::Close,
                   data::UserSid, data::OnlineStatus, data::Config, data::Options, data::NatType,
                   data::ConfirmedKey, data::RawMessage, data::Socks, data::FS, data::Test,
                   data::SyncConfig, data::ClipboardFileEnabled, data::PrivacyModeState,
                   data::TestRendezvousServer, data::Keyboard, data::KeyboardResponse,
                   data::Mouse, data::Control, data::Theme, data::Language, data::Empty,
                   data::Disconnected, data::DataPortableService, data::SwitchSidesRequest,
                   data::SwitchSidesBack, data::UrlLink, data::VoiceCallIncoming,
                   data::StartVoiceCall, data::VoiceCallResponse, data::CloseVoiceCall,
                   data::FileTransferLog, data::CmErr, data::CheckHwcodec, data::VideoConnCount,
                   data::WaylandScreencastRestoreToken, data::HwCodecConfig,
                   data::RemoveTrustedDevices, data::ClearTrustedDevices, data::InstallOption,
                   data::ControllingSessionCount, data::SocksWs> {
  using variant::variant;
};

// Also the size of data_variant_names. Too many names fail to compile, but too few only leave
// empty entries at the end.
inline constexpr std::size_t data_variant_count = 49;
// Catches a variant added without raising the count; it does not notice two that changed places.
static_assert(std::variant_size_v<Data::variant> == data_variant_count);

// ---------------------------------------------------------------------------------------------
// Variant names: the tags of the JSON form, also used by log lines.

inline constexpr std::array<std::string_view, data_variant_count> data_variant_names = {
    "Login", "ChatMessage", "SwitchPermission", "SystemInfo", "ClickTime", "MouseMoveTime",
    "Authorize", "Close", "UserSid", "OnlineStatus", "Config", "Options", "NatType",
    "ConfirmedKey", "RawMessage", "Socks", "FS", "Test", "SyncConfig", "ClipboardFileEnabled",
    "PrivacyModeState", "TestRendezvousServer", "Keyboard", "KeyboardResponse", "Mouse",
    "Control", "Theme", "Language", "Empty", "Disconnected", "DataPortableService",
    "SwitchSidesRequest", "SwitchSidesBack", "UrlLink", "VoiceCallIncoming", "StartVoiceCall",
    "VoiceCallResponse", "CloseVoiceCall", "FileTransferLog", "CmErr", "CheckHwcodec",
    "VideoConnCount", "WaylandScreencastRestoreToken", "HwCodecConfig", "RemoveTrustedDevices",
    "ClearTrustedDevices", "InstallOption", "ControllingSessionCount", "SocksWs",
};
// Entry i names alternative i of FS, so index 4 gives "CreateDir". The 13 is written out and no
// static_assert ties it to FS: change both together. The same holds for the tables below that have
// a written-out size.
inline constexpr std::array<std::string_view, 13> fs_variant_names = {
    "ReadEmptyDirs", "ReadDir",    "RemoveDir",  "RemoveFile",  "CreateDir",
    "NewWrite",      "CancelWrite", "WriteBlock", "WriteDone",  "WriteError",
    "WriteOffset",   "CheckDigest", "Rename",
};
inline constexpr std::array<std::string_view, 5> keyboard_variant_names = {
    "Sequence", "KeyDown", "KeyUp", "KeyClick", "GetKeyState",
};
inline constexpr std::array<std::string_view, 1> keyboard_response_variant_names = {
    "GetKeyState",
};
inline constexpr std::array<std::string_view, 8> mouse_variant_names = {
    "MoveTo", "MoveRelative", "Down", "Up", "Click", "ScrollX", "ScrollY", "Refresh",
};
inline constexpr std::array<std::string_view, 1> control_variant_names = {"Resolution"};
inline constexpr std::array<std::string_view, 9> portable_service_variant_names = {
    "Ping", "Pong", "ConnCount", "Mouse", "Pointer", "Key", "RequestStart", "WillClose",
    "CmShowElevation",
};
// Indexed by the numeric value of the enumerator, so the enumerators have to count up from 0 in
// this order.
inline constexpr std::array<std::string_view, privacy_mode_state_count>
    privacy_mode_state_names = {"OffSucceeded", "OffByPeer", "OffUnknown"};

// Gives the outer tag only: for a file request that is "FS", and variant_name on the held value
// gives the inner one, such as "Rename". A variant left without a value by a throwing assignment
// has index variant_npos, far beyond the table, and must not be passed in.
inline std::string_view variant_name(const Data& d) { return data_variant_names[d.index()]; }
inline std::string_view variant_name(const FS& v) { return fs_variant_names[v.index()]; }
inline std::string_view variant_name(const DataKeyboard& v) {
  return keyboard_variant_names[v.index()];
}
inline std::string_view variant_name(const DataKeyboardResponse& v) {
  return keyboard_response_variant_names[v.index()];
}
inline std::string_view variant_name(const DataMouse& v) {
  return mouse_variant_names[v.index()];
}
inline std::string_view variant_name(const DataControl& v) {
  return control_variant_names[v.index()];
}
inline std::string_view variant_name(const DataPortableService& v) {
  return portable_service_variant_names[v.index()];
}
inline std::string_view variant_name(PrivacyModeState s) {
  // The cast stands in for index(). Nothing checks the range, so the value must be a named
  // enumerator.
  return privacy_mode_state_names[static_cast<std::size_t>(s)];
}

// Test printing: the JSON form (defined with the codec).
void PrintTo(const Data& d, std::ostream* os);

}  // namespace libtovarind::ipc
