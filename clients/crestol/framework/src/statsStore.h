// The statistics stores a vertical's callback fills: per target a map of
// named 64-bit counters and a set of error codes, grouped by target type
// under a parent; plus the error store that marks whole types, parents and
// parent types as failed.
//
// A factory is filled and encoded on one client's receive thread; nothing
// here is locked.
#ifndef CRESTOL_SRC_STATS_STORE_H
#define CRESTOL_SRC_STATS_STORE_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

namespace com::dravon::orv::management::agg::messaging {
class StatsResponseMsg;
}

namespace Crestol {

using ErrorType = int;
using ::com::dravon::orv::management::agg::messaging::StatsResponseMsg;

// The level-1 key of a collection. Throws Exception on an empty target type
// or on exactly one of the two parent names empty.
class TargetMetaData {
 public:
  TargetMetaData(const std::string &targetType, const std::string &parentId, const std::string &parentType);
  const std::string &GetTargetType() const { return _targetType; }
  const std::string &GetParentType() const { return _parentType; }
  const std::string &GetParentId() const { return _parentId; }
  bool operator==(const TargetMetaData &o) const {
    return _parentType == o._parentType && _parentId == o._parentId && _targetType == o._targetType;
  }
  // "parentType:parentId:targetType".
  std::string ToString() const;

 private:
  std::string _targetType;
  std::string _parentType;
  std::string _parentId;
};

struct TargetMetaDataHash {
  size_t operator()(const TargetMetaData &k) const { return std::hash<std::string>()(k.ToString()); }
};
struct TargetMetaDataEq {
  bool operator()(const TargetMetaData &a, const TargetMetaData &b) const { return a == b; }
};

// One target id of a status pull.
class PullTarget {
 public:
  explicit PullTarget(const std::string &id) : _targetId(id) {}
  virtual ~PullTarget() = default;
  const std::string &GetTargetId() const { return _targetId; }

 private:
  const std::string _targetId;
};

// One target of an on-demand statistics request.
class TargetContext {
 public:
  TargetContext(const std::string &targetId, const std::string &targetType, const std::string &parentId,
                const std::string &parentType)
      : _targetId(targetId), _metaInfo(targetType, parentId, parentType) {}
  TargetContext(const std::string &targetId, const TargetMetaData &meta) : _targetId(targetId), _metaInfo(meta) {}
  std::string GetTargetType() const { return _metaInfo.GetTargetType(); }
  std::string GetTargetId() const { return _targetId; }
  std::string GetParentId() const { return _metaInfo.GetParentId(); }
  std::string GetParentType() const { return _metaInfo.GetParentType(); }

 private:
  std::string _targetId;
  TargetMetaData _metaInfo;
};

class ITargetStatsStore {
 public:
  virtual int AddStat(const std::string &statKey, int64_t value) = 0;
  virtual int AddError(ErrorType errorCode) = 0;

 protected:
  ~ITargetStatsStore() = default;
};

class IErrorStore {
 public:
  virtual int AddTargetError(const std::string &targetId, const std::string &targetType, const std::string &parentId,
                             const std::string &parentType, ErrorType error) = 0;
  virtual int AddTargetTypeError(const std::string &targetType, const std::string &parentId,
                                 const std::string &parentType, ErrorType error) = 0;
  virtual int AddParentIdError(const std::string &parentId, const std::string &parentType, ErrorType error) = 0;
  virtual int AddParentTypeError(const std::string &parentType, ErrorType error) = 0;

 protected:
  ~IErrorStore() = default;
};

using spITargetStatsStore = std::shared_ptr<ITargetStatsStore>;
using spIErrorStore = std::shared_ptr<IErrorStore>;

class IStatsStoreFactory {
 public:
  // The store of one target, created on first use; empty on bad names or
  // when an error mark covers the target.
  virtual spITargetStatsStore GetTargetStatsStore(const std::string &targetId, const std::string &targetType,
                                                  const std::string &parentId, const std::string &parentType) = 0;
  virtual spIErrorStore GetErrorStore() = 0;

 protected:
  ~IStatsStoreFactory() = default;
};

class IStatsResponseEncoder {
 public:
  virtual bool GetResponse(StatsResponseMsg *outMsg) = 0;

