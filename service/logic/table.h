// The concurrent table the platform data caches keep their entries in: text
// keys to values of one kind, safe for any number of readers beside writers
// without an outer lock.
//
// The table is split into shards by the key's hash; each shard is a hash
// map under its own reader-writer lock, held only for the find or the store
// itself (never across a call out). The lock lets a waiting writer in
// before new readers: under a steady stream of lookups, glibc's default
// reader-preferring lock (std::shared_mutex) kept a refresh of 10,000
// entries waiting for seconds (bench/logic/table_bench). Values are meant to be cheap to copy
// (shared pointers to immutable data, or short texts), so a reader copies
// the value out and holds no lock while it uses it.
//
// Thread safety: every member may be called from any thread at the same
// time. A reader running beside a writer sees each entry either before or
// after the store.
#pragma once

#include <pthread.h>

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace svc::logic {

// A reader-writer lock that admits a waiting writer before new readers
// (glibc's writer-preferring kind of pthread_rwlock). Not recursive.
class WriterFirstMutex {
 public:
  WriterFirstMutex() {
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw_, &a);
    pthread_rwlockattr_destroy(&a);
  }
  ~WriterFirstMutex() { pthread_rwlock_destroy(&rw_); }
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;
  void lock() { pthread_rwlock_wrlock(&rw_); }
  void unlock() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() { pthread_rwlock_rdlock(&rw_); }
  void unlock_shared() { pthread_rwlock_unlock(&rw_); }

 private:
  pthread_rwlock_t rw_;
};

template <class V, class Mutex = WriterFirstMutex>
class Table {
 public:
  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // The value under key, or none.
  std::optional<V> Load(std::string_view key) const {
    const Shard& s = ShardOf(key);
    std::shared_lock lk(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Stores value under key, replacing what was there.
  void Store(std::string_view key, V value) {
    Shard& s = ShardOf(key);
    std::unique_lock lk(s.mu);
    auto it = s.map.find(key);
    if (it != s.map.end()) {
      it->second = std::move(value);
    } else {
      s.map.emplace(std::string(key), std::move(value));
    }
  }

  // Number of entries; a snapshot that may be stale when writers run.
  size_t Size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  static constexpr size_t kShards = 64;

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  struct alignas(64) Shard {
    mutable Mutex mu;  // guards map
    std::unordered_map<std::string, V, Hash, std::equal_to<>> map;
  };

  Shard& ShardOf(std::string_view key) { return shards_[Index(key)]; }
  const Shard& ShardOf(std::string_view key) const { return shards_[Index(key)]; }
  // The shard comes from the hash's high bits, the buckets inside a shard
  // from all of them.
  static size_t Index(std::string_view key) { return (Hash{}(key) >> 20) % kShards; }

  std::array<Shard, kShards> shards_;
};

}  // namespace svc::logic
