// Construction, observers and the two atomic updates of the L2 table; the
// expiry, removals, queries and dumps are in stateCacheL2Query.cc.
#include "stateCache/stateCacheL2Table.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "framework/logger.h"
#include "msgPrint.h"
#include "orvChannel/ioWorker.h"
#include "stateCache/l2Value.h"
#include "stateCache/stateCacheL2Internal.h"

namespace Vantic {

using namespace l2cache;
using ORVChannel::LogArg;
namespace pb = com::dravon::orv::l2;

namespace {

// Holds the pointer to the shared table, null until getInstance() first runs. It is returned by
// reference so that getInstance() can set it and the destructor can reset it. It counts no
// reference itself.
StateCacheL2Table *&InstancePointer() {
  static StateCacheL2Table *instance = nullptr;
  return instance;
}

// What an update has done so far to the rows it touched, so that a whole
// update can be checked against the cache before any row changes.
class PresenceOverlay {
 public:
  // Keeps a reference to the cache, not a copy, so the overlay must not outlive it. Nothing here
  // writes to the cache, which is what lets a check refuse an update without having to undo
  // anything.
  explicit PresenceOverlay(const L2Rows &cache) : cache_(cache) {}

  // Asks three sources, and their order matters. A row the update itself touched wins, then a VNI
  // the update left counts as empty, and only then does the cache speak. Example: the cache holds
  // property x of VNI 100 and the update leaves VNI 100, adds it again and adds x. After the leave
  // x reads as absent although its row is still cached, and once it is set again rows_ answers
  // true.
  bool Present(uint32_t vni, uint32_t type, const std::string &value) const {
    auto it = rows_.find(Key(vni, type, value));
    if (it != rows_.end()) {
      return it->second;
    }
    if (cleared_.count(vni) != 0) {
      return false;
    }
    const auto &index = cache_.get<ByValue>();
    return index.find(boost::make_tuple(uint32_t(VNI_BASED), vni, type, value)) != index.end();
  }

  void Set(uint32_t vni, uint32_t type, const std::string &value, bool present) {
    rows_[Key(vni, type, value)] = present;
  }

  // The VNI was left: none of its rows is there any more.
  void ClearVni(uint32_t vni) {
    // The flag hides the rows still in the cache, and the erase below drops what this update said
    // earlier about the VNI. Both are needed: without the erase, a row added before the leave
    // would still read as present.
    cleared_.insert(vni);
    // Keys sort by VNI, then type, then value, so (vni, 0, empty) is the lowest key a VNI can have
    // and the range covers all of its rows. For the highest VNI number, vni + 1 would wrap to 0
    // and put the end of the range before its start, hence the separate case.
    rows_.erase(rows_.lower_bound(Key(vni, 0, std::string())),
                vni == UINT32_MAX ? rows_.end() : rows_.lower_bound(Key(vni + 1, 0, std::string())));
  }

