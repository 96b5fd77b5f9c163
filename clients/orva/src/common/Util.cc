// Boost's JSON reader names the bind placeholders unqualified, so it needs
// them in the global namespace: Boost's own switch keeps them there, without
// the deprecation note its headers print otherwise. It must come before any
// header that includes them.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include "Util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <google/protobuf/stubs/common.h>
#include <sstream>

#include "Command.h"
#include "Logger.h"

// IsReadyToBeRead polls element 0 beside the caller's descriptor and takes readable or hung up as
// the sign to shut down. While the element is negative, it is left out of the poll.
int fdShutdown[2] = {-1, -1};

namespace {

Options options;
bool clearSetUp = false;
bool forceCleanup = false;
const std::string defaultConfigFile = "/etc/dravon/orva/orva.json";
bool isKry = false;
bool isKvm = false;
bool isUbuntu = false;
bool isRedHat = false;
std::string kryVersion;

// Stands for "not set": GetHostId returns false while hostId equals this text, so setting this
// very text as the ID has the same effect as unsetting it.
const std::string kNoHostId = "uninitialized";
std::string hostId = kNoHostId;
Synchronizable hostIdLock;

namespace pt = boost::property_tree;

// The default is returned for an absent key and also for a value that does not convert to T: a
// resync.intervalInSec of "abc" gives 86400 without an error. Dots in the key separate the levels
// of the JSON objects.
template <typename T>
T Read(const pt::ptree &tree, const char *key, T def) {
  return tree.get<T>(key, def);
}

// The text of a key read with the default text "unset": exactly "unset"
// counts as absent.
bool ReadText(const pt::ptree &tree, const char *key, std::string &out) {
  // A key that is present with an empty value gives the empty text and counts as present.
  std::string v = tree.get<std::string>(key, "unset");
  if (v == "unset") {
    return false;
  }
  out = v;
  return true;
}

// A required array of the simulator rows; false with an error line when it
// is missing, not an array, or holds an element of the wrong kind.
template <typename T>
bool ReadArray(const pt::ptree &tree, const char *key, std::vector<T> &out) {
  auto child = tree.get_child_optional(key);
  // The tree keeps array elements as children and a plain value as data. An empty array has
  // neither, so it passes and adds nothing, while a plain 5 has data but no children and is
  // refused.
  bool ok = child.has_value() && (child->empty() ? child->data().empty() : true);
  if (ok) {
    for (const auto &elem : *child) {
      auto v = elem.second.template get_value_optional<T>();
      // A named child means an object and a child with children means a nested one; both are
      // refused, like text that does not convert. For integers, [10, "x"] fails at the second
      // element, with 10 already in 'out'.
      if (!elem.first.empty() || !elem.second.empty() || !v) {
        ok = false;
        break;
      }
      out.push_back(*v);
    }
  }
  if (!ok) {
    ORVA_ERROR("41021", "[%s] simulator key [%s] is missing or not an array of the expected values", "ParseOptions",
               key);
  }
  return ok;
}

// Expects an object such as {"a": [1, 2], "b": []}, which maps a to 1 and 2 and b to no values. An
// empty object is refused, and so is an array, whose members have no names. Members read before a
// bad one stay in 'out'.
bool ReadResourceAllocation(const pt::ptree &tree, const char *key, std::map<std::string, std::vector<int>> &out) {
  auto child = tree.get_child_optional(key);
  bool ok = child.has_value() && !child->empty();
  if (ok) {
    for (const auto &member : *child) {
      std::vector<int> values;
      if (member.first.empty()) {
        ok = false;
        break;
      }
      for (const auto &elem : member.second) {
        auto v = elem.second.get_value_optional<int>();
        if (!elem.first.empty() || !elem.second.empty() || !v) {
          ok = false;
          break;
        }
        values.push_back(*v);
      }
      // The inner loop only ends itself, so its failure is passed on here. The second test catches
      // a member with a plain value, such as "a": 5, which has no children and would otherwise
      // pass as an empty array.
      if (!ok || (member.second.empty() && !member.second.data().empty())) {
        ok = false;
        break;
      }
      out[member.first] = values;
    }
  }
  if (!ok) {
    ORVA_ERROR("41021", "[%s] simulator key [%s] is missing or not an object of integer arrays", "ParseOptions", key);
  }
  return ok;
}

const int kMaxSimLogicalSwitches = 0xffff;
const int kMaxSimVteps = 99999;

bool ReadCount(const char *key, int count, int max) {
  if (count >= 0 && count <= max) {
    return true;
  }
  ORVA_ERROR("41022", "[%s] simulator key [%s] is [%d], not within 0-%d", "ParseOptions", key, count, max);
  return false;
}

// Returns -1 at the first bad key and leaves 'sim' partly filled. The four arrays must be present,
// even if empty, and the resource allocation too once quinso is enabled; the single values fall
// back to their defaults.
int ReadSimulator(const pt::ptree &tree, SimOptions &sim) {
  sim.migrateToBRQ = Read(tree, "simulator.migratetobrq", false);
  sim.migrateToLS = Read(tree, "simulator.migratetols", false);
  if (sim.migrateToBRQ && sim.migrateToLS) {
    sim.migrateToLS = false;
  }
  if (!ReadArray(tree, "simulator.pnic", sim.pnics)) {
    return -1;
  }
  sim.numLogicalSwitch = Read(tree, "simulator.network.num", 2);
  if (!ReadArray(tree, "simulator.network.name", sim.lsNames) ||
      !ReadArray(tree, "simulator.network.vlan", sim.lsVlans)) {
    return -1;
  }
  sim.numVtep = Read(tree, "simulator.vtep.num", 0);
  if (!ReadArray(tree, "simulator.vtep.ip", sim.vteps)) {
    return -1;
  }
  // The lists are filled up to these counts at start-up: a count beyond
  // what can be named (four hexadecimal digits of a switch UUID, a port
  // name of 15 bytes) is a configuration error, not an allocation.
  if (!ReadCount("simulator.network.num", sim.numLogicalSwitch, kMaxSimLogicalSwitches) ||
      !ReadCount("simulator.vtep.num", sim.numVtep, kMaxSimVteps)) {
    return -1;
  }
  sim.vtepNetmask = Read<std::string>(tree, "simulator.vtep.netmask", "");
  sim.vtepGateway = Read<std::string>(tree, "simulator.vtep.gateway", "");
  sim.vtepVlan = Read(tree, "simulator.vtep.vlan", 0);
  sim.vtepMtu = Read(tree, "simulator.vtep.mtu", 1600);
  sim.quinso = Read(tree, "simulator.quinso.enable", false);
  if (sim.quinso && !ReadResourceAllocation(tree, "simulator.quinso.resourceAllocation", sim.quinsoResAllocs)) {
    return -1;
  }
  return 0;
}

// Lists only grow here; entries beyond the count stay. With numLogicalSwitch 3 and the one name
// "a", the names become a, LogicalNetwork2 and LogicalNetwork3, since the number is the position
// counted from 1. Missing VLANs become 0 and missing vteps the empty text.
void PadSimulatorLists(SimOptions &sim) {
  while (static_cast<int>(sim.vteps.size()) < sim.numVtep) {
    sim.vteps.push_back("");
  }
  while (static_cast<int>(sim.lsNames.size()) < sim.numLogicalSwitch) {
    sim.lsNames.push_back("LogicalNetwork" + std::to_string(sim.lsNames.size() + 1));
  }
  while (static_cast<int>(sim.lsVlans.size()) < sim.numLogicalSwitch) {
    sim.lsVlans.push_back(0);
  }
}

// The match is exact and in lower case. Other text, "Info" included, gives verbose, the level that
// ReadConfig also sets when no level is configured.
orv::LibraryLogLevel LevelOf(const std::string &text) {
  if (text == "debug" || text == "trivia") {
    return orv::LVL_TRIVIA;
  }
  if (text == "verbose") {
    return orv::LVL_VERBOSE;
  }
  if (text == "info") {
    return orv::LVL_INFO;
  }
  if (text == "warning") {
    return orv::LVL_WARNING;
  }
  if (text == "error") {
    return orv::LVL_ERROR;
  }
  return orv::LVL_VERBOSE;
}

const int kMaxIfupSeconds = 86400;

int ReadConfig(const pt::ptree &tree) {
  const char *fn = "ParseOptions";
  CoreOptions &core = options._coreOptions;
  QurOptions &qur = options._qurOptions;
  core._ifupTimeoutInSec = Read(tree, "orva.IfupTimeoutInSec", 60);
  // The value becomes the first word of "timeout N ifup": timeout refuses a
  // negative N and takes 0 for no limit at all, and the command time-out
  // adds its margin to it.
  if (core._ifupTimeoutInSec < 1 || core._ifupTimeoutInSec > kMaxIfupSeconds) {
    ORVA_ERROR("41023", "[%s] orva.IfupTimeoutInSec is [%d], not within 1-%d", fn, core._ifupTimeoutInSec,
               kMaxIfupSeconds);
    return -1;
  }
  core._runAsRoot = Read(tree, "orva.runAsRoot", false);
  ORVA_INFO("[%s] orvaIfupTimeoutInSec = [%d]", fn, core._ifupTimeoutInSec);
  core._vifOperationTimeout = Read(tree, "mp.vifOperationTimeout", 20);
  ORVA_INFO("[%s] vifTimeout = [%d] sec", fn, core._vifOperationTimeout);
  core._lsAckBatchInterval = Read(tree, "mp.lsAckBatchInterval", 0);
  core._lsIncomingWaitInBatch = Read(tree, "mp.lsIncomingWaitInBatch", 0);
  // Equal values pass, as the defaults 0 and 0 do. Setting only lsIncomingWaitInBatch to 5 is
  // refused, because the interval then stays 0.
  if (core._lsIncomingWaitInBatch > core._lsAckBatchInterval) {
    ORVA_ERROR("41013", "[%s] lsIncomingWaitInBatch(%d) cannot be greater than lsAckBatchInterval(%d)", fn,
               core._lsIncomingWaitInBatch, core._lsAckBatchInterval);
    return -1;
  }
  ORVA_VERBOSE("[%s] lsAckBatchInterval = [%d] sec, lsIncomingWaitInBatch = [%d] sec", fn, core._lsAckBatchInterval,
               core._lsIncomingWaitInBatch);
  core._lsMsgBatchInterval = Read(tree, "mp.lsMsgBatchInterval", 60);
  core._lsMsgIncomingWaitInBatch = Read(tree, "mp.lsMsgIncomingWaitInBatch", 5);
  // Against the default interval of 60 a wait of up to 60 passes; lowering only the interval to 4
  // is refused because of the default wait of 5.
  if (core._lsMsgIncomingWaitInBatch > core._lsMsgBatchInterval) {
    ORVA_ERROR("41014", "[%s] lsMsgIncomingWaitInBatch(%d) cannot be greater than lsMsgBatchInterval(%d)", fn,
               core._lsMsgIncomingWaitInBatch, core._lsMsgBatchInterval);
    return -1;
  }
  ORVA_VERBOSE("[%s] lsMsgBatchInterval = [%d] sec, lsMsgIncomingWaitInBatch = [%d] sec", fn, core._lsMsgBatchInterval,
               core._lsMsgIncomingWaitInBatch);
  core._resyncInterval = Read(tree, "resync.intervalInSec", 86400);
  ORVA_VERBOSE("[%s] resync interval set to [%d] sec", fn, core._resyncInterval);

  std::string level;
  if (ReadText(tree, "orva.logLevel", level)) {
    qur._logLevel = level;
    ORVA_VERBOSE("[%s] orvaQur.py log level is overrided to [%s]", fn, level.c_str());
    SetOrvaLogLevel(LevelOf(level));
  } else {
    SetOrvaLogLevel(orv::LVL_VERBOSE);
  }
  std::string noVxlan;
  if (ReadText(tree, "qur.noVxlanStack", noVxlan)) {
    // Only the text "true" switches it on; other text that is present, such as "1" or "TRUE",
    // gives false.
    qur._noVxlanStack = noVxlan == "true";
    ORVA_VERBOSE("[%s] orvaQur.py no-vxlan-stack is overrided to [%s]", fn, qur._noVxlanStack ? "true" : "false");
  }
  qur._opaqueNetworkApplyMax = Read(tree, "qur.opaqueNetworkApplyMax", 1000);
  qur._opaqueNetworkDeleteMax = Read(tree, "qur.opaqueNetworkDeleteMax", 1000);
  if (qur._opaqueNetworkApplyMax < 1 || qur._opaqueNetworkDeleteMax < 1) {
    ORVA_ERROR("41015", "[%s] opaqueNetworkApplyMax(%d) and opaqueNetworkDeleteMax(%d) cannot be less than 1", fn,
               qur._opaqueNetworkApplyMax, qur._opaqueNetworkDeleteMax);
    return -1;
  }
  ORVA_VERBOSE("[%s] orvaQur.py opaqueNetworkApplyMax=%d opaqueNetworkDeleteMax=%d", fn, qur._opaqueNetworkApplyMax,
               qur._opaqueNetworkDeleteMax);
  SimOptions &sim = options._simOptions;
  sim.enable = Read(tree, "simulator.runAsSimulator", false);
  if (sim.enable) {
    ORVA_INFO("[%s] running as simulator", fn);
    if (ReadSimulator(tree, sim) != 0) {
      return -1;
    }
  }
  // Runs with the simulator off as well; the default counts then give two switch names, two VLANs
  // and no vteps.
  PadSimulatorLists(sim);
  return 0;
}

// The comparison covers at most prefix.size() characters, so a shorter 's' is simply unequal; an
// empty prefix matches every text.
bool StartsWith(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// ifup with DHCP runs under "timeout N" (N = orva.IfupTimeoutInSec): the
// margin lets that limit and its DHCP-client clean-up act first, and
// covers the ifdown that a restart runs before it.
const int kDefaultIfupSeconds = 60;
const int kCommandMarginSeconds = 30;

// Set once shutdown (or a bounded one-shot run) begins: commands that were
// running at 'cutOffSince' end by 'runningCutOff', every command ends by
// 'laterCutOff' and none starts after it. Steady-clock milliseconds; 0:
// no cut-off.
std::atomic<int64_t> cutOffSince{0};
std::atomic<int64_t> runningCutOff{0};
std::atomic<int64_t> laterCutOff{0};
std::atomic<bool> stopping{false};
// The stop is marked from the signal handler.
static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the stop is marked in a signal handler");

// Taken from the steady clock, so that setting the system time moves no deadline. The values can
// be compared only with others from this function, such as the cut-offs.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// When a command started at 'startMs' with 'limitMs' must end; 'cut' says
// whether shutdown set it.
int64_t DeadlineOf(int64_t startMs, int64_t limitMs, bool &cut) {
  // Example with cutOffSince 10000, runningCutOff 12000 and laterCutOff 15000: a command started
  // at 9000 with a limit of 90000 must end at 12000 instead of 99000, and one started at 10000 at
  // 15000. With a limit of 2000 the first ends at 11000 by its own limit, and 'cut' stays false.
  int64_t deadline = startMs + limitMs;
  cut = false;
  int64_t since = cutOffSince.load();
  if (since != 0) {
    int64_t c = startMs < since ? runningCutOff.load() : laterCutOff.load();
    if (c < deadline) {
      deadline = c;
      cut = true;
    }
  }
  return deadline;
}

}  // namespace

Synchronizable::Synchronizable() { pthread_mutex_init(&mutex, nullptr); }

Synchronizable::~Synchronizable() { pthread_mutex_destroy(&mutex); }

// File, line and thread of the holder are written after the mutex is taken, so it guards them too,
// and unlock clears them before it lets go. A thread must not lock again while it holds the lock,
// since the mutex is not set up as recursive.
void Synchronizable::lock(const char *fileName, int lineNo, int threadId) {
  pthread_mutex_lock(&mutex);
  _file = fileName;
  _line = lineNo;
  _lockThreadId = threadId;
}

void Synchronizable::unlock() {
  _file = nullptr;
  _line = -1;
  _lockThreadId = -1;
  pthread_mutex_unlock(&mutex);
}

// Holds the lock until the end of the enclosing scope, early returns and exceptions included. 's'
// must not be null and must outlive this object.
Synchronizer::Synchronizer(Synchronizable *s, const char *fileName, int lineNo, int threadId) : _synchronizable(s) {
  _synchronizable->lock(fileName, lineNo, threadId);
}

Synchronizer::~Synchronizer() { _synchronizable->unlock(); }

void SetOrvaLogLevel(orv::LibraryLogLevel level) {
  static const char *const names[] = {"LVL_NONE", "LVL_PANIC",   "LVL_ERROR", "LVL_WARNING",
                                      "LVL_INFO", "LVL_VERBOSE", "LVL_TRIVIA"};
  // A level outside 0 to 6 is stored as 5, which is LVL_VERBOSE in the table above; this also
  // keeps the index into the names within range.
  int stored = (level < 0 || level > 6) ? 5 : static_cast<int>(level);
  orv::Logger::logLevel = stored;
  if (stored >= orv::LVL_INFO) {
    ORVA_INFO("%s set orva logLevel to: %s", "SetOrvaLogLevel", names[stored]);
  }
}

// Applies the arguments in order, skipping the program name at index 0: the last -config= wins,
// and what came before an invalid argument stays set. Returns 0 or -1; 'daemonize' is only ever
// set to true, so the caller initialises it.
int Util::ParseOptions(int &numOptions, char **optionStr, bool &daemonize) {
  const char *fn = "ParseOptions";
  std::string configFile = defaultConfigFile;
  for (int i = 1; i < numOptions; i++) {
    std::string arg = optionStr[i];
    if (StartsWith(arg, "-config=")) {
      // 8 is the length of "-config=". With nothing after the equals sign the path is empty and is
      // treated below as a missing file.
      configFile = arg.substr(8);
    } else if (StartsWith(arg, "-d")) {
      // Reached by every argument that begins with -d, not only by -d itself.
      daemonize = true;
    } else if (arg == "clear") {
      clearSetUp = true;
      ORVA_VERBOSE("[%s] clear set up", fn);
    } else if (arg == "-f") {
      forceCleanup = true;
    } else {
      ORVA_ERROR("41011", "[%s] Invalid input from command line: [%s]", fn, arg.c_str());
      return -1;
    }
  }
  // "clear" works without a configuration, but reads one that is there:
  // whether commands run as root matters to it too.
  bool haveFile = !IsFileEmptyOrNonExistent(configFile);
  if (clearSetUp && !haveFile) {
    return 0;
  }
  if (!haveFile) {
    ORVA_ERROR("41006", "[%s] ConfigFile [%s] is empty or does not exist", fn, configFile.c_str());
    return -1;
  }
  pt::ptree tree;
  try {
    pt::read_json(configFile, tree);
  } catch (const pt::ptree_error &) {
    ORVA_ERROR("41020", "[%s] Wrong json format ConfigFile [%s] ", fn, configFile.c_str());
    return clearSetUp ? 0 : -1;
  }
  int rc = ReadConfig(tree);
  // For "clear" a refused value is no failure, but the settings read before it stay in force.
  return clearSetUp ? 0 : rc;
}

// Sets the platform flags that IsKry, IsKvm, IsUbuntu and IsRedHat return, so those give false
// until this has run. Returns -1 when the kernel is neither of the two known names or the uname
// output has an unexpected form.
int Util::InitVersionInfo() {
  const char *fn = "InitVersionInfo";
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  std::string out;
  ExecuteCmd("uname -s -r", out);
  std::istringstream words(out);
  std::string kernel, release;
  // Two words in fewer than 50 characters are expected, the kernel name and its release. Empty
  // output or a single word makes the second extraction fail.
  if (out.size() >= 50 || !(words >> kernel >> release)) {
    ORVA_ERROR("41019", "[%s] unrecognized uname output:[%s]\n", fn, out.c_str());
    return -1;
  }
  if (kernel == "Torvane") {
    ORVA_INFO("[%s] running on KRY...\n", fn);
    isKry = true;
    ORVA_VERBOSE("[%s] kry version:[%s]\n", fn, release.c_str());
    kryVersion = release;
    return 0;
  }
  if (kernel != "Linux") {
    ORVA_ERROR("41018", "[%s] unrecognized host type:[%s]\n", fn, kernel.c_str());
    return -1;
  }
  isKvm = true;
  std::string dist;
  // The distribution is optional: when the output names neither of the two, both flags stay false
  // and the host still counts as KVM.
  ExecuteCmd("lsb_release -si", dist);
  if (dist.find("Ubuntu") != std::string::npos) {
    isUbuntu = true;
    ORVA_VERBOSE("[%s] running on Ubuntu KVM...\n", fn);
  } else if (dist.find("RedHat") != std::string::npos) {
    isRedHat = true;
    ORVA_INFO("[%s] running on RedHat KVM...\n", fn);
  } else {
    ORVA_INFO("[%s] running on unknown KVM...\n", fn);
  }
  return 0;
}

CoreOptions Util::GetCoreOptions() { return options._coreOptions; }
QurOptions Util::GetQurOptions() { return options._qurOptions; }
SimOptions Util::GetSimOptions() { return options._simOptions; }
int Util::GetOrvaHealthUpdateRetryCount() { return options._coreOptions._orvaHealthUpdateRetryCount; }
int Util::GetIfupTimeout() { return options._coreOptions._ifupTimeoutInSec; }
bool Util::IsSimulator() { return options._simOptions.enable; }
bool Util::IsClearSetUp() { return clearSetUp; }
bool Util::IsForceCleanup() { return forceCleanup; }
bool Util::IsKry() { return isKry; }
bool Util::IsKvm() { return isKvm; }
bool Util::IsUbuntu() { return isUbuntu; }
bool Util::IsRedHat() { return isRedHat; }
std::string Util::GetKryVersion() { return kryVersion; }

// Leaves the host ID, the stopping mark and the command cut-offs alone; the cut-offs have their
// own reset, ResetCommandCutOffForTest.
void Util::ResetOptionsForTest() {
  options = Options();
  clearSetUp = forceCleanup = false;
  isKry = isKvm = isUbuntu = isRedHat = false;
  kryVersion.clear();
}

int64_t Util::CommandDeadline(int64_t startMs, int64_t limitMs, bool &cut) { return DeadlineOf(startMs, limitMs, cut); }

// The default of 60 gives 60 + 30 = 90 seconds. The fallback serves a value of 0 or less, which
// ReadConfig stores before it refuses it and which "clear" then carries on with.
int Util::GetCommandTimeout() {
  int ifup = options._coreOptions._ifupTimeoutInSec;
  return (ifup > 0 ? ifup : kDefaultIfupSeconds) + kCommandMarginSeconds;
}

// Example: a call at 1000 ms with 5 and 8 seconds sets the cut-offs to 6000 and 9000. A second
// call at 3000 with the same arguments computes 8000 and 11000 and changes neither.
void Util::EndCommandsWithin(int runningSeconds, int laterSeconds) {
  int64_t now = SteadyMs();
  int64_t running = now + static_cast<int64_t>(runningSeconds) * 1000;
  int64_t later = now + static_cast<int64_t>(laterSeconds) * 1000;
  // The earliest cut-off stays: a second signal never extends the first.
  int64_t seen = runningCutOff.load();
  // A failed exchange reloads 'seen', so the condition is tested against the newest value; the
  // loop ends once this cut-off is stored or an earlier one is found. 0 means unset here, not the
  // earliest time.
  while ((seen == 0 || running < seen) && !runningCutOff.compare_exchange_weak(seen, running)) {
  }
  seen = laterCutOff.load();
  while ((seen == 0 || later < seen) && !laterCutOff.compare_exchange_weak(seen, later)) {
  }
  // Stored after both cut-offs, because DeadlineOf reads it first and takes a nonzero value to
  // mean that they are in place. A second call moves it forward, so commands started between the
  // two calls then count as running.
  cutOffSince.store(now);
}

void Util::MarkStopping() { stopping.store(true); }

bool Util::Stopping() { return stopping.load(); }

// Without a cut-off the answer is always true; with one, the very millisecond of laterCutOff is
// already too late.
bool Util::CommandsMayStart() {
  int64_t later = laterCutOff.load();
  return later == 0 || SteadyMs() < later;
}

void Util::ResetCommandCutOffForTest() {
  cutOffSince.store(0);
  runningCutOff.store(0);
  laterCutOff.store(0);
}

namespace {

// A command line through "sh -c", standard input, output and error orva's
// own unless asked for.
CommandJob ShellCommand(const std::string &cmd, int timeoutSeconds) {
  CommandJob job;
  // The whole line is one argument to the shell, which splits and expands it: callers must quote
  // the values they insert.
  job.argv = {"/bin/sh", "-c", cmd};
  job.text = cmd;
  job.timeoutSeconds = timeoutSeconds;
  return job;
}

}  // namespace

int Util::ExecuteCmd(const std::string &cmd, int timeoutSeconds) {
  CommandRun run;
  int rc = RunCommand(ShellCommand(cmd, timeoutSeconds), run);
  // This form has no output parameter to carry the failure text, so it is logged, but only
  // together with the result -1.
  if (!run.failure.empty() && rc == -1) {
    ORVA_WARN("[%s] %s", "ExecuteCmd", run.failure.c_str());
  }
  return rc;
}

// Collects standard output only. A failure text replaces whatever was collected, so callers check
// the result before they take 'output' for the words of the command.
int Util::ExecuteCmd(const std::string &cmd, std::string &output, int timeoutSeconds) {
  CommandJob job = ShellCommand(cmd, timeoutSeconds);
  job.out = CommandJob::Out::kCollect;
  CommandRun run;
  int rc = RunCommand(job, run);
  output = run.failure.empty() ? run.out : run.failure;
  return rc;
}

// Collects the two streams separately. With 'errors' null it falls back to the form above, which
// does not collect standard error.
int Util::ExecuteCmd(const std::string &cmd, std::string &output, std::string *errors, int timeoutSeconds) {
  if (!errors) {
    return ExecuteCmd(cmd, output, timeoutSeconds);
  }
  CommandJob job = ShellCommand(cmd, timeoutSeconds);
  job.out = job.err = CommandJob::Out::kCollect;
  CommandRun run;
  int rc = RunCommand(job, run);
  output = run.out;
  *errors = run.err;
  if (!run.failure.empty()) {
    // Callers report one or the other: both say it.
    output = run.failure;
    // Puts the failure text on a line of its own after what the command wrote.
    if (!errors->empty() && errors->back() != '\n') {
      *errors += '\n';
    }
    *errors += run.failure;
  }
  return rc;
}

// Feeds 'input' to the command. Its standard output is not collected: 'output' changes only when
// there is a failure text and otherwise keeps what the caller had in it.
int Util::ExecuteCmd(const std::string &cmd, const std::string &input, std::string &output, int timeoutSeconds) {
  CommandJob job = ShellCommand(cmd, timeoutSeconds);
  job.in = CommandJob::In::kText;
  job.input = input;
  CommandRun run;
  int rc = RunCommand(job, run);
  if (!run.failure.empty()) {
    output = run.failure;
  }
  return rc;
}

// Cuts both ends and keeps what is inside: for "  a b " with a blank as whitespace, begin is 2 and
// end is 4, so 3 characters remain, "a b". Text of whitespace alone gives the empty text.
std::string Util::Trim(const std::string &str, const std::string &whitespace) {
  size_t begin = str.find_first_not_of(whitespace);
  if (begin == std::string::npos) {
    return "";
  }
  size_t end = str.find_last_not_of(whitespace);
  return str.substr(begin, end - begin + 1);
}

// Returns 1 when the prefix was there and 0 with 'str' untouched when not. 'stripEnd' also takes
// characters off the end: "name=abc;" with the prefix "name=" and 1 gives abc. A negative count,
// or one longer than the rest, removes nothing from the end.
int Util::StripPrefix(std::string &str, const std::string &prefix, int stripEnd) {
  if (!StartsWith(str, prefix)) {
    return 0;
  }
  std::string rest = str.substr(prefix.size());
  if (stripEnd > 0 && static_cast<size_t>(stripEnd) <= rest.size()) {
    rest.resize(rest.size() - stripEnd);
  }
  str = rest;
  return 1;
}

// Drops newlines and double quotes wherever they stand, then at most one pair of square brackets
// and after that one pair of braces. [{"k":1}] becomes k:1, while {[x]} becomes [x], because the
// brackets are tested before the braces are gone.
void Util::StripValue(std::string &value) {
  std::string out;
  for (char c : value) {
    if (c != '\n' && c != '"') {
      out += c;
    }
  }
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') {
    out = out.substr(1, out.size() - 2);
  }
  if (out.size() >= 2 && out.front() == '{' && out.back() == '}') {
    out = out.substr(1, out.size() - 2);
  }
  value = out;
}

