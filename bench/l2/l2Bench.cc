// The L2 app's two bulk roads against the state cache doing the same rows
// alone, in the same run. Each benchmark times both with manual time and
// reports "ratio", the app's road over the table alone.
//
//   RemoteUpdateToSink   a master UPDATE of 10^4 VM_MAC rows (a full sync of
//                        one VNI, alternating between two sets of MACs) from
//                        the frame through the app and the L2 table to the
//                        data-plane side, where the delta becomes an
//                        LcpDpMsg.l2_update as the adapter writes it
//   LocalFullSync        the host's whole local state of 10^3 VNIs to the
//                        master, cut into frames of at most 4096 bytes,
//                        against the local full sync of the same rows
//
// Verbose and info lines are not built, as in a production run. Runs in
// the sandbox: the master session's pool connects to its address.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "cpDomain/standInApp.h"
#include "cpDomain/vxlan/l2App.h"
#include "framework/logger.h"
#include "lcp_dp.pb.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/ctrlMsg.h"
#include "orvChannel/ctrlSession.h"
#include "orvChannel/ioWorker.h"
#include "stateCache/stateCache.h"
#include "stateCache/stateCacheL2Table.h"

namespace {

using namespace Vantic;
namespace pb = com::dravon::orv::l2;
typedef std::chrono::steady_clock Clock;

const int kMacs = 10000;
const int kVnis = 1000;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The data-plane side: each remote delta becomes the adapter's message.
struct Sink : SCL2TableObserver {
  void RemoteL2AtomicUpdate(const pb::L2UpdateMsg &delta) override {
    com::dravon::orv::lcp::LcpDpMsg msg;
    msg.mutable_l2_update()->CopyFrom(delta);
    bytes += msg.SerializeAsString().size();
  }
  void LocalL2AtomicUpdate(const pb::L2UpdateMsg &) override {}
  size_t bytes = 0;
};

struct World {
  World() {
    Logger::logLevel = LVL_ERROR;
    Logger::outputToConsole = false;
    ORVChannel::Configuration::SetWorkGroupConfig(2, 4);
    ORVChannel::IOWorker::StartAll();
    StateCache::createInstance();
    std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
    ORVChannel::CtrlConnPool::GetInstance()->SetMaxPktLen(4096);
    table = StateCache::getInstance()->GetL2Table();
    table->RegisterRemoteCacheObserver(&sink);
    app = new L2App(boost::property_tree::ptree(), [this](ORVChannel::CtrlSession &, uint8_t *frame) {
      sentBytes += ORVChannel::CtrlMsgGetLength(frame);
      ORVChannel::CtrlMsgFree(frame);
      return true;
    });
    owner = new StandInApp(ORVChannel::kAppTypeSession, "Session");
    session = new ORVChannel::CtrlSession(ORVChannel::ControllerKey("127.0.0.1", 0), owner);
    session->Open();
    session->OnConnected();
  }

