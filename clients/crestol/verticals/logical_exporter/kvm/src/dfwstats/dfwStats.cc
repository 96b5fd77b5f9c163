#include "dfwStats.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "crestolClient.h"
#include "crestolLog.h"
#include "dakpFWException.h"
#include "dakpFilterTable.h"
#include "dfwSystemAggregator.h"
#include "ovsIpcOpenflow.h"

namespace {

constexpr int kCollectionRecords = 1260;
constexpr unsigned kPollSeconds = 60;
constexpr unsigned kRuleIdRefreshCycles = 90;

pthread_mutex_t dfwStartMutex = PTHREAD_MUTEX_INITIALIZER;
bool dfwStarted = false;
DFWVerticalImpl *pDfwVertical = nullptr;
Crestol::CrestolClient *pDfwClient = nullptr;
// Under dfwStartMutex: the threads dfwStatsStart started, which
// dfwStatsStop joins.
pthread_t dfwPollThread;
bool dfwPollRunning = false;
pthread_t dfwClientThread;
bool dfwClientRunning = false;

// The poll thread's pause between collections ends early once a stop is
// asked for: the process must not log from it while it exits.
std::mutex dfwStopMutex;
std::condition_variable dfwStopWake;
bool dfwStopAsked = false;

// Waits 'seconds' or until a stop is asked for; false when asked.
bool PauseUnlessStopped(unsigned seconds) {
  std::unique_lock<std::mutex> lock(dfwStopMutex);
  return !dfwStopWake.wait_for(lock, std::chrono::seconds(seconds), [] { return dfwStopAsked; });
}

void *PollThread(void *) {
  try {
    DFWSystemAggregator *agg = DFWSystemAggregator::Instance();
    if (!agg->ConfigFlow(DFW_AGG_RULE_STATS)) {
      CLOG_E(11006, "ConfigFlow() failed with rc(0x%x)\n", 0);
      return nullptr;
    }
    for (unsigned cycle = 0;;) {
      if (agg->CollectFlows()) {
        CLOG_V("CollectFlow() ok.\n");
      } else {
        CLOG_E(11006, "CollectFlows() failed.\n");
      }
      if (!PauseUnlessStopped(kPollSeconds)) {
        break;
      }
      if (++cycle % kRuleIdRefreshCycles == 0) {
        if (agg->UpdateRuleIds()) {
          CLOG_V("UpdateRuleIds() ok.\n");
        } else {
          CLOG_E(11006, "UpdateRuleIds() failed.\n");
        }
      }
    }
  } catch (const DakpFirewall::CDakpFWException &e) {
    CLOG_E(11006, "Exception: %s\n. Exiting thread.", e.what());
  } catch (const Locks::LockException &e) {
    // A lock failure leaves the tables in doubt: stop collecting, as for a
    // data-path failure, instead of ending the whole program.
    CLOG_E(11006, "Exception: %s\n. Exiting thread.", e.what());
  }
  return nullptr;
}

// The program ends on SIGINT, SIGTERM and SIGABRT when they interrupt its
// main thread: threads started here inherit a mask that blocks them, so the
// kernel never hands one to a collector thread instead.
int CreateQuietThread(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *)) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGABRT);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  int rc = pthread_create(thread, attr, body, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc;
}

void *ClientThread(void *) {
  auto vertical = std::make_shared<DFWVerticalImpl>("DFWRuleStats");
  pDfwVertical = vertical.get();
  auto client = std::make_shared<Crestol::CrestolClient>(vertical);
  pDfwClient = client.get();
  vertical->Register(client);
  int rc = client->Start();
  if (rc < 0) {
    CLOG_E(11006, "CrestolClient->Start() failed with rc(0x%x)\n", rc);
  } else {
    CLOG_I("CrestolClient->Start() completed\n");
  }
  return nullptr;
}

}  // namespace

void DFWVerticalImpl::GetPollStatistics(Crestol::PollStatType type, Crestol::spIStatsStoreFactory store) {
  if (type != Crestol::SUMMATION) {
    CLOG_E(11007, "[%s] Got pull request for unknown/unsupported PollStatType: %d", "GetPollStatistics", int(type));
    return;
  }
  CLOG_I("DFWStats: summation");
  DFWSystemAggregator::StatsMap stats;
  DFWSystemAggregator::Instance()->GetStats(stats, false);
  for (const auto &rule : stats) {
    // Rule ids are unsigned: one above 2^31 must not read as negative.
    std::string id = std::to_string(rule.first);
    auto target = store->GetTargetStatsStore(id, "FirewallRule", "", "");
    if (!target) {
      continue;
    }
    target->AddStat("packetCount", int64_t(rule.second.packetCount));
    target->AddStat("byteCount", int64_t(rule.second.byteCount));
    target->AddStat("sessionCount", int64_t(rule.second.sessionCount));
    CLOG_I("DFWStats:[ruleID-%s]: pktCount=%lu, byteCount=%lu, sesCount=%lu", id.c_str(),
           (unsigned long)rule.second.packetCount, (unsigned long)rule.second.byteCount,
           (unsigned long)rule.second.sessionCount);
  }
  if (!stats.empty()) {
    CLOG_I("DFWStats: Processed %d rules\n", int(stats.size()));
  }
}

