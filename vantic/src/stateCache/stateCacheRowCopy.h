// A copy of every row of one cache index taken a chunk at a time, each
// chunk under its own hold of the channel lock: a reader then holds the
// lock for a time that does not grow with the rows, and the channel's
// threads get it between chunks. The table counts its changes; one between
// two chunks starts the copy again (the iterator kept across the holds is
// valid only while nothing changed), so the rows copied are those of one
// state of the cache. A cache that changes under every chunk is copied in
// one hold at the fourth start, as a whole copy always was.
#ifndef VANTIC_STATECACHE_STATECACHEROWCOPY_H
#define VANTIC_STATECACHE_STATECACHEROWCOPY_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace Vantic {

template <typename Index, typename Entry>
class StateCacheRowCopy {
 public:
  // The rows copied; whole once Next returned true.
  std::vector<Entry> rows;
  // How often a change started the copy again.
  int restarts = 0;

  // Copies up to 'max' more rows of 'index', whose table has seen
  // 'changes' changes, with 'convert(row, &entry)'; true once all are
  // copied. Called under the channel lock.
  template <typename Convert>
  bool Next(const Index &index, uint64_t changes, size_t max, Convert convert) {
    if (!started_ || changes != changes_) {
      if (started_) {
        ++restarts;
      }
      started_ = true;
      changes_ = changes;
      rows.clear();
      rows.reserve(index.size());
      at_ = index.begin();
    }
    if (restarts >= 3) {
      max = std::numeric_limits<size_t>::max();
    }
    for (; at_ != index.end() && max > 0; ++at_, --max) {
      rows.emplace_back();
      convert(*at_, &rows.back());
    }
    return at_ == index.end();
  }

 private:
  bool started_ = false;
  uint64_t changes_ = 0;
  typename Index::const_iterator at_;
};

}  // namespace Vantic

#endif
