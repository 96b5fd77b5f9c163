#include "cli/cliCommands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "ccp_lcp_config.pb.h"
#include "ccp_lcp_l2.pb.h"
#include "cli/cliJson.h"
#include "cli/hostCliUtil.h"
#include "config_entity_properties.pb.h"
#include "cpDomain/vxlan/l2App.h"
#include "framework/configMgr.h"
#include "framework/logger.h"
#include "framework/textUtil.h"
#include "msgPrint.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/ioWorker.h"
#include "orvChannel/shardingMgr.h"
#include "stateCache/l2Value.h"
#include "stateCache/stateCache.h"
#include "stateCache/stateCacheConfigTable.h"
#include "stateCache/stateCacheL2Table.h"
#include "stateCache/stateCacheRemoteSessionTable.h"

namespace Vantic {

namespace {

namespace cfg = com::dravon::orv::config;
namespace l2 = com::dravon::orv::l2;
using com::dravon::orv::UuidMsg;
using ORVChannel::LogArg;
typedef std::lock_guard<std::recursive_mutex> Guard;

CliReply Ok(const std::string &text) { return CliReply{true, text}; }
CliReply Error(const std::string &text) { return CliReply{false, text}; }
CliReply OkJson(const JsonPtr &value) { return Ok(JsonText(value)); }

enum class CopyStep { kMore, kDone, kGaveUp };

// One array of an answer: 'count' rows, row i rendered by 'row', none
// shorter than 'minRowBytes'. Rows that are still to be copied from a
// table were counted first, so that a reply the bounds refuse is refused
// before anything is copied: 'copy' then copies up to 'max' more under one
// hold of the lock and sets '*count' once they are all there; 'source'
// names the table for an answer that says the copy gave up.
struct RowArray {
  size_t count = 0;
  std::function<JsonPtr(size_t)> row;
  size_t minRowBytes = 0;
  std::function<CopyStep(size_t max, size_t *count)> copy;
  // Sets the most rows 'copy' may take in one hold.
  std::function<void(size_t rows)> bound;
  std::string source;
};

// Literal texts and arrays of rows, in order. An array renders as the
// switch library renders a JSON array, "[" and its elements joined by ","
// and "]", so the answer is the same text as when it is rendered whole.
class RowsBuild : public CliReplyBuild {
 public:
  void AddText(const std::string &text) { pieces_.push_back(Piece{text, false, RowArray()}); }
  void AddArray(RowArray rows) { pieces_.push_back(Piece{std::string(), true, std::move(rows)}); }

  // The rows are copied first, one hold of the lock a step, then rendered.
  bool Step(size_t rows) override {
    for (; copying_ < pieces_.size(); ++copying_) {
      RowArray &a = pieces_[copying_].rows;
      if (!a.copy) {
        continue;
      }
      CopyStep step = a.copy(rows, &a.count);
      if (step == CopyStep::kMore) {
        return false;
      }
      if (step == CopyStep::kGaveUp) {
        failed_ = true;
        text_ = a.source + " grew past the rows a reply may carry while it was copied, try again";
        return true;
      }
      a.copy = nullptr;
      return false;
    }
    for (; at_ < pieces_.size(); ++at_) {
      Piece &p = pieces_[at_];
      if (!p.isArray) {
        text_ += p.text;
        continue;
      }
      if (!opened_) {
        text_ += '[';
        opened_ = true;
      }
      for (; done_ < p.rows.count; ++done_, --rows) {
        if (rows == 0) {
          return false;
        }
        if (done_ > 0) {
          text_ += ',';
        }
        text_ += JsonText(p.rows.row(done_));
      }
      text_ += ']';
      opened_ = false;
      done_ = 0;
    }
    return true;
  }

  std::string &Text() override { return text_; }
  bool Failed() const override { return failed_; }

  void LimitBytes(size_t bytes) override {
    for (Piece &p : pieces_) {
      if (p.isArray && p.rows.bound) {
        p.rows.bound(bytes / std::max<size_t>(p.rows.minRowBytes, 1));
      }
    }
  }

  size_t AtLeast() const override {
    size_t n = text_.size();
    if (failed_) {
      return n;
    }
    for (size_t i = at_; i < pieces_.size(); ++i) {
      const Piece &p = pieces_[i];
      if (!p.isArray) {
        n += p.text.size();
        continue;
      }
      size_t left = i == at_ ? p.rows.count - done_ : p.rows.count;
      n += left * p.rows.minRowBytes + (i == at_ && opened_ ? 1 : 2);
    }
    return n;
  }

 private:
  struct Piece {
    std::string text;
    bool isArray;
    RowArray rows;
  };

