/*
 * Turns logical-switch messages into text commands for the helper and acknowledges what it
 * accepted. CreateTask checks the entries of one message and sorts them into an apply map and a
 * delete set; Batcher::AddTask merges the tasks of a window per reply-to address, and Run sends
 * deletes before applies, in chunks. A chunk that the helper took is acknowledged through the
 * acknowledgement thread if there is one, otherwise directly. The batch maps keep their content
 * after Run, so Reset must come before the next window's tasks are added.
 */
#include "LogicalSwitchMsgTask.h"

#include <cassert>
#include <exception>

#include "BatchTaskThread.h"
#include "KryNames.h"
#include "Logger.h"
#include "QurHandler.h"
#include "Util.h"

LogicalSwitchMsgTask *LogicalSwitchMsgTask::CreateTask(const LogicalSwitchMsg &msg, ZubMessageSender *sender,
                                                       const std::string &replyTo) {
  const char *fn = "CreateTask";
  if (!Util::IsKry()) {
    ORVA_TRIVIA("[%s] skip LogicalSwitchMsg for non-KRY host\n", fn);
    return nullptr;
  }
  LogicalSwitchMsgTask *task = new LogicalSwitchMsgTask(sender, replyTo);
  bool any = false;
  for (const auto &info : msg.logical_switches()) {
    // The call stands left of || so that it runs for every entry; with the operands swapped, the
    // first recorded entry would keep the later ones from being looked at.
    any = task->AddLogicalSwitchUpdate(info) || any;
  }
  if (!any) {
    ORVA_VERBOSE("[%s] no LS update is detected in the LogicalSwitchMsg, skipped", fn);
    delete task;
    return nullptr;
  }
  return task;
}

bool LogicalSwitchMsgTask::AddLogicalSwitchUpdate(const LogicalSwitchMsg::LogicalSwitchInfoMsg &info) {
  const char *fn = "AddLogicalSwitchUpdate";
  ORVA_VERBOSE("[%s] logicalSwitchInfo=%s\n", fn, info.ShortDebugString().c_str());
  std::string hostId;
  // The target list filters only when it is not empty and this host's id is known; otherwise the
  // entry goes on to the checks below.
  if (info.target_hosts_size() > 0 && Util::GetHostId(hostId)) {
    bool targeted = false;
    for (const std::string &h : info.target_hosts()) {
      targeted = targeted || h == hostId;
    }
    if (!targeted) {
      ORVA_VERBOSE("[%s] not a targeted hosts for this LS update, bail out without ACK\n", fn);
      return false;
    }
  }
  if (!info.has_logical_switch_uuid()) {
    ORVA_ERROR("42037", "[%s] logical switch uuid is not set\n", fn);
    return false;
  }
  if (!info.has_revision()) {
    ORVA_ERROR("42035", "[%s] logical switch revision is not set, skip task\n", fn);
    return false;
  }
  if (!info.has_transport_zone_uuid()) {
    ORVA_ERROR("42036", "[%s] logical switch's transport zone  is not set, skip task\n", fn);
    return false;
  }
  // The helper's parameters are split at ",", "|" and ")": an identifier
  // holding them would smuggle in other switches or fields.
  if (!IsUuid(info.logical_switch_uuid())) {
    ORVA_ERROR("42037", "[%s] logical switch uuid [%s] is not a UUID, skip task\n", fn,
               info.logical_switch_uuid().c_str());
    return false;
  }
  if (!IsUuid(info.transport_zone_uuid())) {
    ORVA_ERROR("42036", "[%s] logical switch's transport zone [%s] is not a UUID, skip task\n", fn,
               info.transport_zone_uuid().c_str());
    return false;
  }
  if (!IsSafeOpaqueName(info.logical_switch_name())) {
    ORVA_ERROR("42037", "[%s] logical switch name [%s] holds a reserved text, skip task\n", fn,
               info.logical_switch_name().c_str());
    return false;
  }
  // An entry without an operation counts as an apply; an operation other than add or update
  // becomes a delete.
  bool apply = !info.has_operation() || info.operation() == LogicalSwitchMsg::ADD_SWITCH ||
               info.operation() == LogicalSwitchMsg::UPDATE_SWITCH;
  AddLsUpdateInt(info.logical_switch_uuid(), info.logical_switch_name(), info.transport_zone_uuid(),
                 static_cast<int64_t>(info.revision()), apply);
  // True also when AddLsUpdateInt skipped a stale revision: the result tells that the entry was
  // valid, not that it changed the map.
  return true;
}