// Empty parts are kept except after the last delimiter: "a,,b," gives a, an empty token and b.
// 'tokens' is cleared first, so 's' must not refer to one of its elements.
void Util::Split(const std::string &s, char delim, std::vector<std::string> &tokens) {
  tokens.clear();
  if (s.empty()) {
    return;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(delim, start);
    if (pos == std::string::npos) {
      if (start < s.size()) {
        tokens.push_back(s.substr(start));
      }
      return;
    }
    tokens.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string Util::Int2String(int v) { return std::to_string(v); }
std::string Util::Long2String(long v) { return std::to_string(v); }

std::string Util::ToString(const std::vector<std::string> &v) {
  std::string out;
  for (const auto &e : v) {
    if (!out.empty()) {
      out += ",";
    }
    out += e;
  }
  return out;
}

// A set is walked in sorted order, so equal sets give the same text, whatever order they were
// filled in.
std::string Util::ToString(const std::set<std::string> &v) {
  return ToString(std::vector<std::string>(v.begin(), v.end()));
}

std::string Util::ToString(const std::map<std::string, std::string> &m) {
  std::string out;
  for (const auto &e : m) {
    if (!out.empty()) {
      out += ", ";
    }
    out += e.first + ":" + e.second;
  }
  return out;
}

// For a with x and y, and b with z, the text is {a:x,y}, {b:z}.
std::string Util::ToString(const std::map<std::string, std::vector<std::string>> &m) {
  std::string out;
  bool first = true;
  for (const auto &e : m) {
    if (!first) {
      out += ", ";
    }
    first = false;
    out += "{" + e.first + ":" + ToString(e.second) + "}";
  }
  return out;
}

// The position in the table is the code, so the order of the entries matters: 3 gives ADD_NETWORK.
// Adding a code also means raising the bound in the return line.
std::string Util::OpStr(int op) {
  static const char *const names[] = {"unknown op code", "ATTACH_PORT",      "DETACH_PORT",
                                      "ADD_NETWORK",     "REMOVE_NETWORK",   "SET_NETWORK",
                                      "UPDATE_NETWORK",  "VNIC_UUID_CHANGE", "ATTACH_PORT_TO_VIF_UUID"};
  return (op >= 0 && op <= 8) ? names[op] : "unknown op code";
}

// Indexed by the result code like the table above: 0 is success and 4 is the time-out.
std::string Util::OpResultStr(int result) {
  static const char *const names[] = {"NETWORK_OP_SUCCESS", "NETWORK_OP_FAILURE", "NETWORK_OP_NOT_SUPPORTED",
                                      "NETWORK_OP_IPC_VERSION_MISMATCHED", "NETWORK_OP_TIMEOUT"};
  return (result >= 0 && result <= 4) ? names[result] : "unknown result code";
}

// Returns host byte order, with the first part of the dotted text in the highest byte, so numbers
// sort as the addresses do. The all-zero address gives 0 as well and cannot be told from text that
// is no address.
uint32_t Util::ToIntIpAddress(const std::string &ip) {
  in_addr a{};
  // Not an address: 0, which no caller mistakes for a host.
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) {
    return 0;
  }
  return ntohl(a.s_addr);
}

// Takes host byte order, the form ToIntIpAddress returns, so the two undo each other.
std::string Util::ToStringIpAddress(uint32_t ipv4) {
  in_addr a{};
  a.s_addr = htonl(ipv4);
  char buf[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) {
    ORVA_ERROR("41012", "[%s]: Invalid IPv4 address\n", "ToStringIpAddress");
    return "";
  }
  ORVA_INFO("[%s]: IPv4 address in human readable format: [%s]\n", "ToStringIpAddress", buf);
  return buf;
}

// 'bytes' holds the raw address in network order, not its text. Only the first 16 bytes are read;
// more are ignored.
std::string Util::ToStringIPv6Address(const std::string &bytes) {
  // Fewer than 16 bytes is not an address: the empty text.
  if (bytes.size() < 16) {
    return "";
  }
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf)) {
    return "";
  }
  return buf;
}

