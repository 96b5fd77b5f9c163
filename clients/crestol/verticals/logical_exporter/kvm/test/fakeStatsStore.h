// A statistics store factory that keeps what a vertical wrote, for tests.
#ifndef LOGICAL_EXPORTER_TEST_FAKE_STATS_STORE_H
#define LOGICAL_EXPORTER_TEST_FAKE_STATS_STORE_H

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "statsStore.h"

// Keeps in memory what is written through the statistics store interfaces, so that a test can read
// it back afterwards. The factory hands out one target store per type and id, plus a single error
// store, and holds a reference to each, so the contents outlive the caller's pointers. Nothing
// here is locked.
class FakeTargetStore final : public Crestol::ITargetStatsStore {
 public:
  int AddStat(const std::string &key, int64_t value) override {
    // Recorded before the insert, so a repeated key appears twice here, while stats keeps its
    // first value and the caller gets -3001.
    keys.push_back(key);
    return stats.emplace(key, value).second ? 0 : -3001;
  }
  // A repeated code returns 5001 and leaves the set as it was.
  int AddError(int code) override { return errors.insert(code).second ? 0 : 5001; }
  std::map<std::string, int64_t> stats;
  std::vector<std::string> keys;  // in the order they were added
  std::set<int> errors;
};

class FakeErrorStore final : public Crestol::IErrorStore {
 public:
  int AddTargetError(const std::string &, const std::string &, const std::string &, const std::string &, int) override {
    return -3007;
  }
  int AddTargetTypeError(const std::string &type, const std::string &parentId, const std::string &parentType,
                         int code) override {
    typeErrors.push_back(type + "|" + parentId + "|" + parentType + "|" + std::to_string(code));
    return 0;
  }
  int AddParentIdError(const std::string &, const std::string &, int) override { return -3007; }
  int AddParentTypeError(const std::string &, int) override { return -3007; }
  std::vector<std::string> typeErrors;
};

class FakeStoreFactory final : public Crestol::IStatsStoreFactory {
 public:
  Crestol::spITargetStatsStore GetTargetStatsStore(const std::string &id, const std::string &type,
                                                   const std::string &parentId,
                                                   const std::string &parentType) override {
    // Set before the arguments are checked, so a refused request counts as use too.
    used = true;
    if (id.empty() || type.empty() || !parentId.empty() || !parentType.empty()) {
      return nullptr;
    }
    // The first request for a pair creates a null entry, filled just below; later requests return
    // that same store.
    auto &store = stores[type + "/" + id];
    if (!store) {
      store = std::make_shared<FakeTargetStore>();
    }
    return store;
  }
  Crestol::spIErrorStore GetErrorStore() override {
    used = true;
    return errors;
  }
  // Looks up without creating an entry; null means no store was handed out for the pair. The
  // factory keeps ownership.
  FakeTargetStore *Store(const std::string &type, const std::string &id) {
    auto it = stores.find(type + "/" + id);
    return it == stores.end() ? nullptr : it->second.get();
  }
  std::map<std::string, std::shared_ptr<FakeTargetStore>> stores;
  std::shared_ptr<FakeErrorStore> errors = std::make_shared<FakeErrorStore>();
  bool used = false;
};

#endif
