// Long messages and the one IPC thread of the service: while it handles one client's message
// every other client waits, so no message may cost more than its length. Three did: a settings
// map whose names arrive in descending order (16 s for 4 MB), the hardware-codec record
// written back (tens of seconds for 4 MB), and a removal of trusted devices by a long list of
// hardware ids (about 20 s against 9,000 stored devices). Behind each, a second client is now
// answered at once, and the message has the effect it had before.
//
// Without a custom client configuration the service uses the built-in application name, so
// every run of it shares /tmp/Tovarind (the tests under service/ hold a resource lock for it).
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ipc/connect.hpp"
#include "ipc/data/data_json.hpp"
#include "ipc/stream.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/config/password_security.hpp"
#include "kvt_common/paths.hpp"
#include "ipc/ipc_test_util.hpp"
#include "pixora/common/hwcodec.hpp"
#include "service/service_process.hpp"
#include "support/test_env.hpp"

using namespace service_test;

namespace {

namespace cfg = kvt_common::config;
namespace data = libtovarind::ipc::data;
namespace hw = pixora::common::hwcodec;
using libtovarind::ipc::Data;

// Far above what each message costs now, far below what it cost before.
constexpr std::chrono::seconds answered_within(10);

// Runs `use` with the application name of the service, whose files are then the ones the
// configuration functions name, and puts the test's own name back afterwards.
void as_the_service(const std::function<void()>& use) {
  const std::string own = kvt_common::config::app_name();
  kvt_common::config::set_app_name("Tovarind");
  cfg::forget_records_for_testing();
  use();
  kvt_common::config::set_app_name(own);
  cfg::forget_records_for_testing();
}

// A client connection of its own that sends a message and waits for nothing.
class Sender {
 public:
  std::string send(const std::string& json) {
    auto client = ipc_test::run_until_done(ctx_, libtovarind::ipc::connect_path(1000, socket_path));
    if (!client) return "connect: " + client.error().message;
    client_.emplace(std::move(*client));
    auto sent = ipc_test::run_until_done(ctx_, client_->send_bytes(std::string_view(json)),
                                         std::chrono::seconds(60));
    return sent ? "" : "send: " + sent.error().message;
  }

 private:
  boost::asio::io_context ctx_{1};
  std::optional<libtovarind::ipc::IpcStream> client_;
};

struct Answer {
  std::string reply;  // "" when none came within `answered_within`
  std::chrono::milliseconds took;
};

// The reply to `json` over a new connection, and how long it took.
Answer ask(const std::string& json) {
  const auto start = std::chrono::steady_clock::now();
  boost::asio::io_context ctx(1);
  std::string reply;
  auto client = ipc_test::run_until_done(ctx, libtovarind::ipc::connect_path(1000, socket_path));
  if (client && ipc_test::run_until_done(ctx, client->send_bytes(std::string_view(json)))) {
    const auto limit_ms = static_cast<std::uint64_t>(answered_within.count()) * 1000;
    auto r = ipc_test::run_until_done(ctx, client->next_bytes_with_timeout(limit_ms),
                                      answered_within + std::chrono::seconds(60));
    if (r) reply = std::move(*r);
  }
  return {std::move(reply), std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)};
}

std::string name_of(std::size_t n) {
  char name[24];
  std::snprintf(name, sizeof name, "k%010zu", n);
  return name;
}

cfg::Bytes hwid_of(std::size_t n) {
  cfg::Bytes b(8);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}

constexpr std::size_t option_count = 230'000;  // 4 MB as a frame
constexpr std::size_t stored_devices = 9'000;