// Microseconds since the epoch, or 0 on failure: 2 seconds and 5 microseconds give 2000005. This
// is the wall clock, which can be set back, so deadlines use SteadyMs instead.
int64_t Util::GetTime() {
  timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) {
    return 0;
  }
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// A file that exists but cannot be opened, for example for want of permission, counts as missing
// too.
bool Util::IsFileEmptyOrNonExistent(const std::string &path) {
  std::ifstream in(path);
  return !in.is_open() || IsEmpty(in);
}

// Looks at the next character without taking it, so the stream can still be read from where it
// stands.
bool Util::IsEmpty(std::ifstream &in) { return in.peek() == std::ifstream::traits_type::eof(); }

bool Util::ParentOfProcStat(const std::string &stat, long *ppid) {
  // The command name in parentheses may itself hold blanks and parentheses, so the fields are
  // counted from the last closing one. In "42 (a) b) S 17 1" that is at 8, the parent starts at
  // 12, and the result is 17.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) {
    return false;
  }
  // ") S 1234 ...": a blank, the state, a blank, at most ten digits.
  size_t from = at + 4;
  // The length is tested first, so that at + 1 and at + 3 lie inside the text. Text that ends
  // exactly at 'from' passes here and is refused below for want of a digit.
  if (stat.size() < from || stat[at + 1] != ' ' || stat[at + 3] != ' ') {
    return false;
  }
  size_t end = from;
  long parent = 0;
  // Ten digits cannot overflow a 64-bit long. An eleventh digit stops the loop and is neither a
  // blank nor a newline, so the number is refused below and not cut short.
  while (end < stat.size() && end - from < 10 && stat[end] >= '0' && stat[end] <= '9') {
    parent = parent * 10 + (stat[end++] - '0');
  }
  if (end == from || (end < stat.size() && stat[end] != ' ' && stat[end] != '\n')) {
    return false;
  }
  *ppid = parent;
  return true;
}

