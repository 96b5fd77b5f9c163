// Fixtures shared by the framework's tests: a channel that records what it
// would send instead of reaching the bus, a client around it, a statistics
// vertical with scripted counters, and request builders.
#ifndef CRESTOL_TEST_SUPPORT_H
#define CRESTOL_TEST_SUPPORT_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "crestol.pb.h"
#include "crestolClient.h"
#include "logCapture.h"
#include "verticalBases.h"
#include "zubClient.h"

namespace crestoltest {

namespace agg = ::com::dravon::orv::management::agg::messaging;

inline std::string Tag(int code) { return "errorCode=\"ZUB" + std::to_string(code) + "\""; }

const char *const kSummationReq = "com.dravon.orv.management.agg.messaging.PullSummationStatsRequestMsg";
const char *const kSummationResp = "com.dravon.orv.management.agg.messaging.SummationStatsResponseMsg";

struct Sent {
  std::string bytes, typeId, corrId, replyTo;
};

// A channel that never touches the bus: Open does not register, SendMsg
// records. Sends arrive on the client's dispatcher thread.
class RecordingZub : public Crestol::ZubClient {
 public:
  explicit RecordingZub(const std::string &app) : ZubClient(app) {}
  bool Open() override { return true; }
  bool SendMsg(const unsigned char *msg, int len, const std::string &typeId, const std::string &corrId,
               const std::string &replyTo) override {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.push_back(
        {std::string(reinterpret_cast<const char *>(msg), static_cast<size_t>(len)), typeId, corrId, replyTo});
    cv_.notify_all();
    return true;
  }
  // Waits until 'n' messages were sent; returns what was sent by then.
  std::vector<Sent> WaitSent(size_t n, int timeoutMs = 30000) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return sent_.size() >= n; });
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
};

// A client on a RecordingZub; queueing can be made to fail on demand.
class TestClient : public Crestol::CrestolClient {
 public:
  using CrestolClient::CrestolClient;
  std::shared_ptr<RecordingZub> zub;
  int failQueueing = 0;

  // The summation handler without the type dispatch.
  int Summation(uint64_t seq, uint64_t ack) {
    agg::PullSummationStatsRequestMsg req;
    req.set_seq_num(seq);
    req.set_last_ack(ack);
    std::string b = req.SerializeAsString();
    return ProcessReceivedMessage(b.data(), static_cast<int>(b.size()), Crestol::MsgMetadata(kSummationReq, "c", "r"));
  }

 protected:
  std::shared_ptr<Crestol::ZubClient> ZubClientInitWrapper() override {
    zub = std::make_shared<RecordingZub>(GetAppName());
    return zub;
  }
  int CreateAndEnqueueZubMessageTask(const std::string &data, const Crestol::MsgMetadata &meta) override {
    if (failQueueing > 0) {
      --failQueueing;
      return -1007;
    }
    return CrestolClient::CreateAndEnqueueZubMessageTask(data, meta);
  }
};

// A firewall vertical whose one target reports the counters it is given.
class CounterDfw : public Crestol::DFWVertical {
 public:
  explicit CounterDfw(const std::string &name) : DFWVertical(name) {}
  std::vector<std::pair<std::string, int64_t>> counters{{"hits", 0}};
  int calls = 0;
  void GetPollStatistics(Crestol::PollStatType, Crestol::spIStatsStoreFactory store) override {
    ++calls;
    auto t = store->GetTargetStatsStore("rule-1", "DfwRule", "", "");
    for (const auto &c : counters) {
      t->AddStat(c.first, c.second);
    }
  }
};

// The first counter of the first target of a summation reply, or -1 when
// the reply carries none.
inline double FirstCounter(const agg::SummationStatsResponseMsg &m) {
  if (m.stats().target_type_stats_size() == 0 || m.stats().target_type_stats(0).target_stats_size() == 0 ||
      m.stats().target_type_stats(0).target_stats(0).stats_size() == 0) {
    return -1;
  }
  return m.stats().target_type_stats(0).target_stats(0).stats(0).value();
}

}  // namespace crestoltest

#endif
