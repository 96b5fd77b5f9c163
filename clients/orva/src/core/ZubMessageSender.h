// The interface through which the tasks of orva answer the management
// plane; the one ZubClient implements it. Every default does nothing.
#ifndef ORVA_CORE_ZUB_MESSAGE_SENDER_H
#define ORVA_CORE_ZUB_MESSAGE_SENDER_H

#include <string>

#include "host_config.pb.h"
#include "logical_switch.pb.h"

using com::dravon::orv::switching::HostConfigAckMsg;
using com::dravon::orv::switching::HostConfigMsg;
using com::dravon::orv::switching::LogicalSwitchBulkMsg;
using com::dravon::orv::switching::LogicalSwitchMsg;
using com::dravon::orv::switching::TransportNodeEventMsg;

class ZubMessageSender {
 public:
  virtual void HostConfigReply(const std::string &, const std::string &, const HostConfigMsg &) {}
  virtual void LogicalSwitchReply(const std::string &, const LogicalSwitchMsg &) {}
  virtual void LogicalSwitchFullSyncReply(const std::string &, const std::string &, const LogicalSwitchBulkMsg &) {}
  virtual void SendTransportNodeEventMsg(const std::string &, const TransportNodeEventMsg &) {}
  virtual ~ZubMessageSender() = default;
};

#endif