// Reads to the end and does not ask for the size, which /proc reports as 0 for most of its files.
// The empty text stands for an empty file, a failed open and a failed read alike.
std::string Util::ReadProcFile(const std::string &path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return text;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      if (n < 0) {
        // After a read error the part already read is dropped, so that a caller does not take half
        // a file for the whole.
        text.clear();
      }
      break;
    }
  }
  close(fd);
  return text;
}

// Copies the ID under the lock, because SetHostId may replace the text from another thread. On
// false, 'id' is left as it was.
bool Util::GetHostId(std::string &id) {
  Synchronizer guard(&hostIdLock, __FILE__, __LINE__, CurrentThreadNumber());
  if (hostId == kNoHostId) {
    return false;
  }
  id = hostId;
  return true;
}

int Util::SetHostId(const std::string &id) {
  Synchronizer guard(&hostIdLock, __FILE__, __LINE__, CurrentThreadNumber());
  hostId = id;
  ORVA_VERBOSE("[%s] host ID is set to [%s]", "SetHostId", id.c_str());
  return 0;
}

int Util::UnsetHostId() {
  Synchronizer guard(&hostIdLock, __FILE__, __LINE__, CurrentThreadNumber());
  hostId = kNoHostId;
  ORVA_VERBOSE("[%s] host ID is reset", "UnsetHostId");
  return 0;
}

