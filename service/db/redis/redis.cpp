/*
 * Sends Redis commands over pooled hiredis connections, to one server or to the nodes of a
 * cluster. A command travels as a list of strings: the client's Do picks a pool, the pool lends a
 * connection, and the reply is copied into a Reply before the connection goes back. The
 * server_error flag travels the other way and tells an error answered by the server from a broken
 * connection; pooling, the retry and cluster redirects all depend on it. The process-wide handles
 * stay null until Init has had a PING answered.
 */
#include "service/db/redis/redis.h"

#include <hiredis/hiredis.h>
#include <strings.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "service/config/config.h"
#include "service/logger/logger.h"

namespace svc::db::redis {

// Init sets at most one of Client and ClusterClient; ClusterBool tells which, and Close relies on
// it.
std::shared_ptr<SingleServer> Client;
std::shared_ptr<Cluster> ClusterClient;
int64_t PoolSize = 0;
bool ClusterBool = false;

namespace {

// Both the length of the owner table and the modulus in Slot, so a computed slot is a valid index.
constexpr int kSlots = 16384;
const char* const kClosed = "redis: client is closed";

// 1500 ms becomes tv_sec 1 and tv_usec 500000; the remainder is scaled because tv_usec counts
// microseconds.
timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Splits host:port or [host]:port; false when there is no port.
bool SplitHostPort(const std::string& addr, std::string& host, int& port) {
  // The last colon is the separator, so an IPv6 host keeps its own: "[::1]:6379" gives "[::1]" and
  // 6379, and the brackets are then stripped.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  try {
    // stoi throws on an empty or non-numeric port and on one too large for int. The catch turns
    // that into false, with host already overwritten.
    port = std::stoi(addr.substr(colon + 1));
  } catch (...) {
    return false;
  }
  return true;
}

// Copies the reply tree, calling itself for array elements, so the result stays valid after
// hiredis frees the original. A type without a case here, nil included, comes out as a default
// Reply of type Nil.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      // The explicit length keeps values with embedded zero bytes whole.
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// One open connection.
class Conn {
 public:
  // Takes ownership of the context. The destructor frees it, which is why copying is deleted: two
  // owners would free it twice.
  explicit Conn(redisContext* c) : c_(c) {}
  ~Conn() { redisFree(c_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends one command and reads its reply. A server error reply sets
  // server_error and returns its text as the Error; any other Error means
  // the connection is broken.
  Error Exchange(const std::vector<std::string>& args, Reply& out, bool& server_error) {
    // Reset on each call, so the outcome of an earlier exchange, such as ASKING, is not taken for
    // this one's.
    server_error = false;
    // The pointers refer into args without copying, and the separate lengths let keys and values
    // hold zero bytes or spaces. The call is synchronous, so args outlives their use.
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    ReplyPtr r(static_cast<redisReply*>(
        redisCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data())));
    // hiredis returns null on an I/O or protocol error, after which the context cannot be used
    // again; leaving server_error false makes the pool drop it.
    if (!r) return Error(std::string("redis: ") + (c_->errstr[0] ? c_->errstr : "connection lost"));
    if (r->type == REDIS_REPLY_ERROR) {
      server_error = true;
      return Error(std::string(r->str, r->len));
    }
    out = Convert(r.get());
    return {};
  }

 private:
  redisContext* c_;
};

// Returns a connection that is ready for commands: connected, authenticated and switched to its
// database. These settings belong to the connection, so they are made again for every new one.
Result<std::unique_ptr<Conn>> Dial(const Options& o) {
  std::string host;
  int port = 0;
  if (!SplitHostPort(o.addr, host, port)) return Error("redis: address " + o.addr + ": missing port in address");
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, ToTimeval(o.dial_timeout));
  if (!c) return Error("redis: out of memory");
  if (c->err) {
    // The text is copied first because errstr lives inside the context that redisFree releases.
    Error e("dial tcp " + o.addr + ": " + c->errstr);
    redisFree(c);
    return e;
  }
  // From here conn owns c, so a failed AUTH or SELECT closes the connection on return.
  auto conn = std::make_unique<Conn>(c);
  // redisSetTimeout applies one value to both reading and writing, so the longer of the two is
  // used.
  redisSetTimeout(c, ToTimeval(std::max(o.read_timeout, o.write_timeout)));
  Reply r;
  bool server_error = false;
  // AUTH takes the password alone, or user name and password when a user name is set.
  if (!o.password.empty() || !o.username.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!o.username.empty()) auth.push_back(o.username);
    auth.push_back(o.password);
    if (auto e = conn->Exchange(auth, r, server_error)) return e;
  }
  // A new connection starts in database 0, which saves a round trip in the default case.
  if (o.db != 0) {
    if (auto e = conn->Exchange({"SELECT", std::to_string(o.db)}, r, server_error)) return e;
  }
  return conn;
}

}  // namespace

