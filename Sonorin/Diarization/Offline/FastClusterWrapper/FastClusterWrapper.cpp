// Müllner's generic clustering algorithm for vector data, centroid method: every cluster
// keeps a candidate nearest neighbour among the nodes with smaller ids and, as key, the
// squared distance to it when it was chosen; a min-heap over the keys yields the next
// pair, recomputing stale candidates lazily. Node ids, sizes and table sizes are 64-bit.
#include "Sonorin/Diarization/Offline/FastClusterWrapper/FastClusterWrapper.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

using Index = std::int64_t;

// Thrown by sqeuclidean when a squared distance is NaN; it unwinds the whole linkage and surfaces
// as FASTCLUSTER_WRAPPER_NUMERIC_ERROR.
struct NanError : std::exception {};

// The vectors of points and merged clusters, and their sizes.
class CentroidDissimilarity {
public:
    // data must hold n × dim doubles and outlive this object; centroids_ holds the n − 1 merged
    // clusters (ids n .. 2n−2), and members_ starts all 2n − 1 sizes at 1, right for points and
    // overwritten by merge for clusters.
    CentroidDissimilarity(const double* data, Index n, Index dim)
        : data_(data), n_(n), dim_(dim),
          centroids_(static_cast<std::size_t>(n - 1) * static_cast<std::size_t>(dim)),
          members_(static_cast<std::size_t>(2 * n - 1), 1) {}

    const double* vector(Index v) const {
        // Ids below n address the caller's rows, others the centroid block; e.g. with n = 3, id 4
        // reads centroids_ from offset dim.
        return v < n_ ? data_ + v * dim_ : centroids_.data() + (v - n_) * dim_;
    }

    double sqeuclidean(Index a, Index b) const {
        const double* x = vector(a);
        const double* y = vector(b);
        // Eight independent partial sums: the additions pipeline and vectorise.
        double lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        Index k = 0;
        for (; k + 8 <= dim_; k += 8)
            for (int l = 0; l < 8; ++l) {
                const double d = x[k + l] - y[k + l];
                lane[l] += d * d;
            }
        // The lanes are combined in a fixed pairwise order before the leftover dim mod 8 terms are
        // added, so the sum may differ in its last bits from a plain left-to-right loop.
        double sum = ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
        for (; k < dim_; ++k) {
            const double d = x[k] - y[k];
            sum += d * d;
        }
        // A NaN input, or opposing infinities, make the sum NaN; throwing here keeps NaN out of
        // the heap keys, whose comparisons the ordering relies on.
        if (std::isnan(sum)) throw NanError{};
        return sum;
    }

    void merge(Index a, Index b, Index into) {
        const double* x = vector(a);
        const double* y = vector(b);
        double* target = centroids_.data() + (into - n_) * dim_;
        const double sa = static_cast<double>(members_[a]);
        const double sb = static_cast<double>(members_[b]);
        const double total = sa + sb;
        // Size-weighted mean, so a cluster's vector is the mean of all its points; e.g. sizes 1
        // and 2 at 5 and 0.5 give 2.
        for (Index k = 0; k < dim_; ++k) target[k] = (x[k] * sa + y[k] * sb) / total;
        members_[into] = members_[a] + members_[b];
    }

    Index size(Index v) const { return members_[v]; }

private:
    const double* data_;
    Index n_;
    Index dim_;
    std::vector<double> centroids_;
    std::vector<Index> members_;
};

// Active nodes in ascending id order; a removed node has successor 0.
class DoublyLinkedList {
public:
    // All ids 0 .. size−1 are linked from the start, including cluster ids not yet created; scans
    // stop below the id in hand, so those are never reached. The extra slot is the end sentinel.
    explicit DoublyLinkedList(Index size)
        : succ_(static_cast<std::size_t>(size + 1)), pred_(static_cast<std::size_t>(size + 1)) {
        for (Index i = 0; i < size; ++i) {
            pred_[i + 1] = i;
            succ_[i] = i + 1;
        }
    }
    Index start() const { return start_; }
    Index next(Index v) const { return succ_[v]; }
    // A live node's successor lies above its own id and so is at least 1, which is why 0 can mark
    // removal.
    bool isActive(Index v) const { return succ_[v] != 0; }
    void remove(Index v) {
        // Removing the first node only moves start_; the new first node's predecessor is not read,
        // because it too can only be removed through this branch.
        if (v == start_) {
            start_ = succ_[v];
        } else {
            succ_[pred_[v]] = succ_[v];
            pred_[succ_[v]] = pred_[v];
        }
        succ_[v] = 0;
    }

private:
    Index start_ = 0;
    std::vector<Index> succ_;
    std::vector<Index> pred_;
};