// Returns the connected descriptor or -1. With 'retry' a failed connection is tried 60 more times,
// half a second apart, so for about 30 seconds; without it the first failure returns with no error
// line. If 'fp' is given, the stream and the returned number are the same descriptor: closing the
// stream closes both, so the caller closes only one of them.
int Util::ConnectToUnixSocket(const std::string &path, bool retry, FILE **fp) {
  const char *fn = "ConnectToUnixSocket";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    ORVA_ERROR("41008", "[%s] Creating socket failed: [%s]\n", fn, strerror(errno));
    return -1;
  }
  sockaddr_un addr{};
  // One byte is kept for the terminator, which the copy below takes along with size() + 1.
  const size_t maxPath = sizeof addr.sun_path - 1;
  if (path.size() > maxPath) {
    ORVA_ERROR("41016", "[%s] path [%s] is longer than %d\n", fn, path.c_str(), static_cast<int>(maxPath));
    close(fd);
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  if (rc != 0 && !retry) {
    close(fd);
    return -1;
  }
  const int retries = 60;
  for (int i = 0; rc != 0 && i < retries; i++) {
    ORVA_VERBOSE("[%s] Retrying connecting: rc=[%d] [%s]\n", fn, rc, strerror(errno));
    usleep(500 * 1000);
    rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  }
  if (rc != 0) {
    ORVA_ERROR("41007", "[%s] Connecting failed after [%d] retry: [%s]\n", fn, retries, strerror(errno));
    close(fd);
    return -1;
  }
  if (fp) {
    *fp = fdopen(fd, "w+");
    if (!*fp) {
      ORVA_ERROR("41009", "[%s] Duping socket failed: [%s]\n", fn, strerror(errno));
      close(fd);
      return -1;
    }
  }
  ORVA_VERBOSE("[%s] Connected to unix socket [%s]\n", fn, path.c_str());
  return fd;
}