  std::vector<Piece> pieces_;
  std::string text_;
  size_t copying_ = 0;  // the piece being copied
  bool failed_ = false;
  size_t at_ = 0;    // the piece being rendered
  size_t done_ = 0;  // rows of it rendered
  bool opened_ = false;
};

CliAnswer Build(RowArray rows) {
  std::unique_ptr<RowsBuild> b(new RowsBuild);
  b->AddArray(std::move(rows));
  return CliAnswer{CliReply(), std::move(b)};
}

size_t RenderedBytes(const JsonPtr &value) { return JsonText(value).size(); }

// Rows of 'items', shared by the rendering of each row.
template <typename T>
RowArray Rows(std::vector<T> items, JsonPtr (*render)(const T &), const T &least) {
  auto shared = std::make_shared<const std::vector<T>>(std::move(items));
  RowArray a;
  a.count = shared->size();
  a.row = [shared, render](size_t i) { return render((*shared)[i]); };
  a.minRowBytes = RenderedBytes(render(least));
  return a;
}

// The whole answer of a command that builds.
template <CliBuilder B>
CliReply Whole(const CliSources &s, const std::vector<std::string> &args) {
  CliAnswer a = B(s, args);
  if (!a.build) {
    return a.reply;
  }
  while (!a.build->Step(std::numeric_limits<size_t>::max())) {
  }
  return CliReply{!a.build->Failed(), std::move(a.build->Text())};
}

template <typename Enum>
std::string EnumName(const google::protobuf::EnumDescriptor *descriptor, Enum value) {
  const google::protobuf::EnumValueDescriptor *v = descriptor->FindValueByNumber(static_cast<int>(value));
  return v ? v->name() : std::string();
}

std::string MessageText(const google::protobuf::Message *msg) { return msg ? MaskedDebugString(*msg) : std::string(); }

// The text form of a remote entity id (an encoded UuidMsg).
std::string RemoteIdText(const std::string &entityId) {
  UuidMsg id;
  id.ParseFromString(entityId);
  return CliUuidText(id);
}

// The L2 mapping objects write every member; an absent field renders as zeros.
JsonPtr VmMacObject(const l2::L2UpdateVMMacMsg &m) {
  JsonPtr o = JsonObject();
  PutString(o.get(), "vm_mac", CliMacText(m.vm_mac().mac()));
  PutString(o.get(), "vtep_ip", CliIpv4Text(m.vtep_ip().ipv4()));
  PutString(o.get(), "vtep_mac", CliMacText(m.vtep_mac().mac()));
  return o;
}

JsonPtr VtepObject(const l2::L2UpdateVtepMsg &m) {
  JsonPtr o = JsonObject();
  PutString(o.get(), "vtep_ip", CliIpv4Text(m.vtep_ip().ipv4()));
  PutInt(o.get(), "label", m.vtep_label().label());
  PutString(o.get(), "segment_id", CliIpv4Text(m.segment_id().ipv4()));
  PutString(o.get(), "vtep_mac", CliMacText(m.vtep_mac().mac()));
  return o;
}

JsonPtr VmIpObject(const l2::L2UpdateVMIpMsg &m) {
  JsonPtr o = JsonObject();
  PutString(o.get(), "vm_ip", CliIpv4Text(m.vm_ip().ipv4()));
  PutString(o.get(), "vm_mac", CliMacText(m.vm_mac().mac()));
  return o;
}

// --- controllers, sessions, sharding ---

CliReply ControllerConnection(const CliSources &s, const std::vector<std::string> &) {
  Guard lock(*s.lock);
  std::vector<CliControllerRow> rows;
  s.controllers(&rows);
  JsonPtr a = JsonArray();
  for (const CliControllerRow &r : rows) {
    JsonPtr o = JsonObject();
    PutString(o.get(), "controller_ip", r.address);
    PutInt(o.get(), "port", r.port);
    PutString(o.get(), "ssl", r.sslEnabled ? "enabled" : "disabled");
    PutString(o.get(), "status", r.status);
    Add(a.get(), std::move(o));
  }
  return OkJson(a);
}

JsonPtr SessionObject(const RemoteSessionEntry &e) {
  static const char *const kTypes[] = {"Invalid", "Session", "L2", "L3"};
  static const char *const kStates[] = {"INIT", "DOWN", "UP"};
  JsonPtr o = JsonObject();
  PutString(o.get(), "session", e.sessionType <= 3 ? kTypes[e.sessionType] : kTypes[0]);
  PutInt(o.get(), "index", e.index);
  PutString(o.get(), "state", e.sessionState <= 2 ? kStates[e.sessionState] : "");
  PutString(o.get(), "controller", e.controllerIP);
  return o;
}

RowArray SessionRows(const CliSources &s) {
  std::list<RemoteSessionEntry> entries;
  {
    Guard lock(*s.lock);
    s.sessions->QueryRemoteSessionTable(entries);
  }
  RemoteSessionEntry least;
  least.sessionType = 3;  // "L2", the shortest
  least.sessionState = 3;
  least.index = 0;
  return Rows(std::vector<RemoteSessionEntry>(entries.begin(), entries.end()), SessionObject, least);
}

CliReply CcpSession(const CliSources &s, const std::vector<std::string> &) {
  std::list<RemoteSessionEntry> entries;
  {
    Guard lock(*s.lock);
    s.sessions->QueryRemoteSessionTable(entries);
  }
  JsonPtr a = JsonArray();
  for (const RemoteSessionEntry &e : entries) {
    Add(a.get(), SessionObject(e));
  }
  return OkJson(a);
}

struct SliceRun {
  size_t start;
  size_t end;
  std::string controller;
};

JsonPtr SliceRunObject(const SliceRun &r) {
  JsonPtr o = JsonObject();
  PutInt(o.get(), "start_slice", static_cast<long long>(r.start));
  PutInt(o.get(), "end_slice", static_cast<long long>(r.end));
  PutString(o.get(), "controller", r.controller);
  return o;
}

CliAnswer ShardingTable(const CliSources &s, const std::vector<std::string> &) {
  std::vector<std::string> slices;
  s.sliceTable(&slices);
  std::vector<SliceRun> runs;
  for (size_t start = 0; start < slices.size();) {
    size_t end = start;
    while (end + 1 < slices.size() && slices[end + 1] == slices[start]) {
      ++end;
    }
    runs.push_back(SliceRun{start, end, std::move(slices[start])});
    start = end + 1;
  }
  return Build(Rows(std::move(runs), SliceRunObject, SliceRun{0, 0, ""}));
}

CliReply TnDel(const CliSources &s, const std::vector<std::string> &) {
  Guard lock(*s.lock);
  s.config->DeleteTransportNode();
  return Ok("OK");
}

// Only the configured controller-information file is reread: it decides
// which controllers and certificates the host trusts. A refusal is an
// error reply, so that a client can tell it from success.
CliReply ControllerReload(const CliSources &s, const std::vector<std::string> &args) {
  return s.reloadControllerList(args[0]) ? Ok("OK") : Error("FAIL");
}

// --- caches ---

// A copied row, its value in list form: the state cache renders it through
// the masking printer.
JsonPtr L2EntryObject(const L2RowRecord &copied) {
  std::vector<L2CacheEntry> one(1, copied.Entry());
  StateCacheL2Table::RenderL2Entries(one);
  const L2CacheEntry &e = one[0];
  JsonPtr o = JsonObject();
  PutString(o.get(), "entry", e.kind == VNI_BASED ? "VNI" : "ROUTING_DOMAIN");
  PutInt(o.get(), "vni", e.vni);
  PutString(o.get(), "routingDomainID", e.routingDomainId);
  PutString(o.get(), "type", EnumName(l2::L2MappingUpdateMsg::Type_descriptor(), e.propertyType));
  PutInt(o.get(), "version", e.fullsyncVersion);
  PutString(o.get(), "value", e.propertyValue);
  return o;
}

// Rows copied per hold of the channel lock: a hold of some tens of
// microseconds, however large the cache.
const size_t kRowsPerHold = 256;

// A table's copy, the rows it expects, and when the CLI thread last
// stood aside between two of its holds.
template <typename Copy>
struct HeldCopy {
  Copy copy;
  size_t expected = 0;
  std::chrono::steady_clock::time_point pausedAt = std::chrono::steady_clock::now();
};

// Between two holds the CLI thread yields, and at least every
// kPauseEvery it sleeps for kPause: the mutex is not fair, and a channel
// thread woken when the lock was released found it taken again by the
// next hold for as long as the copy lasted (some 20 ms at 100,000 rows).
const std::chrono::microseconds kPauseEvery(1000);
const std::chrono::microseconds kPause(100);

// Copies up to 'max' rows (at most a hold's) with 'chunk(copy, max)' under
// one hold of the lock, or all of them once the table changed under three
// starts. Room for the rows is made, and what a restart dropped freed,
// outside the hold. Between two holds the CLI thread gives way and serves
// its other connections.
template <typename Copy, typename Chunk>
CopyStep CopyChunk(const CliSources &s, HeldCopy<Copy> &held, size_t max, size_t *count, Chunk chunk) {
  Copy &copy = held.copy;
  copy.Prepare(held.expected);
  bool done;
  {
    Guard lock(*s.lock);
    done = chunk(copy, std::min(max, kRowsPerHold));
  }
  if (done) {
    copy.FreeRoom();
    *count = copy.rows.size();
    return copy.gaveUp ? CopyStep::kGaveUp : CopyStep::kDone;
  }
  copy.Prepare(held.expected);
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  if (now - held.pausedAt >= kPauseEvery) {
    std::this_thread::sleep_for(kPause);
    held.pausedAt = std::chrono::steady_clock::now();
  } else {
    std::this_thread::yield();
  }
  return CopyStep::kMore;
}

// Rows of a table copied by 'chunk', 'count' counted first, row i
// rendered by 'render(copied row)'.
template <typename Copy, typename Chunk, typename Render>
RowArray CopiedRows(const CliSources &s, size_t count, const char *source, Chunk chunk, Render render,
                    size_t minRowBytes) {
  auto held = std::make_shared<HeldCopy<Copy>>();
  // Some room for rows added after the count.
  held->expected = count + count / 16 + 16;
  RowArray a;
  a.count = count;
  a.minRowBytes = minRowBytes;
  a.source = source;
  a.copy = [s, held, chunk](size_t max, size_t *n) { return CopyChunk(s, *held, max, n, chunk); };
  a.bound = [held](size_t rows) { held->copy.oneHoldBound = rows; };
  a.row = [held, render](size_t i) { return render(held->copy.rows[i]); };
  return a;
}

// An L2 cache's rows, as one state of the cache, and the most the copy may
// take.
struct L2Copy {
  std::vector<L2RowRecord> rows;
  size_t bound = std::numeric_limits<size_t>::max();
};

// The cache's records are shared in one short hold of the lock, a counted
// reference a block of them, and copied, sorted and rendered after it: the
// hold stays some microseconds however large the cache and however often
// it changes, and the writers that change it meanwhile change copies of
// the blocks it holds.
CopyStep CopyL2Rows(const CliSources &s, bool local, L2Copy &copy) {
  {
    StateCacheL2Table::SharedL2Records shared;
    bool ok;
    {
      Guard lock(*s.lock);
      ok = local ? s.l2->ShareLocalL2Records(shared, copy.bound) : s.l2->ShareRemoteL2Records(shared, copy.bound);
    }
    if (!ok) {
      std::vector<L2RowRecord>().swap(copy.rows);
      return CopyStep::kGaveUp;
    }
    shared.CopyTo(copy.rows);
  }
  // Released before the sort: writers change the blocks in place again.
  StateCacheL2Table::SortL2Records(copy.rows);
  return CopyStep::kDone;
}

RowArray L2EntryRows(const CliSources &s, bool local) {
  size_t count;
  {
    Guard lock(*s.lock);
    count = local ? s.l2->LocalL2EntryCount() : s.l2->RemoteL2EntryCount();
  }
  L2CacheEntry least;
  least.propertyType = std::numeric_limits<uint32_t>::max();  // no name
  L2RowRecord leastRecord;
  leastRecord.Assign(least);
  auto copy = std::make_shared<L2Copy>();
  RowArray a;
  a.count = count;
  a.minRowBytes = RenderedBytes(L2EntryObject(leastRecord));
  a.source = local ? "the local L2 cache" : "the remote L2 cache";
  a.copy = [s, local, copy](size_t, size_t *n) {
    CopyStep step = CopyL2Rows(s, local, *copy);
    *n = copy->rows.size();
    return step;
  };
  a.bound = [copy](size_t rows) { copy->bound = rows; };
  a.row = [copy](size_t i) { return L2EntryObject(copy->rows[i]); };
  return a;
}

CliAnswer L2Local(const CliSources &s, const std::vector<std::string> &) { return Build(L2EntryRows(s, true)); }
CliAnswer L2Remote(const CliSources &s, const std::vector<std::string> &) { return Build(L2EntryRows(s, false)); }

template <bool Local>
JsonPtr ConfigObject(const ConfigCacheEntry &e) {
  JsonPtr o = JsonObject();
  PutString(o.get(), "type", EnumName(cfg::EntityType_descriptor(), e.entityType));
  if (Local) {
    PutString(o.get(), "entity", e.entityId);
    PutString(o.get(), "state", EnumName(cfg::EntityStateMsg::StateType_descriptor(), e.propertyType));
  } else {
    PutString(o.get(), "entity", RemoteIdText(e.entityId));
    PutString(o.get(), "prop_type", EnumName(cfg::EntityPropertyMsg::PropertyType_descriptor(), e.propertyType));
  }
  PutInt(o.get(), "version", e.fullsyncVersion);
  PutString(o.get(), "property", MessageText(e.value.get()));
  return o;
}

template <bool Local>
RowArray ConfigRows(const CliSources &s) {
  size_t count;
  {
    Guard lock(*s.lock);
    count = Local ? s.config->LocalEntryCount() : s.config->RemoteEntryCount();
  }
  ConfigCacheEntry least;
  least.entityType = -1;  // no name
  least.propertyType = std::numeric_limits<uint32_t>::max();
  const StateCacheConfigTable *table = s.config.get();
  return CopiedRows<StateCacheConfigTable::RowCopy>(
      s, count, Local ? "the local configuration cache" : "the remote configuration cache",
      [table](StateCacheConfigTable::RowCopy &c, size_t max) {
        return Local ? table->CopyLocalEntriesChunk(c, max) : table->CopyRemoteEntriesChunk(c, max);
      },
      ConfigObject<Local>, RenderedBytes(ConfigObject<Local>(least)));
}

CliAnswer ConfigLocal(const CliSources &s, const std::vector<std::string> &) { return Build(ConfigRows<true>(s)); }
CliAnswer ConfigRemote(const CliSources &s, const std::vector<std::string> &) {
  return Build(ConfigRows<false>(s));
}

// The five caches in one object, its members in the order the switch
// library writes them.
CliAnswer CacheTable(const CliSources &s, const std::vector<std::string> &) {
  static const char *const kMembers[] = {"local_config_cache", "remote_config_cache", "local_l2_cache",
                                         "remote_l2_cache", "ccp_session"};
  RowArray arrays[] = {ConfigRows<true>(s), ConfigRows<false>(s), L2EntryRows(s, true), L2EntryRows(s, false),
                       SessionRows(s)};
  JsonPtr skeleton = JsonObject();
  for (int i = 0; i < 5; ++i) {
    PutInt(skeleton.get(), kMembers[i], i);
  }
  // Each member renders as "NAME":D with D its one-digit index; no name
  // holds a '"' followed by ':'.
  std::string text = JsonText(skeleton);
  std::unique_ptr<RowsBuild> b(new RowsBuild);
  size_t from = 0;
  for (size_t at = text.find("\":", from); at != std::string::npos; at = text.find("\":", from)) {
    b->AddText(text.substr(from, at + 2 - from));
    b->AddArray(std::move(arrays[text[at + 2] - '0']));
    from = at + 3;
  }
  b->AddText(text.substr(from));
  return CliAnswer{CliReply(), std::move(b)};
}

// A malformed id is refused: looking it up as the all-zero UUID would
// answer for some other entity.
CliReply ConfigEntity(const CliSources &s, const std::vector<std::string> &args) {
  UuidMsg id;
  if (!CliParseUuid(args[0], &id)) {
    return Error("entity does not exist");
  }
  std::list<ConfigCacheEntry> entries;
  bool found;
  {
    Guard lock(*s.lock);
    found = s.config->QueryRemoteEntityProperties(id, entries);
  }
  if (!found) {
    return Error("entity does not exist");
  }
  JsonPtr a = JsonArray();
  for (const ConfigCacheEntry &e : entries) {
    JsonPtr o = JsonObject();
    PutString(o.get(), "type", EnumName(cfg::EntityPropertyMsg::PropertyType_descriptor(), e.propertyType));
    PutInt(o.get(), "version", e.fullsyncVersion);
    PutString(o.get(), "property", MessageText(e.value.get()));
    Add(a.get(), std::move(o));
  }
  return OkJson(a);
}

// --- VIFs and ports ---

const cfg::EntityStateMsg *LocalState(const CliSources &s, const std::string &id, uint32_t type) {
  const google::protobuf::Message *value = nullptr;
  if (!s.config->QueryLocalEntityState(id, type, value)) {
    return nullptr;
  }
  return dynamic_cast<const cfg::EntityStateMsg *>(value);
}

std::string VifIpText(uint32_t ipv4) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ipv4 & 0xff, (ipv4 >> 8) & 0xff, (ipv4 >> 16) & 0xff, ipv4 >> 24);
  return buf;
}

