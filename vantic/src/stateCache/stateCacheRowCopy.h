// A copy of every row of one cache index (or of a range of it) taken a
// chunk at a time, each chunk under its own hold of the channel lock: a
// reader then holds the lock for a time that does not grow with the rows,
// and the channel's threads get it between chunks. The table counts its
// changes; one between two chunks starts the copy again (the iterator kept
// across the holds is valid only while nothing changed), so the rows
// copied are those of one state of the cache. A cache that changes under
// every start is copied whole in one hold at the fourth, as long as it
// holds no more rows than the caller's bound (what a reply may carry);
// past that the copy gives up. The rows a restart drops are handed to the
// caller to free after its hold: freeing 100,000 of them took
// milliseconds.
#ifndef VANTIC_STATECACHE_STATECACHEROWCOPY_H
#define VANTIC_STATECACHE_STATECACHEROWCOPY_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vantic {

template <typename Index, typename Entry>
class StateCacheRowCopy {
 public:
  // Restarts after which the copy is made in one hold.
  static const int kMaxRestarts = 3;

  // The rows copied; whole once Next returned true, unless 'gaveUp'.
  std::vector<Entry> rows;
  // Rows a restart dropped, for the caller to free outside its hold.
  std::vector<Entry> dropped;
  // Frees 'dropped' and, once a change has started the copy again, keeps
  // room for 'expected' rows ready for the next start, its memory touched:
  // called without the lock, so that the one hold does not fault in 8 MB
  // of pages under it. A copy that goes through in holds faults its rows
  // in a hold at a time, and makes no room.
  void Prepare(size_t expected) {
    std::vector<Entry>().swap(dropped);
    if (restarts > 0 && spare_.capacity() < expected) {
      std::vector<Entry> room(expected);
      room.clear();
      spare_.swap(room);
    }
  }

  // Frees the dropped rows and the room kept for a restart, once the copy
  // is whole or gave up: a reply being rendered keeps only its rows.
  void FreeRoom() {
    std::vector<Entry>().swap(dropped);
    std::vector<Entry>().swap(spare_);
  }

  // The most rows the copy in one hold may take.
  size_t oneHoldBound = static_cast<size_t>(-1);
  // How often a change started the copy again.
  int restarts = 0;
  // Set when the copy was made in one hold after the restarts.
  bool oneHold = false;
  // Set when the copy in one hold found more rows than its bound: 'rows'
  // is then empty.
  bool gaveUp = false;

  // Copies up to 'max' more rows of 'index' (all of them, at the fourth
  // start), whose table has seen 'changes' changes, with
  // 'convert(row, &entry)'; true once all are copied or the copy gave up.
  // Called under the channel lock.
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
      if (started_) {
        ++restarts;
        Drop();
      }
      oneHold = restarts >= kMaxRestarts;
      started_ = true;
      changes_ = changes;
      if (spare_.capacity() > rows.capacity()) {
        rows.swap(spare_);
      }
      rows.reserve(expected);
      at_ = first;
    }
    for (; at_ != last && (oneHold || max > 0); ++at_) {
      if (oneHold && rows.size() >= oneHoldBound) {
        gaveUp = true;
        Drop();
        return true;
      }
      rows.emplace_back();
      convert(*at_, &rows.back());
      max -= oneHold ? 0 : 1;
    }
    return at_ == last;
  }

 private:
  void Drop() {
    if (dropped.empty()) {
      dropped.swap(rows);
    }
    rows.clear();
  }

  std::vector<Entry> spare_;
  bool started_ = false;
  uint64_t changes_ = 0;
  typename Index::const_iterator at_;
};

}  // namespace Vantic

#endif
