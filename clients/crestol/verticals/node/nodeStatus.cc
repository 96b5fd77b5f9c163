// Start-up and node type, the command runner and file seams, and the
// overall status of the node.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "crestolLog.h"
#include "hostNodeStatusVerticalImpl.h"

namespace Crestol {

// Settles the node type, reads files and runs commands for the class, and builds the status
// message for a pull. A value travels from ReadRegularFile through GetFileStream and ReadWhole or
// ReadFirstLine, or from Exec, into a NodeText parser, and a setter then copies the result into
// the message. The setters do not depend on each other: a source that fails is logged, its fields
// stay unset, and the message still goes out. Init must succeed before anything else, because
// GetHostNodeStatus aborts and Exec exits the process while the type is unknown.
const std::string FILE_CPUINFO = "/proc/cpuinfo";
const std::string TOKEN_CPUINFO = "processor";
// ParseDiskUsage counts columns and relies on the type column that -T adds; without it the sizes
// would be read one column off. With -l only local file systems are listed.
const std::string CMD_FILESYSTEMS = "/bin/df -lT -x securityfs";
const std::string TOKEN_FILESYSTEM = "Filesystem";
const std::string FILE_MEMINFO = "/proc/meminfo";
const std::string TOKEN_MEMTOTAL = "MemTotal";
const std::string TOKEN_MEMFREE = "MemFree";
const std::string TOKEN_MEMCACHED = "Cached";
const std::string TOKEN_SWAPTOTAL = "SwapTotal";
const std::string TOKEN_SWAPFREE = "SwapFree";
const std::string FILE_LOADAVG = "/proc/loadavg";
const std::string FILE_UPTIME = "/proc/uptime";
const std::string EPOCH_DATE = "date +%s";
const std::string TGT_NODE_INTERFACE = "node_interface";
const std::string FILE_INTERFACES = "/proc/net/dev";
const std::string FILE_DEBIAN_INTERFACES_CONFIG = "/etc/network/interfaces";
// A prefix, not a whole path: GetRhelInterfaceIPConfigMap appends the interface name, giving for
// example ifcfg-eth0.
const std::string FILE_RHEL_INTERFACES_CONFIG = "/etc/sysconfig/network-scripts/ifcfg-";
const std::string RHEL_IPCONFIG_TAG = "BOOTPROTO";
const std::string CMD_GET_DPDK_INTERFACES = "quelctl -t /var/run/dravon/edge/dpd.ctl physical_port/show";
const std::string CMD_GET_VTEP_INTERFACES = "quelctl -t /var/run/dravon/edge/dpd.ctl vtep/show";
const std::string APPLIANCE_NODE_TYPE_FILE = "/etc/orv_issue";
const std::string MANAGER = "orv-manager";
const std::string CONTROLLER = "orv-controller";
const std::string EDGE = "orv-edge";
const std::string KVM = "orv-kvm";
const std::string UKVM = "host-ubuntu-kvm";
const std::string DPDK_IDENTIFIER_STRING = "fp-";
// GetInterfaces looks for these parts anywhere in a name, so a short entry here can hide more
// interfaces than intended.
const StringList INTERFACE_EXCLUDE_LIST = {"docker", "tun"};

// The delivered build detects the node type from the description file.
static const PlatformType kPlatform = DEBIAN;

// Run this once before any request is served, and do not go on if it returns false.
bool HostNodeStatusVerticalImpl::Init() {
  if (GetNodeType() == -1) {
    CLOG_E(14009, "Could Not detect Node Type, Exiting\n");
    return false;
  }
  if (_nodeType == NODE_TYPE_UNKNOWN) {
    std::abort();  // GetNodeType succeeds only with a known type
  }
  CLOG_I("Detected Node Type %s\n", _nodeTypeStr.c_str());
  return true;
}

// Maps the description file's value to a type and a display name. "node-type: orv-edge" gives
// NODE_TYPE_EDGE with the text orv-edge, while "orv-kvm" gives NODE_TYPE_HOST_UBUNTUKVM with
// host-ubuntu-kvm. A missing file, an unreadable one, one without the key and an unlisted value
// all give -1.
int HostNodeStatusVerticalImpl::GetNodeType() {
  if (kPlatform == RHEL) {
    _nodeType = NODE_TYPE_HOST_RHELKVM;
    _nodeTypeStr = "host-rhel-kvm";
    return 0;
  }
  if (!FileExists(APPLIANCE_NODE_TYPE_FILE)) {
    CLOG_E(14010, "orv_issue file not found, shutting down");
    return -1;
  }
  _nodeType = NODE_TYPE_UNKNOWN;
  std::string text, value;
  if (ReadWhole(APPLIANCE_NODE_TYPE_FILE, &text) && NodeText::NodeTypeValue(text, &value)) {
    // The reference members bind to the global strings above, which outlive the table. A new node
    // type needs a row here and a case in the switches of Exec and SetInterfaceInfo, whose default
    // branches exit the process.
    static const struct {
      const std::string &value;
      NodeType type;
      const std::string &text;
    } kTypes[] = {{CONTROLLER, NODE_TYPE_CONTROLLER, CONTROLLER},
                  {MANAGER, NODE_TYPE_MANAGER, MANAGER},
                  {EDGE, NODE_TYPE_EDGE, EDGE},
                  {KVM, NODE_TYPE_HOST_UBUNTUKVM, UKVM}};
    _nodeTypeStr = "unknown";
    for (const auto &t : kTypes) {
      if (value == t.value) {
        _nodeType = t.type;
        _nodeTypeStr = t.text;
      }
    }
  }
  if (_nodeType == NODE_TYPE_UNKNOWN) {
    _nodeTypeStr = "unknown";
    CLOG_E(14009, "unknown Node Type, shutting down");
    return -1;
  }
  return 0;
}

namespace {

// The most a source file may hold: /proc/net/dev of a host with thousands
// of interfaces stays far below it.
constexpr size_t kMaxFileBytes = 8u << 20;

// The outcomes are kept apart so that GetFileStream can log a distinct message for each. A
// descriptor whose status cannot be read counts as kNotRegular.
enum class FileRead { kOk, kCannotOpen, kNotRegular, kReadError, kTooLarge };

// Reads the regular file 'path' whole, at most 'limit' bytes, into 'text'.
// Opened without blocking and checked on the descriptor itself, so that a
// FIFO nobody writes, or a link to a device that never ends, is refused
// before anything is read.
FileRead ReadRegularFile(const std::string &path, size_t limit, std::string *text) {
  // O_CLOEXEC keeps the descriptor out of the commands Exec starts, and O_NOCTTY stops a terminal
  // at this path from becoming the controlling one.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return FileRead::kCannotOpen;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return FileRead::kNotRegular;
  }
  FileRead result = FileRead::kOk;
  text->clear();
  char buf[4096];
  // Reads until the end instead of trusting the reported size, since files under /proc are regular
  // yet usually report a size of zero.
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A signal arrived before any data; nothing is lost, so the read is tried again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      result = FileRead::kReadError;
      break;
    }
    if (n == 0) {
      break;
    }
    // Tested before appending, so the text stays within the limit. With 8388608 bytes allowed,
    // 2048 full chunks of 4096 fit exactly, and one byte more gives kTooLarge.
    if (text->size() + static_cast<size_t>(n) > limit) {
      result = FileRead::kTooLarge;
      break;
    }
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // A caller gets the whole file or nothing, not the part read before a failure.
  if (result != FileRead::kOk) {
    text->clear();
  }
  return result;
}

}  // namespace

