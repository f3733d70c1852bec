/*
 * Sets up and tears down the threads every client shares, and turns a broker address into a client
 * of the right engine. NewClient parses the URL and picks the engine by transport. The shared
 * state is a single Runtime behind a mutex: whichever of SharedIoContext, Dispatch or Blocking is
 * called first starts all of it, and StopRuntime takes it apart so that a later call can start it
 * again. TopicMatches is a pure function and touches none of this.
 */
#include "service/mqtt/client.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <charconv>
#include <exception>
#include <thread>
#include <vector>

#include "service/logger/logger.h"
#include "service/mqtt/internal/backends.h"
#include "service/mqtt/internal/runtime.h"

namespace svc::mqtt {

namespace internal {
namespace {

// One io thread serves every tcp, unix and TLS client of the process: a message
// read from one client and published on another then stays on one thread
// (a hand-over between threads costs more here than the work). Handlers get
// a pool of their own so a slow handler never holds up the network.
constexpr int kIoThreads = 1;
// Threads for connects that may look a host name up: a slow resolver then
// holds up only the connects waiting behind it.
constexpr int kBlockingThreads = 4;

// hardware_concurrency may return 0 when the count is unknown; the floor of 4 covers that as well
// as small machines.
unsigned WorkerThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return n < 4 ? 4 : n;
}

// A non-null io means started: StartLocked fills the members together and StopRuntime empties them
// together, both under mu.
struct Runtime {
  std::mutex mu;
  std::shared_ptr<boost::asio::io_context> io;
  // Keeps run() from returning while no client has work pending; without it the io thread would
  // end at once.
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> io_threads;
  std::unique_ptr<boost::asio::thread_pool> workers;
  // Calls that may block for a while (a connect that looks a host name up),
  // kept off the io thread and away from the handlers.
  std::unique_ptr<boost::asio::thread_pool> blocking;

  // The caller holds mu. Does nothing when already started.
  void StartLocked() {
    if (io) return;
    io = std::make_shared<boost::asio::io_context>(kIoThreads);
    guard = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        io->get_executor());
    for (int i = 0; i < kIoThreads; ++i) {
      // The raw pointer stays valid because StopRuntime joins these threads before it drops io.
      io_threads.emplace_back([ctx = io.get()] {
        // An exception from a handler leaves run(), which may simply be entered again, so one bad
        // handler does not end the io thread. A normal return means the context was stopped.
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (const std::exception& e) {
            logger::Errorf("MQTT io thread: %s", std::string(e.what()));
          }
        }
      });
    }
    workers = std::make_unique<boost::asio::thread_pool>(WorkerThreads());
    blocking = std::make_unique<boost::asio::thread_pool>(kBlockingThreads);
  }
};

// Never destroyed: clients may still be torn down by static destructors or
// by threads running while exit() is called.
Runtime& GetRuntime() {
  static Runtime* rt = new Runtime;
  return *rt;
}

}  // namespace

// The temporary pointer dies here, but the runtime holds its own, so the reference stays good
// until StopRuntime.
boost::asio::io_context& IoContext() { return *SharedIoContext(); }

}  // namespace internal

std::shared_ptr<boost::asio::io_context> SharedIoContext() {
  internal::Runtime& rt = internal::GetRuntime();
  std::lock_guard lk(rt.mu);
  rt.StartLocked();
  return rt.io;
}

namespace internal {

namespace {
// Runs fn on one of the runtime's pools, catching what it throws.
void PostTo(std::unique_ptr<boost::asio::thread_pool> Runtime::*pool, std::function<void()> fn) {
  Runtime& rt = GetRuntime();
  boost::asio::thread_pool* p;
  {
    std::lock_guard lk(rt.mu);
    rt.StartLocked();
    // The pointer is used after the lock is released, so StopRuntime must not run alongside a
    // Dispatch or Blocking call.
    p = (rt.*pool).get();
  }
  boost::asio::post(*p, [fn = std::move(fn)] { RunHandler(fn); });
}
}  // namespace

void Dispatch(std::function<void()> fn) { PostTo(&Runtime::workers, std::move(fn)); }

void Blocking(std::function<void()> fn) { PostTo(&Runtime::blocking, std::move(fn)); }

void LogHandlerError(const char* what) { logger::Errorf("MQTT 消息处理异常: %s", std::string(what)); }

// Handlers still queued on io are abandoned by stop(), while the two pools finish what was posted
// to them before their join returns. Must not be called from one of these threads, which would
// then join itself. Does nothing if not started.
void StopRuntime() {
  Runtime& rt = GetRuntime();
  std::lock_guard lk(rt.mu);
  if (!rt.io) return;
  rt.guard.reset();
  rt.io->stop();
  for (auto& t : rt.io_threads) t.join();
  rt.io_threads.clear();
  rt.workers->join();
  rt.workers.reset();
  rt.blocking->join();
  rt.blocking.reset();
  // Drops only the runtime's reference; holders of SharedIoContext keep the stopped context, and
  // the next start makes a new one.
  rt.io.reset();
}

// Walks filter and topic side by side, one level per round, without copying.
bool TopicMatches(std::string_view filter, std::string_view topic) {
  // "#" does not match "$SYS/load", but "$SYS/#" does, since only the first character of the
  // filter counts here.
  if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) {
    return false;
  }
  size_t f = 0, t = 0;
  for (;;) {
    size_t fe = filter.find('/', f);
    std::string_view flevel = filter.substr(f, fe == std::string_view::npos ? std::string_view::npos : fe - f);
    if (flevel == "#") return true;
    if (t > topic.size()) return false;
    size_t te = topic.find('/', t);
    std::string_view tlevel = topic.substr(t, te == std::string_view::npos ? std::string_view::npos : te - t);
    // "+" takes exactly one level, even an empty one: "a/+" matches "a/", whose second level is
    // "".
    if (flevel != "+" && flevel != tlevel) return false;
    bool flast = fe == std::string_view::npos, tlast = te == std::string_view::npos;
    // One side has run out. "a" against "a/b" fails, and so does "a/b" against "a".
    if (flast || tlast) {
      if (flast && tlast) return true;
      // "a/#" also matches "a".
      return tlast && !flast && filter.substr(fe + 1) == "#";
    }
    f = fe + 1;
    t = te + 1;
  }
}

}  // namespace internal