CliReply Vif(const CliSources &s, const std::vector<std::string> &args) {
  Guard lock(*s.lock);
  const cfg::EntityStateMsg *ips = LocalState(s, args[0], cfg::EntityStateMsg::VIF_IP);
  const cfg::EntityStateMsg *macs = LocalState(s, args[0], cfg::EntityStateMsg::VIF_MAC);
  if (!ips && !macs) {
    return Error("VIF " + args[0] + " does not exist, or no property exists");
  }
  std::string text;
  if (ips && ips->vif_ips_size() > 0) {
    text += "IP: ";
    for (const com::dravon::orv::IpAddressMsg &ip : ips->vif_ips()) {
      text += VifIpText(ip.ipv4()) + " ";
    }
  }
  if (!text.empty()) {
    text += "\n";
  }
  if (macs && macs->vif_macs_size() > 0) {
    text += "MAC: ";
    for (const com::dravon::orv::MacAddressMsg &mac : macs->vif_macs()) {
      text += CliMacText(mac.mac()) + " ";
    }
  }
  return Ok(text);
}

const cfg::EntityPropertyMsg *RemoteProperty(const CliSources &s, const UuidMsg &id, uint32_t type) {
  const google::protobuf::Message *value = nullptr;
  if (!s.config->QueryRemoteEntityProperty(id, type, value)) {
    return nullptr;
  }
  return dynamic_cast<const cfg::EntityPropertyMsg *>(value);
}