// Waits up to ten seconds. Returns 1 when 'fd' is ready, 0 when it is not and -1 when poll fails,
// an interrupting signal included. Hang-up and error count as ready, so that the caller's next
// read meets them. 'serverShuttingDown' is set to true or left alone, so the caller starts it as
// false, and it can be set together with a result of 1.
int Util::IsReadyToBeRead(int fd, bool *serverShuttingDown) {
  // poll, not select: descriptors above FD_SETSIZE are watched safely.
  pollfd fds[2];
  nfds_t n = 0;
  int fdIndex = -1, pipeIndex = -1;
  if (fd >= 0) {
    fds[n] = {fd, POLLIN, 0};
    fdIndex = static_cast<int>(n++);
  }
  if (fdShutdown[0] >= 0) {
    // Nothing is read from this descriptor here, so polling it does not use up the sign for later
    // calls or other threads.
    fds[n] = {fdShutdown[0], POLLIN, 0};
    pipeIndex = static_cast<int>(n++);
  }
  int rc = poll(fds, n, 10 * 1000);
  if (rc < 0) {
    ORVA_ERROR("41017", "[%s] select failed: [%s]\n", "IsReadyToBeRead", strerror(errno));
    return -1;
  }
  if (pipeIndex >= 0 && (fds[pipeIndex].revents & (POLLIN | POLLHUP)) && serverShuttingDown) {
    *serverShuttingDown = true;
  }
  return (fdIndex >= 0 && (fds[fdIndex].revents & (POLLIN | POLLHUP | POLLERR))) ? 1 : 0;
}