// Min-heap of node ids keyed by an external key array.
class BinaryMinHeap {
public:
    // keys is shared with centroidLinkage, which writes it directly; reverse_ maps an id to its
    // heap slot and is meaningful only for ids currently in the heap.
    BinaryMinHeap(std::vector<double>& keys, Index capacity, Index idCount)
        : keys_(keys), heap_(static_cast<std::size_t>(capacity)), reverse_(static_cast<std::size_t>(idCount)) {}

    // Builds the heap over the ids 1 .. count.
    void heapify(Index count) {
        size_ = count;
        for (Index p = 0; p < count; ++p) {
            heap_[p] = p + 1;
            reverse_[p + 1] = p;
        }
        // Bottom-up build: every parent is sifted down, last parent first.
        for (Index p = count / 2 - 1; p >= 0; --p) siftDown(p);
    }

    Index top() const { return heap_[0]; }

    // Re-establishes the order after the key of v grew.
    void updateGrown(Index v) { siftDown(reverse_[v]); }

    void remove(Index v) {
        const Index p = reverse_[v];
        --size_;
        // Removing the last slot needs no reordering.
        if (p == size_) return;
        const Index moved = heap_[size_];
        heap_[p] = moved;
        reverse_[moved] = p;
        // The node moved into v's slot may be smaller or larger than the key it replaces, so it is
        // sifted whichever way restores the order.
        if (keys_[moved] <= keys_[v])
            siftUp(p);
        else
            siftDown(p);
    }

    // w inherits v's slot and key direction decides the sift; v leaves the heap without its
    // reverse_ entry being cleared.
    void replace(Index v, Index w, double key) {
        const Index p = reverse_[v];
        const double old = keys_[v];
        heap_[p] = w;
        reverse_[w] = p;
        keys_[w] = key;
        if (key <= old)
            siftUp(p);
        else
            siftDown(p);
    }

private:
    double key(Index p) const { return keys_[heap_[p]]; }

    void swap(Index p, Index q) {
        std::swap(heap_[p], heap_[q]);
        reverse_[heap_[p]] = p;
        reverse_[heap_[q]] = q;
    }

    void siftDown(Index p) {
        for (;;) {
            const Index left = 2 * p + 1;
            if (left >= size_) return;
            const Index right = left + 1;
            Index child;
            // A child replaces the parent only when strictly smaller, and of two equal children
            // the left one is taken.
            if (key(left) >= key(p)) {
                if (right < size_ && key(right) < key(p))
                    child = right;
                else
                    return;
            } else {
                child = (right < size_ && key(right) < key(left)) ? right : left;
            }
            swap(p, child);
            p = child;
        }
    }

    void siftUp(Index p) {
        while (p > 0) {
            const Index parent = (p - 1) / 2;
            if (!(key(p) < key(parent))) return;
            swap(p, parent);
            p = parent;
        }
    }

    std::vector<double>& keys_;
    std::vector<Index> heap_;
    std::vector<Index> reverse_;
    Index size_ = 0;
};

struct Row {
    Index a;
    Index b;
    double distance;
};

