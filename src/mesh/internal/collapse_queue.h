// The queue of an edge collapse: entries cheapest first by steps of cost,
// each step taken as a batch in edge order.
#ifndef ORVEX_MESH_INTERNAL_COLLAPSE_QUEUE_H
#define ORVEX_MESH_INTERNAL_COLLAPSE_QUEUE_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mesh/large_vector.h"

namespace orvex::decimation {

// A queued collapse: the edge by its lower half-edge, with the edge's
// version when it was queued; joining two edges into one, or dropping its
// triangle, gives an edge a new version and leaves its entries stale.
struct Entry {
  int32_t edge;
  uint32_t version;
};

// Collapses waiting, cheapest first by steps: one bucket per factor of four
// in cost (two in distance; the top bits of the cost as a float, whose bits
// order as integers do for costs of zero and up). A bucket is taken as a
// batch in edge order, which is a spatial order (see
// spatial_order.h): the collapses of a batch then walk through memory
// instead of jumping across it, which halves their time, and the measured
// error is what an exact order gives (0.088 to 0.089 mm either way on a 1.6
// million triangle surface). An entry pushed below the batch's bucket comes out
// before the rest of the batch; one pushed into it, with the next batch.
class Collapse_Queue {
 public:
  static uint32_t Bucket(float cost) {
    uint32_t bits;
    std::memcpy(&bits, &cost, sizeof bits);
    return bits >> 24;
  }
  void Push(float cost, Entry entry) {
    const uint32_t bucket = Bucket(cost);
    buckets_[bucket].push_back(entry);
    lowest_ = std::min(lowest_, bucket);
  }
  // Next to come out.
  void Push_First(Entry entry) { batch_.push_back(entry); }
  bool Pop(Entry* entry) {
    for (;;) {
      if (lowest_ < current_ || batch_.empty()) {
        while (lowest_ < kBuckets && buckets_[lowest_].empty()) ++lowest_;
        if (lowest_ < current_) {
          *entry = buckets_[lowest_].back();
          buckets_[lowest_].pop_back();
          return true;
        }
      }
      if (!batch_.empty()) {
        *entry = batch_.back();
        batch_.pop_back();
        return true;
      }
      if (lowest_ >= kBuckets) return false;
      current_ = lowest_;
      batch_.swap(buckets_[current_]);
      In_Edge_Order(batch_);
    }
  }
  uint32_t Lowest() const { return std::min(lowest_, current_); }
  static constexpr uint32_t kBuckets = 256;
  // An empty queue's buckets made `entries[b]` long, for the caller to fill
  // through Bucket_Data.
  void Size_Buckets(const std::array<size_t, kBuckets>& entries) {
    for (uint32_t b = 0; b < kBuckets; ++b) buckets_[b].resize(entries[b]);
    lowest_ = 0;
  }
  Entry* Bucket_Data(uint32_t b) { return buckets_[b].data(); }

  // Whether the next Pop starts a new batch; if so, takes that batch out
  // (in edge order) instead, for the caller to share out.
  bool Take_Batch(Large_Vector<Entry>* batch, uint32_t* bucket) {
    while (lowest_ < kBuckets && buckets_[lowest_].empty()) ++lowest_;
    if (!batch_.empty() || lowest_ < current_ || lowest_ >= kBuckets) return false;
    current_ = *bucket = lowest_;
    batch->swap(buckets_[current_]);
    In_Edge_Order(*batch);
    return true;
  }
  // Entries (highest edge first) to come out next, as the batch of `bucket`.
  void Set_Batch(Large_Vector<Entry>&& batch, uint32_t bucket) {
    batch_ = std::move(batch);
    current_ = bucket;
    lowest_ = std::min(lowest_, bucket);
  }
  // Like Pop, but false where a new batch would start.
  bool Pop_In_Batch(Entry* entry) {
    while (lowest_ < current_ && buckets_[lowest_].empty()) ++lowest_;
    if (lowest_ < current_) {
      *entry = buckets_[lowest_].back();
      buckets_[lowest_].pop_back();
      return true;
    }
    if (batch_.empty()) return false;
    *entry = batch_.back();
    batch_.pop_back();
    return true;
  }
  // Everything not taken yet, in the order it would come out.
  void Drain_Batch(Large_Vector<Entry>* out) {
    Entry entry;
    while (Pop_In_Batch(&entry)) out->push_back(entry);
  }
  // Moves the other queue's buckets to the end of this one's.
  void Absorb(Collapse_Queue& other) {
    for (uint32_t b = 0; b < kBuckets; ++b) {
      if (other.buckets_[b].empty()) continue;
      buckets_[b].insert(buckets_[b].end(), other.buckets_[b].begin(), other.buckets_[b].end());
      other.buckets_[b].clear();
      lowest_ = std::min(lowest_, b);
    }
  }

 private:
  // Highest edge first (they are taken from the back), by a counting sort
  // on the edge's top 15 bits: the order within a group of neighbouring
  // edges is the order they came in, which is spatial enough.
  void In_Edge_Order(Large_Vector<Entry>& batch) {
    int32_t highest = 0;
    for (const Entry& entry : batch) highest = std::max(highest, entry.edge);
    int shift = 0;
    while ((highest >> shift) >= (1 << 15)) ++shift;
    const int32_t groups = (highest >> shift) + 1;
    count_.assign(static_cast<size_t>(groups) + 1, 0);
    for (const Entry& entry : batch) ++count_[groups - (entry.edge >> shift)];
    for (int32_t g = 0; g < groups; ++g) count_[g + 1] += count_[g];
    sorted_.resize(batch.size());
    for (const Entry& entry : batch) sorted_[count_[groups - 1 - (entry.edge >> shift)]++] = entry;
    batch.swap(sorted_);
  }

  std::vector<int32_t> count_;
  Large_Vector<Entry> sorted_;
  std::array<Large_Vector<Entry>, kBuckets> buckets_;
  Large_Vector<Entry> batch_;
  uint32_t lowest_ = 0, current_ = 0;
};

}  // namespace orvex::decimation

#endif  // ORVEX_MESH_INTERNAL_COLLAPSE_QUEUE_H