 private:
  // VNI, property type and encoded value. Type 0 with an empty value stands for the VNI entry
  // itself, the row that says the VNI is there.
  typedef std::tuple<uint32_t, uint32_t, std::string> Key;
  const L2Rows &cache_;
  // True for a row the update leaves present, false for one it removed. A row that is not in the
  // map is unchanged since the last ClearVni() of its VNI, or since the start.
  std::map<Key, bool> rows_;
  std::set<uint32_t> cleared_;
};

// op() gives a default when the field is not set, so this answer means something only after
// EveryItemNamesAnOp() has accepted the update. Each check runs that test first.
bool IsAdd(const pb::L2UpdateMappingItemMsg &item) { return item.op() == pb::L2UpdateMappingItemMsg::ADD; }

// kDelMissing arises only in a delta and kFullSyncNotAdd only in a full sync. A remote check
// refuses the whole update on either. The local check refuses on kFullSyncNotAdd but merely leaves
// out the item on kDelMissing.
enum ItemCheck { kItemOk, kFullSyncNotAdd, kDelMissing };
const char kFullSyncNotAddText[] = "a full sync names a row it does not hold with an item that is not an ADD";

// Replays one typed item on the overlay. A full sync confirms what it finds
// and may only add what it does not; a delta removes what it finds and
// may only add what it does not.
ItemCheck ReplayItem(PresenceOverlay &overlay, bool fullSync, uint32_t vni, uint32_t type, const std::string &value,
                     bool add) {
  // Presence is asked of the overlay, so each item is judged by what the items before it left.
  // Example: a delta with two DELs of x while x is cached. The first finds x and sets it to false,
  // the second finds it absent and gives kDelMissing.
  bool present = overlay.Present(vni, type, value);
  if (!present && !add) {
    return fullSync ? kFullSyncNotAdd : kDelMissing;
  }
  // Only what changes goes into the overlay: a full sync mostly confirms.
  bool after = fullSync || add;
  // In a full sync 'after' is true whatever the op, so a row that is already held stays held. In a
  // delta it follows the op, so an ADD of a held row changes nothing and still passes.
  if (after != present) {
    overlay.Set(vni, type, value, after);
  }
  return kItemOk;
}

bool IsAdd(const pb::L2UpdateRoutingVtepItemMsg &item) { return item.op() == pb::L2UpdateRoutingVtepItemMsg::ADD; }

// The bytes serve as identity: routing domains and VTEPs are compared, and stored in rows, in this
// form. A message with no field set gives an empty string.
std::string Encode(const google::protobuf::Message &msg) {
  std::string out;
  msg.SerializeToString(&out);
  return out;
}

// The rule an update broke, for the one error line that rejects it.
void LogRejected(const char *part, const char *why, const pb::L2UpdateMsg &update) {
  VANTIC_LOG(LVL_ERROR, "%1 rejected update, %2: update msg received is %3", LogArg::FromCStr(part),
             LogArg::FromCStr(why), LogArg::FromString(MaskedShortLogText(update)))
      .AddTag("errorCode:LCP00020");
}

// An item without op, or whose op is a number the schema does not know
// (kept among the unknown fields), would read as an ADD: its update is
// refused rather than taken for one. 'updates' are mapping or routing-VTEP
// updates.
template <typename Updates>
bool EveryItemNamesAnOp(const Updates &updates) {
  for (const auto &u : updates) {
    for (const auto &item : u.items()) {
      if (!item.has_op()) {
        return false;
      }
    }
  }
  return true;
}
const char kNoOpText[] = "an item names no operation the schema knows";

// The error of a remote delta that removes what is not held; the two parts
// write it with different runs of blanks.
void LogDelNonExisting(const char *part, size_t blanks, const pb::L2UpdateMsg &update) {
  // The part name and the blanks become part of the format string itself, so a part name must not
  // contain a percent sign. Only the update text is filled in as an argument.
  std::string format =
      std::string(part) + " DEL non-existing" + std::string(blanks, ' ') + "property: update msg received is %1";
  VANTIC_LOG(LVL_ERROR, format.c_str(), LogArg::FromString(MaskedShortLogText(update))).AddTag("errorCode:LCP00020");
}

}  // namespace

// The property values of an update, computed once by the check and used
// by the apply step: [mapping update][item].
struct StateCacheL2Table::VniPlan {
  // Set by the remote check when the cache holds no row of the VNI. The apply step then inserts
  // everything at version 0 without looking anything up. The local path does not use it.
  bool creation = false;
  // The inner list of a VNI entry stays empty, because such an entry has no type and so no value
  // to encode. For typed updates the indexes match those of the items, which the apply steps rely
  // on.
  std::vector<std::vector<PropertyValue>> values;
  // Local delta: the items it cannot apply, [mapping update][item] (a VNI
  // entry's one flag for the whole entry), which it leaves out; one of
  // them does not cost the others.
  std::vector<std::vector<uint8_t>> skipped;
  // Lets the local apply step pass the update on unchanged in the usual case and build a filtered
  // delta only when something was left out.
  bool anySkipped = false;
};

// What the remote routing check hands to its apply step. The local routing part needs no plan,
// since it keeps a single VTEP message instead of rows.
struct StateCacheL2Table::RoutingPlan {
  bool creation = false;
  // The serialized routing domain id, which is also the key of the domain's rows. The check makes
  // sure that every routing-VTEP update of the message has this same id.
  std::string id;
  // Encoded VTEPs, [routing update][item]. An item without a VTEP still takes a slot, with an
  // empty value, so that the indexes stay in step with the items.
  std::vector<std::vector<std::string>> values;
};

// Creates the table on the first call and returns the same one afterwards. The timer is made after
// the table because it needs a pointer to it. It is only created here: a deferred full sync that
// marks rows starts it.
boost::intrusive_ptr<StateCacheL2Table> StateCacheL2Table::getInstance() {
  StateCacheL2Table *&instance = InstancePointer();
  if (instance == nullptr) {
    instance = new StateCacheL2Table;
    intrusive_ptr_add_ref(instance);  // kept for the life of the process
    // The timer holds the table, the table the timer: neither ever goes.
    auto timer = std::make_shared<ORVChannel::AsyncTimer<StateCacheL2Table>>(
        ORVChannel::IOWorker::GetIoService(), &StateCacheL2Table::L2RemoteCacheTimeout,
        boost::intrusive_ptr<StateCacheL2Table>(instance));
    // Replaces the empty function that the constructor put in. The lambda holds the timer by
    // shared pointer, which keeps it alive after this block ends.
    instance->env_.startExpiryTimer = [timer](int32_t intervalUs) { timer->Start(intervalUs); };
  }
  return instance;
}

// Fills in whichever functions the caller left out, so the rest of the class can call both without
// testing them. A caller can pass its own clock and timer start. Without a timer function, a
// deferred removal marks rows but starts nothing.
StateCacheL2Table::StateCacheL2Table(Environment environment) : env_(std::move(environment)) {
  if (!env_.now) {
    env_.now = [] { return boost::posix_time::microsec_clock::local_time(); };
  }
  if (!env_.startExpiryTimer) {
    env_.startExpiryTimer = [](int32_t) {};
  }
}

StateCacheL2Table::~StateCacheL2Table() {
  // Only the shared table clears the shared pointer. Destroying another table, built with its own
  // environment, must not make getInstance() create a second shared one.
  if (InstancePointer() == this) {
    InstancePointer() = nullptr;
  }
}

namespace {

// An observer may be in a list once only, or Notify() would call it twice for each delta. New ones
// go to the end, so they are called in the order they registered. The list stores the plain
// pointer and owns nothing, so an observer must be unregistered before it is destroyed.
bool RegisterIn(std::vector<SCL2TableObserver *> &list, SCL2TableObserver *observer, const char *exists) {
  if (std::find(list.begin(), list.end(), observer) != list.end()) {
    VANTIC_LOG(LVL_VERBOSE, exists);
    return false;
  }
  list.push_back(observer);
  return true;
}

// One erase is enough because RegisterIn() admits no duplicates. The order of the remaining
// observers is kept. An unknown observer changes nothing and gives false.
bool UnRegisterFrom(std::vector<SCL2TableObserver *> &list, SCL2TableObserver *observer, const char *missing) {
  auto it = std::find(list.begin(), list.end(), observer);
  if (it == list.end()) {
    VANTIC_LOG(LVL_VERBOSE, missing);
    return false;
  }
  list.erase(it);
  return true;
}

}  // namespace

bool StateCacheL2Table::RegisterRemoteCacheObserver(SCL2TableObserver *observer) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  return RegisterIn(remoteObservers_, observer, "remote l2 observer already exists!");
}

bool StateCacheL2Table::RegisterLocalCacheObserver(SCL2TableObserver *observer) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  return RegisterIn(localObservers_, observer, "local l2 observer already exists!");
}

bool StateCacheL2Table::UnRegisterRemoteCacheObserver(SCL2TableObserver *observer) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  return UnRegisterFrom(remoteObservers_, observer, "remote l2 observer not exists!");
}

bool StateCacheL2Table::UnRegisterLocalCacheObserver(SCL2TableObserver *observer) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  return UnRegisterFrom(localObservers_, observer, "local l2 observer not exists!");
}

// A stored message without an IP means that there is no DR VTEP, which is the state after a DEL
// cleared it. In that case the caller's message is left as it was.
bool StateCacheL2Table::GetDrVtep(VtepMsg &vtep) const {
  if (!drVtep_.has_vtep_ip()) {
    return false;
  }
  vtep.CopyFrom(drVtep_);
  return true;
}

// An empty delta is not sent, so an update that only confirmed known rows can pass without a call.
// The loop walks the live observer list, so an observer must not register or unregister from
// within its callback.
void StateCacheL2Table::Notify(const std::vector<SCL2TableObserver *> &observers, bool remote,
                               const L2UpdateMsg &delta) {
  if (delta.mapping_update_size() == 0 && delta.routing_vtep_update_size() == 0) {
    return;
  }
  for (SCL2TableObserver *observer : observers) {
    if (remote) {
      observer->RemoteL2AtomicUpdate(delta);
    } else {
      observer->LocalL2AtomicUpdate(delta);
    }
  }
}

// ---- Remote update ----

bool StateCacheL2Table::AtomicUpdateRemoteL2CacheByOrvL2(const L2UpdateMsg &update, bool fullSync,
                                                         bool deferStaleRemoval) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  // An update may carry either part, both or neither. With neither, nothing is checked or changed,
  // no observer is called and the result is true.
  bool vni = update.mapping_update_size() > 0;
  bool routing = update.routing_vtep_update_size() > 0;
  VniPlan vniPlan;
  RoutingPlan routingPlan;
  // Both parts are checked before either is applied, so that a mixed
  // update is taken or refused whole.
  if ((vni && !CheckRemoteVni(update, fullSync, &vniPlan)) ||
      (routing && !CheckRemoteRouting(update, fullSync, &routingPlan))) {
    DumpRemoteCache();
    return false;
  }
  L2UpdateMsg delta;
  if (vni) {
    VNIBaseAtomicUpdateRemoteL2CacheByOrvL2(update, vniPlan, fullSync, deferStaleRemoval, &delta);
  }
  if (routing) {
    // Added to the VNI part's delta rather than replacing it, so that the
    // observers hear of both parts of a mixed update.
    RoutingDomainBaseAtomicUpdateRemoteL2CacheByOrvL2(update, routingPlan, fullSync, &delta);
  }
  // Observers are called last, when both parts are in the cache, so one that queries the table
  // from its callback finds the state the delta describes.
  Notify(remoteObservers_, true, delta);
  return true;
}

