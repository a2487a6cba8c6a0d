// The service executable end to end: it serves its socket, and a second instance gives up.
//
// Without a custom client configuration the service uses the built-in application name, so
// every run of it shares /tmp/Tovarind: everything that starts the executable stays in this one
// test case, which runs its instances one after another.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/connect.hpp"
#include "ipc/data/data_json.hpp"
#include "ipc/stream.hpp"
#include "kvt_common/paths.hpp"
#include "ipc/ipc_test_util.hpp"
#include "platform/macos/service.hpp"
#include "service/service_process.hpp"
#include "support/test_env.hpp"

using namespace service_test;

namespace {

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// VmSize of process `pid` in KiB, -1 when it cannot be read.
long vm_size_kib(pid_t pid) {
  const std::string status = kvt_test::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmSize:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 7);
}

}  // namespace

TEST(ServiceTest, ServesItsSocketAndASecondInstanceGivesUp) {
  if (pid_t other = live_service_pid())
    GTEST_SKIP() << "another service (pid " << other << ") serves " << socket_path;
  kvt_test::TempHome home;

  const pid_t first = spawn_service();
  ASSERT_GT(first, 0);
  KillOnExit first_guard{first};
  ASSERT_TRUE(wait_until_serving(first)) << "the service did not write its pid file";
  EXPECT_EQ(mode_of(socket_path), 0777u);
  EXPECT_EQ(mode_of(socket_path + ".pid"), 0777u);

  // A program from the service's directory is admitted, and the service passes our check.
  {
    boost::asio::io_context ctx(1);
    auto client = ipc_test::run_until_done(ctx, libtovarind::ipc::connect_path(1000, socket_path));
    ASSERT_TRUE(client.has_value()) << client.error().message;
    auto sent =
        ipc_test::run_until_done(ctx, client->send_bytes(std::string_view("{\"t\":\"Test\"}")));
    EXPECT_TRUE(sent.has_value()) << sent.error().message;
  }

  const pid_t second = spawn_service();
  ASSERT_GT(second, 0);
  KillOnExit second_guard{second};
  const int second_status = wait_exit(second, std::chrono::seconds(20));
  if (second_status != -1) second_guard.pid = 0;  // reaped
  EXPECT_EQ(second_status, 0);
  EXPECT_EQ(kvt_test::read_file(socket_path + ".pid"), std::to_string(first));
  EXPECT_EQ(wait_exit(first, std::chrono::seconds(0)), -1) << "the first instance must go on";

  const auto lines = log_lines(home.path());
  const std::string in_use = "Address already in use (os error 98)";
  EXPECT_TRUE(has_line(lines, "INFO", "src/platform/macos/service.cpp",
                       "Username: " + libtovarind::platform::macos::current_user_name()));
  EXPECT_TRUE(has_line(lines, "INFO", "src/ipc/server.cpp",
                       "Started ipc_service server at path: " + socket_path));
  EXPECT_TRUE(
      has_line(lines, "ERROR", "src/ipc/server.cpp",
               "Failed to start ipc_service server at path " + socket_path + ": " + in_use));
  EXPECT_TRUE(has_line(lines, "ERROR", "src/platform/macos/service.cpp",
                       "Failed to start ipc_service: " + in_use));

  ::kill(first, SIGKILL);
  if (wait_exit(first, std::chrono::seconds(10)) != -1) first_guard.pid = 0;
  std::error_code ec;
  std::filesystem::remove(socket_path, ec);
  std::filesystem::remove(socket_path + ".pid", ec);
}

// The running service starts the executable with "--check-hwcodec-config" for its codec check.
// That process must end by itself and leave the service's files alone: a second start-up would
// rotate the live service's log away and take the current log file for its own error lines.
TEST(ServiceTest, HwcodecCheckProcessEndsWithoutTouchingLogOrSocket) {
  kvt_test::TempHome home;
  const std::string pid_file_before = kvt_test::read_file(socket_path + ".pid");

  const pid_t check = spawn_service("--check-hwcodec-config");
  ASSERT_GT(check, 0);
  KillOnExit guard{check};
  const int status = wait_exit(check, std::chrono::seconds(10));
  if (status != -1) guard.pid = 0;
  EXPECT_EQ(status, 0);

  EXPECT_FALSE(std::filesystem::exists(home.path() + "/Library/Logs"));
  EXPECT_EQ(kvt_test::read_file(socket_path + ".pid"), pid_file_before);
}