void LogicalSwitchMsgTask::AddLsUpdateInt(const std::string &uuid, const std::string &name, const std::string &zone,
                                          int64_t revision, bool apply) {
  const char *fn = "AddLsUpdateInt";
  // A delete carries no revision and leaves the apply map alone. A switch found in both is settled
  // in the batcher, where the delete wins.
  if (!apply) {
    _lsToDelete.insert(uuid);
    ORVA_VERBOSE("[%s] added LS [%s] op:delete to LS task [%p]", fn, uuid.c_str(), static_cast<void *>(this));
    return;
  }
  // A new entry starts with revision -1, so a first revision of 0 or more is stored. With 5
  // stored, a later 4 or 5 is skipped and 6 replaces both name and revision.
  LsInfo &entry = _lsToApply._map[zone]._map[uuid];
  if (entry._lsRevision < revision) {
    entry._lsName = name;
    entry._lsRevision = revision;
    ORVA_VERBOSE("[%s] added LS [%s] revision [%ld] op:apply to LS task [%p]", fn, uuid.c_str(),
                 static_cast<long>(revision), static_cast<void *>(this));
  } else {
    ORVA_VERBOSE("[%s] skipping LS [%s] stale revision [%ld] update (currently %ld)", fn, uuid.c_str(),
                 static_cast<long>(revision), static_cast<long>(entry._lsRevision));
  }
}

void LogicalSwitchMsgTask::Batcher::AddTask(Runnable *runnable) {
  LogicalSwitchMsgTask *task = dynamic_cast<LogicalSwitchMsgTask *>(runnable);
  assert(task);
  // With NDEBUG the assert is gone, and this throw is what keeps a foreign task from being
  // dereferenced below.
  if (!task) {
    throw Exception("not a LogicalSwitchMsgTask", 0);
  }
  // This lookup and the one for the deletes create an entry for the address even if the task
  // brings nothing of that kind.
  TzMap &batch = _lsToApplyAll[task->_replyTo];
  for (const auto &zone : task->_lsToApply._map) {
    LsMap &batchZone = batch._map[zone.first];
    for (const auto &ls : zone.second._map) {
      LsInfo &entry = batchZone._map[ls.first];
      // The rule of AddLsUpdateInt again, now across tasks: the highest revision wins whatever the
      // order of arrival, and of two equal ones the first stays.
      if (entry._lsRevision < ls.second._lsRevision) {
        entry = ls.second;
      }
    }
  }
  std::set<std::string> &deletes = _lsToDeleteAll[task->_replyTo];
  deletes.insert(task->_lsToDelete.begin(), task->_lsToDelete.end());
  // The sender of the task added last serves the acknowledgements of the whole batch.
  _ackSender = task->_ackSender;
}

// The set of deleted switches is not touched here because Run empties it; the sender and the two
// pointers set from outside outlive the window.
void LogicalSwitchMsgTask::Batcher::Reset() {
  _lsToApplyAll.clear();
  _lsToDeleteAll.clear();
}

int LogicalSwitchMsgTask::Batcher::GetBatchSize() {
  // Counts reply-to addresses in both maps, not switches: a single task with one delete gives 2,
  // since AddTask creates an entry in each map.
  return static_cast<int>(_lsToApplyAll.size() + _lsToDeleteAll.size());
}

void LogicalSwitchMsgTask::Batcher::Run() {
  // The deletes of all addresses must come first: they fill _deletedLsInABatch, which
  // ApplyLsInQuard reads. A switch deleted for one address is thus not applied for another in the
  // same batch.
  for (const auto &d : _lsToDeleteAll) {
    DeleteLsInQuard(d.first, d.second);
  }
  for (const auto &a : _lsToApplyAll) {
    ApplyLsInQuard(a.first, a.second);
  }
  // Without this, a switch deleted in this batch would be skipped by the applies of later batches
  // too.
  _deletedLsInABatch.clear();
  ORVA_VERBOSE("[%s] LS batcher run completed", "Run");
}

void LogicalSwitchMsgTask::Batcher::DeleteLsInQuard(const std::string &replyTo, const std::set<std::string> &uuids) {
  const char *fn = "DeleteLsInQuard";
  const int max = Util::GetQurOptions()._opaqueNetworkDeleteMax;
  std::string params;
  std::vector<std::pair<std::string, int64_t>> acks;
  int count = 0;
  int entries = 0;
  for (const std::string &uuid : uuids) {
    // Noted before the helper is asked, so even a delete that fails suppresses the apply of that
    // switch in this batch.
    _deletedLsInABatch.insert(uuid);
    ORVA_VERBOSE("[%s] deleting LS [%s] from quard...\n", fn, uuid.c_str());
    if (!params.empty()) params += ",";
    params += "uuid=" + uuid;
    // A delete has no revision of its own, so it is acknowledged with -1.
    acks.emplace_back(uuid, -1);
    entries++;
    // With a maximum of 3, 7 switches go out as 3 and 3 here and the last 1 after the loop. A
    // maximum of 1 or less sends each switch alone.
    if (++count >= max) {
      ORVA_VERBOSE("[%s] sending chunk of [%d] to orvaQur ...\n", fn, count);
      SendChunk(false, replyTo, params, acks);
      count = entries = 0;
    }
  }
  if (!params.empty()) {
    ORVA_VERBOSE("[%s] sending [%d] LS DELETE to orvaQur ...\n", fn, entries);
    SendChunk(false, replyTo, params, acks);
  }
}

