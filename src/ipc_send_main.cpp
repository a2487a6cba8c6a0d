// ipc-send: a small client of the service socket, for trying requests by hand.
//
//   ipc-send [--postfix P] [--timeout-ms N] [--] [TEXT...]
//
// Connects to the IPC socket of postfix P (default "_service"; the directory is named by the
// application, which a custom client configuration beside the executable may rename), sends each TEXT, or each line of
// standard input when no TEXT is given, as one frame exactly as given (malformed frames
// included), and after each prints the reply's text on a line of its own, or nothing when no
// reply arrives within N milliseconds (default 1000). An argument that begins with "-" and is
// none of the options (nor --help) is a bad command line, so that a mistyped option is never
// sent as a frame; "--" ends the options, and every argument after it is a TEXT.
//
// Exit status: 0 when every frame was sent, 1 for a bad command line or a frame that could not
// be sent, 2 when the socket cannot be connected.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/custom_client_config.hpp"
#include "ipc/connect.hpp"
#include "ipc/stream.hpp"
#include "kvt_common/paths.hpp"

namespace {

namespace ipc = libtovarind::ipc;

struct Options {
  std::string postfix = "_service";
  std::uint64_t timeout_ms = 1000;
  std::vector<std::string> texts;
};

constexpr std::string_view usage =
    "usage: ipc-send [--postfix P] [--timeout-ms N] [--] [TEXT...]\n"
    "  a TEXT that begins with \"-\" goes after \"--\"\n";

std::optional<std::uint64_t> parse_ms(std::string_view text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// None after printing what is wrong.
std::optional<Options> parse_args(int argc, char** argv) {
  Options options;
  bool only_texts = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!only_texts && arg == "--") {
      only_texts = true;
    } else if (!only_texts && (arg == "--postfix" || arg == "--timeout-ms")) {
      if (i + 1 >= argc) {
        std::cerr << "ipc-send: " << arg << " needs a value\n" << usage;
        return std::nullopt;
      }
      std::string_view value = argv[++i];
      if (arg == "--postfix") {
        options.postfix = value;
      } else if (auto ms = parse_ms(value)) {
        options.timeout_ms = *ms;
      } else {
        std::cerr << "ipc-send: --timeout-ms needs a number of milliseconds, not '" << value
                  << "'\n";
        return std::nullopt;
      }
    } else if (!only_texts && (arg == "--help" || arg == "-h")) {
      std::cout << usage;
      std::exit(0);
    } else if (!only_texts && arg.starts_with('-')) {
      std::cerr << "ipc-send: unknown option '" << arg << "'\n" << usage;
      return std::nullopt;
    } else {
      options.texts.emplace_back(arg);
    }
  }
  return options;
}

boost::asio::awaitable<int> run(Options options) {
  auto stream = co_await ipc::connect(options.timeout_ms, options.postfix);
  if (!stream) {
    std::cerr << "ipc-send: cannot connect to " << kvt_common::config::ipc_socket_path(options.postfix)
              << ": " << stream.error().message << "\n";
    co_return 2;
  }
  const bool from_stdin = options.texts.empty();
  std::size_t next = 0;
  std::string line;
  for (;;) {
    std::string text;
    if (from_stdin) {
      if (!std::getline(std::cin, line)) break;
      text = line;
    } else {
      if (next == options.texts.size()) break;
      text = options.texts[next++];
    }
    auto sent = co_await stream->send_bytes(text);
    if (!sent) {
      std::cerr << "ipc-send: cannot send: " << sent.error().message << "\n";
      co_return 1;
    }
    auto reply = co_await stream->next_bytes_with_timeout(options.timeout_ms);
    if (reply) {
      std::cout << *reply << "\n" << std::flush;
    } else if (reply.error().kind != kvt_common::ErrorKind::TimedOut) {
      // The service ended the connection (a Close, say); a further frame could not be sent.
      std::cerr << "ipc-send: connection ended: " << reply.error().message << "\n";
      const bool more = from_stdin ? std::cin.peek() != EOF : next < options.texts.size();
      co_return more ? 1 : 0;
    }
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A service that has gone shows up as a failed write, not as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<Options> options = parse_args(argc, argv);
  if (!options) return 1;
  // Beside the service this tool finds the same custom client configuration, so a build that
  // renames the application reaches the renamed socket directory, as the service does.
  libtovarind::common::load_custom_client_config();
  boost::asio::io_context ctx;
  int status = 1;
  boost::asio::co_spawn(ctx, run(std::move(*options)), [&](std::exception_ptr e, int s) {
    if (e) std::rethrow_exception(e);
    status = s;
  });
  ctx.run();
  return status;
}