// The file is read and closed before this returns, so the stream is a snapshot in memory. An empty
// file gives a valid stream with nothing in it; null means failure, and the cause is already
// logged.
spIstream HostNodeStatusVerticalImpl::GetFileStream(std::string path) {
  CLOG_T("Opening file %s\n", path.c_str());
  std::string text;
  switch (ReadRegularFile(path, kMaxFileBytes, &text)) {
    case FileRead::kOk:
      return std::make_shared<std::istringstream>(std::move(text));
    case FileRead::kCannotOpen:
      CLOG_E(14001, "Failed to open file %s\n", path.c_str());
      break;
    case FileRead::kNotRegular:
      // A directory, device or FIFO where a file is read.
      CLOG_E(14001, "Failed to open file %s: not a regular file\n", path.c_str());
      break;
    case FileRead::kReadError:
      CLOG_E(14001, "Failed to read file %s\n", path.c_str());
      break;
    case FileRead::kTooLarge:
      CLOG_E(14001, "Failed to read file %s: larger than %zu bytes\n", path.c_str(), kMaxFileBytes);
      break;
  }
  return nullptr;
}

// True for a directory or device as well, as stat looks only for the path; ReadRegularFile is what
// refuses those. A path that cannot be reached counts as absent.
bool HostNodeStatusVerticalImpl::FileExists(std::string path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Converts the leading integer and ignores what follows: "12 kB" gives 12 with error 0. Without
// digits, or on overflow, it gives 0 with error -1, so callers must test error to tell this from a
// real zero.
int64_t HostNodeStatusVerticalImpl::string_to_int(std::string text, int *error) {
  int64_t v;
  if (!NodeText::ParseInt64Prefix(text, &v)) {
    CLOG_E(14008, "Error Converting string to integer\n");
    *error = -1;
    return 0;
  }
  *error = 0;
  return v;
}

// Runs the command under a ten-second limit and returns its output. Callers must judge success by
// error, not by the result: a failed command may return text, and a successful one may print
// nothing. The command goes to a shell as it stands, so words that come from data need quoting
// first.
std::string HostNodeStatusVerticalImpl::Exec(std::string command, std::string &error) {
  error.clear();
  std::string prefix;
  switch (_nodeType) {
    case NODE_TYPE_CONTROLLER:
    case NODE_TYPE_MANAGER:
    case NODE_TYPE_EDGE:
    case NODE_TYPE_HOST_UBUNTUKVM:
      prefix = "/usr/bin/timeout -k 10 10 ";
      break;
    case NODE_TYPE_HOST_RHELKVM:
      prefix = "/usr/bin/timeout 10 ";
      break;
    default:
      CLOG_E(14002, "Exec issued for unknown platform type! Should not happen\n");
      std::exit(-1);
  }
  // Error text is merged into the output, which is how a failing command's own message ends up in
  // error below.
  std::string line = prefix + command + " 2>&1";
  FILE *pipe = popen(line.c_str(), "re");
  if (pipe == nullptr) {
    error = "Pipe open failed\n";
    CLOG_E(14003, "%s\n", error.c_str());
    return "";
  }
  std::string output;
  char buf[128];
  // fgets returns null both at the end and on a read error. At the end neither branch runs and the
  // loop condition stops the loop; on an error the partial output is dropped. Lines longer than
  // 127 characters arrive in pieces and are joined here.
  while (!feof(pipe)) {
    if (fgets(buf, sizeof buf, pipe) != nullptr) {
      output += buf;
    } else if (ferror(pipe)) {
      CLOG_E(14004, "Pipe read error message: %s\n", strerror(errno));
      error = "The output from command '" + command + "' can't be read in full\n";
      CLOG_E(14004, "Error Message Found: %s\n", error.c_str());
      pclose(pipe);
      return "";
    }
  }
  CLOG_V("Exec output: %s\n", output.c_str());
  int status = pclose(pipe);
  // The exit code sits in the second byte of the wait status: 31744 is 124 * 256, so code is 124,
  // which timeout uses to say that the limit was reached.
  int code = (status >> 8) & 0xff;
  CLOG_V("Ret code for command: %d\n", code);
  if (code == 124) {
    error = "Command " + command + " timed out\n";
    CLOG_E(14005, "Command timed out\n");
  } else if (code != 0) {
    error = !output.empty()
                ? output
                : "Command " + command + " errored with code " + std::to_string(code) + " but no output was found\n";
    CLOG_E(14007, "Return Code: %d\n", code);
  }
  if (!error.empty()) {
    CLOG_E(14006, "Error Message Found: %s\n", error.c_str());
  }
  return output;
}

// When the file cannot be opened, text keeps its old content; it is cleared only once there is a
// stream.
bool HostNodeStatusVerticalImpl::ReadWhole(const std::string &path, std::string *text) {
  spIstream in = GetFileStream(path);
  if (!in) {
    return false;
  }
  // Through the stream, not its buffer: a read error then sets badbit
  // instead of throwing out of the caller.
  text->clear();
  char buf[4096];
  // The last, short read sets the stream's fail state but still delivers bytes, so gcount must be
  // tested too. A file of 5000 bytes comes as 4096 and then 904, and the second part would be lost
  // without that test.
  while (in->read(buf, sizeof buf) || in->gcount() > 0) {
    text->append(buf, static_cast<size_t>(in->gcount()));
  }
  if (in->bad()) {
    CLOG_E(14001, "Failed to read file %s\n", path.c_str());
    return false;
  }
  return true;
}

// False for an empty file as well, since there is no line to read.
bool HostNodeStatusVerticalImpl::ReadFirstLine(const std::string &path, std::string *line) {
  spIstream in = GetFileStream(path);
  return in && std::getline(*in, *line);
}

void HostNodeStatusVerticalImpl::GetHostNodeStatus(const PullTargetList &targets,
                                                   HostNodeStatusPropertiesMsgList &out) {
  (void)targets;  // the answer always covers the whole node
  if (_nodeType == NODE_TYPE_UNKNOWN) {
    std::abort();  // Init lets no unknown type through
  }
  auto msg = std::make_shared<nodepb::NodeStatusPropertiesMsg>();
  SetLoadAverage(msg);
  SetMemInfo(msg);
  SetUptime(msg);
  SetSystemTime(msg);
  SetCpuInfo(msg);
  SetFileSystemInfo(msg);
  SetInterfaceInfo(msg);
  // Runs after SetInterfaceInfo, so the kernel interfaces are already in the message when the edge
  // part is handled.
  if (_nodeType == NODE_TYPE_EDGE) {
    CLOG_I("Getting ORV-Edge specific interface status\n");
    SetEdgeSpecificInfo(msg);
  }
  out.push_back(msg);
  // DebugString renders the whole message as text, so the level is tested first to spare that work
  // when it would not be logged.
  if (orv::Logger::logLevel >= orv::LVL_VERBOSE) {
    CLOG_V("%s\n", msg->DebugString().c_str());
  }
  CLOG_I("Node Status protobuf message set\n");
}

void HostNodeStatusVerticalImpl::SetLoadAverage(spNodeStatusPropertiesMsg output) {
  std::string line;
  NodeText::LoadAverage avg;
  if (ReadFirstLine(FILE_LOADAVG, &line)) {
    avg = NodeText::ParseLoadAverage(line);
    if (avg.count < 3) {
      CLOG_E(14019, "Float value not found in load avg file\n");
    }
  }
  // All three averages are set or none. This also catches a file that could not be read, where avg
  // keeps its initial state.
  if (avg.count != 3) {
    CLOG_E(14020, "Could not load file %s\n", FILE_LOADAVG.c_str());
    return;
  }
  CLOG_V("Successfully got all load averages\n");
  auto *s = output->mutable_overall_status();
  s->set_load_average_one(avg.value[0]);
  s->set_load_average_five(avg.value[1]);
  s->set_load_average_fifteen(avg.value[2]);
}

// The values are the kernel's kB figures with the unit removed. Used memory is total less free, so
// it includes the cache: a total of 8000 with 3000 free gives 5000 used, whatever the cache holds.
void HostNodeStatusVerticalImpl::SetMemInfo(spNodeStatusPropertiesMsg output) {
  CLOG_T("Opening file %s\n", FILE_MEMINFO.c_str());
  std::string text;
  NodeText::MemInfo mem;
  if (!ReadWhole(FILE_MEMINFO, &text)) {
    CLOG_E(14020, "Could not load file %s\n", FILE_MEMINFO.c_str());
  } else {
    mem = NodeText::ParseMemInfo(text);
    for (const std::string &l : mem.unsplit) {
      CLOG_E(14021, "Cannot split line %s on colon\n", l.c_str());
    }
    for (const std::string &v : mem.notNumber) {
      CLOG_E(14022, "%s is not a number. Failed to set mem information\n", v.c_str());
    }
  }
  auto &t = mem.values;
  // These four are required, and one missing leaves all the memory and swap fields unset. A failed
  // read ends here too, with an empty map.
  for (const std::string *k : {&TOKEN_MEMTOTAL, &TOKEN_MEMCACHED, &TOKEN_MEMFREE, &TOKEN_SWAPTOTAL}) {
    if (t.find(*k) == t.end()) {
      CLOG_E(14020, "Could not load file %s\n", FILE_MEMINFO.c_str());
      return;
    }
  }
  // count is asked first because operator[] would insert a missing key. SwapFree is optional, and
  // without it the whole swap counts as used.
  uint64_t swapFree = t.count(TOKEN_SWAPFREE) ? t[TOKEN_SWAPFREE] : 0;
  CLOG_V("Successfully got all meminfo\n");
  auto *s = output->mutable_overall_status();
  s->set_mem_total(t[TOKEN_MEMTOTAL]);
  s->set_mem_cache(t[TOKEN_MEMCACHED]);
  s->set_mem_used(t[TOKEN_MEMTOTAL] - t[TOKEN_MEMFREE]);
  s->set_swap_total(t[TOKEN_SWAPTOTAL]);
  s->set_swap_used(t[TOKEN_SWAPTOTAL] - swapFree);
}

void HostNodeStatusVerticalImpl::SetUptime(spNodeStatusPropertiesMsg output) {
  std::string line;
  NodeText::Uptime up;
  if (ReadFirstLine(FILE_UPTIME, &line)) {
    up = NodeText::ParseUptime(line);
    if (up.badToken) {
      CLOG_E(14026, "Float value not found in uptime file\n");
    }
  }
  // Both numbers of the line must parse although only the first is reported. "350.25 1200.10"
  // gives 350, as the fraction is dropped.
  if (up.numbers.size() < 2) {
    CLOG_E(14027, "Could not get uptime from file %s. Failed to set uptime\n", FILE_UPTIME.c_str());
    return;
  }
  output->mutable_overall_status()->set_uptime(up.numbers[0]);
}

void HostNodeStatusVerticalImpl::SetSystemTime(spNodeStatusPropertiesMsg output) {
  std::string error;
  std::string out = Exec(EPOCH_DATE, error);
  if (!error.empty()) {
    CLOG_E(14023, "Unable to set system time\n");
    return;
  }
  if (out.empty()) {
    CLOG_E(14024, "Could not load system date\n");
    return;
  }
  uint64_t t;
  // The prefix parse accepts the newline that date prints after the number.
  if (!NodeText::ParseU64Prefix(out, &t)) {
    CLOG_E(14024, "Not able to parse %s as system time\n", out.c_str());
    CLOG_E(14023, "Unable to set system time\n");
    return;
  }
  CLOG_V("System Time set %ld\n", static_cast<long>(t));
  output->mutable_overall_status()->set_system_time(t);
}

void HostNodeStatusVerticalImpl::SetCpuInfo(spNodeStatusPropertiesMsg output) {
  std::string text;
  NodeText::CpuInfo cpu;
  if (!ReadWhole(FILE_CPUINFO, &text)) {
    CLOG_E(14020, "Could not load file %s\n", FILE_CPUINFO.c_str());
  } else {
    cpu = NodeText::ParseCpuInfo(text);
    if (cpu.bad) {
      // One bad processor line discards the count as a whole, so a partial number of cores is not
      // reported.
      CLOG_E(14022, "%s is not a number. Failed to set cpu information\n", cpu.badValue.c_str());
      return;
    }
  }
  if (cpu.count == 0) {
    CLOG_V("Could not set cpu info\n");
    return;
  }
  CLOG_V("Found %i cpu(s)\n", cpu.count);
  output->mutable_overall_status()->set_cpu_cores(static_cast<uint64_t>(cpu.count));
}

void HostNodeStatusVerticalImpl::SetFileSystemInfo(spNodeStatusPropertiesMsg output) {
  std::string error;
  std::string out = Exec(CMD_FILESYSTEMS, error);
  // Any error drops the whole listing, even if the command printed usable rows before it exited
  // with a nonzero code.
  if (!error.empty()) {
    CLOG_E(14006, "Unable to set filesystem info commands\n");
    return;
  }
  for (const NodeText::FileSystem &fs : NodeText::ParseDiskUsage(out)) {
    auto *e = output->add_file_systems();
    if (!fs.parsed) {
      CLOG_E(14025, "Not able to parse file system %s\n", fs.device.c_str());
      continue;
    }
    e->set_device(fs.device);
    e->set_type(fs.type);
    e->set_total(fs.total);
    e->set_used(fs.used);
    e->set_mount_point(fs.mountPoint);
  }
}

}  // namespace Crestol
