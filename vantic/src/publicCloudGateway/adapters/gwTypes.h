// The vocabulary the gateway's pieces share: connection ids, configuration
// types and their names, the special ids, destination locations, the
// records describing items and types, the key of a stored item and the
// interface through which the controller drives an adapter.
//
// Connection ids: 0 is vantic's own control-plane side, 1 the host-agent
// link, 2 and up remote agents (never reused).
#ifndef VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWTYPES_H
#define VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWTYPES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

namespace com {
namespace dravon {
namespace orv {
class UuidMsg;
}
}  // namespace dravon
}  // namespace com

namespace Vantic {
namespace PublicCloud {

enum ConfigurationType : int {
  CONFIG_TYPE_INVALID = 0,
  CONFIG_TYPE_L2_VNI = 1,
  CONFIG_TYPE_L2_VTEP = 2,
  CONFIG_TYPE_L2_VM_MAC = 3,
  CONFIG_TYPE_L2_VM_IP = 4,
  CONFIG_TYPE_L2_DLT = 5,
  CONFIG_TYPE_CONFIG_APP_VIF = 6,
  CONFIG_TYPE_CONFIG_APP_LS = 7,
  CONFIG_TYPE_CONFIG_APP_LSP = 8,
  CONFIG_TYPE_CONFIG_APP_TN = 9,
  CONFIG_TYPE_CONFIG_APP_DLT = 10,
  CONFIG_TYPE_DFW_RULE = 11,
  CONFIG_TYPE_DFW_CONTAINER = 12,
  CONFIG_TYPE_DFW_SECTION = 13,
  CONFIG_TYPE_DFW_SPAN = 14,
  CONFIG_TYPE_PATHWISP_OUT = 15,
  CONFIG_TYPE_PATHWISP_IN = 16,
  CONFIG_TYPE_L3_GOMB_JOIN = 17,
  CONFIG_TYPE_L3_GOMB = 18,
};

// The name text of 'type'; a value outside the table is added with "" (the
// table's insert-on-miss read). Thread: under the channel lock.
const std::string &ConfigurationTypeName(int type);

// Stands for every connection at once.
extern const std::string kVmConfigId;
// The id of items that have no key of their own.
extern const std::string kInvalidId;

enum ConfigLocation : int {
  LOCATION_CONTROL_PLANE = 0,
  LOCATION_HOST_AGENT = 1,
  LOCATION_REMOTE = 2,
};

struct ConfigurationInfo {
  const google::protobuf::Message *msg = nullptr;  // inside the received message
  ConfigurationType type = CONFIG_TYPE_INVALID;
  std::string id;
  bool is_delete = false;
  bool is_complete = false;
};

// Reads related ids from a message: false when the message lacks the field;
// otherwise appends ids, or sets 'all' (never clears it).
typedef std::function<bool(const google::protobuf::Message &msg, std::vector<std::string> &ids, bool &all)> FieldGetter;

struct ConfigurationAssociation {
  FieldGetter getter;
  ConfigurationType type = CONFIG_TYPE_INVALID;
  bool is_child = false;
};

struct EnumHash {
  size_t operator()(int v) const { return std::hash<int>()(v); }
};

struct ConfigurationDesc {
  std::string name;
  ConfigurationType type = CONFIG_TYPE_INVALID;
  bool is_local = false;
  std::unordered_set<ConfigLocation, EnumHash> dest;
  // Kept in the order the table lists them, so that links are made in that
  // order.
  std::vector<std::pair<ConfigurationType, ConfigurationAssociation>> associations;
};

struct ConfigKeyHash {
  size_t operator()(const std::pair<ConfigurationType, std::string> &key) const {
    return std::hash<std::string>()(key.second) * 31 + static_cast<size_t>(key.first);
  }
};

// What the controller asks of an adapter. Called under the channel lock; the
// send operations must not call back into the controller.
class GWAdapter {
 public:
  virtual ~GWAdapter() = default;
  virtual std::vector<ConfigurationDesc> GetConfigurationDescs() = 0;
  // Sends the stored item (type, id) that came from 'source'.
  virtual void GWAdapterSend(const ConfigurationType &type, const std::string &id, const uint64_t &source,
                             const std::list<uint64_t> &dests, bool remove) = 0;
  virtual void SendConfiguration(const ConfigurationType &type, const google::protobuf::Message &config,
                                 const std::list<uint64_t> &dests, bool remove) = 0;
};

// Fills 'out' from a UUID text; both halves are set (to 0 when the text is
// not a UUID). Returns whether the text parsed.
bool UuidMsgFromString(const std::string &text, com::dravon::orv::UuidMsg &out);
// The 8-4-4-4-12 text of 'id': 'left', then 'right', most significant byte
// first.
std::string UuidMsgToString(const com::dravon::orv::UuidMsg &id);

}  // namespace PublicCloud
}  // namespace Vantic

#endif