bool StateCacheL2Table::CheckRemoteVni(const L2UpdateMsg &update, bool fullSync, VniPlan *plan) const {
  static const char kPart[] = "VNIBaseAtomicUpdateRemoteL2CacheByOrvL2";
  if (!EveryItemNamesAnOp(update.mapping_update())) {
    LogRejected(kPart, kNoOpText, update);
    return false;
  }
  // The caller comes here only with at least one mapping update, so index 0 exists. If that one
  // has no vn_instance, this reads a default, and the first pass of the loop refuses the update
  // before the value is used.
  const uint32_t vni = update.mapping_update(0).vn_instance().vni();
  bool hasEntry = false;
  bool allAdd = true;
  plan->values.resize(update.mapping_update_size());
  for (int m = 0; m < update.mapping_update_size(); ++m) {
    const pb::L2MappingUpdateMsg &mu = update.mapping_update(m);
    if (!mu.has_vn_instance()) {
      LogRejected(kPart, "a mapping update has no vn_instance", update);
      return false;
    }
    if (mu.vn_instance().vni() != vni) {
      LogRejected(kPart, "mapping updates name different VNIs", update);
      return false;
    }
    if (!mu.has_type()) {
      if (mu.items_size() == 0) {
        LogRejected(kPart, "a VNI entry without items", update);
        return false;
      }
      hasEntry = true;
    }
    for (const pb::L2UpdateMappingItemMsg &item : mu.items()) {
      // The items of a VNI entry count here too, although they have no value to encode. A new VNI
      // therefore needs ADD on its entry as well as on its properties.
      allAdd = allAdd && IsAdd(item);
      if (mu.has_type()) {
        PropertyValue v;
        if (!MakePropertyValue(mu.type(), item, &v)) {
          LogRejected(kPart, "an item value cannot be encoded", update);
          return false;
        }
        plan->values[m].push_back(std::move(v));
      }
    }
  }
  const auto &byVni = remoteCache_.get<ByVni>();
  // Any row of the VNI makes it an existing one. Whether the update is a full sync plays no part
  // in this: a new VNI is created in the same way from either kind.
  plan->creation = byVni.find(boost::make_tuple(uint32_t(VNI_BASED), vni)) == byVni.end();
  if (plan->creation) {
    if (!allAdd) {
      LogRejected(kPart, "a new VNI with an item that is not an ADD", update);
      return false;
    }
    if (!hasEntry) {
      LogRejected(kPart, "a new VNI without its VNI entry", update);
      return false;
    }
    return true;
  }
  PresenceOverlay overlay(remoteCache_);
  // The apply step reads the VNI's current version from its entry row and dereferences the result
  // without a test. This check is what guarantees that the row is there.
  if (!overlay.Present(vni, 0, std::string())) {
    LogRejected(kPart, "the VNI has rows but no VNI entry", update);
    return false;
  }
  for (int m = 0; m < update.mapping_update_size(); ++m) {
    const pb::L2MappingUpdateMsg &mu = update.mapping_update(m);
    if (!mu.has_type()) {
      // A delta may carry a VNI entry only when it creates the VNI, a case that has already
      // returned above. For an existing VNI, only a full sync may repeat the entry.
      if (!fullSync) {
        LogRejected(kPart, "a delta update with a VNI entry", update);
        return false;
      }
      continue;
    }
    for (int i = 0; i < mu.items_size(); ++i) {
      // Uses the bytes encoded in the first loop, so that check and apply look for exactly the
      // same value. One failing item refuses the whole update, which is still possible because no
      // row has changed yet.
      ItemCheck check = ReplayItem(overlay, fullSync, vni, mu.type(), plan->values[m][i].bytes, IsAdd(mu.items(i)));
      if (check == kFullSyncNotAdd) {
        LogRejected(kPart, kFullSyncNotAddText, update);
        return false;
      }
      if (check == kDelMissing) {
        LogDelNonExisting(kPart, 22, update);
        return false;
      }
    }
  }
  return true;
}

namespace {

// The VNI entry is built with type 0 and an empty PropertyValue, and lookups for it use that same
// pair. The version must be the one the VNI has, or is moving to, since a full sync finds stale
// rows by version.
L2CacheEntry VniRow(uint32_t vni, uint32_t switchId, uint32_t type, const PropertyValue &value, uint32_t version) {
  L2CacheEntry row;
  row.kind = VNI_BASED;
  row.vni = vni;
  row.switchId = switchId;
  row.propertyType = type;
  row.propertyValue = value.bytes;
  row.propertyValueKey = value.key;
  row.fullsyncVersion = version;
  return row;
}

// Gives every row of index I in [range) the version and clears its mark.
// (Collected first: each change may move the row within the range.)
template <typename Iterator>
void ConfirmRange(L2Rows &cache, std::pair<Iterator, Iterator> range, uint32_t version) {
  // A single row needs no list: the range is not read again after the change. An empty range falls
  // through to the loops below, which then do nothing.
  if (range.first != range.second && std::next(range.first) == range.second) {
    cache.SetVersion(range.first, version);
    return;
  }
  std::vector<Cache::const_iterator> rows;
  for (auto it = range.first; it != range.second; ++it) {
    rows.push_back(cache.Set().project<0>(it));
  }
  for (Cache::const_iterator it : rows) {
    cache.SetVersion(it, version);
  }
}

}  // namespace

// Finds the entry to which a DEL can be added, so that one type of one VNI need not be spread over
// many entries. Untyped entries never match, whatever type is asked for. The pointer belongs to
// the message, and null means that the caller has to add an entry.
pb::L2MappingUpdateMsg *FirstMappingUpdateOf(pb::L2UpdateMsg *msg, uint32_t vni, uint32_t type) {
  for (pb::L2MappingUpdateMsg &mu : *msg->mutable_mapping_update()) {
    if (mu.has_type() && static_cast<uint32_t>(mu.type()) == type && mu.vn_instance().vni() == vni) {
      return &mu;
    }
  }
  return nullptr;
}

pb::L2MappingUpdateMsg *AddMappingUpdate(pb::L2UpdateMsg *msg, uint32_t vni, uint32_t switchId, uint32_t type) {
  pb::L2MappingUpdateMsg *mu = msg->add_mapping_update();
  mu->mutable_vn_instance()->set_vni(vni);
  mu->mutable_vn_instance()->set_transport_switch_id(switchId);
  // Type 0 exists only in the rows. In a message a VNI entry is recognised by having no type at
  // all, so the field must stay unset.
  if (type != 0) {
    mu->set_type(static_cast<pb::L2MappingUpdateMsg::Type>(type));
  }
  return mu;
}

