// The vertical of node-status-plugin: the node's own status (load, memory,
// CPUs, file systems, uptime, interfaces, and on edge nodes the data-path
// ports and tunnel endpoints) and the node's interface counters.
//
// Every source goes through the virtual seams GetFileStream, FileExists,
// Exec and string_to_int, so a test hands in any file text or command
// output; the text itself is decoded by the pure functions of nodeText.h.
// Init runs on the main thread before the vertical is registered; the
// callbacks then run on the framework's receive thread, one at a time, and
// only read the node type, so the class holds no lock.
#ifndef CRESTOL_NODE_HOST_NODE_STATUS_VERTICAL_IMPL_H
#define CRESTOL_NODE_HOST_NODE_STATUS_VERTICAL_IMPL_H

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "nodeText.h"
#include "verticalBases.h"

namespace Crestol {

enum NodeType {
  NODE_TYPE_CONTROLLER = 0,
  NODE_TYPE_MANAGER = 1,
  NODE_TYPE_EDGE = 2,
  NODE_TYPE_UNKNOWN = 3,
  NODE_TYPE_HOST_RHELKVM = 4,
  NODE_TYPE_HOST_UBUNTUKVM = 5,
  NODE_TYPE_HOST_KRY = 6,
  NODE_TYPE_HOST_WIN = 7,
};

enum PlatformType { DEBIAN = 0, RHEL = 1 };

using spIstream = std::shared_ptr<std::istream>;
using spNodeStatusPropertiesMsg = std::shared_ptr<nodepb::NodeStatusPropertiesMsg>;
using StringList = NodeText::StringList;
using RegularStringMap = NodeText::RegularStringMap;
using NestedStringMap = NodeText::NestedStringMap;

class HostNodeStatusVerticalImpl : public HostNodeStatusVertical {
 public:
  explicit HostNodeStatusVerticalImpl(const std::string &appName) : HostNodeStatusVertical(appName) {}

  void GetHostNodeStatus(const PullTargetList &targets, HostNodeStatusPropertiesMsgList &out) override;
  void GetHostNodeInterfaceStatistics(PollStatType type, spIStatsStoreFactory store) override;
  void GetOnDemandHostNodeInterfaceStatistics(const TargetContextList &targets, spIStatsStoreFactory store) override;
  // Detects the node type; false when there is none to work as.
  virtual bool Init();

 protected:
  // The text of the regular file 'path', read whole (at most 8 MiB), or
  // null after logging why: anything else there (a directory, device or
  // FIFO) is refused without reading or waiting on it.
  virtual spIstream GetFileStream(std::string path);
  virtual int64_t string_to_int(std::string text, int *error);
  virtual int GetNodeType();
  virtual bool FileExists(std::string path);
  // Runs 'command' through the shell under the time limit; 'error' is
  // empty on success and says what failed otherwise.
  virtual std::string Exec(std::string command, std::string &error);

  void SetLoadAverage(spNodeStatusPropertiesMsg output);
  void SetMemInfo(spNodeStatusPropertiesMsg output);
  void SetCpuInfo(spNodeStatusPropertiesMsg output);
  void SetSystemTime(spNodeStatusPropertiesMsg output);
  void SetFileSystemInfo(spNodeStatusPropertiesMsg output);
  void SetUptime(spNodeStatusPropertiesMsg output);
  void SetInterfaceInfo(spNodeStatusPropertiesMsg output);
  int GetDebianInterfaceIPConfigMap(RegularStringMap &modes);
  int GetRhelInterfaceIPConfigMap(RegularStringMap &modes, const StringList &interfaces);
  void SetEdgeSpecificInfo(spNodeStatusPropertiesMsg output);
  void SetVTEPInterfaceStatus(NestedStringMap &vtep_interfaces_map, spNodeStatusPropertiesMsg output);
  int GetDPDKInterfaceStatus(NestedStringMap &dpdk_interfaces_map);
  int GetVTEPInterfaceStatus(NestedStringMap &vtep_interfaces_map);
  int AddDPDKStatisticsToMap(StringList &interfaces_list, NestedStringMap &statistics_map);
  int GetInterfaces(StringList &interfaces);
  int GetInterfaceStatisticsMap(NestedStringMap &statistics_map);
  void SetInterfaceStatistics(spIStatsStoreFactory store, const StringList &interfaces,
                              NestedStringMap &statistics_map);
  void Add_stat(std::string key, std::string value, spITargetStatsStore store);

  NodeType _nodeType = NODE_TYPE_UNKNOWN;
  std::string _nodeTypeStr;

 private:
  // The whole text behind 'path' through GetFileStream; false when it
  // cannot be opened.
  bool ReadWhole(const std::string &path, std::string *text);
  bool ReadFirstLine(const std::string &path, std::string *line);
  int EdgeListing(const char *command, const char *idMember, NestedStringMap &map);
};

// The program-wide texts of the node status program.
extern const std::string FILE_CPUINFO, TOKEN_CPUINFO, CMD_FILESYSTEMS, TOKEN_FILESYSTEM, FILE_MEMINFO, TOKEN_MEMTOTAL,
    TOKEN_MEMFREE, TOKEN_MEMCACHED, TOKEN_SWAPTOTAL, TOKEN_SWAPFREE, FILE_LOADAVG, FILE_UPTIME, EPOCH_DATE,
    TGT_NODE_INTERFACE, FILE_INTERFACES, FILE_DEBIAN_INTERFACES_CONFIG, FILE_RHEL_INTERFACES_CONFIG, RHEL_IPCONFIG_TAG,
    CMD_GET_DPDK_INTERFACES, CMD_GET_VTEP_INTERFACES, APPLIANCE_NODE_TYPE_FILE, MANAGER, CONTROLLER, EDGE, KVM, UKVM,
    DPDK_IDENTIFIER_STRING;
extern const StringList INTERFACE_EXCLUDE_LIST;

}  // namespace Crestol

#endif