bool DFWSystemAggregator::ConfigFlow(eDFWAggTypes type) {
  uint32_t word;
  switch (type) {
    case DFW_AGG_NONE:
      word = 0;
      break;
    case DFW_AGG_RULE_STATS:
      word = 0x8000;
      break;
    default:
      return false;
  }
  Locks::ScopedLock lock(mStatsMapLock);
  mAggType = type;
  bool result = true;
  bool enable = false;
  bool clear = false;
  if (mFlowConfig == 0) {
    if (word != 0) {
      CLOG_I("Initial flow config: 0x%x\n", word);
      mFlowConfig = word;
      enable = true;
    } else {
      result = false;
    }
  } else if (mFlowConfig != word) {
    CLOG_I("New flow config: 0x%x (old = 0x%x)\n", word, mFlowConfig);
    mFlowConfig = word;
    clear = true;
    enable = word != 0;
  }
  CDakpFilterTable *filters = CDakpFilterTable::Instance();
  if (clear) {
    clearStatsMap();
    filters->ClearStats();
  }
  filters->ConfigFlowCollection(enable);
  return result;
}

bool DFWSystemAggregator::CollectFlows() {
  std::vector<rule_stats> buffer(kCollectionRecords);
  int fd = -1;
  if (!ovsIpcOpenflowOpen(&fd)) {
    CLOG_W("Failed to open socket to OVS.\n");
    return false;
  }
  StatsMap local;
  uint32_t xid = 0;
  bool ok = true;
  do {
    int count = 0;
    if (ovsIpcGetRuleStats(fd, buffer.data(), kCollectionRecords, &count, &xid) != 0) {
      CLOG_E(11006, "Failed to get rule stats from fd=%d", fd);
      ok = false;
      break;
    }
    for (int i = 0; i < count; i++) {
      const rule_stats &r = buffer[size_t(i)];
      DfwStats_t &s = local[r.rule_id];
      s.packetCount += r.packets;
      s.byteCount += r.bytes;
      s.sessionCount += r.sessions;
    }
  } while (xid != 0);
  if (ok) {
    updateStats(local);
    CLOG_I("Updated DFW stats table with %u rules", unsigned(local.size()));
  }
  ovsIpcOpenflowClose(fd);
  return ok;
}

bool DFWSystemAggregator::UpdateRuleIds() {
  mRuleIds.clear();
  if (CDakpFilterTable::Instance()->UpdateRuleIds() != 0) {
    return false;
  }
  Locks::ScopedLock lock(mStatsMapLock);
  if (!mStatsMap.empty() && !mRuleIds.empty()) {
    int removed = 0;
    for (auto it = mStatsMap.begin(); it != mStatsMap.end();) {
      if (mRuleIds.count(it->first) == 0) {
        CLOG_I("DFWStats: removed ruleID-%u.", it->first);
        it = mStatsMap.erase(it);
        removed++;
      } else {
        ++it;
      }
    }
    CLOG_I("DFWStats: Removed %d rules\n", removed);
  }
  return true;
}

int dfwStatsInit() {
  CLOG_V("completed\n");
  return 0;
}

// With its own client thread, that thread ends when its client does, on
// the process's termination signal: stop after that signal.
int dfwStatsStop() {
  pthread_mutex_lock(&dfwStartMutex);
  {
    std::lock_guard<std::mutex> lock(dfwStopMutex);
    dfwStopAsked = true;
  }
  dfwStopWake.notify_all();
  if (dfwPollRunning) {
    pthread_join(dfwPollThread, nullptr);
    dfwPollRunning = false;
  }
  if (dfwClientRunning) {
    pthread_join(dfwClientThread, nullptr);
    dfwClientRunning = false;
  }
  {
    std::lock_guard<std::mutex> lock(dfwStopMutex);
    dfwStopAsked = false;
  }
  dfwStarted = false;
  pthread_mutex_unlock(&dfwStartMutex);
  CLOG_V("completed\n");
  return 0;
}

int dfwStatsDeinit() {
  CLOG_V("completed\n");
  return 0;
}

// The threads are joinable, so that dfwStatsStop can wait for them to end.
int dfwStatsStart(bool ownClient) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    if (rc != 0) {
      pthread_attr_destroy(&attr);
    }
  }
  if (rc != 0) {
    CLOG_E(11006, "Failed to create thresholds thread attributes.\n");
    return rc;
  }
  pthread_mutex_lock(&dfwStartMutex);
  int result = 0;
  if (dfwStarted) {
    CLOG_E(11006, "start failed - already started.\n");
    result = -1;
  } else if ((rc = CreateQuietThread(&dfwPollThread, &attr, PollThread)) != 0) {
    CLOG_E(11006, "Launching polling thread failed with rc(0x%x).\n", rc);
    result = rc;
  } else {
    CLOG_I("Launching polling thread completed.\n");
    // Started once the poll thread runs, with or without the client
    // thread: a second start would run a second poll thread beside it.
    dfwStarted = true;
    dfwPollRunning = true;
    if (ownClient) {
      if ((rc = CreateQuietThread(&dfwClientThread, &attr, ClientThread)) == 0) {
        dfwClientRunning = true;
        CLOG_I("Launching Crestol thread completed.\n");
      } else {
        CLOG_E(11006, "Launching Crestol thread failed with rc(0x%x).\n", rc);
        result = rc;
      }
    }
  }
  pthread_mutex_unlock(&dfwStartMutex);
  pthread_attr_destroy(&attr);
  return result;
}