// Returns 0 only when all 'size' bytes have come: for 8 bytes, a read of 5 is followed by one for
// the remaining 3 at offset 5. End of file before that gives -1 like an error, and 'byteSizeRead',
// which may be null, tells in both cases how much arrived.
int Util::ReadData(int fd, void *data, size_t size, int *byteSizeRead) {
  const char *fn = "ReadData";
  size_t total = 0;
  char *p = static_cast<char *>(data);
  bool ok = true;
  while (total < size) {
    ssize_t n = read(fd, p + total, size - total);
    if (n > 0) {
      total += static_cast<size_t>(n);
      continue;
    }
    // End of file does not set errno, so 0 is logged in place of a value left by some earlier
    // call.
    int err = n == 0 ? 0 : errno;
    ORVA_INFO("[%s] fd [%d] totalByteRead = %d err =  [ %s : %d]\n", fn, fd, static_cast<int>(total), strerror(err),
              err);
    if (n == 0 || err != EINTR) {
      ok = false;
      break;
    }
    bool shutting = false;
    // Only an interrupted read gets here. The -1 leaves the data descriptor out, so just the
    // shutdown sign is looked for, and without it the loop reads on.
    IsReadyToBeRead(-1, &shutting);
    if (shutting) {
      ok = false;
      break;
    }
  }
  if (byteSizeRead) {
    *byteSizeRead = static_cast<int>(total);
  }
  if (!ok) {
    return -1;
  }
  ORVA_TRIVIA("[%s] fd [%d] byteRead [%d]\n", fn, fd, static_cast<int>(total));
  return 0;
}

// Goes on after a partial write until everything is out. After -1 a part may already have been
// written, so repeating the whole call on the same descriptor could send those bytes twice.
int Util::WriteData(int fd, const void *data, size_t size) {
  const char *fn = "WriteData";
  size_t total = 0;
  const char *p = static_cast<const char *>(data);
  while (total < size) {
    ssize_t n = write(fd, p + total, size - total);
    if (n >= 0) {
      total += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    ORVA_ERROR("41010", "[%s] writing to fd [%d] failed with error [ %s : %d]\n", fn, fd, strerror(err), err);
    if (err != EINTR) {
      return -1;
    }
    bool shutting = false;
    // As in ReadData, an interrupted call is repeated only when no shutdown has been signalled.
    IsReadyToBeRead(-1, &shutting);
    if (shutting) {
      return -1;
    }
  }
  ORVA_TRIVIA("[%s] fd [%d] byteWrite [%d]\n", fn, fd, static_cast<int>(total));
  return 0;
}