bool PortUp(const CliSources &s, const std::string &vifId) {
  UuidMsg port;
  if (!CliParseUuid(vifId, &port)) {
    return false;
  }
  const cfg::EntityPropertyMsg *sw = RemoteProperty(s, port, cfg::EntityPropertyMsg::LSP_SWITCH_ID);
  if (!sw) {
    return false;
  }
  const cfg::EntityPropertyMsg *swUp =
      RemoteProperty(s, sw->lsp_switch_id(), cfg::EntityPropertyMsg::LS_ADMIN_STATE_UP);
  const cfg::EntityPropertyMsg *portUp = RemoteProperty(s, port, cfg::EntityPropertyMsg::LSP_ADMIN_STATE_UP);
  return swUp && portUp && swUp->ls_admin_state_up() && portUp->lsp_admin_state_up();
}

std::string StatusLine(const std::string &first, const std::string &second) {
  std::string line(first);
  if (line.size() < 52) {
    line.resize(52, ' ');
  }
  std::string tail(second);
  if (tail.size() < 8) {
    tail.resize(8, ' ');
  }
  return line + tail + "\n";
}

CliReply LportStatus(const CliSources &s, const std::vector<std::string> &) {
  Guard lock(*s.lock);
  std::string text = StatusLine("Logical Port UUID", "Status");
  std::vector<std::string> vifs;
  s.config->GetLocalVifIds(vifs);
  for (const std::string &vif : vifs) {
    text += StatusLine(vif, PortUp(s, vif) ? "up" : "down");
  }
  return Ok(text);
}

