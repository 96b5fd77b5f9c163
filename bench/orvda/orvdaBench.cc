// (a) One collection cycle of the libvirt collector over a test-driver host
//     of 1000 domains with one vNIC each, against the bare libvirt calls of
//     the same cycle (connect, list, XML description and state of every
//     domain), both in every iteration: "ratio" is ours over bare.
// (b) Building and serializing an MT_INIT of N objects from queued records
//     through the data sender, against one SerializeToString of the same
//     message: "ratio" is ours over the single serialization; "frame_use" is
//     the payload's share of the bus library's frame bound.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <unistd.h>

#include "daProperties.h"
#include "dataSender.h"
#include "hostInfo.h"
#include "libvirtCollectorUtils.h"
#include "libvirtConnectionHandler.h"
#include "libvirtDataCollector.h"
#include "libvirtTestHost.h"
#include "zubLibClient.h"

namespace ida = com::dravon::orv::ida;

namespace {

using Clock = std::chrono::steady_clock;

double Ns(Clock::time_point a, Clock::time_point b) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
}

std::string g_uri;

void Setup() {
  static bool done = false;
  if (done) {
    return;
  }
  done = true;
  orv::Logger::logLevel = orv::LVL_ERROR;
  char dir[] = "/tmp/orvda-bench-XXXXXX";
  std::string d = mkdtemp(dir);
  std::vector<orvtest::TestDomain> domains;
  for (unsigned i = 0; i < 1000; i++) {
    orvtest::TestNic nic{orvtest::TestMac(i), 3, "br-int", "", orvtest::TestUuid(100000 + i), "", true};
    domains.push_back(orvtest::TestDomain{"vm" + std::to_string(i), orvtest::TestUuid(i), i % 2 == 0, {nic}});
  }
  orvtest::WriteNodeFile(d + "/host.xml", domains);
  g_uri = "test://" + d + "/host.xml";
  std::ofstream(d + "/daConfig.ini") << "[DataCollector]\nlibvirtUri=" << g_uri << "\n";
  OrvDa::DaProperties::Init(d + "/daConfig.ini");
  OrvDa::HostInfo::Init(
      [](const OrvDa::shellCommand &c, std::string &out) {
        out = c.path == "/bin/uname" ? "Linux 5.14"
              : c.path == "/usr/bin/python"
                  ? (c.argv[1].find("[0]") != std::string::npos ? "Red Hat Enterprise Linux" : "9.2")
                  : "4f7a2c1e-9b3d-4e68-a5c0-7d21e9b60f38";
        return 0;
      },
      0);
}

// The libvirt calls of one cycle and nothing else.
void BareCycle() {
  virConnectPtr conn = virConnectOpenReadOnly(g_uri.c_str());
  virDomainPtr *domains = nullptr;
  int n = virConnectListAllDomains(conn, &domains, 0);
  for (int i = 0; i < n; i++) {
    char *xml = virDomainGetXMLDesc(domains[i], 0);
    int state = 0;
    virDomainGetState(domains[i], &state, nullptr, 0);
    benchmark::DoNotOptimize(state);
    free(xml);
    virDomainFree(domains[i]);
  }
  free(domains);
  virConnectClose(conn);
}

// Arg: complete collection (1) or an unchanged incremental one (0). The
// neighbour table comes from memory: the real tool runs once per domain and
// cycle, a process start each, which would measure fork and exec instead.
void BM_CollectionCycle(benchmark::State &state) {
  Setup();
  bool completeCycle = state.range(0) != 0;
  OrvDa::LibvirtCollectorUtils::s_runner = [](const OrvDa::shellCommand &, std::string &out) {
    out = "10.0.0.5 dev eth0 lladdr 52:54:00:00:00:07 REACHABLE\n";
    return 0;
  };
  auto q = std::make_shared<OrvDa::DcQueue>();
  OrvDa::LibvirtDataCollector dc(q);
  bool complete = true;
  dc.CollectOnce(complete);
  q->Clear();
  double oursNs = 0;
  double bareNs = 0;
  for (auto _ : state) {
    if (completeCycle) {
      dc.ResetCaches();
      complete = true;
    }
    Clock::time_point t0 = Clock::now();
    dc.CollectOnce(complete);
    Clock::time_point t1 = Clock::now();
    BareCycle();
    Clock::time_point t2 = Clock::now();
    q->Clear();
    state.SetIterationTime(Ns(t0, t1) / 1e9);
    oursNs += Ns(t0, t1);
    bareNs += Ns(t1, t2);
  }
  OrvDa::LibvirtConnectionHandler::GetInstance().Disconnect();
  state.counters["bare_ms"] = bareNs / 1e6 / static_cast<double>(state.iterations());
  state.counters["ratio"] = oursNs / bareNs;
}