  Sink sink;
  size_t sentBytes = 0;
  boost::intrusive_ptr<StateCacheL2Table> table;
  boost::intrusive_ptr<L2App> app;
  boost::intrusive_ptr<StandInApp> owner;
  boost::intrusive_ptr<ORVChannel::CtrlSession> session;
};

World &Get() {
  static World *world = new World;
  return *world;
}

pb::L2MappingUpdateMsg *Entry(pb::L2UpdateMsg &msg, uint32_t vni) {
  pb::L2MappingUpdateMsg *entry = msg.add_mapping_update();
  entry->mutable_vn_instance()->set_vni(vni);
  entry->mutable_vn_instance()->set_transport_switch_id(7);
  entry->add_items()->set_op(pb::L2UpdateMappingItemMsg::ADD);
  return entry;
}

// A full sync of 'vni': its entry and kMacs VM_MACs from 'firstMac'.
pb::L2UpdateMsg FullSync(uint32_t vni, uint64_t firstMac) {
  pb::L2UpdateMsg msg;
  Entry(msg, vni);
  pb::L2MappingUpdateMsg *macs = msg.add_mapping_update();
  macs->set_type(pb::L2MappingUpdateMsg::VM_MAC);
  macs->mutable_vn_instance()->set_vni(vni);
  macs->mutable_vn_instance()->set_transport_switch_id(7);
  for (int i = 0; i < kMacs; ++i) {
    pb::L2UpdateMappingItemMsg *item = macs->add_items();
    item->set_op(pb::L2UpdateMappingItemMsg::ADD);
    item->mutable_vm_mac()->mutable_vm_mac()->set_mac(firstMac + static_cast<uint64_t>(i));
    item->mutable_vm_mac()->mutable_vtep_ip()->set_ipv4(0x0a000001);
  }
  return msg;
}

std::string Frame(const pb::L2UpdateMsg &msg) {
  std::string frame(16, '\0');
  frame += msg.SerializeAsString();
  const uint8_t head[15] = {1, 0xBA, 0xDB, 0xEE, 0, 0, 0, 0, 1, 0, 7, 0, 0, 0, 0x40};
  frame.replace(0, 15, reinterpret_cast<const char *>(head), 15);
  return frame;
}

void BM_RemoteUpdateToSink(benchmark::State &state) {
  World &w = Get();
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  const uint32_t appVni = 7000;
  const uint32_t tableVni = 7001;
  pb::L2UpdateMsg join;
  Entry(join, appVni);
  w.app->ProcessLocalL2Update(join);
  w.app->OnPhysicalMasterSessionStatus(w.session, ORVChannel::kSessionUp);
  const std::string frames[2] = {Frame(FullSync(appVni, 0)), Frame(FullSync(appVni, 1000000))};
  const pb::L2UpdateMsg direct[2] = {FullSync(tableVni, 0), FullSync(tableVni, 1000000)};
  const ORVChannel::ControllerKey key("127.0.0.1", 0);
  double app = 0;
  double table = 0;
  int i = 0;
  for (auto _ : state) {
    const std::string &f = frames[i % 2];
    Clock::time_point t0 = Clock::now();
    w.app->ReceiveMsg(reinterpret_cast<const uint8_t *>(f.data()), static_cast<uint32_t>(f.size()), key);
    double a = Since(t0);
    t0 = Clock::now();
    w.table->AtomicUpdateRemoteL2CacheByOrvL2(direct[i % 2], true, false);
    double t = Since(t0);
    app += a;
    table += t;
    state.SetIterationTime(a);
    ++i;
  }
  state.counters["ratio"] = table > 0 ? app / table : 0;
  state.counters["rows"] = kMacs;
  benchmark::DoNotOptimize(w.sink.bytes);
}
BENCHMARK(BM_RemoteUpdateToSink)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LocalFullSync(benchmark::State &state) {
  World &w = Get();
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  pb::L2UpdateMsg local;
  for (uint32_t vni = 1; vni <= kVnis; ++vni) {
    Entry(local, 100000 + vni);
    pb::L2MappingUpdateMsg *vtep = local.add_mapping_update();
    vtep->set_type(pb::L2MappingUpdateMsg::VTEP);
    vtep->mutable_vn_instance()->set_vni(100000 + vni);
    vtep->mutable_vn_instance()->set_transport_switch_id(7);
    pb::L2UpdateMappingItemMsg *item = vtep->add_items();
    item->set_op(pb::L2UpdateMappingItemMsg::ADD);
    item->mutable_vtep()->mutable_vtep_ip()->set_ipv4(0x0a000000 + vni);
  }
  w.table->AtomicUpdateLocalL2CacheByOrvL2(local, true);
  w.app->OnPhysicalMasterSessionStatus(w.session, ORVChannel::kSessionUp);
  double app = 0;
  double table = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    w.app->FullSyncLocalL2ToController();
    double a = Since(t0);
    t0 = Clock::now();
    w.table->AtomicUpdateLocalL2CacheByOrvL2(local, true);
    double t = Since(t0);
    app += a;
    table += t;
    state.SetIterationTime(a);
  }
  state.counters["ratio"] = table > 0 ? app / table : 0;
  state.counters["vnis"] = kVnis;
  benchmark::DoNotOptimize(w.sentBytes);
}
BENCHMARK(BM_LocalFullSync)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