// --- per-VNI L2 tables ---

template <uint32_t Type>
JsonPtr ItemObject(const l2::L2UpdateMappingItemMsg &item) {
  if (Type == l2::L2MappingUpdateMsg::VM_MAC) {
    return VmMacObject(item.vm_mac());
  }
  if (Type == l2::L2MappingUpdateMsg::VTEP) {
    return VtepObject(item.vtep());
  }
  return VmIpObject(item.vm_ip());
}

template <uint32_t Type>
JsonPtr StoredItemObject(const L2RowRecord &row) {
  l2::L2UpdateMappingItemMsg item;
  DecodeL2PropertyValue(Type, row.Entry().propertyValue, &item);
  return ItemObject<Type>(item);
}

// The rows are counted before any is copied, and copied a chunk a step:
// 200,000 MACs of one VNI are refused by their count alone when the bounds
// would refuse their reply.
template <bool Local, uint32_t Type>
CliAnswer VniTable(const CliSources &s, const std::vector<std::string> &args) {
  uint32_t vni = 0;
  if (!ParseCliVni(args[0], &vni)) {
    return CliAnswer{Error("invalid vni"), nullptr};
  }
  size_t count;
  {
    Guard lock(*s.lock);
    count = Local ? s.l2->CountLocalL2Property(vni, Type) : s.l2->CountRemoteL2Property(vni, Type);
  }
  const StateCacheL2Table *table = s.l2.get();
  // All members are written, each address at its shortest when zero.
  return Build(CopiedRows<StateCacheL2Table::PropertyRowCopy>(
      s, count, Local ? "the local L2 cache" : "the remote L2 cache",
      [table, vni](StateCacheL2Table::PropertyRowCopy &c, size_t max) {
        return Local ? table->CopyLocalL2PropertyChunk(vni, Type, c, max)
                     : table->CopyRemoteL2PropertyChunk(vni, Type, c, max);
      },
      StoredItemObject<Type>, RenderedBytes(ItemObject<Type>(l2::L2UpdateMappingItemMsg()))));
}