void AddDelItem(pb::L2MappingUpdateMsg *mu, const L2CacheEntry &row) {
  pb::L2UpdateMappingItemMsg *item = mu->add_items();
  item->set_op(pb::L2UpdateMappingItemMsg::DEL);
  // A VNI entry row has no value to decode, so its item carries only the DEL. If a stored value
  // does not parse, the error is logged and the item stays in the message.
  if (row.propertyType != 0 && !DecodeL2PropertyValue(row.propertyType, row.propertyValue, item)) {
    VANTIC_LOG(LVL_ERROR, "stored L2 value of vni %1, pType %2 does not parse", LogArg::FromUInt(row.vni),
               LogArg::FromUInt(row.propertyType))
        .AddTag("errorCode:LCP00020");
  }
}

// Fails only when the value cannot be encoded. A type for which no key can be derived is merely
// logged: the row is still stored and is found by its bytes.
bool MakePropertyValue(uint32_t type, const pb::L2UpdateMappingItemMsg &item, PropertyValue *out) {
  if (!EncodeL2PropertyValue(type, item, &out->bytes)) {
    return false;
  }
  bool known = false;
  out->key = L2PropertyValueKey(type, item, &known);
  if (!known) {
    VANTIC_LOG(LVL_VERBOSE, "GetL2PropertyValueKeyFromString: invalid property type %1", LogArg::FromUInt(type));
  }
  return true;
}

void StateCacheL2Table::VNIBaseAtomicUpdateRemoteL2CacheByOrvL2(const L2UpdateMsg &update, const VniPlan &plan,
                                                                bool fullSync, bool deferStaleRemoval,
                                                                L2UpdateMsg *delta) {
  const pb::VnInstanceMsg &vn = update.mapping_update(0).vn_instance();
  const uint32_t vni = vn.vni();
  const uint32_t switchId = vn.transport_switch_id();
  auto &byValue = remoteCache_.get<ByValue>();
  if (plan.creation) {
    VANTIC_LOG(LVL_VERBOSE, "VNI creation: %1", LogArg::FromUInt(vni));
    for (int m = 0; m < update.mapping_update_size(); ++m) {
      const pb::L2MappingUpdateMsg &mu = update.mapping_update(m);
      if (!mu.has_type()) {
        // A new VNI starts at version 0, and its entry row must be inserted with the rest, because
        // later updates read the version from it.
        remoteCache_.Insert(VniRow(vni, switchId, 0, PropertyValue(), 0));
        continue;
      }
      for (const PropertyValue &v : plan.values[m]) {
        remoteCache_.Insert(VniRow(vni, switchId, mu.type(), v, 0));
      }
    }
    // Everything is new, so the mapping updates go to the observers as received. The VNI part is
    // the first to fill the delta, so this copy overwrites nothing.
    delta->mutable_mapping_update()->CopyFrom(update.mapping_update());
    return;
  }
  auto marker = byValue.find(boost::make_tuple(uint32_t(VNI_BASED), vni, 0u, std::string()));
  // Copied before any row changes, because a full sync moves this very row to the next version and
  // still needs the old number to find what is stale.
  uint32_t version = marker->fullsyncVersion;
  VANTIC_LOG(LVL_VERBOSE, "VNI version: %1", LogArg::FromUInt(version));

  if (!fullSync) {
    VANTIC_LOG(LVL_VERBOSE, "VNI delta update: %1", LogArg::FromUInt(vni));
    L2UpdateMsg temp;
    bool changed = false;
    for (int m = 0; m < update.mapping_update_size(); ++m) {
      const pb::L2MappingUpdateMsg &mu = update.mapping_update(m);
      pb::L2MappingUpdateMsg *out = temp.add_mapping_update();
      out->set_type(mu.type());
      out->mutable_vn_instance()->CopyFrom(mu.vn_instance());
      for (int i = 0; i < mu.items_size(); ++i) {
        const PropertyValue &v = plan.values[m][i];
        auto range = byValue.equal_range(boost::make_tuple(uint32_t(VNI_BASED), vni, uint32_t(mu.type()), v.bytes));
        bool found = range.first != range.second;
        if (!found) {
          // The check let only ADDs through here.
          VANTIC_LOG(LVL_VERBOSE, "add property: %1", LogArg::FromInt(mu.type()));
          // A row added by a delta takes the VNI's current version. The next full sync then treats
          // it like the others: it confirms the row or finds it stale.
          remoteCache_.Insert(VniRow(vni, switchId, mu.type(), v, version));
          out->add_items()->CopyFrom(mu.items(i));
          changed = true;
        } else if (IsAdd(mu.items(i))) {
          VANTIC_LOG(LVL_VERBOSE, "delta update existing property: %1", LogArg::FromInt(mu.type()));
          // This clears the mark of a row that a deferred full sync had left to the timer.
          // Example: the row is marked at version 3, the VNI is at 4, and a delta adds the value
          // again. The row moves to 4 and is no longer due for removal. Observers are not told,
          // since the deferral had not announced a removal.
          ConfirmRange(remoteCache_, range, version);
        } else {
          while (range.first != range.second) {
            VANTIC_LOG(LVL_VERBOSE, "remove property: %1", LogArg::FromInt(mu.type()));
            range.first = remoteCache_.Erase(range.first);
          }
          out->add_items()->CopyFrom(mu.items(i));
          changed = true;
        }
      }
    }
    // An update that only repeats held rows leaves the delta empty. If anything changed, all of
    // temp goes out, so an entry whose own items changed nothing may be passed on without items.
    if (changed) {
      delta->mutable_mapping_update()->MergeFrom(temp.mapping_update());
    }
    return;
  }

  // Each full sync moves the VNI one version on. Example: all rows are at 0 after creation. The
  // first full sync puts each row it names at 1 and inserts new ones at 1, so whatever is still at
  // 0 was not named.
  const uint32_t newVersion = version + 1;
  VANTIC_LOG(LVL_VERBOSE, "VNI fullSync: %1, version is %2", LogArg::FromUInt(vni), LogArg::FromUInt(newVersion));
  for (int m = 0; m < update.mapping_update_size(); ++m) {
    const pb::L2MappingUpdateMsg &mu = update.mapping_update(m);
    if (!mu.has_type()) {
      ConfirmRange(remoteCache_, byValue.equal_range(boost::make_tuple(uint32_t(VNI_BASED), vni, 0u, std::string())),
                   newVersion);
      continue;
    }
    // Added before it is known whether anything of this type is new. The removals further down
    // look for an entry of the same type and put their DEL items into it.
    pb::L2MappingUpdateMsg *out = delta->add_mapping_update();
    out->set_type(mu.type());
    out->mutable_vn_instance()->CopyFrom(mu.vn_instance());
    for (int i = 0; i < mu.items_size(); ++i) {
      const PropertyValue &v = plan.values[m][i];
      auto range = byValue.equal_range(boost::make_tuple(uint32_t(VNI_BASED), vni, uint32_t(mu.type()), v.bytes));
      if (range.first != range.second) {
        ConfirmRange(remoteCache_, range, newVersion);
        continue;
      }
      VANTIC_LOG(LVL_VERBOSE, "add property: %1", LogArg::FromInt(mu.type()));
      remoteCache_.Insert(VniRow(vni, switchId, mu.type(), v, newVersion));
      out->add_items()->CopyFrom(mu.items(i));
    }
  }

  // Only rows at exactly the previous version are stale: what an earlier
  // deferred full sync kept stays for the timer.
  auto &byVersion = remoteCache_.get<ByVniVersion>();
  // The range must be taken after the loop above, when confirmed rows have already left the old
  // version. Taken earlier, it would include rows that the update has just named.
  auto range = byVersion.equal_range(boost::make_tuple(uint32_t(VNI_BASED), vni, version));
  bool marked = false;
  if (deferStaleRemoval) {
    // The time is read once, so all rows left out by the same full sync carry the same mark. They
    // stay in the cache, and no DEL goes into the delta for them here.
    boost::posix_time::ptime now = env_.now();
    for (auto it = range.first; it != range.second; ++it) {
      VANTIC_LOG(LVL_INFO, "timeout L2 fullSync removal item vni %1, pType %2", LogArg::FromUInt(vni),
                 LogArg::FromUInt(it->propertyType));
      remoteCache_.SetStale(it, now);
      marked = true;
    }
  } else {
    while (range.first != range.second) {
      const L2CacheEntry &row = *range.first;
      pb::L2MappingUpdateMsg *mu = nullptr;
      if (row.propertyType != 0) {
        mu = FirstMappingUpdateOf(delta, vni, row.propertyType);
      }
      if (mu == nullptr) {
        mu = AddMappingUpdate(delta, vni, switchId, row.propertyType);
      }
      // The item is built before the erase because 'row' refers to the element in the cache and is
      // gone afterwards.
      AddDelItem(mu, row);
      VANTIC_LOG(LVL_INFO, "remote L2 fullSync removal item vni %1", LogArg::FromUInt(vni));
      range.first = remoteCache_.Erase(range.first);
    }
  }
  // Without a marked row there is nothing to expire, so the timer is not started.
  if (marked) {
    VANTIC_LOG(LVL_VERBOSE, "remote L2 trigger timer");
    env_.startExpiryTimer(kExpiryIntervalUs);
  }
}