BENCHMARK(BM_CollectionCycle)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

class Capture : public OrvDa::SenderPeer {
 public:
  OrvDa::DataSender *sender = nullptr;
  void SendMsg(const OrvDa::IdaMessage &msg) override {
    // What the bus client does with it.
    std::string out;
    msg.SerializeToString(&out);
    sender->setState(OrvDa::WAITING);
    std::lock_guard<std::mutex> lock(mu);
    bytes = std::move(out);
    sent = true;
    cv.notify_all();
  }
  void RaiseSyncInitRequest() override {}
  std::mutex mu;
  std::condition_variable cv;
  std::string bytes;
  bool sent = false;
};

OrvDa::DcMessage Record(size_t i, size_t n) {
  OrvDa::DcMessage m;
  ida::InventoryObject *o = m.mutable_inventory_object();
  if (i == 0) {
    m.set_dc_message_type(ida::DMT_INIT_START);
    o->set_object_type(ida::HOST);
    o->mutable_host()->set_id("4f7a2c1e-9b3d-4e68-a5c0-7d21e9b60f38");
    return m;
  }
  m.set_dc_message_type(i + 1 == n ? ida::DMT_INIT_END : ida::DMT_INIT);
  o->set_change_type(ida::CT_CREATE);
  std::string uuid = orvtest::TestUuid(static_cast<unsigned>(i / 2));
  ida::VmIdentifier id;
  ida::KvmIdentifierEntry *k = id.add_kvm_entry();
  k->set_key(ida::KIK_UUID);
  k->set_value(uuid);
  if (i % 2) {
    o->set_object_type(ida::VM);
    *o->mutable_virtual_machine()->mutable_vm_identifier() = id;
    for (auto e : {std::make_pair(ida::VMP_NAME, "vm" + std::to_string(i)),
                   std::make_pair(ida::VMP_POWER_STATE, std::string("VM_RUNNING"))}) {
      ida::VmEntry *ve = o->mutable_virtual_machine()->add_entry();
      ve->set_key(e.first);
      ve->set_value(e.second);
    }
  } else {
    o->set_object_type(ida::VNI);
    ida::VirtualNetworkInterface *v = o->mutable_vni();
    v->set_id(uuid + "-3");
    *v->mutable_owner_vm_identifier() = id;
    for (auto e :
         {std::make_pair(ida::MAC_ADDRESS, orvtest::TestMac(static_cast<unsigned>(i))),
          std::make_pair(ida::NETWORK, std::string("br-int")), std::make_pair(ida::DEVICE_KEY, std::string("3")),
          std::make_pair(ida::LPORT_ATTACHMENT_ID, orvtest::TestUuid(static_cast<unsigned>(i)))}) {
      ida::VniEntry *ve = v->add_entry();
      ve->set_key(e.first);
      ve->set_value(e.second);
    }
    v->add_ip_address_info()->set_source(ida::ARP);
  }
  return m;
}

void BM_BuildInit(benchmark::State &state) {
  orv::Logger::logLevel = orv::LVL_ERROR;
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<OrvDa::DcMessage> records;
  for (size_t i = 0; i < n; i++) {
    records.push_back(Record(i, n));
  }
  double oursNs = 0;
  double onceNs = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto q = std::make_shared<OrvDa::DcQueue>();
    for (const auto &r : records) {
      q->Push(r);
    }
    OrvDa::DataSender sender("DataSenderThread", q, OrvDa::DO_SYNC_INIT, 1);
    Capture peer;
    peer.sender = &sender;
    sender.SetPeer(&peer);
    Clock::time_point t0 = Clock::now();
    sender.Start();
    {
      std::unique_lock<std::mutex> lock(peer.mu);
      peer.cv.wait(lock, [&] { return peer.sent; });
    }
    Clock::time_point t1 = Clock::now();
    sender.Stop();
    sender.Join();
    OrvDa::IdaMessage same;
    same.ParseFromString(peer.bytes);
    std::string once;
    Clock::time_point t2 = Clock::now();
    same.SerializeToString(&once);
    Clock::time_point t3 = Clock::now();
    if (same.inventory_object_size() != static_cast<int>(n)) {
      state.SkipWithError("MT_INIT lost objects");
      return;
    }
    bytes = once.size();
    state.SetIterationTime(Ns(t0, t1) / 1e9);
    oursNs += Ns(t0, t1);
    onceNs += Ns(t2, t3);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["frame_use"] = static_cast<double>(bytes) / OrvZub::kMaxFrameLen;
  state.counters["ratio"] = oursNs / onceNs;
}

BENCHMARK(BM_BuildInit)->Arg(5000)->Arg(50000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
