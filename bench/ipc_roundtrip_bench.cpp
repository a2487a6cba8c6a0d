// Round trips of a `Config` ("salt", none) request through the IPC server and its handler,
// against two servers that answer the same frame with the same reply on the same kind of socket,
// measured in the same run:
// - the bare server, the anchor: one thread, epoll, read(2) and write(2), a fixed reply per
//   frame, no library in between;
// - an Asio echo through the same framed stream the service uses.
// Also the service's time from a request's last byte read to its reply written (a histogram
// recorded inside a second service instance through the framed stream's probe), and the memory
// the server spends per idle connection.
//
// The servers run in child processes (forked from this program before any thread starts, so
// the peer check admits the benchmark's clients), each on a single thread as the service does.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/connect.hpp"
#include "ipc/handler.hpp"
#include "ipc/server.hpp"
#include "ipc/stream.hpp"
#include "kvt_common/bytes_codec.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/net/framed_stream.hpp"
#include "kvt_common/net/latency_histogram.hpp"
#include "kvt_common/paths.hpp"

namespace asio = boost::asio;
namespace cfg = kvt_common::config;
namespace ipc = libtovarind::ipc;

namespace {

const std::string kRequest = R"({"t":"Config","c":["salt",null]})";

std::string g_home;
std::string g_reply;  // the service's reply, which the bare server sends back too
std::vector<pid_t> g_children;

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

pid_t fork_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  if (pid < 0) std::abort();
  g_children.push_back(pid);
  return pid;
}

// The bare server: every frame read is answered with `g_reply`.
asio::awaitable<void> echo_connection(ipc::IpcStream stream) {
  for (;;) {
    auto frame = co_await stream.next_bytes();
    if (!frame) co_return;
    auto sent = co_await stream.send_bytes(g_reply);
    if (!sent) co_return;
  }
}

asio::awaitable<void> echo_accept(asio::local::stream_protocol::acceptor& acceptor) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), echo_connection(ipc::IpcStream(std::move(socket))),
                   asio::detached);
  }
}

void run_echo_server() {
  asio::io_context ctx(1);
  const std::string path = cfg::ipc_socket_path("_echo");
  ::unlink(path.c_str());
  asio::local::stream_protocol::acceptor acceptor(ctx, path);
  asio::co_spawn(ctx, echo_accept(acceptor), asio::detached);
  ctx.run();
}

// The bare server in plain C style: level-triggered epoll, one read(2) per readable event, one
// write(2) of the fixed reply frame per whole request frame in what was read.
struct BareConnection {
  std::size_t have = 0;
  unsigned char buf[8192];
};

void run_bare_server() {
  const std::string path = cfg::ipc_socket_path("_bare");
  ::unlink(path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
      ::listen(listener, 1024))
    std::abort();
  unsigned char reply[256];
  std::uint8_t header[4];
  const std::size_t header_size = kvt_common::bytes_codec::write_header(g_reply.size(), header);
  std::memcpy(reply, header, header_size);
  std::memcpy(reply + header_size, g_reply.data(), g_reply.size());
  const std::size_t reply_size = header_size + g_reply.size();

  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::vector<BareConnection*> connections;
  epoll_event events[64];
  for (;;) {
    const int ready = ::epoll_wait(ep, events, 64, -1);
    for (int e = 0; e < ready; ++e) {
      const int fd = events[e].data.fd;
      if (fd == listener) {
        int client;
        while ((client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          if (static_cast<std::size_t>(client) >= connections.size())
            connections.resize(client + 1, nullptr);
          connections[client] = new BareConnection;
          ev.events = EPOLLIN;
          ev.data.fd = client;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, client, &ev);
        }
        continue;
      }
      BareConnection* c = connections[fd];
      const ssize_t n = ::read(fd, c->buf + c->have, sizeof c->buf - c->have);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) {
        ::close(fd);
        delete c;
        connections[fd] = nullptr;
        continue;
      }
      c->have += static_cast<std::size_t>(n);
      std::size_t at = 0;
      for (;;) {
        if (c->have - at < 1) break;
        const std::size_t hs = (c->buf[at] & 3u) + 1;
        if (c->have - at < hs) break;
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < hs; ++i) value |= std::uint32_t{c->buf[at + i]} << (8 * i);
        const std::size_t length = value >> 2;
        if (hs + length > sizeof c->buf) std::abort();  // the benchmark sends small frames
        if (c->have - at < hs + length) break;
        at += hs + length;
        if (::write(fd, reply, reply_size) != static_cast<ssize_t>(reply_size)) std::abort();
      }
      std::memmove(c->buf, c->buf + at, c->have - at);
      c->have -= at;
    }
  }
}

