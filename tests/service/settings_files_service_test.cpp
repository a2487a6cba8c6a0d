// The service executable with settings files it cannot read for a while: out of descriptors, or
// files that are not readable ordinary files. It answers with the defaults meanwhile, never
// stores them over the files, reads the files again once it can, and a restart answers the old
// password, PIN, proxy and key pair.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/connect.hpp"
#include "ipc/ipc_test_util.hpp"
#include "ipc/stream.hpp"
#include "kvt_common/config/config_file.hpp"
#include "kvt_common/paths.hpp"
#include "service/run_as.hpp"
#include "service/service_process.hpp"
#include "support/test_env.hpp"

using namespace service_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string service_file(std::string_view suffix) {
  kvt_common::config::set_app_name("Tovarind");
  return kvt_common::config::config_file_path(suffix);
}

std::string byte_list(int first, int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? ", " : "") + std::to_string(first + i);
  return out + "]";
}

// Settings worth keeping, in plain text as a person would have them before the first start.
void write_settings() {
  const std::string main = service_file("");
  fs::create_directories(fs::path(main).parent_path());
  kvt_test::write_file(main, "password = \"secret1\"\nsalt = \"abcdef\"\nkey_pair = [" +
                                 byte_list(1, 64) + ", " + byte_list(101, 32) +
                                 "]\nkey_confirmed = true\n");
  kvt_test::write_file(service_file("2"),
                       "unlock_pin = \"2468\"\n[socks]\nproxy = \"127.0.0.1:1080\"\n"
                       "username = \"u\"\npassword = \"p\"\n[options]\na = \"1\"\n");
}

std::string config_request(std::string_view name) {
  return "{\"t\":\"Config\",\"c\":[\"" + std::string(name) + "\",null]}";
}
std::string config_reply(std::string_view name, std::string_view value) {
  return "{\"t\":\"Config\",\"c\":[\"" + std::string(name) + "\",\"" + std::string(value) + "\"]}";
}

const std::string proxy_reply =
    R"({"t":"Socks","c":{"proxy":"127.0.0.1:1080","username":"u","password":"p"}})";
const std::string key_pair_reply =
    "{\"t\":\"ConfirmedKey\",\"c\":[" + byte_list(1, 64) + "," + byte_list(101, 32) + "]}";

// The questions whose answers must survive, with the answers the settings above give.
struct Question {
  std::string request;
  std::string kept;      // from the files
  std::string defaults;  // while the files cannot be read
};

std::vector<Question> questions() {
  auto no_blanks = [](std::string s) {
    std::erase(s, ' ');
    return s;
  };
  return {
      {config_request("permanent-password"), config_reply("permanent-password", "secret1"),
       config_reply("permanent-password", "")},
      {config_request("unlock-pin"), config_reply("unlock-pin", "2468"),
       config_reply("unlock-pin", "")},
      {R"({"t":"Socks"})", proxy_reply, R"({"t":"Socks","c":null})"},
      {R"({"t":"ConfirmedKey","c":null})", no_blanks(key_pair_reply),
       R"({"t":"ConfirmedKey","c":null})"},
  };
}

// One client connection to the service.
class Client {
 public:
  bool connect() {
    auto client = ipc_test::run_until_done(ctx_, libtovarind::ipc::connect_path(1000, socket_path));
    if (!client) return false;
    stream_.emplace(std::move(*client));
    return true;
  }
  void tell(std::string_view request) {
    auto sent = ipc_test::run_until_done(ctx_, stream_->send_bytes(request));
    EXPECT_TRUE(sent.has_value()) << request;
  }
  // The reply, "" when none came within a few seconds.
  std::string ask(std::string_view request) {
    tell(request);
    auto reply = ipc_test::run_until_done(ctx_, stream_->next_bytes_with_timeout(5000), 20s);
    return reply ? *reply : std::string();
  }

 private:
  boost::asio::io_context ctx_{1};
  std::optional<libtovarind::ipc::IpcStream> stream_;
};

