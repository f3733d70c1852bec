// Redis connections: a pooled client for one server and a cluster client,
// both behind the small `Commands` interface, and the process-wide handles
// opened at start-up when redis.enable is on.
// The handles' short names (`Client`, `ClusterClient`, `PoolSize`,
// `ClusterBool`) are the ones every service of the platform uses; they are
// always written with their namespace (redis::Client).
//
// Thread safety: every client may be used by any number of threads at once.
// A single-server client hands each command one connection of its pool; the
// cluster client keeps one such pool per node and guards its slot table
// with a read-write lock. Close may race commands: commands that already
// hold a connection finish, later ones fail with "redis: client is closed".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/tools/error.h"

namespace svc::db::redis {

// One reply of the server. Error replies never reach a caller as a Reply:
// they come back as an Error holding the server's text.
struct Reply {
  enum class Type { Nil, Status, String, Integer, Array };
  Type type = Type::Nil;
  std::string str;       // Status and String
  long long integer = 0;  // Integer
  std::vector<Reply> elements;  // Array
};

// The commands every client offers. args[0] is the command name; for
// commands that take keys, args[1] is the first key (it picks the node in
// cluster mode).
class Commands {
 public:
  virtual ~Commands() = default;
  virtual Result<Reply> Do(const std::vector<std::string>& args) = 0;
  virtual Error Close() = 0;

  Error Ping();
  // The value of key, or none when the key does not exist.
  Result<std::optional<std::string>> Get(const std::string& key);
  // SET key value, with an expiry when ttl is above zero.
  Error Set(const std::string& key, const std::string& value,
            std::chrono::milliseconds ttl = std::chrono::milliseconds(0));
  // Number of keys removed.
  Result<long long> Del(const std::string& key);
};

// host:port, with the host in square brackets when it holds a colon.
std::string JoinHostPort(const std::string& host, int64_t port);

struct Options {
  std::string addr;  // host:port or [v6]:port
  std::string username;
  std::string password;
  int64_t db = 0;
  int64_t pool_size = 10;
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds read_timeout{3000};
  std::chrono::milliseconds write_timeout{3000};
  // How long a command waits for a free connection of a full pool.
  std::chrono::milliseconds pool_timeout{4000};
};

class Pool;

// A client of one server with a pool of at most pool_size connections,
// opened on demand (creating the client does not connect).
class SingleServer : public Commands {
 public:
  explicit SingleServer(Options opts);
  ~SingleServer() override;
  Result<Reply> Do(const std::vector<std::string>& args) override;
  Error Close() override;
  const Options& options() const;

 private:
  std::unique_ptr<Pool> pool_;
};

struct ClusterOptions {
  std::string seed;                // the address commands go to when no node owns their slot
  std::vector<std::string> nodes;  // fixed owner of slot 0: the first is the primary
  std::string username;
  std::string password;
  int max_redirects = 3;
};

// A cluster client with a fixed slot map: slot 0 is served by the first of
// nodes; a command for any other slot goes to the seed address until a
// MOVED answer has named the slot's owner, which is then remembered. ASK
// answers are followed once, with ASKING, and not remembered.
class Cluster : public Commands {
 public:
  explicit Cluster(ClusterOptions opts);
  ~Cluster() override;
  Result<Reply> Do(const std::vector<std::string>& args) override;
  Error Close() override;
  // The hash slot of a key (with {hash tag} handling).
  static int Slot(const std::string& key);
  // The node a command for this slot is sent to first.
  std::string NodeOf(int slot) const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// Process-wide handles, written by Init and only read afterwards.
extern std::shared_ptr<SingleServer> Client;
extern std::shared_ptr<Cluster> ClusterClient;
extern int64_t PoolSize;
extern bool ClusterBool;

// Opens Redis when redis.enable is on; a failed PING ends the process.
void Init();
// Closes the client Init opened; failures are logged.
void Close();

}  // namespace svc::db::redis