// Needs n ≥ 2; returns the n − 1 merges in order, each with its squared centroid distance.
std::vector<Row> centroidLinkage(Index n, CentroidDissimilarity& dist) {
    const Index ids = 2 * n - 1;
    // candidate[v] is the lower id v was last matched with and keys[v] the squared distance to it;
    // node 0 has nothing below it and keeps an infinite key.
    std::vector<Index> candidate(static_cast<std::size_t>(ids), 0);
    std::vector<double> keys(static_cast<std::size_t>(ids), std::numeric_limits<double>::infinity());
    DoublyLinkedList active(ids);

    // Each point's nearest lower-numbered point; the strict < keeps the lowest id on ties.
    for (Index i = 1; i < n; ++i) {
        double best = std::numeric_limits<double>::infinity();
        Index bestId = 0;
        for (Index j = 0; j < i; ++j) {
            const double d = dist.sqeuclidean(i, j);
            if (d < best) {
                best = d;
                bestId = j;
            }
        }
        candidate[i] = bestId;
        keys[i] = best;
    }
    // Capacity n − 1: the heap holds every active node except the lowest, which has no partner
    // below, and each step drops one entry and reuses another.
    BinaryMinHeap heap(keys, n - 1, ids);
    heap.heapify(n - 1);

    // The nearest active node below v, scanning the list from its start.
    auto nearestBelow = [&](Index v) {
        Index bestId = active.start();
        // Precondition: the list's start lies below v; both call sites keep it.
        double best = dist.sqeuclidean(v, bestId);
        for (Index j = active.next(bestId); j < v; j = active.next(j)) {
            const double d = dist.sqeuclidean(v, j);
            if (d < best) {
                best = d;
                bestId = j;
            }
        }
        candidate[v] = bestId;
        return best;
    };

    std::vector<Row> rows;
    rows.reserve(static_cast<std::size_t>(n - 1));
    // Example, 1-D points 0, 1, 5: keys start 1 (1→0) and 16 (2→1). Step 3 merges 1 and 0 at 1,
    // centroid 0.5; node 3 pairs with 2 at 20.25, node 2 leaves the heap as the new lowest. Step 4
    // merges 3 and 2, giving rows (0,1,1,2) and (2,3,4.5,3).
    for (Index i = n; i < ids; ++i) {
        Index a = heap.top();
        // The candidate was merged away; the nearest among fewer lower nodes can only be farther,
        // so the key grows and sifting down suffices. Once the top's candidate is live, its key is
        // the smallest distance of any active pair.
        while (!active.isActive(candidate[a])) {
            keys[a] = nearestBelow(a);
            heap.updateGrown(a);
            a = heap.top();
        }
        const Index b = candidate[a];
        active.remove(a);
        active.remove(b);
        rows.push_back({a, b, keys[a]});
        // The last step needs no new cluster; on every other step at least one active node lies
        // below i, so nearestBelow(i) has a start.
        if (i < ids - 1) {
            dist.merge(a, b, i);
            const double key = nearestBelow(i);
            // If b was the lowest active node, the new lowest leaves the heap since nothing lies
            // below it; otherwise b itself is removed. a is never the lowest, since b < a.
            heap.remove(b > active.start() ? b : active.start());
            // i takes over a's slot, which is how a leaves the heap.
            heap.replace(a, i, key);
        }
    }
    return rows;
}

}  // namespace

extern "C" fastcluster_wrapper_status fastcluster_compute_centroid_linkage(const double* data, size_t n,
                                                                           size_t dim, double* out,
                                                                           size_t outLen) {
    // Null pointers fail even when n is 0; dim is checked only when there are points.
    if (data == nullptr || out == nullptr) return FASTCLUSTER_WRAPPER_INVALID_ARGUMENT;
    if (n == 0) return FASTCLUSTER_WRAPPER_OK;
    if (dim == 0) return FASTCLUSTER_WRAPPER_INVALID_ARGUMENT;
    // Both counts below 2^31 keep products such as (n − 1) × dim within 64-bit Index arithmetic.
    constexpr size_t limit = size_t{1} << 31;
    if (n >= limit || dim >= limit) return FASTCLUSTER_WRAPPER_TOO_LARGE;
    // With n ≥ 1 here, 4n − 4 cannot wrap; a single point needs no output and returns OK with
    // nothing written.
    if (outLen < 4 * n - 4) return FASTCLUSTER_WRAPPER_OUTPUT_TOO_SMALL;
    if (n == 1) return FASTCLUSTER_WRAPPER_OK;
    try {
        const auto count = static_cast<Index>(n);
        const auto width = static_cast<Index>(dim);
        CentroidDissimilarity dist(data, count, width);
        const std::vector<Row> rows = centroidLinkage(count, dist);
        // out is written only after the whole linkage has succeeded, so a failure leaves it
        // untouched.
        for (std::size_t s = 0; s < rows.size(); ++s) {
            const Row& row = rows[s];
            const Index low = row.a < row.b ? row.a : row.b;
            const Index high = row.a < row.b ? row.b : row.a;
            out[4 * s] = static_cast<double>(low);
            out[4 * s + 1] = static_cast<double>(high);
            // Keys are squared distances; the row reports the Euclidean one.
            out[4 * s + 2] = std::sqrt(row.distance);
            // The sizes of a and b are summed rather than read from the new id, which the last
            // step never fills.
            out[4 * s + 3] = static_cast<double>(dist.size(row.a) + dist.size(row.b));
        }
        return FASTCLUSTER_WRAPPER_OK;
    } catch (const NanError&) {
        return FASTCLUSTER_WRAPPER_NUMERIC_ERROR;
    } catch (const std::bad_alloc&) {
        // bad_alloc and length_error derive from std::exception, so these handlers must stay ahead
        // of the general one to report out-of-memory.
        return FASTCLUSTER_WRAPPER_OUT_OF_MEMORY;
    } catch (const std::length_error&) {
        return FASTCLUSTER_WRAPPER_OUT_OF_MEMORY;
    } catch (const std::exception&) {
        return FASTCLUSTER_WRAPPER_NUMERIC_ERROR;
    } catch (...) {
        return FASTCLUSTER_WRAPPER_INTERNAL_ERROR;
    }
}
