// (a) One collection cycle of the libvirt collector over a test-driver host
//     of 100, 1,000 or 10,000 domains with one vNIC each, against the bare
//     libvirt calls of the same cycle (connect, list, XML description and
//     state of every domain), both in every iteration: "ratio" is ours over
//     bare. The neighbour table is the real "ip neighbor show", which the
//     cycle runs once; "cpu_ms" is the process's CPU time per cycle (the
//     listing's child included), the figure an idle host pays every period;
//     "beyond_open_cpu_ms" is that less the CPU the cycle's own opens of the
//     test driver took (every open the cycle makes, each measured as it
//     runs), what the cycle costs where opening does not parse a host file;
//     "opens" is how many opens a cycle made; "bare_beyond_open_cpu_ms" is
//     the same figure for the bare calls, and "beyond_open_over_bare" ours
//     over it: the test driver formats each domain's XML in this process,
//     which costs what it costs on the machine at hand. "own_cpu_ms" is the
//     difference, the agent's own work beyond libvirt's, and
//     "own_core_share" that over the collection period (the default 10 s):
//     the share of a core an idle host gives the agent itself. The
//     connection is opened for the host read and again for the domain list
//     in every cycle, as the collector's connection handling asks, so the
//     opens stay in the cycle's figure.
// (b) Building and serializing an MT_INIT of N objects from records the
//     collector hands to the queue through the data sender, against one
//     SerializeToString of the same message: "ratio" is ours over the single
//     serialization; "frame_use" is the payload's share of the bus library's
//     frame bound.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/resource.h>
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

std::string g_dir;
std::string g_uri;

// The properties name one host file, a link that each domain count points
// at its own host.
void Setup(unsigned domainCount) {
  static std::map<unsigned, std::string> hosts;
  if (g_dir.empty()) {
    orv::Logger::logLevel = orv::LVL_ERROR;
    char dir[] = "/tmp/orvda-bench-XXXXXX";
    g_dir = mkdtemp(dir);
    g_uri = "test://" + g_dir + "/host.xml";
    std::ofstream(g_dir + "/daConfig.ini") << "[DataCollector]\nlibvirtUri=" << g_uri << "\n";
    OrvDa::DaProperties::Init(g_dir + "/daConfig.ini");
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
  std::string &file = hosts[domainCount];
  if (file.empty()) {
    file = g_dir + "/host-" + std::to_string(domainCount) + ".xml";
    std::vector<orvtest::TestDomain> domains;
    for (unsigned i = 0; i < domainCount; i++) {
      orvtest::TestNic nic{orvtest::TestMac(i), 3, "br-int", "", orvtest::TestUuid(100000 + i), "", true};
      domains.push_back(orvtest::TestDomain{"vm" + std::to_string(i), orvtest::TestUuid(i), i % 2 == 0, {nic}});
    }
    orvtest::WriteNodeFile(file, domains);
  }
  std::string link = g_dir + "/host.xml";
  unlink(link.c_str());
  if (symlink(file.c_str(), link.c_str()) != 0) {
    std::perror("symlink");
  }
}

double CpuNs() {
  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  auto ns = [](const timeval &t) { return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3; };
  return ns(self.ru_utime) + ns(self.ru_stime) + ns(children.ru_utime) + ns(children.ru_stime);
}

// Every open of a libvirt connection in the process, the collector's
// included, and the CPU it took.
double g_opensCpuNs = 0;
long g_opens = 0;

}  // namespace

// In place of libvirt's own, which it calls: the executable's definition
// is the one the collector's calls reach.
extern "C" virConnectPtr virConnectOpenReadOnly(const char *name) {
  typedef virConnectPtr (*Open)(const char *);
  static Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "virConnectOpenReadOnly"));
  if (real == nullptr) {
    std::abort();
  }
  double c0 = CpuNs();
  virConnectPtr conn = real(name);
  g_opensCpuNs += CpuNs() - c0;
  ++g_opens;
  return conn;
}