Result<Address> ParseAddress(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Error("MQTT 地址缺少协议: " + std::string(url));
  std::string scheme(url.substr(0, sep));
  // tolower is undefined for negative values, hence the unsigned char cast.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(sep + 3);
  Address a;
  int default_port = 1883;
  if (scheme == "tcp" || scheme == "mqtt") {
    a.transport = Address::Transport::Tcp;
  } else if (scheme == "ssl" || scheme == "tls" || scheme == "tcps" || scheme == "mqtts") {
    a.transport = Address::Transport::Tls;
    default_port = 8883;
  } else if (scheme == "ws") {
    a.transport = Address::Transport::Ws;
    default_port = 80;
  } else if (scheme == "wss") {
    a.transport = Address::Transport::Wss;
    default_port = 443;
  } else if (scheme == "unix") {
    a.transport = Address::Transport::Unix;
    if (rest.empty() || rest[0] != '/') return Error("MQTT unix 地址需要绝对路径: " + std::string(url));
    a.host = std::string(rest);
    // Returns before the host and port parsing, so port stays 0 and path empty.
    return a;
  } else {
    return Error("MQTT 地址协议不支持: " + std::string(url));
  }
  size_t slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  if (slash != std::string_view::npos) a.path = std::string(rest.substr(slash));
  std::string_view port_text;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Error("MQTT 地址无效: " + std::string(url));
    a.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error("MQTT 地址无效: " + std::string(url));
      port_text = after.substr(1);
    }
  } else {
    // The last colon splits host from port, so an IPv6 address needs the brackets handled above.
    // With no colon, npos makes the whole text the host.
    size_t colon = hostport.rfind(':');
    a.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) port_text = hostport.substr(colon + 1);
  }
  if (a.host.empty()) return Error("MQTT 地址缺少主机: " + std::string(url));
  a.port = default_port;
  // Both "host" and "host:" keep the scheme's default port.
  if (!port_text.empty()) {
    int p = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
    // The ptr test refuses trailing characters such as "1883x"; a number too large for int is
    // reported through ec.
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || p < 1 || p > 65535) {
      return Error("MQTT 地址端口无效: " + std::string(url));
    }
    a.port = p;
  }
  if ((a.transport == Address::Transport::Ws || a.transport == Address::Transport::Wss) && a.path.empty()) {
    a.path = "/mqtt";
  }
  // A lone trailing slash is tolerated, but a plain socket has no use for a longer path.
  if ((a.transport == Address::Transport::Tcp || a.transport == Address::Transport::Tls) && !a.path.empty() &&
      a.path != "/") {
    return Error("MQTT 地址无效: " + std::string(url));
  }
  return a;
}

Result<std::unique_ptr<Client>> NewClient(Options opts) {
  auto addr = ParseAddress(opts.url);
  if (!addr) return addr.error();
  switch (addr->transport) {
    case Address::Transport::Ws:
    case Address::Transport::Wss:
      // The address holds its own copies of the URL's parts, so moving opts does not disturb it.
      return internal::NewPahoClient(std::move(opts), std::move(*addr));
    default:
      return internal::NewNativeClient(std::move(opts), std::move(*addr));
  }
}

// Fallback for engines without a batch call of their own. A failed filter does not stop the later
// ones, so out[i] belongs to subs[i].
std::vector<Error> Client::SubscribeMany(const std::vector<Subscription>& subs, int qos) {
  std::vector<Error> out;
  out.reserve(subs.size());
  for (const auto& [filter, handler] : subs) out.push_back(Subscribe(filter, qos, handler));
  return out;
}

std::vector<Error> Client::UnsubscribeMany(const std::vector<std::string>& topic_filters) {
  std::vector<Error> out;
  out.reserve(topic_filters.size());
  for (const auto& f : topic_filters) out.push_back(Unsubscribe(f));
  return out;
}

void Shutdown() { internal::StopRuntime(); }

}  // namespace svc::mqtt