bool StateCacheL2Table::CheckRemoteRouting(const L2UpdateMsg &update, bool fullSync, RoutingPlan *plan) const {
  static const char kPart[] = "RoutingDomainBaseAtomicUpdateRemoteL2CacheByOrvL2";
  if (!EveryItemNamesAnOp(update.routing_vtep_update())) {
    LogRejected(kPart, kNoOpText, update);
    return false;
  }
  const pb::L2RoutingVtepUpdateMsg &first = update.routing_vtep_update(0);
  if (!first.has_routing_domain_id()) {
    LogRejected(kPart, "a routing-VTEP update has no routing_domain_id", update);
    return false;
  }
  plan->id = Encode(first.routing_domain_id());
  bool allAdd = true;
  plan->values.resize(update.routing_vtep_update_size());
  for (int r = 0; r < update.routing_vtep_update_size(); ++r) {
    const pb::L2RoutingVtepUpdateMsg &ru = update.routing_vtep_update(r);
    if (!ru.has_routing_domain_id() || Encode(ru.routing_domain_id()) != plan->id) {
      LogRejected(kPart, "routing-VTEP updates name different routing domains", update);
      return false;
    }
    for (const pb::L2UpdateRoutingVtepItemMsg &item : ru.items()) {
      allAdd = allAdd && IsAdd(item);
      plan->values[r].push_back(item.has_vtep() ? Encode(item.vtep()) : std::string());
    }
  }
  const auto &byRouting = remoteCache_.get<ByRouting>();
  // Any row of the domain makes it an existing one. Routing rows have no counterpart to the VNI
  // entry, so a domain whose last row was removed counts as new the next time.
  plan->creation = byRouting.find(boost::make_tuple(uint32_t(ROUTING_DOMAIN_BASED), plan->id)) == byRouting.end();
  if (plan->creation) {
    if (!allAdd) {
      LogRejected(kPart, "a new routing domain with an item that is not an ADD", update);
      return false;
    }
    return true;
  }
  const auto &byValue = remoteCache_.get<ByRoutingValue>();
  // The checks above tie the update to one routing domain, so the encoded value alone is enough as
  // key. As in PresenceOverlay, a value that is not in the map is looked up in the cache.
  std::map<std::string, bool> overlay;
  for (int r = 0; r < update.routing_vtep_update_size(); ++r) {
    const pb::L2RoutingVtepUpdateMsg &ru = update.routing_vtep_update(r);
    for (int i = 0; i < ru.items_size(); ++i) {
      const pb::L2UpdateRoutingVtepItemMsg &item = ru.items(i);
      const std::string &value = plan->values[r][i];
      // In a full sync, an item without a VTEP can only confirm a row whose value is empty. The
      // apply step inserts nothing for it, so there is no presence to check.
      if (fullSync && !item.has_vtep()) {
        continue;
      }
      auto o = overlay.find(value);
      bool present =
          o != overlay.end()
              ? o->second
              : byValue.find(boost::make_tuple(uint32_t(ROUTING_DOMAIN_BASED), plan->id, value)) != byValue.end();
      bool add = IsAdd(item);
      if (fullSync) {
        // Example for a domain that holds only A: a full sync with ADD A and ADD B passes, one
        // with ADD A and DEL B is refused. A DEL of A would pass and confirm A, because a full
        // sync treats a held row it names as confirmed.
        if (!present && !add) {
          LogRejected(kPart, kFullSyncNotAddText, update);
          return false;
        }
        overlay[value] = true;
      } else if (present) {
        if (item.op() == pb::L2UpdateRoutingVtepItemMsg::DEL) {
          overlay[value] = false;
        }
      } else if (add) {
        overlay[value] = true;
      } else {
        LogDelNonExisting(kPart, 23, update);
        return false;
      }
    }
  }
  return true;
}

namespace {

L2CacheEntry RoutingRow(const std::string &id, const std::string &value, uint32_t version) {
  L2CacheEntry row;
  row.kind = ROUTING_DOMAIN_BASED;
  row.routingDomainId = id;
  row.propertyValue = value;
  row.fullsyncVersion = version;
  return row;
}

}  // namespace