CliReply DrVtepRemote(const CliSources &s, const std::vector<std::string> &args) {
  UuidMsg id;
  if (!CliParseUuid(args[0], &id)) {
    return Error("invalid routing domain ID");
  }
  std::list<l2::L2UpdateVtepMsg> vteps;
  {
    Guard lock(*s.lock);
    s.l2->QueryRemoteRoutingDomainL2(args[0], vteps);
  }
  JsonPtr a = JsonArray();
  for (const l2::L2UpdateVtepMsg &v : vteps) {
    Add(a.get(), VtepObject(v));
  }
  return OkJson(a);
}

CliReply DrVtepLocal(const CliSources &s, const std::vector<std::string> &) {
  Guard lock(*s.lock);
  JsonPtr a = JsonArray();
  l2::L2UpdateVtepMsg vtep;
  if (s.l2->GetDrVtep(vtep)) {
    Add(a.get(), VtepObject(vtep));
  }
  return OkJson(a);
}

// Without an L2 app there is no routing domain to show: "[]".
CliReply RoutingDomainShow(const CliSources &s, const std::vector<std::string> &) {
  std::list<UuidMsg> ids;
  {
    Guard lock(*s.lock);
    s.routingDomainIds(&ids);
  }
  JsonPtr a = JsonArray();
  for (const UuidMsg &id : ids) {
    JsonPtr o = JsonObject();
    PutString(o.get(), "routingID", CliUuidText(id));
    Add(a.get(), std::move(o));
  }
  return OkJson(a);
}