// A bounded pool of connections to one address, opened on demand.
class Pool {
 public:
  explicit Pool(Options o) : opts_(std::move(o)) {}

  // Runs one command; with asking, ASKING goes first on the same
  // connection. A broken idle connection is replaced once.
  Result<Reply> Do(const std::vector<std::string>& args, bool asking, bool& server_error) {
    // A second try is made just when the failed connection came from the idle list, since the
    // server may have closed it while it lay unused. The second try's result is final, whatever
    // connection it used.
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      auto conn = Get(reused);
      if (!conn) return conn.error();
      Reply out;
      Error err;
      if (asking) err = (*conn)->Exchange({"ASKING"}, out, server_error);
      // Skipped when ASKING failed; on success this reply overwrites the one ASKING left in out.
      if (!err) err = (*conn)->Exchange(args, out, server_error);
      // After an error reply the connection is still in step with the server and can be kept.
      bool broken = err && !server_error;
      Put(std::move(*conn), broken);
      if (broken && reused && attempt == 0) continue;
      if (err) return err;
      return out;
    }
  }

  // Idle connections are moved to drop and freed on return, after the lock is released. Lent ones
  // stay counted in open_ until Put sees closed_ and discards them.
  Error Close() {
    std::vector<std::unique_ptr<Conn>> drop;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return Error(kClosed);
      closed_ = true;
      open_ -= static_cast<int64_t>(idle_.size());
      drop.swap(idle_);
    }
    cv_.notify_all();
    return {};
  }

  const Options& options() const { return opts_; }

 private:
  // Hands out an idle connection or a newly dialled one, waiting up to pool_timeout while the pool
  // is full. reused is set just for an idle one, so the caller must pass it in as false.
  Result<std::unique_ptr<Conn>> Get(bool& reused) {
    std::unique_lock<std::mutex> lk(mu_);
    bool ready = cv_.wait_for(lk, opts_.pool_timeout, [&] {
      // A pool_size of zero or less counts as 1; otherwise no caller could ever dial.
      return closed_ || !idle_.empty() || open_ < std::max<int64_t>(opts_.pool_size, 1);
    });
    // Tested before ready, so a shutdown is reported as such and not as a timeout.
    if (closed_) return Error(kClosed);
    if (!ready) return Error("redis: connection pool timeout");
    if (!idle_.empty()) {
      // The most recently returned connection goes first, as it has been unused for the shortest
      // time.
      auto c = std::move(idle_.back());
      idle_.pop_back();
      reused = true;
      return c;
    }
    // The slot is taken before the lock is released. With 9 of 10 open, two callers arriving
    // together cannot both dial, and a slow connect does not hold up the others.
    ++open_;
    lk.unlock();
    auto c = Dial(opts_);
    // A failed dial gives its slot back and wakes one waiter, which may then try itself.
    if (!c) {
      lk.lock();
      --open_;
      lk.unlock();
      cv_.notify_one();
    }
    return c;
  }

  void Put(std::unique_ptr<Conn> c, bool broken) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (broken || closed_) {
        --open_;
      } else {
        idle_.push_back(std::move(c));
      }
    }
    // Either outcome helps a waiter: it finds this connection idle, or a free slot to dial into.
    cv_.notify_one();
    // A dropped connection is freed here, outside the lock.
  }

  Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  int64_t open_ = 0;                         // guarded by mu_: idle and lent connections
  bool closed_ = false;                      // guarded by mu_
};

// ------------------------------------------------------------- commands

Error Commands::Ping() {
  // Any reply that is not an error counts as success; its text is not compared.
  auto r = Do({"PING"});
  return r.error();
}

Result<std::optional<std::string>> Commands::Get(const std::string& key) {
  auto r = Do({"GET", key});
  if (!r) return r.error();
  // A missing key gives an empty optional, which keeps it apart from a key holding an empty
  // string.
  if (r->type == Reply::Type::Nil) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r->str));
}

Error Commands::Set(const std::string& key, const std::string& value, std::chrono::milliseconds ttl) {
  std::vector<std::string> args{"SET", key, value};
  // PX takes milliseconds, so a ttl of 1500 ms adds "PX" "1500". Zero or a negative ttl stores the
  // key without expiry.
  if (ttl.count() > 0) {
    args.push_back("PX");
    args.push_back(std::to_string(ttl.count()));
  }
  return Do(args).error();
}