int open_descriptors(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

long resident_kib(pid_t pid) {
  const std::string status = kvt_test::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

void remove_socket_files() {
  std::error_code ec;
  fs::remove(socket_path, ec);
  fs::remove(socket_path + ".pid", ec);
}

}  // namespace

// The service out of descriptors, idle clients filling its table: the first reads of the records
// fail to open the files. Before, the defaults became the records, and the next stores wrote
// them over the files: after a restart the password, PIN, proxy and key pair were gone.
TEST(SettingsFilesServiceTest, DescriptorShortageKeepsTheSettings) {
  if (pid_t other = live_service_pid())
    GTEST_SKIP() << "another service (pid " << other << ") serves " << socket_path;
  kvt_test::TempHome home;
  write_settings();
  const std::string main_text = kvt_test::read_file(service_file(""));
  const std::string second_text = kvt_test::read_file(service_file("2"));

  const pid_t service = spawn_service(nullptr, "service-loopback");
  KillOnExit guard{service};
  ASSERT_TRUE(wait_until_serving(service)) << "the service did not start";
  Client early;
  ASSERT_TRUE(early.connect());
  // Answered without the records, so the connection is served before the table fills.
  EXPECT_EQ(early.ask(config_request("voice-call-input")), config_request("voice-call-input"));

  const int limit = open_descriptors(service) + 8;
  const rlimit low{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  ASSERT_EQ(::prlimit(service, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
  std::vector<int> idle;
  for (int i = 0; i < 30; ++i) {
    const int fd = connect_raw();
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  ASSERT_TRUE(wait_until([&] { return open_descriptors(service) >= limit; }))
      << open_descriptors(service) << " of " << limit;

  for (const Question& q : questions()) EXPECT_EQ(early.ask(q.request), q.defaults) << q.request;
  early.tell(config_reply("salt", "zyxwvu"));
  EXPECT_EQ(early.ask(R"({"t":"Options","c":{"b":"2"}})"), R"({"t":"Options","c":null})");
  EXPECT_EQ(kvt_test::read_file(service_file("")), main_text);
  EXPECT_EQ(kvt_test::read_file(service_file("2")), second_text);
  const auto lines = log_lines(home.path());
  const std::string file = "libs/kvt_common/src/config_file.cpp";
  EXPECT_TRUE(has_line(lines, "ERROR", file,
                       "Failed to load config '" + service_file("") +
                           "': Failed to load configuration file"));
  EXPECT_TRUE(has_line(lines, "ERROR", file, "Failed to store 2 config: Failed to load configuration file"));

  // The clients leave: the next uses read the files, and stores keep what they hold.
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(wait_until([&] { return open_descriptors(service) <= limit - 8; }))
      << open_descriptors(service) << " of " << limit;
  for (const Question& q : questions()) EXPECT_EQ(early.ask(q.request), q.kept) << q.request;
  early.tell(config_reply("salt", "zyxwvu"));
  EXPECT_EQ(early.ask(R"({"t":"Options","c":{"a":"1","b":"2"}})"), R"({"t":"Options","c":null})");
  EXPECT_EQ(early.ask(config_request("salt")), config_reply("salt", "zyxwvu"));

  ::kill(service, SIGKILL);
  if (wait_exit(service, 10s) != -1) guard.pid = 0;
  remove_socket_files();

  const pid_t again = spawn_service(nullptr, "service-loopback");
  KillOnExit second_guard{again};
  ASSERT_TRUE(wait_until_serving(again)) << "the service did not start again";
  Client client;
  ASSERT_TRUE(client.connect());
  for (const Question& q : questions()) EXPECT_EQ(client.ask(q.request), q.kept) << q.request;
  EXPECT_EQ(client.ask(config_request("salt")), config_reply("salt", "zyxwvu"));
  EXPECT_EQ(client.ask(R"({"t":"Options","c":null})"), R"({"t":"Options","c":{"a":"1","b":"2"}})");
  ::kill(again, SIGKILL);
  if (wait_exit(again, 10s) != -1) second_guard.pid = 0;
  remove_socket_files();
}

// Settings files the service (as an unprivileged user) cannot read as ordinary files: without
// read permission, a FIFO (the open waited for a writer and held every client), a link to
// /dev/zero (read until the kernel ended the service) and a sparse file far over the limit
// (gigabytes held while every client waited). Each answers the defaults at once, stays as it is,
// and once the real file is back the service reads it.
TEST(SettingsFilesServiceTest, FilesThatCannotBeReadAreAnsweredAtOnceAndKept) {
  if (pid_t other = live_service_pid())
    GTEST_SKIP() << "another service (pid " << other << ") serves " << socket_path;
  const RunAs as = RunAs::unprivileged();
  kvt_test::TempHome home;
  const std::string programs =
      programs_for(as, home.path() + "/bin", {"service-loopback", "ipc-send"});
  write_settings();

  struct Obstacle {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  const Obstacle obstacles[] = {
      {"no read permission", [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0), 0); }},
      {"a FIFO",
       [](const std::string& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
      {"a link to /dev/zero",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_symlink("/dev/zero", p);
       }},
      {"a sparse file of 2 GiB",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
         ::close(fd);
       }},
  };

  const std::string ipc_send = programs + "/ipc-send";
  const std::string out = home.path() + "/ipc-send.out";
  // Each call is a client of its own; the replies, one per line.
  auto send = [&](const std::vector<std::string>& requests) {
    std::vector<std::string> argv{ipc_send, "--timeout-ms", "3000"};
    argv.insert(argv.end(), requests.begin(), requests.end());
    EXPECT_EQ(run_as(as, argv, out), 0);
    return kvt_test::read_file(out);
  };
  auto replies = [](const std::vector<Question>& qs, std::string Question::*answer) {
    std::string text;
    for (const auto& q : qs) text += q.*answer + "\n";
    return text;
  };
  std::vector<std::string> requests;
  for (const auto& q : questions()) requests.push_back(q.request);

  for (const Obstacle& o : obstacles) {
    SCOPED_TRACE(o.name);
    // The files as the previous round left them (the first start encrypts the secrets).
    std::vector<std::pair<std::string, std::string>> saved;
    for (std::string_view suffix : {"", "2"})
      saved.emplace_back(service_file(suffix), kvt_test::read_file(service_file(suffix)));
    for (const auto& [path, text] : saved) o.make(path);
    chown_tree(home.path(), as);
    std::vector<fs::file_type> kinds;
    for (const auto& [path, text] : saved) kinds.push_back(fs::symlink_status(path).type());

    const pid_t service = ::fork();
    ASSERT_GE(service, 0);
    if (service == 0) {
#if !defined(__SANITIZE_ADDRESS__)
      // An address-space bound, so that a service that reads on does not take the machine down.
      // (AddressSanitizer reserves terabytes of address space at start: no bound fits it, and
      // the resident-size check below still sees a service that reads on.)
      const rlimit space{rlim_t{3} << 30, rlim_t{3} << 30};
      ::setrlimit(RLIMIT_AS, &space);
#endif
      if (!as.become()) ::_exit(125);
      const std::string exe = programs + "/service-loopback";
      char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
      ::execv(exe.c_str(), argv);
      ::_exit(127);
    }
    KillOnExit guard{service};
    ASSERT_TRUE(wait_until_serving(service)) << "the service did not start";

    // Clients one after another, each answered at once, with the defaults.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(send(requests), replies(questions(), &Question::defaults));
    EXPECT_EQ(send({R"({"t":"Options","c":null})"}), "{\"t\":\"Options\",\"c\":{}}\n");
    EXPECT_EQ(send({config_reply("salt", "zyxwvu"), R"({"t":"Options","c":{"b":"2"}})"}),
              "{\"t\":\"Options\",\"c\":null}\n");
    EXPECT_EQ(send(requests), replies(questions(), &Question::defaults));
    // Three of the four clients have no reply to wait 3 s for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const long resident = resident_kib(service);
    EXPECT_GT(resident, 0);
    EXPECT_LT(resident, 200 * 1024) << "KiB resident";
    for (std::size_t i = 0; i < saved.size(); ++i)
      EXPECT_EQ(fs::symlink_status(saved[i].first).type(), kinds[i]) << "replaced: " << saved[i].first;

    // The files are back: the running service reads them at the next use.
    for (const auto& [path, text] : saved) {
      fs::remove(path);
      kvt_test::write_file(path, text);
    }
    chown_tree(home.path(), as);
    EXPECT_EQ(send(requests), replies(questions(), &Question::kept));
    EXPECT_EQ(send({R"({"t":"Options","c":null})"}), "{\"t\":\"Options\",\"c\":{\"a\":\"1\"}}\n");
    ::kill(service, SIGKILL);
    if (wait_exit(service, 10s) != -1) guard.pid = 0;
    remove_socket_files();
  }
}