namespace {

// The libvirt calls of one cycle and nothing else.
double g_connectNs = 0;

void BareCycle() {
  Clock::time_point t0 = Clock::now();
  virConnectPtr conn = virConnectOpenReadOnly(g_uri.c_str());
  g_connectNs += Ns(t0, Clock::now());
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

// Args: domains; complete collection (1) or an unchanged incremental one (0).
void BM_CollectionCycle(benchmark::State &state) {
  Setup(static_cast<unsigned>(state.range(0)));
  bool completeCycle = state.range(1) != 0;
  auto q = std::make_shared<OrvDa::DcQueue>();
  OrvDa::LibvirtDataCollector dc(q);
  bool complete = true;
  dc.CollectOnce(complete);
  q->Clear();
  double oursNs = 0;
  double bareNs = 0;
  double cpuNs = 0;
  double openCpuNs = 0;
  double bareCpuNs = 0;
  long opens = 0;
  g_connectNs = 0;
  for (auto _ : state) {
    if (completeCycle) {
      dc.ResetCaches();
      complete = true;
    }
    double openCpu0 = g_opensCpuNs;
    long opens0 = g_opens;
    double c0 = CpuNs();
    Clock::time_point t0 = Clock::now();
    dc.CollectOnce(complete);
    Clock::time_point t1 = Clock::now();
    cpuNs += CpuNs() - c0;
    openCpuNs += g_opensCpuNs - openCpu0;
    opens += g_opens - opens0;
    double bareOpenCpu0 = g_opensCpuNs;
    double bc0 = CpuNs();
    BareCycle();
    Clock::time_point t2 = Clock::now();
    bareCpuNs += (CpuNs() - bc0) - (g_opensCpuNs - bareOpenCpu0);
    q->Clear();
    state.SetIterationTime(Ns(t0, t1) / 1e9);
    oursNs += Ns(t0, t1);
    bareNs += Ns(t1, t2);
  }
  OrvDa::LibvirtConnectionHandler::GetInstance().Disconnect();
  double n = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = bareNs / 1e6 / n;
  // What opening the test driver's host alone costs: it parses the whole
  // host file, which a real hypervisor connection does not.
  state.counters["open_ms"] = g_connectNs / 1e6 / n;
  state.counters["cpu_ms"] = cpuNs / 1e6 / n;
  state.counters["beyond_open_cpu_ms"] = (cpuNs - openCpuNs) / 1e6 / n;
  state.counters["bare_beyond_open_cpu_ms"] = bareCpuNs / 1e6 / n;
  state.counters["beyond_open_over_bare"] = bareCpuNs > 0 ? (cpuNs - openCpuNs) / bareCpuNs : 0;
  // The agent's own work, beyond every libvirt call of the cycle (which the
  // bare calls make too), and its share of a core at the collection period.
  const double ownMs = (cpuNs - openCpuNs - bareCpuNs) / 1e6 / n;
  state.counters["own_cpu_ms"] = ownMs;
  state.counters["own_core_share"] =
      ownMs / (OrvDa::DaProperties::GetInstance()->GetDcCheckUpdateFrequency() * 1000.0);
  state.counters["opens"] = static_cast<double>(opens) / n;
  state.counters["ratio"] = oursNs / bareNs;
}

BENCHMARK(BM_CollectionCycle)
    ->ArgsProduct({{100, 1000, 10000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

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
    std::vector<OrvDa::DcMessage> made = records;
    OrvDa::DataSender sender("DataSenderThread", q, OrvDa::DO_SYNC_INIT, 1);
    Capture peer;
    peer.sender = &sender;
    sender.SetPeer(&peer);
    // The collector hands each record over as it makes it.
    Clock::time_point t0 = Clock::now();
    for (auto &r : made) {
      q->Push(std::move(r));
    }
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