Result<long long> Commands::Del(const std::string& key) {
  auto r = Do({"DEL", key});
  if (!r) return r.error();
  return r->integer;
}

// "::1" and 6379 give "[::1]:6379", which SplitHostPort can take apart again. The host must come
// without brackets.
std::string JoinHostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// -------------------------------------------------------- single server

SingleServer::SingleServer(Options opts) : pool_(std::make_unique<Pool>(std::move(opts))) {}
// Defined here because the unique_ptr member can destroy a Pool just where that type is complete.
SingleServer::~SingleServer() = default;

Result<Reply> SingleServer::Do(const std::vector<std::string>& args) {
  bool server_error = false;
  return pool_->Do(args, false, server_error);
}

Error SingleServer::Close() { return pool_->Close(); }
const Options& SingleServer::options() const { return pool_->options(); }

// -------------------------------------------------------------- cluster

namespace {

uint16_t Crc16(const std::string& s) {
  // CRC16-CCITT (XMODEM), the cluster's key hash.
  uint16_t crc = 0;
  // Bytes are read as unsigned so that values above 127 are not sign-extended. As a check,
  // "123456789" gives 0x31C3, which is slot 12739.
  for (unsigned char ch : s) {
    crc ^= static_cast<uint16_t>(ch << 8);
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

// Names commands whose second argument is not a key, in any letter case. Cluster::Do sends them by
// way of slot 0 instead of hashing that argument.
bool Keyless(const std::string& cmd) {
  static const char* const names[] = {"PING",   "ECHO",   "INFO",    "DBSIZE", "TIME",      "FLUSHALL",
                                      "FLUSHDB", "CLUSTER", "CONFIG", "CLIENT", "COMMAND", "SCRIPT",
                                      "PUBLISH", "RANDOMKEY", "LASTSAVE", "SAVE",  "BGSAVE",   "READONLY"};
  for (const char* n : names) {
    if (strcasecmp(n, cmd.c_str()) == 0) return true;
  }
  return false;
}

// "MOVED 3999 127.0.0.1:6381" or "ASK ...": the target address, with
// brackets around an IPv6 host.
bool ParseRedirect(const std::string& text, const char* kind, std::string& addr) {
  size_t klen = std::char_traits<char>::length(kind);
  if (text.compare(0, klen, kind) != 0 || text.size() <= klen || text[klen] != ' ') return false;
  size_t sp = text.find(' ', klen + 1);
  if (sp == std::string::npos) return false;
  std::string target = text.substr(sp + 1);
  std::string host;
  int port = 0;
  if (!SplitHostPort(target, host, port)) return false;
  // Splitting and rejoining gives an address one spelling, so "::1:6381" and "[::1]:6381" share a
  // pool.
  addr = JoinHostPort(host, port);
  return true;
}

}  // namespace

struct Cluster::State {
  ClusterOptions opts;
  mutable std::shared_mutex mu;
  std::vector<std::string> owner;                      // guarded by mu: slot -> address, empty = seed
  std::map<std::string, std::unique_ptr<Pool>> pools;  // guarded by mu; a pool is never removed
  bool closed = false;                                 // guarded by mu

  // Looks up under the shared lock first, so commands to known nodes do not block each other. Both
  // checks are repeated under the exclusive lock because another thread may have closed the client
  // or added the pool in between. The pointer stays valid after unlocking, for as long as the
  // State lives.
  Result<Pool*> PoolFor(const std::string& addr) {
    {
      std::shared_lock<std::shared_mutex> lk(mu);
      if (closed) return Error(kClosed);
      auto it = pools.find(addr);
      if (it != pools.end()) return it->second.get();
    }
    std::unique_lock<std::shared_mutex> lk(mu);
    if (closed) return Error(kClosed);
    auto& p = pools[addr];
    if (!p) {
      // Pool size and timeouts keep the defaults of Options, and db stays 0.
      Options o;
      o.addr = addr;
      o.username = opts.username;
      o.password = opts.password;
      p = std::make_unique<Pool>(o);
    }
    return p.get();
  }
};

Cluster::Cluster(ClusterOptions opts) : st_(std::make_unique<State>()) {
  st_->opts = std::move(opts);
  st_->owner.resize(kSlots);
  // Slot 0 also carries commands without a key, so this node gets the PING sent by Init.
  if (!st_->opts.nodes.empty()) st_->owner[0] = st_->opts.nodes.front();
}

Cluster::~Cluster() = default;

int Cluster::Slot(const std::string& key) {
  // Hashing just the tag puts related keys on one node: "{user1}.name" and "{user1}.mail" both
  // hash "user1". An empty tag, as in "a{}b", is ignored and the whole key is hashed.
  size_t open = key.find('{');
  if (open != std::string::npos) {
    size_t close = key.find('}', open + 1);
    if (close != std::string::npos && close > open + 1) return Crc16(key.substr(open + 1, close - open - 1)) % kSlots;
  }
  return Crc16(key) % kSlots;
}

std::string Cluster::NodeOf(int slot) const {
  std::shared_lock<std::shared_mutex> lk(st_->mu);
  // The slot is not range-checked; it must lie in 0 to 16383, as Slot guarantees. The string is
  // copied out before the lock is released.
  const std::string& a = st_->owner[static_cast<size_t>(slot)];
  return a.empty() ? st_->opts.seed : a;
}

Result<Reply> Cluster::Do(const std::vector<std::string>& args) {
  if (args.empty()) return Error("redis: empty command");
  int slot = (args.size() > 1 && !Keyless(args[0])) ? Slot(args[1]) : 0;
  std::string addr = NodeOf(slot);
  bool asking = false;
  // The first send is hop 0, so max_redirects of 3 allows four sends in total.
  for (int hop = 0; hop <= st_->opts.max_redirects; ++hop) {
    auto pool = st_->PoolFor(addr);
    if (!pool) return pool.error();
    bool server_error = false;
    auto r = (*pool)->Do(args, asking, server_error);
    // Success ends the loop, and so does a connection or pool failure. Just an error the server
    // itself answered can be a redirect.
    if (r || !server_error) return r;
    std::string target;
    std::string text = r.error().text();
    if (ParseRedirect(text, "MOVED", target)) {
      std::unique_lock<std::shared_mutex> lk(st_->mu);
      // Later commands for this slot start at the new owner and save the extra hop.
      st_->owner[static_cast<size_t>(slot)] = target;
      asking = false;
    } else if (ParseRedirect(text, "ASK", target)) {
      // An ASK concerns this command alone while the slot is being moved, so the owner table is
      // left as it is.
      asking = true;
    } else {
      return r;
    }
    addr = target;
  }
  return Error("redis: too many cluster redirects");
}

Error Cluster::Close() {
  std::vector<Pool*> pools;
  {
    std::unique_lock<std::shared_mutex> lk(st_->mu);
    if (st_->closed) return Error(kClosed);
    // Set before the pools are listed, so PoolFor can add none that this call would miss. The
    // pools are closed after the lock is released.
    st_->closed = true;
    for (auto& [addr, p] : st_->pools) pools.push_back(p.get());
  }
  for (Pool* p : pools) p->Close();
  return {};
}

// ------------------------------------------------------------ start, stop

void Init() {
  namespace config = svc::config;
  if (!config::GetBool("redis.enable")) return;
  std::string addr = JoinHostPort(config::GetString("redis.host"), config::GetInt("redis.port"));
  std::string username = config::GetString("redis.username");
  std::string password = config::GetString("redis.password");
  PoolSize = config::GetInt("redis.poolSize");
  ClusterBool = config::GetBool("redis.cluster");
  if (ClusterBool) {
    ClusterOptions o;
    o.seed = addr;
    for (auto& n : config::GetStrings("redis.clusterNode")) {
      // Empty entries are skipped, so the first non-empty one becomes the owner of slot 0.
      if (!n.empty()) o.nodes.push_back(n);
    }
    o.username = username;
    o.password = password;
    auto c = std::make_shared<Cluster>(std::move(o));
    // Building the client does not connect; this PING is the first dial and also tries the
    // credentials. The handle is published after it.
    if (auto e = c->Ping()) logger::Fatalf("Redis Cluster客户端创建错误: %s", e.text());
    ClusterClient = c;
    return;
  }
  Options o;
  o.addr = addr;
  o.username = username;
  o.password = password;
  o.db = config::GetInt("redis.db");
  o.pool_size = PoolSize;
  o.dial_timeout = o.read_timeout = o.write_timeout = std::chrono::seconds(10);
  // At 11 s a waiter outlasts a command that runs into its 10 s timeout, and can still take over
  // the freed slot.
  o.pool_timeout = o.read_timeout + std::chrono::seconds(1);
  auto c = std::make_shared<SingleServer>(std::move(o));
  if (auto e = c->Ping()) logger::Fatalf("Redis 客户端创建错误: %s", e.text());
  Client = c;
}

void Close() {
  // With Redis disabled both handles are null, e stays empty and nothing is logged.
  Error e;
  if (ClusterBool) {
    if (ClusterClient) e = ClusterClient->Close();
  } else if (Client) {
    e = Client->Close();
  }
  if (e) logger::Errorf("Redis关闭失败:%s", e.text());
}

}  // namespace svc::db::redis