void StateCacheL2Table::RoutingDomainBaseAtomicUpdateRemoteL2CacheByOrvL2(const L2UpdateMsg &update,
                                                                          const RoutingPlan &plan, bool fullSync,
                                                                          L2UpdateMsg *delta) {
  const std::string idText = IdText(plan.id);
  if (plan.creation) {
    VANTIC_LOG(LVL_VERBOSE, "Routing domain creation: %1", LogArg::FromString(idText));
    for (int r = 0; r < update.routing_vtep_update_size(); ++r) {
      for (const std::string &value : plan.values[r]) {
        remoteCache_.Insert(RoutingRow(plan.id, value, 0));
      }
    }
    delta->mutable_routing_vtep_update()->MergeFrom(update.routing_vtep_update());
    return;
  }
  auto &byRouting = remoteCache_.get<ByRouting>();
  auto &byValue = remoteCache_.get<ByRoutingValue>();
  auto first = byRouting.find(boost::make_tuple(uint32_t(ROUTING_DOMAIN_BASED), plan.id));
  // Any row of the domain will do. Deltas insert at the version they read here, and a full sync
  // erases what stays at the old one, so the rows share one version. The VNI part has to ask its
  // entry row instead, since deferred rows may linger at older versions.
  uint32_t version = first->fullsyncVersion;
  VANTIC_LOG(LVL_VERBOSE, "Routing domain version: %1", LogArg::FromUInt(version));
  L2UpdateMsg temp;
  // One entry collects the changes of all routing-VTEP updates, since they name the same domain.
  // It is built in temp so that it can be dropped when it stays empty.
  pb::L2RoutingVtepUpdateMsg *out = temp.add_routing_vtep_update();
  out->mutable_routing_domain_id()->CopyFrom(update.routing_vtep_update(0).routing_domain_id());

  if (!fullSync) {
    VANTIC_LOG(LVL_VERBOSE, "Routing domain delta update: %1", LogArg::FromString(idText));
    for (int r = 0; r < update.routing_vtep_update_size(); ++r) {
      const pb::L2RoutingVtepUpdateMsg &ru = update.routing_vtep_update(r);
      for (int i = 0; i < ru.items_size(); ++i) {
        const std::string &value = plan.values[r][i];
        // An ADD of a held value matches neither branch below and is not passed on. No version
        // needs refreshing either: the row is already at the domain's version, and routing rows
        // are not marked for a deferred removal.
        auto range = byValue.equal_range(boost::make_tuple(uint32_t(ROUTING_DOMAIN_BASED), plan.id, value));
        if (range.first == range.second) {
          VANTIC_LOG(LVL_VERBOSE, "add property: %1", LogArg::FromString(idText));
          remoteCache_.Insert(RoutingRow(plan.id, value, version));
          out->add_items()->CopyFrom(ru.items(i));
        } else if (ru.items(i).op() == pb::L2UpdateRoutingVtepItemMsg::DEL) {
          while (range.first != range.second) {
            VANTIC_LOG(LVL_VERBOSE, "remove property: %1", LogArg::FromString(idText));
            range.first = remoteCache_.Erase(range.first);
          }
          out->add_items()->CopyFrom(ru.items(i));
        }
      }
    }
  } else {
    const uint32_t newVersion = version + 1;
    VANTIC_LOG(LVL_VERBOSE, "RoutingDomain fullSync: %1, version is %2", LogArg::FromString(idText),
               LogArg::FromUInt(newVersion));
    for (int r = 0; r < update.routing_vtep_update_size(); ++r) {
      const pb::L2RoutingVtepUpdateMsg &ru = update.routing_vtep_update(r);
      for (int i = 0; i < ru.items_size(); ++i) {
        const pb::L2UpdateRoutingVtepItemMsg &item = ru.items(i);
        if (!item.has_vtep()) {
          auto range = byRouting.equal_range(boost::make_tuple(uint32_t(ROUTING_DOMAIN_BASED), plan.id));
          for (auto it = range.first; it != range.second; ++it) {
            if (it->propertyValue.empty()) {
              // The version change may move the row within the index being walked, so the loop
              // stops at once instead of stepping on from this iterator.
              remoteCache_.SetVersion(it, newVersion);
              break;
            }
          }
          continue;
        }
        const std::string &value = plan.values[r][i];
        auto range = byValue.equal_range(boost::make_tuple(uint32_t(ROUTING_DOMAIN_BASED), plan.id, value));
        if (range.first != range.second) {
          ConfirmRange(remoteCache_, range, newVersion);
          continue;
        }
        VANTIC_LOG(LVL_VERBOSE, "add property: %1", LogArg::FromString(idText));
        remoteCache_.Insert(RoutingRow(plan.id, value, newVersion));
        out->add_items()->CopyFrom(item);
      }
    }
    auto &byVersion = remoteCache_.get<ByRoutingVersion>();
    // Taken after the confirmations, so only values that the full sync did not name are left at
    // the old version. They are erased at once even if the caller asked for a deferred removal,
    // which applies to the VNI part only.
    auto range = byVersion.equal_range(boost::make_tuple(uint32_t(ROUTING_DOMAIN_BASED), plan.id, version));
    while (range.first != range.second) {
      pb::L2UpdateRoutingVtepItemMsg *item = out->add_items();
      item->set_op(pb::L2UpdateRoutingVtepItemMsg::DEL);
      if (!item->mutable_vtep()->ParseFromString(range.first->propertyValue)) {
        // A value that does not parse goes out as a DEL without a VTEP, so that no half-read
        // message reaches the observers. The row is erased all the same.
        item->clear_vtep();
      }
      VANTIC_LOG(LVL_INFO, "remote L2 fullSync removal item routing %1", LogArg::FromString(idText));
      range.first = remoteCache_.Erase(range.first);
    }
  }
  if (out->items_size() > 0) {
    delta->mutable_routing_vtep_update()->MergeFrom(temp.routing_vtep_update());
  }
}

// ---- Local update ----

void StateCacheL2Table::AtomicUpdateLocalL2CacheByOrvL2(const L2UpdateMsg &update, bool fullSync) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  bool vni = update.mapping_update_size() > 0;
  bool routing = update.routing_vtep_update_size() > 0;
  VniPlan plan;
  if (vni && !CheckLocalVni(update, fullSync, &plan)) {
    DumpLocalCache();
    return;
  }
  // Leaving out items is not a refusal: the cache is dumped for the log and the update goes on
  // with the rest.
  if (plan.anySkipped) {
    DumpLocalCache();
  }
  // Checked before the VNI part is applied, so a refused routing part also holds back the mapping
  // updates. The method returns nothing, so only the log tells of a refusal.
  if (routing && !CheckLocalRouting(update, fullSync)) {
    return;
  }
  L2UpdateMsg delta;
  if (vni) {
    VNIBaseAtomicUpdateLocalL2CacheByOrvL2(update, plan, fullSync, &delta);
  }
  if (routing) {
    RoutingDomainBaseAtomicUpdateLocalL2CacheByOrvL2(update, fullSync, &delta);
  }
  Notify(localObservers_, false, delta);
}