// Each long message with the request a second client sends behind it and what the reply must
// hold: the message's effect, the same as before.
struct Case {
  const char* what;
  std::function<std::string()> message;
  std::string request;
  std::function<void(const std::string& reply)> check;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back(
      {"settings map with its names in descending order",
       [] {
         std::string text = R"({"t":"Options","c":{)";
         for (std::size_t i = option_count; i-- > 0;) {
           text += '"' + name_of(i) + R"(":"v",)";
         }
         // A repeated name keeps its last value.
         text += '"' + name_of(option_count / 2) + R"(":"last"}})";
         return text;
       },
       R"({"t":"Options","c":null})",
       [](const std::string& reply) {
         const auto d = libtovarind::ipc::decode_data(reply);
         const auto* o = d ? std::get_if<data::Options>(&*d) : nullptr;
         ASSERT_TRUE(o && o->value) << reply.substr(0, 200);
         EXPECT_EQ(o->value->size(), option_count);
         EXPECT_EQ(o->value->begin()->first, name_of(0));
         EXPECT_EQ(o->value->at(name_of(1)), "v");
         EXPECT_EQ(o->value->at(name_of(option_count / 2)), "last");
         EXPECT_EQ(o->value->at(name_of(option_count - 1)), "v");
       }});

  hw::HwCodecConfig codecs;
  codecs.signature = 42;
  for (std::size_t i = 0; i < 22'000; ++i) {
    codecs.ram_encode.push_back({"encoder \"" + std::to_string(i) + "\"", std::nullopt,
                                 hw::CodecFormat::H265, static_cast<std::int32_t>(i),
                                 hw::HwDeviceType::AV_HWDEVICE_TYPE_VAAPI});
    codecs.ram_decode.push_back({"decoder_" + std::to_string(i), std::nullopt,
                                 hw::CodecFormat::AV1, -static_cast<std::int32_t>(i),
                                 hw::HwDeviceType::AV_HWDEVICE_TYPE_CUDA});
  }
  const std::string codec_text = hw::hwcodec_config_to_json(codecs);
  out.push_back({"hardware-codec record",
                 [codec_text] {
                   return libtovarind::ipc::data_to_json(Data{data::HwCodecConfig{codec_text}});
                 },
                 R"({"t":"HwCodecConfig"})",
                 [codec_text](const std::string& reply) {
                   EXPECT_TRUE(reply == libtovarind::ipc::data_to_json(
                                            Data{data::HwCodecConfig{codec_text}}))
                       << reply.substr(0, 200);
                 }});

  out.push_back(
      {"removal of trusted devices",
       [] {
         // A million ids, 4 MB: every thousandth names a stored device, the others, one byte
         // long, none.
         data::RemoveTrustedDevices m;
         for (std::size_t i = 0; i < 1'000'000; ++i)
           m.value.push_back(i % 1000 == 0 ? hwid_of(i / 1000)
                                           : cfg::Bytes{static_cast<std::uint8_t>(i % 10)});
         return libtovarind::ipc::data_to_json(Data{m});
       },
       R"({"t":"Config","c":["trusted-devices",null]})",
       [](const std::string& reply) {
         const auto d = libtovarind::ipc::decode_data(reply);
         const auto* c = d ? std::get_if<data::Config>(&*d) : nullptr;
         ASSERT_TRUE(c && c->value) << reply.substr(0, 200);
         const auto devices = cfg::trusted_devices_from_json(*c->value);
         ASSERT_TRUE(devices.has_value());
         ASSERT_EQ(devices->size(), stored_devices - 1'000);
         for (std::size_t k = 0; k < devices->size(); ++k)
           EXPECT_EQ((*devices)[k].hwid, hwid_of(1'000 + k)) << k;
       }});
  return out;
}

// The devices stored before the service starts, as they answer for "trusted-devices".
std::vector<cfg::TrustedDevice> stored_list() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::vector<cfg::TrustedDevice> devices;
  for (std::size_t i = 0; i < stored_devices; ++i)
    devices.push_back({hwid_of(i), now, std::to_string(100'000'000 + i), "d", "Linux"});
  return devices;
}

// Starts a service in a new HOME holding `devices`, sends the case's message over one
// connection and its request over another.
void run_case(const Case& c, const std::vector<cfg::TrustedDevice>& devices) {
  kvt_test::TempHome home;
  // Encrypted with the key of this machine, as the service stores the list.
  const std::string json = cfg::trusted_devices_to_json(devices);
  ASSERT_LE(json.size(), cfg::trusted_devices_max_json);
  as_the_service([&] {
    kvt_test::write_file(cfg::config_file_path("2"),
                         "trusted_devices = \"" +
                             kvt_common::password_security::encrypt_or_original(
                                 json, cfg::trusted_devices_max_json) +
                             "\"\n");
  });

  const pid_t service = spawn_service(nullptr, "service-loopback");
  ASSERT_GT(service, 0);
  KillOnExit guard{service};
  ASSERT_TRUE(wait_until_serving(service)) << "the service did not write its pid file";
  const Answer stored = ask(R"({"t":"Config","c":["trusted-devices",null]})");
  ASSERT_EQ(stored.reply,
            libtovarind::ipc::data_to_json(Data{data::Config{"trusted-devices", json}}))
      << stored.reply.substr(0, 200);

  const std::string message = c.message();
  ASSERT_GT(message.size(), 3'500'000u);
  Sender sender;
  ASSERT_EQ(sender.send(message), "");
  const Answer answer = ask(c.request);
  EXPECT_LT(answer.took, answered_within)
      << "a second client waited " << answer.took.count() << " ms";
  ASSERT_NE(answer.reply, "") << "no answer within " << answered_within.count() << " s";
  c.check(answer.reply);

  ::kill(service, SIGKILL);
  if (wait_exit(service, std::chrono::seconds(10)) != -1) guard.pid = 0;
  std::error_code ec;
  std::filesystem::remove(socket_path, ec);
  std::filesystem::remove(socket_path + ".pid", ec);
}

}  // namespace

TEST(LongMessageTest, ASecondClientIsAnsweredPromptlyBehindEachLongMessage) {
  if (pid_t other = live_service_pid())
    GTEST_SKIP() << "another service (pid " << other << ") serves " << socket_path;
  const auto devices = stored_list();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    run_case(c, devices);
  }
}
