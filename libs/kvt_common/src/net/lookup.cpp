#include "kvt_common/net/lookup.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace kvt_common::lookup {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Threads started on demand, up to a bound, that end after a while without work. A lookup that
// never answers holds its thread until the system resolver gives up; the others get threads
// of their own meanwhile, so they never wait behind it unless the bound is reached.
class BlockingPool {
 public:
  static BlockingPool& instance() {
    // Never destroyed: at exit a thread may still be inside the system resolver.
    static BlockingPool* const pool = new BlockingPool();
    return *pool;
  }

  // False when the job cannot run: no thread is there and none can be started.
  bool submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_) {
      wake_.notify_one();
      return true;
    }
    if (threads_ < max_threads) {
      try {
        std::thread([this] { work(); }).detach();
        ++threads_;
        return true;
      } catch (const std::system_error&) {
        // Out of threads: a thread already there takes the job when it is free.
      }
    }
    if (threads_ > 0) return true;
    jobs_.pop_back();
    return false;
  }

 private:
  static constexpr std::size_t max_threads = 64;
  static constexpr std::chrono::seconds keep_alive{10};

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        const bool woken = wake_.wait_for(lock, keep_alive, [this] { return !jobs_.empty(); });
        --idle_;
        if (!woken) {
          --threads_;
          return;
        }
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job's failure is its caller's; the thread stays.
      }
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

// Completed from the caller's own executor (the coroutine's, which is its handler's).
using Handler = asio::any_completion_handler<void(error_code)>;

class Registry;

// One job on the pool, seen from the caller's side. Whoever takes `handler` first completes the
// caller: the job's end, a cancellation, or the caller's context going away. `work` keeps that
// context running while the job is out and is where the job's end is posted; once the caller is
// completed otherwise it is gone, and the job's end touches nothing of the caller.
struct Pending {
  std::mutex mutex;
  std::optional<Handler> handler;
  std::optional<asio::any_io_executor> work;
  Registry* registry = nullptr;
};

// The jobs out for one execution context, so that a context destroyed while they run (stopped
// before they ended) forgets them and no job's end reaches it.
class Registry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit Registry(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<Pending>& p) {
    std::lock_guard lock(mutex_);
    pending_.emplace(p.get(), p);
  }
  void remove(Pending* p) {
    std::lock_guard lock(mutex_);
    pending_.erase(p);
  }

 private:
  void shutdown() override {
    std::unordered_map<Pending*, std::weak_ptr<Pending>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(pending_);
    }
    for (auto& [raw, weak] : all) {
      std::shared_ptr<Pending> p = weak.lock();
      if (!p) continue;
      std::optional<Handler> dropped;
      std::lock_guard lock(p->mutex);
      dropped.swap(p->handler);
      p->work.reset();
      p->registry = nullptr;
    }
  }

  std::mutex mutex_;
  std::unordered_map<Pending*, std::weak_ptr<Pending>> pending_;
};

asio::execution_context::id Registry::id;

// Takes the handler out, with what completes it; none when it was taken already.
std::optional<Handler> take(Pending& p) {
  std::lock_guard lock(p.mutex);
  std::optional<Handler> h;
  h.swap(p.handler);
  if (p.registry) p.registry->remove(&p);
  p.registry = nullptr;
  p.work.reset();
  return h;
}

struct Canceller {
  std::weak_ptr<Pending> pending;
  asio::any_io_executor ex;
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    std::shared_ptr<Pending> p = pending.lock();
    if (!p) return;
    std::optional<Handler> h = take(*p);
    if (!h) return;
    // Never inside the emitter's own call: the caller resumes from its event loop.
    asio::post(ex, [h = std::move(*h)]() mutable {
      std::move(h)(asio::error::operation_aborted);
    });
  }
};

void start(Handler handler, asio::any_io_executor ex, std::function<void()> job) {
  auto pending = std::make_shared<Pending>();
  Registry& registry = asio::use_service<Registry>(asio::query(ex, asio::execution::context));
  {
    std::lock_guard lock(pending->mutex);
    pending->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    pending->registry = &registry;
    registry.add(pending);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.emplace<Canceller>(Canceller{pending, ex});
    pending->handler.emplace(std::move(handler));
  }
  auto ran = [pending, job = std::move(job)]() mutable {
    job();
    job = nullptr;  // what the job holds goes here, on the pool
    std::lock_guard lock(pending->mutex);
    if (!pending->work) return;  // abandoned: the answer is dropped
    asio::post(*pending->work, [pending] {
      std::optional<Handler> h = take(*pending);
      if (!h) return;
      asio::get_associated_cancellation_slot(*h).clear();
      std::move(*h)(error_code());
    });
  };
  if (BlockingPool::instance().submit(std::move(ran))) return;
  std::optional<Handler> h = take(*pending);
  if (!h) return;
  asio::get_associated_cancellation_slot(*h).clear();
  asio::post(ex, [h = std::move(*h)]() mutable {
    std::move(h)(asio::error::make_error_code(asio::error::try_again));
  });
}

}  // namespace

namespace detail {

asio::awaitable<error_code> run_on_pool(std::function<void()> job) {
  const auto ex = co_await asio::this_coro::executor;
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [](auto handler, asio::any_io_executor ex, std::function<void()> job) {
        start(Handler(std::move(handler)), std::move(ex), std::move(job));
      },
      token, ex, std::move(job));
  co_return ec;
}

}  // namespace detail

std::optional<asio::ip::address> ip_literal(const std::string& host) {
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

Result<std::vector<Endpoint>> resolve_here(const std::string& host, std::uint16_t port) {
  if (auto literal = ip_literal(host)) return std::vector<Endpoint>{Endpoint(*literal, port)};
  // A resolver of a context of its own: its blocking lookup runs on this thread.
  asio::io_context ctx(1);
  asio::ip::tcp::resolver resolver(ctx);
  error_code ec;
  auto results = resolver.resolve(host, std::to_string(port),
                                  asio::ip::tcp::resolver::numeric_service, ec);
  if (ec) return error_from_asio(ec);
  std::vector<Endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

asio::awaitable<Result<std::vector<Endpoint>>> resolve(std::string host, std::uint16_t port) {
  if (auto literal = ip_literal(host))
    co_return std::vector<Endpoint>{Endpoint(*literal, port)};
  std::function<Result<std::vector<Endpoint>>()> job = [host = std::move(host), port] {
    return resolve_here(host, port);
  };
  Result<Result<std::vector<Endpoint>>> answer = co_await run_blocking(std::move(job));
  if (!answer) co_return answer.error();
  co_return std::move(*answer);
}

}  // namespace kvt_common::lookup
