/*
 * Turns every firewall delivery into one serialized update for the data plane. The receiver's
 * callback logs the delivery, dumps its items at verbose level and calls through its owner to the
 * realizer, which parses the items and dispatches the resulting bytes. The outcome comes back as a
 * bool that decides only the closing log line.
 */
#include "dfw/dfwMain.h"

#include <cstdio>

#include "firewall_lcp.pb.h"
#include "framework/logger.h"
#include "framework/msgDispatcher.h"
#include "msgPrint.h"
#include "orvChannel/logArg.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

const uint32_t kFirewallSink = 3;
const size_t kDfwLogBufferLen = 1024;

typedef com::dravon::orv::firewall::LcpFirewallMsg FirewallMsg;

void LogItems(const ItemMultiset &items, const char *what) {
  for (const Item &item : items) {
    FirewallMsg parsed;
    parsed.ParseFromString(item.GetBytes());
    VANTIC_LOG(LVL_VERBOSE, "... %1 message %2", LogArg::FromCStr(what),
               LogArg::FromString(MaskedShortLogText(parsed)));
  }
}

}  // namespace

DfwMain::DfwMain(const boost::intrusive_ptr<PigeonApp> &pigeon) : PigeonModule(pigeon), receiver_(this) {
  // Registration waits for the constructor body, when receiver_ and realizer_ are both built, so
  // an early delivery finds a working object.
  pigeon->Dispatcher().RegisterReceiver(&receiver_);
}

void DfwReceiver::OnUpdate(const Uuid &publisher, const PigeonProto::AtomicUpdateVersionMsg &version,
                           const PigeonUpdateContainer &changes) {
  DfwLog(LVL_INFO, "dfw: DfwReceiver got %s with %s from %s\n", changes.ToString(false).c_str(),
         AtomicUpdateToString(version).c_str(), UuidToString(publisher).c_str());
  // The level is checked first because LogItems parses every item just to print it.
  if (LVL_VERBOSE <= Logger::logLevel) {
    LogItems(changes.Added(), "Added");
    LogItems(changes.Removed(), "Removed");
  }
  if (owner_->Realize(changes)) {
    DfwLog(LVL_INFO, "dfw: DfwMain successfully updated config\n");
  } else {
    VANTIC_LOG(LVL_WARNING, std::string("DfwMain failed to update config"));
  }
}

bool DfwRealizer::Realize(const PigeonUpdateContainer &changes) {
  com::dravon::orv::firewall::LcpFirewallUpdateMsg update;
  bool removedOk = ParseItemsInto<FirewallMsg>(changes.Removed(), update.mutable_deleted(), "dfw", "removed");
  bool addedOk = ParseItemsInto<FirewallMsg>(changes.Added(), update.mutable_added(), "dfw", "added");
  std::string bytes = update.SerializeAsString();
  // The update goes out even when some items did not parse: the good ones still reach the data
  // plane, and the false result only reports the gap.
  MsgDispatcher::getInstance()->DispatchMsg(MsgDispatcher::kDataPlane, kFirewallSink, bytes.data(),
                                            static_cast<uint32_t>(bytes.size()));
  return removedOk && addedOk;
}

void DfwLog(int32_t level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  DfwLogV(level, format, ap);
  va_end(ap);
}

void DfwLogV(int32_t level, const char *format, va_list ap) {
  char buffer[kDfwLogBufferLen];
  int length = vsnprintf(buffer, sizeof buffer, format, ap);
  // vsnprintf returns the length the full text needs, without the terminating zero: 1023 fits the
  // buffer, 1024 does not, and a negative value is a formatting error.
  if (length < 0 || static_cast<size_t>(length) >= sizeof buffer) {
    VANTIC_LOG(LVL_ERROR, "dfw: bad length (%1) of log message, format is %2", LogArg::FromInt(length),
               LogArg::FromCStr(format));
    return;
  }
  VANTIC_LOG(level, std::string(buffer, static_cast<size_t>(length)));
}

}  // namespace Vantic
