// A copy of every row of one cache index (or of a range of it) taken a
// chunk at a time, each chunk under its own hold of the channel lock: a
// reader then holds the lock for a time that does not grow with the rows,
// and the channel's threads get it between chunks. The table counts its
// changes; one between two chunks starts the copy again (the iterator kept
// across the holds is valid only while nothing changed), so the rows
// copied are those of one state of the cache. A cache that changes under
// every start is never copied in one hold: after three restarts the copy
// gives up, and says so.
#ifndef VANTIC_STATECACHE_STATECACHEROWCOPY_H
#define VANTIC_STATECACHE_STATECACHEROWCOPY_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vantic {

template <typename Index, typename Entry>
class StateCacheRowCopy {
 public:
  static const int kMaxRestarts = 3;

  // The rows copied; whole once Next returned true, unless 'gaveUp'.
  std::vector<Entry> rows;
  // How often a change started the copy again.
  int restarts = 0;
  // Set when the cache changed once more after the last restart: 'rows' is
  // then empty.
  bool gaveUp = false;

  // Copies up to 'max' more rows of 'index', whose table has seen
  // 'changes' changes, with 'convert(row, &entry)'; true once all are
  // copied or the copy gave up. Called under the channel lock.
  template <typename Convert>
  bool Next(const Index &index, uint64_t changes, size_t max, Convert convert) {
    return NextIn(index.begin(), index.end(), index.size(), changes, max, convert);
  }

  // The same over the rows from 'first' to 'last' of an index, 'expected'
  // of them as far as the caller knows.
  template <typename Convert>
  bool NextIn(typename Index::const_iterator first, typename Index::const_iterator last, size_t expected,
              uint64_t changes, size_t max, Convert convert) {
    if (gaveUp) {
      return true;
    }
    if (!started_ || changes != changes_) {
      if (started_ && restarts == kMaxRestarts) {
        gaveUp = true;
        std::vector<Entry>().swap(rows);
        return true;
      }
      restarts += started_ ? 1 : 0;
      started_ = true;
      changes_ = changes;
      rows.clear();
      rows.reserve(expected);
      at_ = first;
    }
    for (; at_ != last && max > 0; ++at_, --max) {
      rows.emplace_back();
      convert(*at_, &rows.back());
    }
    return at_ == last;
  }

 private:
  bool started_ = false;
  uint64_t changes_ = 0;
  typename Index::const_iterator at_;
};

}  // namespace Vantic

#endif
