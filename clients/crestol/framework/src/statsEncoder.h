// The two concrete statistics factories, which turn a filled collection into
// the 'stats' of a response: ProtoStoreFactoryImpl with absolute values (one
// factory per request), DiffStoreFactoryImpl with the positive increases of
// the current collection over the previous one (one per client).
//
// Used only on the owning client's receive thread; not locked.
#ifndef CRESTOL_SRC_STATS_ENCODER_H
#define CRESTOL_SRC_STATS_ENCODER_H

#include <cstdint>
#include <string>

#include "statsStore.h"

namespace com::dravon::orv::management::agg::messaging {
class UuidOrStringId;
class TargetTypeStatsMsg;
class TargetStatsMsg;
}  // namespace com::dravon::orv::management::agg::messaging

namespace Crestol {

using ::com::dravon::orv::management::agg::messaging::TargetStatsMsg;
using ::com::dravon::orv::management::agg::messaging::TargetTypeStatsMsg;
using ::com::dravon::orv::management::agg::messaging::UuidOrStringId;

class Util {
 public:
  // Sets 'sId'; false for a null message or an empty id.
  static bool FillUuidOrStringId(const std::string &id, UuidOrStringId *outId);
  // 'sId', or "" (a uuId is not converted).
  static std::string UuidOrStringIdToString(const UuidOrStringId &uustr);
  static uint64_t GetUtcTimeInMilliSeconds();
};

class ProtoStoreFactoryImpl : public StatsStoreFactoryImpl {
 public:
  bool GetResponse(StatsResponseMsg *outMsg) override;
  bool FillTargetTypeStatsMsg(const spITargetStoreColl &currStoreColl, TargetTypeStatsMsg *tgtTypePbuf);
  bool FillTargetStatsMsg(const spITargetStatsStore &cMap, TargetStatsMsg *outMsg);
};

class DiffStoreFactoryImpl : public StatsStoreFactoryImpl {
 public:
  explicit DiffStoreFactoryImpl(bool skipFirstValue);
  // 'currMap' becomes the current collection, shared; there is no previous
  // collection until the first Update.
  DiffStoreFactoryImpl(spTargetTypeStatsMap currMap, bool skipFirstValue);

  bool GetResponse(StatsResponseMsg *outMsg) override;
  // The current collection becomes the previous one; a new empty current
  // collection and error store begin.
  void Update();
  // Takes back the last Update, for an answer that was not sent: its
  // collection is then forgotten and the next one differences against
  // what was last sent.
  void UndoUpdate();
  void ResetCurrent();
  const spTargetTypeStatsMap &GetPrevTargetTypeStatsMap() const { return _spPrevTypeStatsColl; }
  bool isSkipFirstValue() const { return _isSkipFirstValue; }
  bool DiffAndFillTargetTypeStatsMsg(const spITargetStoreColl &prevStoreColl, const spITargetStoreColl &currStoreColl,
                                     TargetTypeStatsMsg *tgtTypePbuf, bool isTargetTypeNew);
  bool DiffAndFillTargetStatsMsg(const spITargetStatsStore &pMap, const spITargetStatsStore &cMap,
                                 TargetStatsMsg *outMsg, bool isTargetNew);

 private:
  spTargetTypeStatsMap _spPrevTypeStatsColl;
  bool _isSkipFirstValue;
  spTargetTypeStatsMap _spUndoPrev;  // the collections before the last Update
  spTargetTypeStatsMap _spUndoCurr;
};

}  // namespace Crestol

#endif