// --- log level ---

// A refused name is an error reply, so that a client can tell it from
// success; the text stays the same.
CliReply SetLogLevel(const CliSources &, const std::vector<std::string> &args) {
  std::string current = Logger::GetLevelName();
  VANTIC_LOG(LVL_INFO, "CliServer: setting log level from %1 to %2", LogArg::FromString(current), FromOutside(args[0]));
  bool ok = Logger::SetLevelByName(args[0]);
  std::string text = "Setting vantic logging level from " + current + " to " + args[0];
  return ok ? Ok(text + " successfully") : Error(text + " failed");
}

// Paced: clients that ask in a loop would otherwise fill the log with it.
CliReply GetLogLevel(const CliSources &, const std::vector<std::string> &) {
  static LogRateLimiter paced;
  std::string current = Logger::GetLevelName();
  uint64_t heldBack = 0;
  if (paced.Allow(&heldBack)) {
    if (heldBack == 0) {
      VANTIC_LOG(LVL_INFO, "CliServer: getting log level %1", LogArg::FromString(current));
    } else {
      VANTIC_LOG(LVL_INFO, "CliServer: getting log level %1 (%2 more since the last such line)",
                 LogArg::FromString(current), LogArg::FromULongLong(heldBack));
    }
  }
  return Ok("Current vantic logging level is: " + current);
}

void AgentControllers(std::vector<CliControllerRow> *rows) {
  std::vector<ORVChannel::ConnConfig> configs;
  ORVChannel::Configuration::GetControllerConfigs(&configs);
  boost::intrusive_ptr<ORVChannel::CtrlConnPool> pool = ORVChannel::CtrlConnPool::GetInstance();
  for (const ORVChannel::ConnConfig &c : configs) {
    CliControllerRow row;
    row.address = c.server;
    row.port = c.port;
    row.sslEnabled = c.sslEnabled;
    // The pool keys its connections the way the configuration does.
    ORVChannel::ControllerKey key(c.server, 0);
    bool exists = false;
    bool connected = pool->IsConnected(key, &exists);
    if (!exists) {
      row.status = "not used";
    } else if (connected) {
      row.status = "connected";
    } else {
      row.status = pool->GetDisconnectReason(key);
      if (row.status.empty()) {
        row.status = "disconnected";
      }
    }
    rows->push_back(row);
  }
}

}  // namespace

CliReply CliConfigRemote(const CliSources &s, const std::vector<std::string> &args) {
  return Whole<ConfigRemote>(s, args);
}

CliReply CliCacheTable(const CliSources &s, const std::vector<std::string> &args) { return Whole<CacheTable>(s, args); }

CliSources CliSources::Agent() {
  CliSources s;
  boost::intrusive_ptr<StateCache> cache = StateCache::getInstance();
  s.config = cache->GetConfigTable();
  s.l2 = cache->GetL2Table();
  s.sessions = cache->GetRemoteSessionTable();
  s.lock = &ORVChannel::IOWorker::GetMutex();
  s.sliceTable = [](std::vector<std::string> *slices) {
    ORVChannel::ShardingMgr::GetInstance()->GetSliceTable(slices);
  };
  s.routingDomainIds = [](std::list<UuidMsg> *ids) {
    boost::intrusive_ptr<L2App> app = L2App::getInstance();
    if (!app) {
      return false;
    }
    app->GetRoutingDomainIds(*ids);
    return true;
  };
  s.controllers = AgentControllers;
  s.reloadControllerList = [](const std::string &path) {
    boost::intrusive_ptr<ConfigManager> manager = ConfigManager::GetInstance();
    return manager && manager->ReloadControllerList(path);
  };
  return s;
}