bool StateCacheL2Table::CheckLocalVni(const L2UpdateMsg &update, bool fullSync, VniPlan *plan) const {
  static const char kPart[] = "VNIBaseAtomicUpdateLocalL2CacheByOrvL2";
  if (!EveryItemNamesAnOp(update.mapping_update())) {
    LogRejected(kPart, kNoOpText, update);
    return false;
  }
  plan->values.resize(update.mapping_update_size());
  for (int m = 0; m < update.mapping_update_size(); ++m) {
    const pb::L2MappingUpdateMsg &mu = update.mapping_update(m);
    if (!mu.has_vn_instance()) {
      LogRejected(kPart, "a mapping update has no vn_instance", update);
      return false;
    }
    if (!mu.has_type()) {
      // An entry's first item says whether the VNI is joined or left, and both the check and the
      // apply step read it without testing the count. This test makes that possible.
      if (mu.items_size() == 0) {
        LogRejected(kPart, "a VNI entry without items", update);
        return false;
      }
      continue;
    }
    for (const pb::L2UpdateMappingItemMsg &item : mu.items()) {
      PropertyValue v;
      if (!MakePropertyValue(mu.type(), item, &v)) {
        LogRejected(kPart, "an item value cannot be encoded", update);
        return false;
      }
      plan->values[m].push_back(std::move(v));
    }
  }
  PresenceOverlay overlay(localCache_);
  plan->skipped.resize(update.mapping_update_size());
  // An item the cache cannot apply is left out with its error line; the
  // others apply, each against what the items before it left.
  auto skip = [plan](int m, int i) {
    plan->skipped[m][i] = 1;
    plan->anySkipped = true;
  };
  for (int m = 0; m < update.mapping_update_size(); ++m) {
    const pb::L2MappingUpdateMsg &mu = update.mapping_update(m);
    const uint32_t vni = mu.vn_instance().vni();
    // Sized before any skip, so the apply step can index it freely: one flag per item for a typed
    // update, a single flag for a VNI entry.
    plan->skipped[m].assign(mu.has_type() ? mu.items_size() : 1, 0);
    if (!mu.has_type()) {
      bool present = overlay.Present(vni, 0, std::string());
      if (fullSync) {
        overlay.Set(vni, 0, std::string(), true);
      } else if (IsAdd(mu.items(0))) {
        // Joining a VNI that is already held is an error here, unlike an ADD of a held property,
        // which passes. A leave followed by a join in the same update is fine, because the leave
        // has cleared the overlay.
        if (present) {
          VANTIC_LOG(LVL_ERROR, "add duplicated vni entry: %1", LogArg::FromUInt(vni)).AddTag("errorCode:LCP00020");
          skip(m, 0);
          continue;
        }
        overlay.Set(vni, 0, std::string(), true);
      } else {
        if (!present) {
          VANTIC_LOG(LVL_ERROR, "leave non-existing vni entry: %1", LogArg::FromUInt(vni)).AddTag("errorCode:LCP00020");
          skip(m, 0);
          continue;
        }
        // Mirrors the apply step, which erases every row of the VNI. A DEL of one of its
        // properties later in the same update is then found missing and left out.
        overlay.ClearVni(vni);
      }
      continue;
    }
    for (int i = 0; i < mu.items_size(); ++i) {
      ItemCheck check = ReplayItem(overlay, fullSync, vni, mu.type(), plan->values[m][i].bytes, IsAdd(mu.items(i)));
      if (check == kFullSyncNotAdd) {
        LogRejected(kPart, kFullSyncNotAddText, update);
        return false;
      }
      if (check == kDelMissing) {
        VANTIC_LOG(LVL_ERROR, "delete non-existing vni entry: %1", LogArg::FromUInt(vni)).AddTag("errorCode:LCP00020");
        skip(m, i);
      }
    }
  }
  return true;
}

void StateCacheL2Table::VNIBaseAtomicUpdateLocalL2CacheByOrvL2(const L2UpdateMsg &update, const VniPlan &plan,
                                                               bool fullSync, L2UpdateMsg *delta) {
  auto &byValue = localCache_.get<ByValue>();
  auto &byVni = localCache_.get<ByVni>();
  if (!fullSync) {
    VANTIC_LOG(LVL_VERBOSE, "delta update: %1", LogArg::FromString(MaskedShortLogText(update)));
    // The local cache has one version for the whole table, not one for each VNI. Rows added by a
    // delta take the current one, so that the next full sync confirms or removes them.
    const uint32_t version = localFullsyncVersion_;
    for (int m = 0; m < update.mapping_update_size(); ++m) {
      const pb::L2MappingUpdateMsg &mu = update.mapping_update(m);
      const uint32_t vni = mu.vn_instance().vni();
      const uint32_t switchId = mu.vn_instance().transport_switch_id();
      if (!mu.has_type()) {
        if (plan.skipped[m][0]) {
          continue;
        }
        if (IsAdd(mu.items(0))) {
          VANTIC_LOG(LVL_VERBOSE, "add vni entry: %1", LogArg::FromUInt(vni));
          localCache_.Insert(VniRow(vni, switchId, 0, PropertyValue(), version));
        } else {
          // Leaving removes the VNI's properties along with its entry. Observers get only the DEL
          // of the entry, with no DEL for each property, and have to conclude the rest.
          auto range = byVni.equal_range(boost::make_tuple(uint32_t(VNI_BASED), vni));
          while (range.first != range.second) {
            VANTIC_LOG(LVL_VERBOSE, "remove vni entry: %1", LogArg::FromUInt(vni));
            range.first = localCache_.Erase(range.first);
          }
        }
        continue;
      }
      for (int i = 0; i < mu.items_size(); ++i) {
        if (plan.skipped[m][i]) {
          continue;
        }
        const PropertyValue &v = plan.values[m][i];
        auto range = byValue.equal_range(boost::make_tuple(uint32_t(VNI_BASED), vni, uint32_t(mu.type()), v.bytes));
        // An ADD of a held value changes no row. It is still passed on below, unlike in the remote
        // delta update, which reports only what changed.
        if (range.first == range.second) {
          VANTIC_LOG(LVL_VERBOSE, "add property: %1", LogArg::FromInt(mu.type()));
          localCache_.Insert(VniRow(vni, switchId, mu.type(), v, version));
        } else if (mu.items(i).op() == pb::L2UpdateMappingItemMsg::DEL) {
          while (range.first != range.second) {
            VANTIC_LOG(LVL_VERBOSE, "remove property: %1", LogArg::FromInt(mu.type()));
            range.first = localCache_.Erase(range.first);
          }
        }
      }
    }
    if (!plan.anySkipped) {
      delta->mutable_mapping_update()->MergeFrom(update.mapping_update());
      return;
    }
    // What was left out is not passed on as a change either.
    for (int m = 0; m < update.mapping_update_size(); ++m) {
      const pb::L2MappingUpdateMsg &mu = update.mapping_update(m);
      if (!mu.has_type()) {
        if (!plan.skipped[m][0]) {
          *delta->add_mapping_update() = mu;
        }
        continue;
      }
      pb::L2MappingUpdateMsg *kept = delta->add_mapping_update();
      kept->set_type(mu.type());
      *kept->mutable_vn_instance() = mu.vn_instance();
      for (int i = 0; i < mu.items_size(); ++i) {
        if (!plan.skipped[m][i]) {
          *kept->add_items() = mu.items(i);
        }
      }
      // An entry without items has nothing to report, so it is taken off the end again. Example:
      // of two DELs in one entry, one skipped, the entry goes out with the other. With both
      // skipped, it does not go out.
      if (kept->items_size() == 0) {
        delta->mutable_mapping_update()->RemoveLast();
      }
    }
    return;
  }

  // The counter moves only when a full sync has mapping updates. One that carries just a routing
  // part does not reach this method and leaves all rows in place.
  const uint32_t version = ++localFullsyncVersion_;
  VANTIC_LOG(LVL_VERBOSE, "local l2 fullSync version is %1", LogArg::FromUInt(version));
  for (int m = 0; m < update.mapping_update_size(); ++m) {
    const pb::L2MappingUpdateMsg &mu = update.mapping_update(m);
    const uint32_t vni = mu.vn_instance().vni();
    const uint32_t switchId = mu.vn_instance().transport_switch_id();
    if (!mu.has_type()) {
      auto range = byValue.equal_range(boost::make_tuple(uint32_t(VNI_BASED), vni, 0u, std::string()));
      if (range.first != range.second) {
        // A row that is already held only gets the new version, and nothing goes into the delta.
        // Observers hear of what is new or gone, not of what was confirmed.
        ConfirmRange(localCache_, range, version);
      } else {
        localCache_.Insert(VniRow(vni, switchId, 0, PropertyValue(), version));
        AddMappingUpdate(delta, vni, switchId, 0)->add_items()->CopyFrom(mu.items(0));
      }
      continue;
    }
    for (int i = 0; i < mu.items_size(); ++i) {
      const PropertyValue &v = plan.values[m][i];
      auto range = byValue.equal_range(boost::make_tuple(uint32_t(VNI_BASED), vni, uint32_t(mu.type()), v.bytes));
      if (range.first != range.second) {
        ConfirmRange(localCache_, range, version);
        continue;
      }
      VANTIC_LOG(LVL_VERBOSE, "add property: %1", LogArg::FromInt(mu.type()));
      localCache_.Insert(VniRow(vni, switchId, mu.type(), v, version));
      AddMappingUpdate(delta, vni, switchId, mu.type())->add_items()->CopyFrom(mu.items(i));
    }
  }
  auto &byVersion = localCache_.get<ByVersion>();
  // The range spans all VNIs, so a VNI that the full sync did not name loses all its rows.
  // Example: the counter goes from 4 to 5, named rows move to 5, and what is still at 4 is erased.
  // The subtraction is unsigned, so it also finds the previous version after a wrap to 0.
  auto range = byVersion.equal_range(boost::make_tuple(uint32_t(VNI_BASED), version - 1));
  while (range.first != range.second) {
    const L2CacheEntry &row = *range.first;
    pb::L2MappingUpdateMsg *mu =
        row.propertyType != 0 ? FirstMappingUpdateOf(delta, row.vni, row.propertyType) : nullptr;
    if (mu == nullptr) {
      mu = AddMappingUpdate(delta, row.vni, row.switchId, row.propertyType);
    }
    // Built before the erase, while 'row' still refers to a live element. The VNI and switch id
    // come from the row, since the update may not mention its VNI at all.
    AddDelItem(mu, row);
    range.first = localCache_.Erase(range.first);
  }
}

