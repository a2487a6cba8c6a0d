/*
 * Starts real proxy programs for a test and waits for their ports to open. A constructor writes
 * the configuration its program needs, launches it through Process and polls the port, so the test
 * can connect once it has the object. A port that stays shut fails the test but does not throw.
 */
#include "support/proxy_peers.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <vector>

namespace kvt_test {

namespace {

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before the program that reads it starts.
void write_peer_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

Squid::Squid(bool auth, std::string listen_host, const std::string& password)
    : host(std::move(listen_host)),
      port(free_tcp_port(host)),
      forbidden_port(free_tcp_port()) {
  const std::string d = dir.path();
  // An IPv6 literal needs brackets in front of the port: "::1" with port 3128 becomes
  // "[::1]:3128".
  const std::string listen = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string conf = "http_port " + listen + ":" + std::to_string(port) + "\n" +
                     "visible_hostname localhost\n"
                     "pid_filename " + d + "/squid.pid\n"
                     "cache_log " + d + "/cache.log\n"
                     "access_log stdio:" + d + "/access.log\n"
                     "log_mime_hdrs on\n"
                     "cache_store_log none\n"
                     "coredump_dir " + d + "\n"
                     "cache deny all\n"
                     "dns_nameservers 127.0.0.1\n"
                     "pinger_enable off\n"
                     "shutdown_lifetime 0 seconds\n"
                     "acl dst_loopback dst 127.0.0.1/32 ::1\n"
                     "acl forbidden port " + std::to_string(forbidden_port) + "\n";
  if (auth) {
    conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d + "/htpasswd\n"
            "auth_param basic children 1 startup=1 idle=1\n"
            "auth_param basic realm test\n"
            "acl authed proxy_auth REQUIRED\n"
            "http_access deny !authed\n";
    const std::string hash_file = d + "/hash";
    run_command({"openssl", "passwd", "-apr1", password}, hash_file);
    std::string hash;
    std::getline(std::ifstream(hash_file), hash);
    write_peer_file(d + "/htpasswd", "alice:" + hash + "\n");
  }
  // Squid applies the first http_access rule that matches, so order counts: the login rule, when
  // present, comes before these, then the forbidden port is refused, CONNECT to loopback passes
  // and the rest is denied, plain GET included.
  conf += "http_access deny forbidden\n"
          "http_access allow CONNECT dst_loopback\n"
          "http_access deny all\n";
  write_peer_file(d + "/squid.conf", conf);
  // Comes after the last write so that the password and configuration files change hands too.
  dir.chown_to("proxy");
  static std::atomic<int> counter{0};
  const std::string name = "kvtsq" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
  // -N keeps squid in the foreground, so the pid that Process holds and stops is the server's own.
  process = std::make_unique<Process>(
      std::vector<std::string>{"squid", "-N", "-n", name, "-f", d + "/squid.conf"},
      d + "/squid.out");
  EXPECT_TRUE(wait_for_tcp_port(host, port)) << run_command({"cat", d + "/cache.log"});
}

std::string Squid::access_log() const {
  // A log that does not exist yet reads as an empty string.
  std::ifstream in(dir.file("access.log"), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Stunnel::Stunnel(std::uint16_t backend_port, const TestPki& pki) {
  const std::string d = dir.path();
  // Foreground mode keeps stunnel from detaching, which would leave Process with the pid of a
  // program already gone.
  write_peer_file(d + "/stunnel.conf", "foreground = yes\npid = " + d + "/stunnel.pid\n"
                                  "[proxy]\naccept = 127.0.0.1:" + std::to_string(port) +
                                      "\nconnect = 127.0.0.1:" + std::to_string(backend_port) +
                                      "\ncert = " + pki.server_cert + "\nkey = " +
                                      pki.server_key + "\n");
  process = std::make_unique<Process>(
      std::vector<std::string>{"stunnel", d + "/stunnel.conf"}, d + "/stunnel.out");
  EXPECT_TRUE(wait_for_tcp_port("127.0.0.1", port));
}

Microsocks::Microsocks(bool auth) {
  std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (auth) argv.insert(argv.end(), {"-u", "alice", "-P", "s3cret"});
  process = std::make_unique<Process>(argv);
  EXPECT_TRUE(wait_for_tcp_port("127.0.0.1", port));
}

}  // namespace kvt_test
