// Start-up of the executable with a custom client configuration it must reject: the service
// starts as usual, and the rejection never reaches the log, because the configuration is read
// before the logger exists.
#include <sodium.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A rejected configuration leaves the built-in name, so the service uses its shared directory.
const std::string kServiceSocket = "/tmp/Tovarind/ipc_service";

// Signs with a fresh key pair that is then thrown away, so the text is proper base64 and the
// signature is valid, but only under a key the service does not know. The signature comes first
// and the message follows it.
std::string signed_by_unknown_key(const std::string& message) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  std::vector<unsigned char> sm(crypto_sign_BYTES + message.size());
  unsigned long long len = 0;
  crypto_sign(sm.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
              message.size(), sk);
  // The encoded length includes a terminating NUL, which is removed below. For the 19-byte message
  // used here, 64 + 19 = 83 signed bytes give 112 characters, so 113 are reserved.
  std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), sm.data(), len, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// Returns an empty string when the file is missing or empty, which matches no pid.
std::string read_pid_file() {
  std::ifstream in(kServiceSocket + ".pid");
  std::string s;
  in >> s;
  return s;
}

TEST(CustomConfigStartupTest, RejectedConfigurationIsSilentAndTheServiceStarts) {
  // Must come before the keys are made while building the cases. It returns 1 if the library was
  // already initialised, so only negative values are failures.
  ASSERT_GE(sodium_init(), 0);
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"signed by another key", signed_by_unknown_key(R"({"app-name":"Acme"})")},
      {"not utf-8", "\xff\xfe"},
      {"not base64", "not base64 at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvt_test::TempHome home;
    // The layout of a bundle: Contents/MacOS/service and Contents/Resources/custom.txt.
    const std::string contents = home.path() + "/Acme.app/Contents";
    const std::string exe = contents + "/MacOS/service";
    fs::create_directories(contents + "/MacOS");
    // Copied rather than started in place, so that the rejected configuration lies where a bundle
    // would have it, relative to the executable.
    fs::copy_file(kvt_test::binary_dir() + "/service", exe);
    kvt_test::write_file(contents + "/Resources/custom.txt", c.content);

    if (fs::exists(kServiceSocket + ".pid")) {
      long other = std::atol(read_pid_file().c_str());
      // Signal 0 only asks whether the process exists; EPERM means that it does but belongs to
      // another user. The skip leaves the whole test, including the cases still to come.
      if (other > 0 && (::kill(static_cast<pid_t>(other), 0) == 0 || errno == EPERM))
        GTEST_SKIP() << "another service (pid " << other << ") serves " << kServiceSocket;
    }

    std::string home_env = "HOME=" + home.path();
    // HOME is the only variable passed on, so the log ends up under the temporary home.
    char* envp[] = {home_env.data(), nullptr};
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp), 0);
    bool up = false;
    // Waits up to 500 × 20 ms = 10 s. Comparing with the child's own pid keeps a file left by an
    // earlier service from counting as a start.
    for (int i = 0; i < 500 && !up; ++i) {
      up = read_pid_file() == std::to_string(pid);
      if (!up) std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Checked only after the child has been killed and reaped, so a failure leaves no process
    // behind.
    EXPECT_TRUE(up) << "the service did not start serving under its built-in name";
    // SIGKILL gives the service no chance to tidy up, so its files are removed here, but only
    // while the pid file still names this child.
    if (read_pid_file() == std::to_string(pid)) {
      fs::remove(kServiceSocket);
      fs::remove(kServiceSocket + ".pid");
    }

    // The first record is the user-name line, and nothing mentions the configuration.
    const std::string log = kvt_test::read_file(home.path() +
                                                "/Library/Logs/Tovarind/service/service_rCURRENT.log");
    const auto first_end = log.find('\n');
    ASSERT_NE(first_end, std::string::npos) << log;
    EXPECT_NE(log.substr(0, first_end).find("] INFO [src/platform/macos/service.cpp:"),
              std::string::npos)
        << log;
    EXPECT_NE(log.substr(0, first_end).find("Username: "), std::string::npos) << log;
    EXPECT_EQ(log.find("custom client"), std::string::npos) << log;
    // The signed case asks for the name Acme; a log directory of that name would mean that the
    // rejected configuration was applied.
    EXPECT_FALSE(fs::exists(home.path() + "/Library/Logs/Acme"));
  }
}

}  // namespace