bool StateCacheL2Table::CheckLocalRouting(const L2UpdateMsg &update, bool fullSync) const {
  static const char kPart[] = "RoutingDomainBaseAtomicUpdateLocalL2CacheByOrvL2";
  if (!EveryItemNamesAnOp(update.routing_vtep_update())) {
    LogRejected(kPart, kNoOpText, update);
    return false;
  }
  for (const pb::L2RoutingVtepUpdateMsg &ru : update.routing_vtep_update()) {
    if (ru.has_routing_domain_id()) {
      LogRejected(kPart, "a local routing-VTEP update names a routing domain", update);
      return false;
    }
  }
  if (fullSync) {
    // The apply step reads only the first item of the first update, so any other shape is refused
    // here.
    if (update.routing_vtep_update_size() != 1 || update.routing_vtep_update(0).items_size() != 1 ||
        !IsAdd(update.routing_vtep_update(0).items(0))) {
      LogRejected(kPart, "a full sync is not one routing-VTEP update with one ADD item", update);
      return false;
    }
    return true;
  }
  // The items are replayed on copies, so a refused update leaves the stored VTEP alone. Example
  // with A held: DEL A then ADD B passes and ends with B, and ADD B alone passes and replaces A.
  // ADD A or DEL B is refused.
  std::string dr = Encode(drVtep_);
  VtepMsg drMsg = drVtep_;
  for (const pb::L2RoutingVtepUpdateMsg &ru : update.routing_vtep_update()) {
    for (const pb::L2UpdateRoutingVtepItemMsg &item : ru.items()) {
      std::string value = Encode(item.vtep());
      bool del = item.op() == pb::L2UpdateRoutingVtepItemMsg::DEL;
      if (value == dr && del) {
        dr.clear();
        drMsg.Clear();
      } else if (value == dr) {
        VANTIC_LOG(LVL_ERROR, "add existing DR VTEP: %1, local is %2",
                   LogArg::FromString(MaskedShortLogText(item.vtep())), LogArg::FromString(MaskedShortLogText(drMsg)))
            .AddTag("errorCode:LCP00020");
        return false;
      } else if (IsAdd(item)) {
        dr = value;
        drMsg = item.vtep();
      } else {
        VANTIC_LOG(LVL_ERROR, "delete no-existing DR VTEP: %1, local is %2",
                   LogArg::FromString(MaskedShortLogText(item.vtep())), LogArg::FromString(MaskedShortLogText(drMsg)))
            .AddTag("errorCode:LCP00020");
        return false;
      }
    }
  }
  return true;
}

void StateCacheL2Table::RoutingDomainBaseAtomicUpdateLocalL2CacheByOrvL2(const L2UpdateMsg &update, bool fullSync,
                                                                         L2UpdateMsg *delta) {
  if (!fullSync) {
    for (const pb::L2RoutingVtepUpdateMsg &ru : update.routing_vtep_update()) {
      for (const pb::L2UpdateRoutingVtepItemMsg &item : ru.items()) {
        if (item.op() == pb::L2UpdateRoutingVtepItemMsg::DEL) {
          drVtep_.Clear();
        } else {
          drVtep_.CopyFrom(item.vtep());
        }
      }
    }
    delta->mutable_routing_vtep_update()->MergeFrom(update.routing_vtep_update());
    return;
  }
  const VtepMsg &vtep = update.routing_vtep_update(0).items(0).vtep();
  // The full sync confirms what is held, so the delta gets no routing part.
  if (Encode(vtep) == Encode(drVtep_)) {
    return;
  }
  pb::L2RoutingVtepUpdateMsg *out = delta->add_routing_vtep_update();
  pb::L2UpdateRoutingVtepItemMsg *del = out->add_items();
  del->set_op(pb::L2UpdateRoutingVtepItemMsg::DEL);
  // Must come before the stored VTEP is overwritten at the end. The DEL of the old one precedes
  // the ADD of the new one, so an observer that works through the items in order ends with the new
  // VTEP.
  del->mutable_vtep()->CopyFrom(drVtep_);
  pb::L2UpdateRoutingVtepItemMsg *add = out->add_items();
  add->set_op(pb::L2UpdateRoutingVtepItemMsg::ADD);
  add->mutable_vtep()->CopyFrom(vtep);
  drVtep_.CopyFrom(vtep);
}

}  // namespace Vantic