// Where the probed service instance records its read-to-reply times: shared memory, so that
// this process reads what the child records.
kvt_common::LatencyHistogram* g_read_to_reply = nullptr;

template <class T>
T run_on(asio::io_context& ctx, asio::awaitable<T> task) {
  std::optional<T> result;
  auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  asio::co_spawn(ctx, wrapped(std::move(task)), [&](std::exception_ptr e, std::optional<T> value) {
    if (e) std::rethrow_exception(e);
    result = std::move(value);
  });
  ctx.restart();
  ctx.run();
  return std::move(*result);
}

ipc::IpcStream connect_when_up(asio::io_context& ctx, const std::string& postfix) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    auto stream = run_on(ctx, ipc::connect(1000, postfix));
    if (stream) return std::move(*stream);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "cannot connect to %s\n", postfix.c_str());
  std::abort();
}

std::string ask(asio::io_context& ctx, ipc::IpcStream& stream) {
  auto go = [&]() -> asio::awaitable<std::string> {
    auto sent = co_await stream.send_bytes(kRequest);
    if (!sent) co_return std::string();
    auto reply = co_await stream.next_bytes();
    co_return reply ? *reply : std::string();
  };
  return run_on(ctx, go());
}

constexpr int kRoundTripsPerClient = 200;

asio::awaitable<bool> client_loop(ipc::IpcStream& stream, int count) {
  for (int i = 0; i < count; ++i) {
    auto sent = co_await stream.send_bytes(kRequest);
    if (!sent) co_return false;
    auto reply = co_await stream.next_bytes();
    if (!reply || reply->size() != g_reply.size()) co_return false;
  }
  co_return true;
}

std::map<std::string, pid_t> g_server_pids;  // by socket postfix

