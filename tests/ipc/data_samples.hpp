// One value of every `Data` variant and of every variant of the nested enumerations, with
// payloads that are not at their defaults where that is possible.
#pragma once

#include <vector>

#include "ipc/data/data.hpp"

namespace kvt_test {

// Other tests lean on three properties of this list: every variant occurs, no two values are
// equal, and each value survives writing and reading. The last means strings must be valid UTF-8,
// because the writer replaces other bytes and the value read back would differ. Each call builds a
// new vector, so callers may change theirs freely.
inline std::vector<libtovarind::ipc::Data> data_samples() {
  namespace ipc = libtovarind::ipc;
  namespace data = libtovarind::ipc::data;
  namespace ps = libtovarind::ipc::portable_service;
  using keymote::Key;
  using keymote::KeyboardKey;
  using keymote::MouseButton;

  ipc::ConfigPair records;
  records.first.id = "123456789";
  records.first.enc_id = "00enc";
  // The quote inside has to be escaped on writing and restored on reading.
  records.first.password = "p\"w";
  records.first.salt = "salt";
  // Parentheses matter: Bytes(64, 7) is 64 bytes of value 7, while braces would give the two bytes
  // 64 and 7. The halves differ in length and value, so swapping them is noticed.
  records.first.key_pair = {ipc::Bytes(64, 7), ipc::Bytes(32, 200)};
  records.first.key_confirmed = true;
  records.first.keys_confirmed = {{"a", true}, {"b", false}};
  records.second.rendezvous_server = "rs.example:21116";
  // A negative number shows that the sign survives.
  records.second.nat_type = -1;
  records.second.serial = 3;
  records.second.unlock_pin = "1234";
  records.second.trusted_devices = "00trusted";
  records.second.socks = ipc::Socks5Server{"socks5://127.0.0.1:1080", "u", "p"};
  // An empty key is still a key and must come back, and the newline value needs an escape.
  records.second.options = {{"allow-websocket", "Y"}, {"", "\n"}};
  ipc::ConfigPair no_id = records;
  // An empty id is left out of the text altogether, so this sample checks that a missing id reads
  // back as empty.
  no_id.first.id.clear();
  // Missing socks are handled the other way: the member is written, as null, and must read back as
  // no value.
  no_id.second.socks.reset();

  using SocksAnswer = std::pair<std::optional<ipc::Socks5Server>, std::string>;
  // Optional payloads appear with and without a value, and where empty differs from absent there
  // is a sample for each: Options with entries, with an empty map and with none; Config with null
  // and with "". Integers sit at the ends of their ranges where possible, such as INT64_MIN for
  // ClickTime and UINT64_MAX for a file size, so a narrower type anywhere on the way would change
  // them. When a variant gains an optional field, add both states here.
  std::vector<ipc::Data> out = {
      data::Login{-1, true, false, "peer", "name", true, "pf", false, true, false, true, false,
                  true, false, true, false},
      data::ChatMessage{"hello \xe2\x82\xac"},
      data::SwitchPermission{"file", true},
      data::SystemInfo{"sys"},
      data::SystemInfo{},
      data::ClickTime{INT64_MIN},
      data::MouseMoveTime{INT64_MAX},
      data::Authorize{},
      data::Close{},
      data::UserSid{UINT32_MAX},
      data::UserSid{},
      data::OnlineStatus{std::pair<std::int64_t, bool>{123456, true}},
      data::OnlineStatus{},
      data::Config{"id", std::nullopt},
      data::Config{"id", ""},
      data::Options{ipc::TextMap{{"a", "1"}, {"b\t", "\x1f"}}},
      data::Options{ipc::TextMap{}},
      data::Options{},
      data::NatType{INT32_MIN},
      data::NatType{},
      data::ConfirmedKey{std::pair<ipc::Bytes, ipc::Bytes>{ipc::Bytes(64, 1), ipc::Bytes(32, 2)}},
      data::ConfirmedKey{},
      data::RawMessage{{0, 1, 255}},
      data::Socks{ipc::Socks5Server{"http://h", "", "x"}},
      data::Socks{},
      data::FS{ipc::fs::ReadEmptyDirs{"/d", true}},
      data::FS{ipc::fs::ReadDir{"", false}},
      data::FS{ipc::fs::RemoveDir{"/p", -3, true}},
      data::FS{ipc::fs::RemoveFile{"/p", 1, 2}},
      data::FS{ipc::fs::CreateDir{"/p", 4}},
      data::FS{ipc::fs::NewWrite{"d", 1, 0, {{"a", 5}, {"b", UINT64_MAX}}, true, 5, 3}},
      data::FS{ipc::fs::CancelWrite{7}},
      data::FS{ipc::fs::WriteBlock{1, 0, {1, 2, 255}, false}},
      data::FS{ipc::fs::WriteDone{1, 2}},
      data::FS{ipc::fs::WriteError{1, 2, "err"}},
      data::FS{ipc::fs::WriteOffset{1, 2, UINT32_MAX}},
      data::FS{ipc::fs::CheckDigest{1, 2, 3, 4, true}},
      data::FS{ipc::fs::Rename{1, "p", "n"}},
      data::Test{},
      data::SyncConfig{records},
      data::SyncConfig{no_id},
      data::SyncConfig{},
      data::ClipboardFileEnabled{true},
      data::PrivacyModeState{1, ipc::PrivacyModeState::OffSucceeded, "a"},
      data::PrivacyModeState{-2, ipc::PrivacyModeState::OffByPeer, ""},
      data::PrivacyModeState{0, ipc::PrivacyModeState::OffUnknown, "x"},
      data::TestRendezvousServer{},
      data::Keyboard{ipc::keyboard::Sequence{"abc"}},
      data::Keyboard{ipc::keyboard::KeyDown{KeyboardKey::plain(Key::Alt)}},
      data::Keyboard{ipc::keyboard::KeyUp{KeyboardKey::raw(65535)}},
      data::Keyboard{ipc::keyboard::KeyClick{KeyboardKey::layout(U'\u00e9')}},
      data::Keyboard{ipc::keyboard::GetKeyState{KeyboardKey::plain(Key::RightAlt)}},
      data::KeyboardResponse{ipc::keyboard_response::GetKeyState{true}},
      data::Mouse{ipc::mouse::MoveTo{10, -20}},
      data::Mouse{ipc::mouse::MoveRelative{INT32_MIN, INT32_MAX}},
      data::Mouse{ipc::mouse::Down{MouseButton::Middle}},
      data::Mouse{ipc::mouse::Up{MouseButton::ScrollRight}},
      data::Mouse{ipc::mouse::Click{MouseButton::Left}},
      data::Mouse{ipc::mouse::ScrollX{-3}},
      data::Mouse{ipc::mouse::ScrollY{3}},
      data::Mouse{ipc::mouse::Refresh{}},
      data::Control{ipc::control::Resolution{0, 1919, 0, 1079}},
      data::Theme{"dark"},
      data::Language{"\xe6\x97\xa5\xe6\x9c\xac"},
      data::Empty{},
      data::Disconnected{},
      data::DataPortableService{ps::Ping{}},
      data::DataPortableService{ps::Pong{}},
      data::DataPortableService{ps::ConnCount{5u}},
      data::DataPortableService{ps::ConnCount{}},
      data::DataPortableService{ps::Mouse{{1}, 5}},
      data::DataPortableService{ps::Pointer{{1, 2}, 7}},
      data::DataPortableService{ps::Key{{3}}},
      data::DataPortableService{ps::RequestStart{}},
      data::DataPortableService{ps::WillClose{}},
      data::DataPortableService{ps::CmShowElevation{true}},
      data::SwitchSidesRequest{"peer"},
      data::SwitchSidesBack{},
      data::UrlLink{"tovarind://x/y"},
      data::VoiceCallIncoming{},
      data::StartVoiceCall{},
      data::VoiceCallResponse{false},
      data::CloseVoiceCall{"reason"},
      data::FileTransferLog{"a", "b"},
      data::CmErr{"e"},
      data::CheckHwcodec{},
      data::VideoConnCount{UINT64_MAX},
      data::VideoConnCount{},
      data::WaylandScreencastRestoreToken{"k", "get"},
      data::HwCodecConfig{"{\"signature\":1}"},
      data::HwCodecConfig{},
      data::RemoveTrustedDevices{{{1, 2}, {}, {255}}},
      data::ClearTrustedDevices{},
      data::InstallOption{std::pair<std::string, std::string>{"k", "v"}},
      data::InstallOption{},
      data::ControllingSessionCount{2},
      data::SocksWs{SocksAnswer{ipc::Socks5Server{"p", "u", "w"}, "Y"}},
      data::SocksWs{SocksAnswer{std::nullopt, ""}},
      data::SocksWs{},
  };
  return out;
}

}  // namespace kvt_test
