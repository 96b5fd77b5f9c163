// The flat records a table keeps beside its index, in blocks of a fixed
// number of records that readers share. A reader takes the array in one
// short hold of the table's lock, a counted reference a block (some
// microseconds at 400,000 records, where a contiguous copy of them held
// the lock 29 ms), and reads its records after the hold. A writer that
// changes a block a reader still holds changes a copy of that block (tens
// of microseconds), so neither waits for the other; the array grows and
// shrinks a block at a time and never moves its records (a vector that
// outgrew its room moved all of them under the writer's hold).
//
// Threads: the array, its changes and Share are the table's, under its
// lock; a Shared copy is read and released on any thread without it.
#ifndef VANTIC_STATECACHE_STATECACHERECORDARRAY_H
#define VANTIC_STATECACHE_STATECACHERECORDARRAY_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

namespace Vantic {

template <typename Record, size_t kBlockRecords = 512>
class StateCacheRecordArray {
  struct Block {
    Block() = default;
    Block(const Block &other) { std::copy(other.records, other.records + kBlockRecords, records); }
    Block &operator=(const Block &) = delete;
    // The array's reference and the readers'.
    std::atomic<int> refs{0};
    Record records[kBlockRecords];
  };

  // A counted reference to a block; the last one frees it.
  class Ref {
   public:
    Ref() = default;
    explicit Ref(Block *block) : block_(block) {
      if (block_ != nullptr) {
        block_->refs.fetch_add(1, std::memory_order_relaxed);
      }
    }
    Ref(const Ref &other) : Ref(other.block_) {}
    Ref(Ref &&other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    Ref &operator=(Ref other) noexcept {
      std::swap(block_, other.block_);
      return *this;
    }
    ~Ref() {
      // Released: what this holder read of the block happens before a
      // writer that then finds itself alone changes it.
      if (block_ != nullptr && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete block_;
      }
    }
    Block *get() const { return block_; }
    // Whether no reader holds the block.
    bool Alone() const { return block_->refs.load(std::memory_order_acquire) == 1; }

   private:
    Block *block_ = nullptr;
  };

 public:
  static const size_t kBlock = kBlockRecords;

  // The array as it was when shared; it does not change.
  class Shared {
   public:
    size_t size() const { return size_; }
    const Record &operator[](size_t i) const { return blocks_[i / kBlockRecords].get()->records[i % kBlockRecords]; }
    // Appends the records to 'out', a block at a time.
    void AppendTo(std::vector<Record> &out) const {
      out.reserve(out.size() + size_);
      for (size_t b = 0; b * kBlockRecords < size_; ++b) {
        const Record *first = blocks_[b].get()->records;
        out.insert(out.end(), first, first + std::min(kBlockRecords, size_ - b * kBlockRecords));
      }
    }

   private:
    friend class StateCacheRecordArray;
    std::vector<Ref> blocks_;
    size_t size_ = 0;
  };

  size_t size() const { return size_; }
  const Record &operator[](size_t i) const { return blocks_[i / kBlockRecords].get()->records[i % kBlockRecords]; }
  // The record at 'i', to change: its block copied first while a reader
  // holds it.
  Record &Mutable(size_t i) { return Own(i / kBlockRecords).records[i % kBlockRecords]; }

  void PushBack(Record record) {
    if (size_ == blocks_.size() * kBlockRecords) {
      blocks_.push_back(Ref(new Block));
    }
    Mutable(size_) = std::move(record);
    ++size_;
  }

  // Removes the last record; what it held is freed.
  void PopBack() {
    --size_;
    Mutable(size_) = Record();
    // One empty block is kept ahead: a record added and removed at a
    // block's edge makes and frees no block each time.
    while (blocks_.size() * kBlockRecords >= size_ + 2 * kBlockRecords) {
      blocks_.pop_back();
    }
  }

  // The array as it is now, for reading after the hold.
  Shared Share() const {
    Shared shared;
    shared.blocks_ = blocks_;
    shared.size_ = size_;
    return shared;
  }

 private:
  Block &Own(size_t b) {
    if (!blocks_[b].Alone()) {
      blocks_[b] = Ref(new Block(*blocks_[b].get()));
    }
    return *blocks_[b].get();
  }

  std::vector<Ref> blocks_;
  size_t size_ = 0;
};

}  // namespace Vantic

#endif