void LogicalSwitchMsgTask::Batcher::ApplyLsInQuard(const std::string &replyTo, const TzMap &tzMap) {
  const char *fn = "ApplyLsInQuard";
  const int max = Util::GetQurOptions()._opaqueNetworkApplyMax;
  std::string params;
  std::vector<std::pair<std::string, int64_t>> acks;
  int count = 0;
  int entries = 0;
  for (const auto &zone : tzMap._map) {
    for (const auto &ls : zone.second._map) {
      const std::string &uuid = ls.first;
      long rev = static_cast<long>(ls.second._lsRevision);
      if (_deletedLsInABatch.count(uuid)) {
        ORVA_VERBOSE("[%s] Skip LS [%s:%ld] because it was already deleted in the batch.", fn, uuid.c_str(), rev);
      } else {
        ORVA_VERBOSE("[%s] adding LS [%s:%ld] to quard...\n", fn, uuid.c_str(), rev);
        if (!params.empty()) params += ",";
        // Two switches give "uuid=A|name=x|zone=Z|revision=5,uuid=B|name=y|zone=Z|revision=2",
        // which CallQurOpaqueNetwork wraps in the command name and parentheses.
        params += "uuid=" + uuid + "|name=" + ls.second._lsName + "|zone=" + zone.first +
                  "|revision=" + std::to_string(ls.second._lsRevision);
        acks.emplace_back(uuid, ls.second._lsRevision);
        entries++;
      }
      if (++count >= max) {
        ORVA_VERBOSE("[%s] sending chunk of [%d] to orvaQur ...\n", fn, count);
        SendChunk(true, replyTo, params, acks);
        count = entries = 0;
      }
    }
  }
  if (!params.empty()) {
    ORVA_VERBOSE("[%s] sending [%d] LS APPLY to orvaQur ...\n", fn, entries);
    SendChunk(true, replyTo, params, acks);
  }
}

// Sends one chunk and acknowledges it when the helper took it; a failed
// chunk is neither acknowledged nor retried. Empties both lists.
void LogicalSwitchMsgTask::Batcher::SendChunk(bool apply, const std::string &replyTo, std::string &params,
                                              std::vector<std::pair<std::string, int64_t>> &acks) {
  if (CallQurOpaqueNetwork(apply, params)) {
    SendAck(replyTo, acks);
  }
  // Needed after a failure as well: the callers go on appending to the same lists, and leftovers
  // would travel with the next chunk.
  params.clear();
  acks.clear();
}

bool LogicalSwitchMsgTask::Batcher::CallQurOpaqueNetwork(bool apply, const std::string &params) {
  const char *fn = "CallQurOpaqueNetwork";
  std::string command = std::string(apply ? "createOpaqueNetwork" : "deleteOpaqueNetwork") + "(" + params + ")";
  // Serves as the reason in the error log when there is no helper to ask.
  std::string reply = "QurHandler not initialized";
  QurInvoker *qur = QurOr(_qur);
  int rc = qur ? qur->InvokeCommand(command, "ok", reply) : -1;
  // Only -1 is a failure; with any other result SendChunk acknowledges the chunk.
  if (rc == -1) {
    ORVA_ERROR("42033", "[%s] failed to apply logical switch [%s] to quard: %s\n", fn, params.c_str(), reply.c_str());
    return false;
  }
  ORVA_VERBOSE("[%s] applied logical switch [%s] to quard\n", fn, params.c_str());
  return true;
}

void LogicalSwitchMsgTask::Batcher::SendAck(const std::string &replyTo,
                                            const std::vector<std::pair<std::string, int64_t>> &acks) {
  const char *fn = "SendAck";
  if (_lsBatchAckThread) {
    for (const auto &a : acks) {
      // One task per switch, so that the gathering thread can combine switches of several chunks
      // for the same address. The sender travels along, null or not.
      _lsBatchAckThread->Accept(new LogicalSwitchAckTask(a.first, a.second, replyTo, _ackSender));
    }
    ORVA_INFO("[%s] added [%d] ackTask to lsBatchAckThread\n", fn, static_cast<int>(acks.size()));
    return;
  }
  if (!_ackSender) {
    ORVA_VERBOSE("[%s] skipped ACK on [%d] LS\n", fn, static_cast<int>(acks.size()));
    return;
  }
  LogicalSwitchMsg msg;
  for (const auto &a : acks) {
    LogicalSwitchMsg::LogicalSwitchInfoMsg *info = msg.add_logical_switches();
    info->set_logical_switch_uuid(a.first);
    info->set_revision(static_cast<int32_t>(a.second));
  }
  // Both handlers log and go on: the helper has already taken the chunk, and an exception leaving
  // here would end Run before the remaining chunks were sent.
  try {
    _ackSender->LogicalSwitchReply(replyTo, msg);
    ORVA_INFO("[%s] sent a ACK with [%d] LS to MP\n", fn, static_cast<int>(acks.size()));
  } catch (const Exception &e) {
    ORVA_ERROR("42034", "[%s] : failed to send ACK message: caught exception [%s]", fn, e.GetMsg().c_str());
  } catch (const std::exception &e) {
    ORVA_ERROR("42034", "[%s] : failed to send ACK message: caught exception [%s]", fn, e.what());
  }
}

// With NDEBUG the body is empty and a stray call does nothing.
void LogicalSwitchAckTask::Run() { assert(false && "LogicalSwitchAckTask is never run"); }