bool ParseCliVni(const std::string &text, uint32_t *vni) {
  size_t i = !text.empty() && text[0] == '+' ? 1 : 0;
  if (i == text.size()) {
    return false;
  }
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > 0xffffffffu) {
      return false;
    }
  }
  *vni = static_cast<uint32_t>(value);
  return true;
}

bool CliParseUuid(const std::string &text, UuidMsg *out) {
  Uuid uuid;
  if (!UuidFromString(&uuid, text)) {
    return false;
  }
  out->set_left(uuid.left);
  out->set_right(uuid.right);
  return true;
}

std::string CliIpv4Text(uint32_t ipv4) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ipv4 >> 24, (ipv4 >> 16) & 0xff, (ipv4 >> 8) & 0xff, ipv4 & 0xff);
  return buf;
}

std::string CliMacText(uint64_t mac) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", static_cast<unsigned char>(mac >> 40),
                static_cast<unsigned char>(mac >> 32), static_cast<unsigned char>(mac >> 24),
                static_cast<unsigned char>(mac >> 16), static_cast<unsigned char>(mac >> 8),
                static_cast<unsigned char>(mac));
  return buf;
}

std::string CliUuidText(const UuidMsg &uuid) {
  Uuid u;
  u.left = uuid.left();
  u.right = uuid.right();
  return UuidToString(u);
}

const std::vector<CliCommand> &CliCommands() {
  typedef l2::L2MappingUpdateMsg M;
  static const std::vector<CliCommand> commands = {
      {"controller/connection", "", 0, 0, ControllerConnection},
      {"lport/status", "", 0, 0, LportStatus},
      {"controller/reload", "", 1, 1, ControllerReload},
      {"ccp/session", "", 0, 0, CcpSession},
      {"l2/local", "", 0, 0, Whole<L2Local>, L2Local},
      {"l2/remote", "", 0, 0, Whole<L2Remote>, L2Remote},
      {"config/local", "", 0, 0, Whole<ConfigLocal>, ConfigLocal},
      {"config/remote", "", 0, 0, CliConfigRemote, ConfigRemote},
      {"cache/table", "", 0, 0, CliCacheTable, CacheTable},
      {"config/entity", "ENTITY_UUID", 1, 1, ConfigEntity},
      {"vif", "VIF_ID", 1, 1, Vif},
      {"mac/local", "VNI", 1, 1, Whole<VniTable<true, M::VM_MAC>>, VniTable<true, M::VM_MAC>},
      {"mac/remote", "VNI", 1, 1, Whole<VniTable<false, M::VM_MAC>>, VniTable<false, M::VM_MAC>},
      {"vtep/local", "VNI", 1, 1, Whole<VniTable<true, M::VTEP>>, VniTable<true, M::VTEP>},
      {"vtep/remote", "VNI", 1, 1, Whole<VniTable<false, M::VTEP>>, VniTable<false, M::VTEP>},
      {"arp/local", "VNI", 1, 1, Whole<VniTable<true, M::VM_IP>>, VniTable<true, M::VM_IP>},
      {"arp/remote", "VNI", 1, 1, Whole<VniTable<false, M::VM_IP>>, VniTable<false, M::VM_IP>},
      {"sharding/table", "", 0, 0, Whole<ShardingTable>, ShardingTable},
      {"tn/del", "(deletes this host's transport-node state)", 0, 0, TnDel},
      {"set/loglevel", "LOG_LEVEL", 1, 1, SetLogLevel},
      {"get/loglevel", "", 0, 0, GetLogLevel},
      {"DRVtep/remote", "Routing", 1, 1, DrVtepRemote},
      {"DRVtep/local", "Routing", 0, 0, DrVtepLocal},
      {"routing-domain/show", "Routing", 0, 0, RoutingDomainShow},
      {"statecache/logicalswitchvni", "", 1, 1, CliLogicalSwitchVni},
      {"statecache/logicalswitches", "", 0, 0, CliLogicalSwitches},
      {"statecache/logicalswitch", "", 2, 2, CliLogicalSwitch},
      {"statecache/L2arp", "", 1, 1, CliL2Arp},
      {"statecache/L2mac", "", 1, 1, CliL2Mac},
      {"statecache/L2vtep", "", 1, 1, CliL2Vtep},
  };
  return commands;
}

const CliCommand *FindCliCommand(const std::string &name) {
  for (const CliCommand &c : CliCommands()) {
    if (name == c.name) {
      return &c;
    }
  }
  return nullptr;
}

}  // namespace Vantic