 protected:
  ~IStatsResponseEncoder() = default;
};

using spITargetStoreColl = std::shared_ptr<std::unordered_map<std::string, spITargetStatsStore>>;
using spTargetTypeStatsMap =
    std::shared_ptr<std::unordered_map<TargetMetaData, spITargetStoreColl, TargetMetaDataHash, TargetMetaDataEq>>;
using spStatsColl = std::shared_ptr<std::unordered_map<std::string, int64_t>>;
using spErrorSet = std::shared_ptr<std::set<int>>;

// The error codes marked on one level of the error store: a target type
// under its parent, a parent id of a parent type, or a parent type (the
// names of the levels above the mark are empty).
struct ErrorMark {
  std::string targetType;
  std::string parentId;
  std::string parentType;
  std::set<int> codes;
};
// Keyed by GetKey's text, in its order, so that encoding is stable.
using spErrorsColl = std::shared_ptr<std::map<std::string, ErrorMark>>;

class TargetStatsMap : public ITargetStatsStore {
 public:
  TargetStatsMap();
  // 0; -3000 for an empty name; -3001 for a name already present (the
  // first value stays).
  int AddStat(const std::string &statKey, int64_t value) override;
  // 0; 5001 for a code already present.
  int AddError(ErrorType errorCode) override;
  virtual ~TargetStatsMap() = default;
  size_t GetStatsCount() const { return _spStats->size(); }
  size_t GetErrorsCount() const { return _spErrors->size(); }
  const spStatsColl &GetStats() const { return _spStats; }
  const spErrorSet &GetErrors() const { return _spErrors; }

 private:
  spStatsColl _spStats;
  spErrorSet _spErrors;
};

class StatsStoreFactoryImpl;

class ErrorStoreImpl : public IErrorStore {
 public:
  explicit ErrorStoreImpl(StatsStoreFactoryImpl *owner);
  int AddTargetError(const std::string &targetId, const std::string &targetType, const std::string &parentId,
                     const std::string &parentType, ErrorType error) override;
  int AddTargetTypeError(const std::string &targetType, const std::string &parentId, const std::string &parentType,
                         ErrorType error) override;
  int AddParentIdError(const std::string &parentId, const std::string &parentType, ErrorType error) override;
  int AddParentTypeError(const std::string &parentType, ErrorType error) override;
  virtual ~ErrorStoreImpl() = default;

  // Whether the key is marked at its target type, its parent id or its
  // parent type.
  bool IsMarkedForError(const TargetMetaData &key) const;
  static std::string GetKey(const std::string &targetType, const std::string &parentId, const std::string &parentType);
  // Every mark made, for the response: a failed collection must read as
  // failed, not as one that found nothing.
  const spErrorsColl &GetMarks() const { return _errorsMap; }

 private:
  void Mark(const std::string &targetType, const std::string &parentId, const std::string &parentType,
            ErrorType error);

  spErrorsColl _errorsMap;
  StatsStoreFactoryImpl *_ptrSFImpl;  // the owning factory, not owned
};

class StatsStoreFactoryImpl : public IStatsStoreFactory, public IStatsResponseEncoder {
 public:
  StatsStoreFactoryImpl();
  spITargetStatsStore GetTargetStatsStore(const std::string &targetId, const std::string &targetType,
                                          const std::string &parentId, const std::string &parentType) override;
  spIErrorStore GetErrorStore() override;
  virtual ~StatsStoreFactoryImpl() = default;
  bool GetResponse(StatsResponseMsg *outMsg) override = 0;

  const spTargetTypeStatsMap &GetTargetTypeStatsMap() const { return _spTypeStatsColl; }
  spITargetStoreColl FindTargetStoreColl(const std::string &targetType, const std::string &parentId,
                                         const std::string &parentType) const;
  spITargetStoreColl FindTargetStoreColl(const TargetMetaData &key) const;
  spITargetStatsStore FindTargetStatsStoreFromColl(const std::string &targetId, const spITargetStoreColl &coll) const;
  size_t GetTargetStatsStoreCount() const;

 protected:
  spTargetTypeStatsMap _spTypeStatsColl;
  std::shared_ptr<ErrorStoreImpl> _spErrorStore;
};

}  // namespace Crestol

#endif