// CPU time (user + system) a process has used so far, in microseconds.
double cpu_us(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto after_name = text.rfind(')');
  if (after_name == std::string::npos) return 0;
  std::istringstream fields(text.substr(after_name + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void round_trips(benchmark::State& state, const std::string& postfix) {
  const int clients = static_cast<int>(state.range(0));
  const pid_t server = g_server_pids[postfix];
  const double cpu_before = cpu_us(server);
  asio::io_context ctx(1);
  std::vector<ipc::IpcStream> streams;
  for (int i = 0; i < clients; ++i) streams.push_back(connect_when_up(ctx, postfix));
  for (auto _ : state) {
    int failed = 0;
    for (auto& s : streams)
      asio::co_spawn(ctx, client_loop(s, kRoundTripsPerClient),
                     [&](std::exception_ptr e, bool ok) { failed += (e || !ok) ? 1 : 0; });
    ctx.restart();
    ctx.run();
    if (failed) state.SkipWithError("a round trip failed");
  }
  state.SetItemsProcessed(state.iterations() * clients * kRoundTripsPerClient);
  state.counters["clients"] = clients;
  // The server's own CPU per request (clock ticks: meaningful over many iterations only).
  state.counters["server_cpu_us"] =
      (cpu_us(server) - cpu_before) /
      static_cast<double>(state.iterations() * clients * kRoundTripsPerClient);
}

void BM_ServiceRoundTrip(benchmark::State& state) { round_trips(state, "_service"); }
void BM_BareServerRoundTrip(benchmark::State& state) { round_trips(state, "_bare"); }
void BM_AsioEchoRoundTrip(benchmark::State& state) { round_trips(state, "_echo"); }
BENCHMARK(BM_ServiceRoundTrip)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(BM_BareServerRoundTrip)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(BM_AsioEchoRoundTrip)->Arg(1)->Arg(64)->UseRealTime();

// The same round trips against the probed service instance; the counters are quantiles of its
// time from a request's last byte read to its reply written, in microseconds.
void BM_ServiceReadToReply(benchmark::State& state) {
  g_read_to_reply->reset();
  round_trips(state, "_probed");
  const auto us = [](std::chrono::nanoseconds ns) { return static_cast<double>(ns.count()) / 1e3; };
  state.counters["p50_us"] = us(g_read_to_reply->quantile(0.50));
  state.counters["p90_us"] = us(g_read_to_reply->quantile(0.90));
  state.counters["p99_us"] = us(g_read_to_reply->quantile(0.99));
  state.counters["replies"] = static_cast<double>(g_read_to_reply->count());
}
BENCHMARK(BM_ServiceReadToReply)->Arg(1)->Arg(64)->UseRealTime();

std::int64_t rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

// A server of its own for this measure, so the round trips above do not colour it.
void BM_ServiceMemoryPerIdleConnection(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const pid_t pid = fork_child([] {
    cfg::set_app_name(cfg::app_name() + "-mem");
    ipc::run_server("_service", ipc::handle_request);
  });
  const std::string app = cfg::app_name();
  cfg::set_app_name(app + "-mem");
  asio::io_context ctx(1);
  std::vector<ipc::IpcStream> streams;
  streams.push_back(connect_when_up(ctx, "_service"));
  ask(ctx, streams.back());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::int64_t before = rss_kib(pid);
  for (auto _ : state) {
    for (int i = 0; i < connections; ++i) {
      streams.push_back(connect_when_up(ctx, "_service"));
      // Each connection has carried one request and is idle after it.
      if (ask(ctx, streams.back()).empty()) state.SkipWithError("no reply");
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::int64_t after = rss_kib(pid);
  state.counters["rss_before_KiB"] = static_cast<double>(before);
  state.counters["rss_after_KiB"] = static_cast<double>(after);
  state.counters["KiB_per_connection"] =
      static_cast<double>(after - before) / static_cast<double>(connections);
  streams.clear();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::erase(g_children, pid);
  cfg::set_app_name(app);
}
BENCHMARK(BM_ServiceMemoryPerIdleConnection)->Arg(1000)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  raise_descriptor_limit();
  char tmpl[] = "/tmp/kvt-ipc-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  g_home = tmpl;
  ::setenv("HOME", tmpl, 1);
  ::signal(SIGPIPE, SIG_IGN);
  cfg::set_app_name("TovarindBench-" + std::to_string(::getpid()));
  cfg::set_salt("b3nch5");

  // The reply the service gives, so that both servers send the same bytes.
  g_reply = R"({"t":"Config","c":["salt","b3nch5"]})";
  void* shared = ::mmap(nullptr, sizeof(kvt_common::LatencyHistogram), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  g_read_to_reply = new (shared) kvt_common::LatencyHistogram;
  g_server_pids["_service"] = fork_child([] { ipc::run_server("_service", ipc::handle_request); });
  g_server_pids["_probed"] = fork_child([] {
    kvt_common::bytes_codec::read_to_reply_probe.store(g_read_to_reply);
    ipc::run_server("_probed", ipc::handle_request);
  });
  g_server_pids["_bare"] = fork_child(run_bare_server);
  g_server_pids["_echo"] = fork_child(run_echo_server);
  {
    asio::io_context ctx(1);
    auto service = connect_when_up(ctx, "_service");
    auto probed = connect_when_up(ctx, "_probed");
    auto bare = connect_when_up(ctx, "_bare");
    auto echo = connect_when_up(ctx, "_echo");
    if (ask(ctx, service) != g_reply || ask(ctx, probed) != g_reply || ask(ctx, bare) != g_reply ||
        ask(ctx, echo) != g_reply) {
      std::fprintf(stderr, "unexpected reply from the service\n");
      return 1;
    }
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (pid_t pid : g_children) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(g_home, ec);
  std::filesystem::remove_all("/tmp/" + cfg::app_name(), ec);
  std::filesystem::remove_all("/tmp/" + cfg::app_name() + "-mem", ec);
  return 0;
}
