// The reading cache of an interval record.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/model/data_message.h"

namespace svc::gateway::internal {

// The latest reading of every data point of one interval record, keyed
// uid|tag id: the one that arrived last (the bus hands one node's messages
// over in arrival order). The collector stores, the job takes everything
// out at once.
class ReadingCache {
 public:
  void Store(const model::DataMessage& m) {
    if (!m.Fields || m.Fields->empty()) return;
    int64_t t = m.Time > 0 ? m.Time
                           : std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [tag, value] : *m.Fields) {
      auto& r = readings_[m.Uid + "|" + tag];
      r.TagId = tag;
      r.Uid = m.Uid;
      r.Time = t;
      r.Value = value;
    }
  }
  // Takes every reading out; a reading stored afterwards goes into the
  // next batch.
  std::vector<model::RealTimeData> TakeAll() {
    std::unordered_map<std::string, model::RealTimeData> taken;
    {
      std::lock_guard<std::mutex> lk(mu_);
      taken.swap(readings_);
    }
    std::vector<model::RealTimeData> list;
    list.reserve(taken.size());
    for (auto& [key, r] : taken) list.push_back(std::move(r));
    return list;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, model::RealTimeData> readings_;
};

}  // namespace svc::gateway::internal