// Peers whose headers announce the largest payload and then send a few bytes cost the service
// only the bytes they sent, not address space for what they announced, and the service goes on
// answering others.
TEST(ServiceTest, AnnouncedPayloadsDoNotReserveMemory) {
  if (pid_t other = live_service_pid())
    GTEST_SKIP() << "another service (pid " << other << ") serves " << socket_path;
  kvt_test::TempHome home;
  const pid_t service = spawn_service();
  ASSERT_GT(service, 0);
  KillOnExit guard{service};
  ASSERT_TRUE(wait_until_serving(service)) << "the service did not write its pid file";

  boost::asio::io_context ctx(1);
  auto ask_salt = [&] {
    auto client = ipc_test::run_until_done(ctx, libtovarind::ipc::connect_path(1000, socket_path));
    if (!client) return std::string("connect: " + client.error().message);
    auto go = [&]() -> boost::asio::awaitable<std::string> {
      auto sent = co_await client->send_bytes(std::string_view(R"({"t":"Config","c":["salt",null]})"));
      if (!sent) co_return "send: " + sent.error().message;
      auto reply = co_await client->next_bytes_with_timeout(10'000);
      co_return reply ? *reply : "reply: " + reply.error().message;
    };
    return ipc_test::run_until_done(ctx, go());
  };
  const std::string first_reply = ask_salt();
  ASSERT_EQ(first_reply.rfind(R"({"t":"Config","c":["salt",")", 0), 0u) << first_reply;
  const long before = vm_size_kib(service);
  ASSERT_GT(before, 0);

  constexpr int peers = 64;
  std::vector<int> sockets;
  for (int i = 0; i < peers; ++i) {
    const int fd = connect_raw();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    sockets.push_back(fd);
    // 2^30 - 1 bytes announced, three sent.
    const unsigned char partial[] = {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'};
    ASSERT_EQ(::write(fd, partial, sizeof partial), static_cast<ssize_t>(sizeof partial));
  }
  // The service has read the headers by the time it answers a later client (one thread, and
  // every peer's bytes were waiting before this request was sent); give it a moment more.
  EXPECT_EQ(ask_salt(), first_reply);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ask_salt(), first_reply);
  const long after = vm_size_kib(service);
  // A 1 GiB reservation per peer would add 64 GiB; a payload step per peer stays in the MiBs.
  EXPECT_LT(after - before, 64 * 1024) << "VmSize " << before << " -> " << after << " KiB";

  for (int fd : sockets) ::close(fd);
  EXPECT_EQ(ask_salt(), first_reply);
  ::kill(service, SIGKILL);
  if (wait_exit(service, std::chrono::seconds(10)) != -1) guard.pid = 0;
  std::error_code ec;
  std::filesystem::remove(socket_path, ec);
  std::filesystem::remove(socket_path + ".pid", ec);
}

// --- Configuration files read by the running service -------------------------------------------

namespace {

// A service (bin/`program`) started in the current HOME, with one client connection that sends
// requests in order; it has `limit` to write its pid file.
class StartedService {
 public:
  explicit StartedService(const std::string& program = "service",
                          std::chrono::seconds limit = std::chrono::seconds(10))
      : pid_(spawn_service(nullptr, program)), guard_{pid_} {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!up() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~StartedService() {
    client_.reset();
    stop();
    std::error_code ec;
    std::filesystem::remove(socket_path, ec);
    std::filesystem::remove(socket_path + ".pid", ec);
  }

  bool up() const {
    return pid_ > 0 && kvt_test::read_file(socket_path + ".pid") == std::to_string(pid_);
  }
  bool alive() { return wait_exit(pid_, std::chrono::seconds(0)) == -1; }

  // Sends `request` without waiting for anything.
  void tell(std::string_view request) {
    if (!client_) {
      auto client =
          ipc_test::run_until_done(ctx_, libtovarind::ipc::connect_path(1000, socket_path));
      ASSERT_TRUE(client.has_value()) << client.error().message;
      client_.emplace(std::move(*client));
    }
    auto sent = ipc_test::run_until_done(ctx_, client_->send_bytes(request));
    EXPECT_TRUE(sent.has_value()) << sent.error().message;
  }

  // The reply to `request`, "" when none came within `limit`.
  std::string ask(std::string_view request, std::chrono::seconds limit = std::chrono::seconds(5)) {
    tell(request);
    if (!client_) return {};
    const auto limit_ms = static_cast<std::uint64_t>(limit.count()) * 1000;
    auto reply = ipc_test::run_until_done(ctx_, client_->next_bytes_with_timeout(limit_ms),
                                          limit + std::chrono::seconds(15));
    return reply ? *reply : std::string();
  }

  // Ends the service and waits for it.
  void stop() {
    if (guard_.pid <= 0) return;
    ::kill(pid_, SIGKILL);
    if (wait_exit(pid_, std::chrono::seconds(10)) != -1) guard_.pid = 0;
  }

 private:
  pid_t pid_;
  KillOnExit guard_;
  boost::asio::io_context ctx_{1};
  std::optional<libtovarind::ipc::IpcStream> client_;
};

// The files of the service, which always uses the built-in application name.
std::string service_file(std::string_view suffix) {
  kvt_common::config::set_app_name("Tovarind");
  return kvt_common::config::config_file_path(suffix);
}

void write_config(std::string_view suffix, const std::string& text) {
  const std::string path = service_file(suffix);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  kvt_test::write_file(path, text);
}

std::string config_reply(std::string_view name, std::string_view value) {
  return "{\"t\":\"Config\",\"c\":[\"" + std::string(name) + "\",\"" + std::string(value) + "\"]}";
}

}  // namespace

// A key of 50,000 dotted parts made the TOML parser overflow the stack: the service died at the
// first request that read the file, and at every start after. Now the file reads as defaults.
TEST(ServiceTest, DeeplyNestedConfigurationFilesGiveDefaults) {
  if (pid_t other = live_service_pid())
    GTEST_SKIP() << "another service (pid " << other << ") serves " << socket_path;
  kvt_test::TempHome home;
  std::string deep = "a";
  for (int k = 0; k < 50000; ++k) deep += ".a";
  for (std::string_view suffix : {"", "2", "_local"}) write_config(suffix, deep + " = 1\n");

  StartedService service;
  ASSERT_TRUE(service.up()) << "the service did not write its pid file";
  EXPECT_EQ(service.ask("{\"t\":\"Config\",\"c\":[\"unlock-pin\",null]}"),
            config_reply("unlock-pin", ""));
  EXPECT_EQ(service.ask("{\"t\":\"Config\",\"c\":[\"permanent-password\",null]}"),
            config_reply("permanent-password", ""));
  EXPECT_EQ(service.ask("{\"t\":\"WaylandScreencastRestoreToken\",\"c\":[\"k\",\"get\"]}"),
            "{\"t\":\"WaylandScreencastRestoreToken\",\"c\":[\"k\",\"\"]}");
  EXPECT_TRUE(service.alive());
  service.stop();

  const auto lines = log_lines(home.path());
  for (std::string_view suffix : {"", "2", "_local"})
    EXPECT_TRUE(has_line(lines, "ERROR", "libs/kvt_common/src/config_file.cpp",
                         "Failed to load config '" + service_file(suffix) + "': Bad TOML data"))
        << suffix;
}

// A repeated key inside a settings map, or a repeated unknown key, rejected the whole file: the
// unlock PIN, the proxy, the serial, the rendezvous server, the id and the salt were lost.
TEST(ServiceTest, RepeatedKeysInMapsAndUnknownKeysKeepTheSettings) {
  if (pid_t other = live_service_pid())
    GTEST_SKIP() << "another service (pid " << other << ") serves " << socket_path;
  kvt_test::TempHome home;
  write_config("",
               "id = \"123456789\"\nsalt = \"abcdef\"\nextra = 1\nextra = \"x\"\n"
               "[keys_confirmed]\nk = true\nk = false\n");
  write_config("2",
               "rendezvous_server = \"127.0.0.1:21116\"\nserial = 7\nunlock_pin = \"2468\"\n"
               "future = 1\nfuture = 2\n[socks]\nproxy = \"127.0.0.1:1080\"\nusername = \"u\"\n"
               "password = \"p\"\n[options]\na = \"1\"\nb = \"x\"\na = \"2\"\n");

  // Twice: the second service reads back what the first one stored.
  for (int round = 0; round < 2; ++round) {
    StartedService service;
    ASSERT_TRUE(service.up()) << "the service did not write its pid file";
    EXPECT_EQ(service.ask("{\"t\":\"Config\",\"c\":[\"id\",null]}"), config_reply("id", "123456789"));
    EXPECT_EQ(service.ask("{\"t\":\"Config\",\"c\":[\"salt\",null]}"), config_reply("salt", "abcdef"));
    const auto reply = libtovarind::ipc::decode_data(service.ask("{\"t\":\"SyncConfig\"}"));
    ASSERT_TRUE(reply.has_value());
    const auto* sync = std::get_if<libtovarind::ipc::data::SyncConfig>(&*reply);
    ASSERT_TRUE(sync && sync->value);
    const auto& c2 = sync->value->second;
    EXPECT_EQ(c2.rendezvous_server, "127.0.0.1:21116");
    EXPECT_EQ(c2.serial, 7);
    EXPECT_EQ(c2.unlock_pin, "2468");
    ASSERT_TRUE(c2.socks.has_value());
    EXPECT_EQ(c2.socks->proxy, "127.0.0.1:1080");
    EXPECT_EQ(c2.socks->password, "p");
    EXPECT_EQ(c2.options, (kvt_common::TextMap{{"a", "2"}, {"b", "x"}}));
    EXPECT_EQ(sync->value->first.keys_confirmed, (std::map<std::string, bool>{{"k", false}}));
  }
}

// For every dropped repeat the loader copied and sorted everything dropped before it: a settings
// table of 128,000 repeats (1 MB) took minutes to load, and the service did not answer until then.
// Such files now load at once, with the same result as before: the last repeat wins.
TEST(ServiceTest, FilesOfRepeatedSettingsLoadAndTheServiceAnswers) {
  if (pid_t other = live_service_pid())
    GTEST_SKIP() << "another service (pid " << other << ") serves " << socket_path;
  kvt_test::TempHome home;
  std::string options = "serial = 7\n[options]\n";
  std::string confirmed = "salt = \"abcdef\"\n[keys_confirmed]\n";
  for (int k = 0; k < 128000; ++k) {
    options += "a = \"1\"\n";
    confirmed += "k = true\n";
  }
  ASSERT_GT(options.size(), 1000000u);
  write_config("2", options + "b = \"x\"\na = \"2\"\n");
  write_config("", confirmed + "k = false\n");

  // Time-outs far beyond what the load takes; it is measured in bench/config_bench.cpp.
  StartedService service("service-loopback", std::chrono::seconds(60));
  ASSERT_TRUE(service.up()) << "the service did not write its pid file";
  EXPECT_EQ(service.ask(R"({"t":"Options","c":null})", std::chrono::seconds(60)),
            R"({"t":"Options","c":{"a":"2","b":"x"}})");
  const auto reply =
      libtovarind::ipc::decode_data(service.ask(R"({"t":"SyncConfig"})", std::chrono::seconds(60)));
  ASSERT_TRUE(reply.has_value());
  const auto* sync = std::get_if<libtovarind::ipc::data::SyncConfig>(&*reply);
  ASSERT_TRUE(sync && sync->value);
  EXPECT_EQ(sync->value->first.salt, "abcdef");
  EXPECT_EQ(sync->value->first.keys_confirmed, (std::map<std::string, bool>{{"k", false}}));
  EXPECT_EQ(sync->value->second.serial, 7);
  EXPECT_EQ(sync->value->second.options, (kvt_common::TextMap{{"a", "2"}, {"b", "x"}}));
  EXPECT_TRUE(service.alive());
}

// With the build's fallback password empty there is no fixed password: the empty text clears a
// stored one (it used to equal the empty fixed entry and be ignored, while the log said updated).
TEST(ServiceTest, EmptyPermanentPasswordClearsTheStoredOne) {
  if (pid_t other = live_service_pid())
    GTEST_SKIP() << "another service (pid " << other << ") serves " << socket_path;
  kvt_test::TempHome home;
  {
    StartedService service;
    ASSERT_TRUE(service.up()) << "the service did not write its pid file";
    service.tell(config_reply("permanent-password", "secret1"));
    EXPECT_EQ(service.ask("{\"t\":\"Config\",\"c\":[\"permanent-password\",null]}"),
              config_reply("permanent-password", "secret1"));
    EXPECT_NE(kvt_test::read_file(service_file("")).find("password = \"00"), std::string::npos);
    service.tell(config_reply("permanent-password", ""));
    EXPECT_EQ(service.ask("{\"t\":\"Config\",\"c\":[\"permanent-password\",null]}"),
              config_reply("permanent-password", ""));
    EXPECT_NE(kvt_test::read_file(service_file("")).find("\npassword = \"\"\n"), std::string::npos);
  }
  // A new start finds no password either.
  StartedService service;
  ASSERT_TRUE(service.up());
  EXPECT_EQ(service.ask("{\"t\":\"Config\",\"c\":[\"permanent-password\",null]}"),
            config_reply("permanent-password", ""));
  service.stop();
  const auto lines = log_lines(home.path());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.ends_with("permanent-password updated");
                          }),
            2);
}
