/*
 * Turns one message into its effects on the configuration store, the in-memory state and the
 * services, and into the outcome that handle_request acts on. dispatch_request visits the variant
 * with a Dispatcher, whose overload for that alternative fills in a reply, sets the close flag or
 * just acts. For several payloads a missing optional value asks for the current setting and a
 * present one changes it. Checks placed in the outcome outlive the dispatch and end after the
 * reply. Compile-time assertions keep the overloads and the ignored list in step with the variants
 * of Data.
 */
#include "ipc/handler_dispatch.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/probes.hpp"
#include "pixora/common/hwcodec_check.hpp"
#include "pixora/common/hwcodec_store.hpp"
#include "ipc/handler_state.hpp"
#include "ipc/stream.hpp"
#include "kvt_common/build_settings.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/log/log.hpp"
#include "platform/macos/service.hpp"
#include "privacy_mode.hpp"
#include "rendezvous_mediator.hpp"
#include "server/input_service.hpp"
#include "kvt_common/utf8.hpp"

namespace libtovarind::ipc {

KVT_LOG_TARGET("libtovarind::ipc");

namespace config = kvt_common::config;

namespace {

// A comma goes in only once there is text before it: "a" and "b" give "a,b", an empty list gives
// an empty string, and empty names at the front leave no comma.
std::string join_servers(const std::vector<std::string>& servers) {
  std::string out;
  for (const auto& s : servers) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

// None stands both for a name that is not known here and for the fingerprint of an unconfirmed
// key, so the client cannot tell the two apart.
std::optional<std::string> read_named_item(const std::string& name) {
  if (name == "id") return config::get_id();
  if (name == "salt") return config::get_salt();
  if (name == "hide_cm") return std::string(bool_text(config::hide_cm_allowed()));
  if (name == "unlock-pin") return config::get_unlock_pin();
  if (name == "fingerprint") {
    if (!config::get_key_confirmed()) return std::nullopt;
    return public_key_fingerprint(config::get_key_pair().second);
  }
  if (name == "trusted-devices") return config::get_trusted_devices_json();
  if (name == "voice-call-input") return get_voice_call_input_device();
  // The single server comes first, then the whole list: with "a" and the list "a", "b" the text is
  // "a,a,b". An empty list still leaves the comma, as in "a,".
  if (name == "rendezvous_server")
    return config::get_rendezvous_server() + "," + join_servers(config::get_rendezvous_servers());
  if (name == "temporary-password") return config::temporary_password();
  if (name == "permanent-password") return config::get_permanent_password();
  if (name == "rendezvous_servers") return join_servers(config::get_rendezvous_servers());
  return std::nullopt;
}

// True when `name` is one of the items that can be set (and the action has run).
bool set_named_item(const std::string& name, std::string value) {
  if (name == "id") {
    // A new id invalidates the confirmation of the key that went with the old one.
    config::set_key_confirmed(false);
    config::set_id(value);
  } else if (name == "salt") {
    config::set_salt(value);
  } else if (name == "unlock-pin") {
    config::set_unlock_pin(value);
  } else if (name == "voice-call-input") {
    // True is the force flag: a device set here replaces one that is already stored.
    set_voice_call_input_device(std::move(value), true);
  } else if (name == "temporary-password") {
    // The value sent is not used; the request only triggers the update.
    config::update_temporary_password();
  } else if (name == "permanent-password") {
    config::set_permanent_password(value);
  } else {
    // Items that can be read but not set, such as "fingerprint" or "hide_cm", end here too, with
    // nothing changed.
    return false;
  }
  return true;
}

// Gives the same UUID in two forms: binary through `uuid` for the record, and text for the reply.
std::string random_uuid_text(boost::uuids::uuid& uuid) {
  // A generator per call: they are not thread-safe, and this is far from any hot path.
  boost::uuids::random_generator generate;
  uuid = generate();
  return boost::uuids::to_string(uuid);
}

// Variants this service does not act on: no reply, nothing logged. Every other variant has its
// own overload below; a variant in neither place (a new one, or one whose handler is mistyped)
// stops the build at the check after the dispatcher.
template <class... T>
struct TypeList {};
using IgnoredRequests =
    TypeList<data::Login, data::ChatMessage, data::SwitchPermission, data::Authorize,
             data::UserSid, data::RawMessage, data::FS, data::Test, data::ClipboardFileEnabled,
             data::PrivacyModeState, data::Keyboard, data::KeyboardResponse, data::Mouse,
             data::Control, data::Theme, data::Language, data::Empty, data::Disconnected,
             data::DataPortableService, data::SwitchSidesBack, data::UrlLink,
             data::VoiceCallIncoming, data::StartVoiceCall, data::VoiceCallResponse,
             data::CloseVoiceCall, data::FileTransferLog, data::CmErr, data::InstallOption,
             data::ControllingSessionCount>;

template <class T, class List>
inline constexpr bool in_list = false;
// Folds over the list, so one match is enough; an empty list gives false.
template <class T, class... U>
inline constexpr bool in_list<T, TypeList<U...>> = (std::is_same_v<T, U> || ...);

template <class T>
concept IgnoredRequest = in_list<std::remove_cvref_t<T>, IgnoredRequests>;

// The overloads take rvalues because the message is theirs to consume, and they move parts of it
// into the store or the reply. Where an overload sets no reply, `out.reply` stays empty and
// handle_request writes nothing.
struct Dispatcher {
  HandledRequest& out;

  void reply(Data d) { out.reply.emplace(std::move(d)); }

  // The constraint keeps this overload away from types that are not listed. Without it a forgotten
  // variant would be dropped silently instead of stopping the build.
  template <IgnoredRequest T>
  void operator()(T&&) {}

  void operator()(data::SystemInfo&&) { reply(data::SystemInfo{system_info_text()}); }
  void operator()(data::ClickTime&&) { reply(data::ClickTime{server::input_service::click_time()}); }
  void operator()(data::MouseMoveTime&&) { reply(data::MouseMoveTime{server::input_service::mouse_move_time()}); }
  // handle_request looks at this flag before it looks for a reply, so a Close request is not
  // answered.
  void operator()(data::Close&&) { out.close = true; }
  void operator()(data::OnlineStatus&&) {
    reply(data::OnlineStatus{std::pair{config::max_server_latency(), config::get_key_confirmed()}});
  }

  void operator()(data::Config&& c) {
    if (!c.value) {
      // Read before the reply is built, because the reply takes the name by move.
      std::optional<std::string> value = read_named_item(c.name);
      reply(data::Config{std::move(c.name), std::move(value)});
      return;
    }
    // Setting an item sends no reply. Only the name is logged, since the value can be a password
    // or a PIN.
    if (set_named_item(c.name, std::move(*c.value))) KVT_INFO("{} updated", c.name);
  }

  void operator()(data::Options&& o) {
    if (!o.value) {
      reply(data::Options{config::get_options()});
      return;
    }
    // Both checks are built before the store changes and are kept in `out`, not in a local
    // variable, so that they span the change and the writing of the reply.
    out.restart_check.emplace();
    out.transport_check.emplace();
    // This has to come before set_options, which is given the options by move. When no key is
    // found, no switch is made.
    if (std::optional<std::string> key = privacy_mode_key_in(*o.value))
      privacy_mode::switch_impl(*key);
    config::set_options(std::move(*o.value));
    // The empty value only confirms the write; the stored options are not sent back.
    reply(data::Options{std::nullopt});
  }

  void operator()(data::NatType&&) { reply(data::NatType{config::get_nat_type()}); }

  void operator()(data::ConfirmedKey&& k) {
    // The key pair can only be read through this request; one that carries a value is dropped
    // without a reply.
    if (k.value) return;
    if (!config::get_key_confirmed()) {
      reply(data::ConfirmedKey{std::nullopt});
      return;
    }
    config::KeyPair pair = config::get_key_pair();
    reply(data::ConfirmedKey{std::pair{std::move(pair.first), std::move(pair.second)}});
  }

  void operator()(data::Socks&& s) {
    if (!s.value) {
      reply(data::Socks{config::get_socks()});
      return;
    }
    // Unlike the checks for Options, this one is local. No reply follows, so it ends on return,
    // after the setting is stored and the mediator has been restarted.
    TransportModeCheck transport_check;
    std::optional<Socks5Server> setting;
    // An empty proxy address clears the setting: `setting` stays none, and none is what gets
    // stored.
    if (!s.value->proxy.empty()) setting = std::move(*s.value);
    config::set_socks(std::move(setting));
    rendezvous_mediator::restart();
    KVT_INFO("socks updated");
  }

  void operator()(data::SyncConfig&& s) {
    if (!s.value) {
      reply(data::SyncConfig{ConfigPair{config::config_snapshot(), config::config2_snapshot()}});
      return;
    }
    // Built before the first of the two replacements, so that it covers both. The pair holds the
    // config first and config2 second, as in the reading above.
    out.restart_check.emplace();
    config::replace_config(std::move(s.value->first));
    config::replace_config2(std::move(s.value->second));
    reply(data::SyncConfig{});
  }

  void operator()(data::TestRendezvousServer&&) {
    // Out of threads is no reason to stop serving: the test is skipped this time.
    try {
      // Detached, so the request finishes at once with no reply. The catch covers a failed start
      // only; an exception thrown inside the new thread would not arrive here.
      std::thread(common::latency_test_thread).detach();
    } catch (const std::system_error& e) {
      KVT_ERROR("Failed to start the latency test: {}", e.what());
    }
  }

  void operator()(data::SwitchSidesRequest&& r) {
    boost::uuids::uuid uuid{};
    std::string text = random_uuid_text(uuid);
    // Recorded before the reply is filled in, so the UUID is already on record when the client
    // learns it.
    record_switch_sides_request(r.value, uuid);
    reply(data::SwitchSidesRequest{std::move(text)});
  }

  void operator()(data::CheckHwcodec&&) { pixora::common::hwcodec::launch_check(); }

  void operator()(data::VideoConnCount&& v) {
    if (v.value) return;
    reply(data::VideoConnCount{static_cast<std::uint64_t>(authorized_connection_count(0))});
  }

  void operator()(data::WaylandScreencastRestoreToken&& t) {
    // The value acts as the command and the key names a local option. Anything other than "get" or
    // "clear" changes nothing and gets no reply.
    if (t.value == "get") {
      std::string token = local_option_with_punch_default(t.key);
      reply(data::WaylandScreencastRestoreToken{std::move(t.key), std::move(token)});
    } else if (t.value == "clear") {
      set_local_option_value(t.key, "");
      reply(data::WaylandScreencastRestoreToken{std::move(t.key), ""});
    }
  }

  void operator()(data::HwCodecConfig&& h) {
    if (h.value) {
      pixora::common::hwcodec::set_config(*h.value);
      return;
    }
    reply(data::HwCodecConfig{pixora::common::hwcodec::get_config_json()});
  }

  void operator()(data::RemoveTrustedDevices&& r) { config::remove_trusted_devices(r.value); }
  void operator()(data::ClearTrustedDevices&&) { config::set_trusted_devices({}); }

  void operator()(data::SocksWs&& s) {
    if (s.value) return;
    reply(data::SocksWs{std::pair{config::get_socks(), config::get_option("allow-websocket")}});
  }
};

// Left undefined for anything but a std::variant, so the assertions below cannot pass on an empty
// list by accident.
template <class V>
struct AlternativesOf;
template <class... T>
struct AlternativesOf<std::variant<T...>> {
  using type = TypeList<T...>;
};

// Every variant of `Data` is handled or deliberately ignored: called as the visit calls it (an
// rvalue), each alternative must find an overload.
template <class... T>
consteval bool every_request_has_a_handler(TypeList<T...>) {
  return (std::is_invocable_v<Dispatcher&, T&&> && ...);
}
static_assert(every_request_has_a_handler(AlternativesOf<Data::variant>::type{}),
              "a Data variant has neither a handler in Dispatcher nor a place in IgnoredRequests");

// The ignored list names only variants of `Data`, so it cannot go stale unnoticed.
template <class... T>
consteval bool all_are_requests(TypeList<T...>) {
  return (in_list<T, AlternativesOf<Data::variant>::type> && ...);
}
static_assert(all_are_requests(IgnoredRequests{}), "IgnoredRequests names a type that is no Data variant");

}  // namespace

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

std::string public_key_fingerprint(const Bytes& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Two digits per byte and at most one blank per two bytes: 4 bytes need 8 digits and 1 blank,
  // and 10 characters are reserved.
  out.reserve(key.size() * 2 + key.size() / 2);
  std::size_t position = 0;
  auto put = [&](char c) {
    // `position` counts digits, not blanks, so the groups stay at four. The bytes 0x12 0xab 0x3c
    // give "12ab 3c", with no blank at either end.
    if (position != 0 && position % 4 == 0) out += ' ';
    out += c;
    ++position;
  };
  for (std::uint8_t b : key) {
    put(digits[b >> 4]);
    put(digits[b & 0x0f]);
  }
  return out;
}

std::string local_option_with_punch_default(const std::string& key) {
  std::string value = config::get_local_option(key);
  // A stored value is returned as it is, for these two keys as well; only an empty one is
  // replaced, and the stored option stays unchanged.
  if ((key == "enable-udp-punch" || key == "enable-ipv6-punch") && value.empty()) {
    // Hole punching is on by default only against the product's own public service.
    if (config::get_rendezvous_server().find(kvt_common::build_settings::public_rendezvous_domain()) !=
        std::string::npos)
      return value;
    return "N";
  }
  return value;
}

void set_local_option_value(const std::string& key, const std::string& value) {
  config::set_local_option(key, value);
}

std::string system_info_text() {
  // A file system path need not be valid UTF-8, but the JSON reply has to be, so such a path is
  // shown as empty.
  auto utf8_or_empty = [](std::string path) { return kvt_common::utf8::is_valid(path) ? path : std::string(); };
  return fmt::format("log_path: {}, config: {}, username: {}", utf8_or_empty(config::log_dir()),
                     utf8_or_empty(config::config_file_path("")),
                     platform::macos::current_user_name());
}

void dispatch_request(Data data, HandledRequest& out) {
  // The cast gives std::visit the std::variant that Data is built on, and the move makes it pass
  // rvalues, the only form the handlers accept.
  std::visit(Dispatcher{out}, std::move(static_cast<Data::variant&>(data)));
}

}  // namespace libtovarind::ipc
