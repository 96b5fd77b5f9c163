/*
 * Routes a message to the sink registered under its id in one of two tables, chosen by domain.
 * Registration fills the tables with borrowed pointers, and dispatch looks one up and runs it on
 * the calling thread.
 */
#include "framework/msgDispatcher.h"

#include "framework/logger.h"

namespace Vantic {

using ORVChannel::LogArg;

MsgDispatcher *MsgDispatcher::getInstance() {
  // Never destroyed: sinks may still be dispatched to while the process ends.
  static MsgDispatcher *instance = new MsgDispatcher;
  return instance;
}

bool MsgDispatcher::RegisterSink(int32_t domain, uint32_t id, MsgSink *sink) {
  if (sink == nullptr) {
    VANTIC_LOG(LVL_WARNING, "In RegisterSink, sink is NULL");
    return false;
  }
  // The tables are keyed by the signed 32-bit form of the id.
  int32_t key = static_cast<int32_t>(id);
  SinkTable &table = TableOf(domain);
  if (table.count(key) != 0) {
    VANTIC_LOG(LVL_WARNING, "sink already exists: %1", LogArg::FromUInt(id));
    return false;
  }
  VANTIC_LOG(LVL_INFO, "register sink %1", LogArg::FromUInt(id));
  // Assignment through operator[] would replace a present entry; the count test above is what
  // keeps the first sink.
  table[key] = sink;
  return true;
}

bool MsgDispatcher::UnregisterSink(int32_t domain, uint32_t id) {
  if (TableOf(domain).erase(static_cast<int32_t>(id)) == 0) {
    VANTIC_LOG(LVL_WARNING, "sink NOT exists: %1 %2", LogArg::FromInt(domain), LogArg::FromUInt(id));
    return false;
  }
  return true;
}

void MsgDispatcher::DispatchMsg(int32_t domain, uint32_t id, const void *data, uint32_t length) {
  const SinkTable &table = TableOf(domain);
  // Same cast as in RegisterSink: id 0xFFFFFFFF is found under -1.
  SinkTable::const_iterator it = table.find(static_cast<int32_t>(id));
  if (it != table.end() && it->second != nullptr) {
    it->second->Process(id, data, length);
  }
}

}  // namespace Vantic
