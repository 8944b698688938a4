#include "Voxelle/Windows/TranscriptList.h"

#include <algorithm>
#include <set>

namespace voxelle {

namespace {

// Newest first; among equal times the later insert first.
bool newer(const TranscriptRecord& a, const TranscriptRecord& b) {
    if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
    return a.id > b.id;
}

}  // namespace

TranscriptList::TranscriptList(std::shared_ptr<ObjectStore> store, platform::MainQueue* queue)
    : store_(std::move(store)) {
    reload();
    std::weak_ptr<bool> alive = alive_;
    subscription_ = store_->transcriptChanges().connect([this, alive, queue](const platform::StoreChange& change) {
        auto deliver = [this, alive, change] {
            if (alive.lock()) apply(change);
        };
        if (queue)
            queue->post(std::move(deliver));
        else
            deliver();
    });
}

TranscriptList::~TranscriptList() {
    *alive_ = false;
    subscription_ = {};
}

void TranscriptList::reload() {
    records_ = store_->transcriptRecords();
    std::stable_sort(records_.begin(), records_.end(), newer);
    stats_ = HistoryStats::from(records_);
    ++reloads_;
}

void TranscriptList::remove(const TranscriptRecord& record) { store_->remove(record); }

void TranscriptList::apply(const platform::StoreChange& change) {
    bool applied = change.updated.empty();
    if (applied) {
        if (!change.deleted.empty()) {
            const std::set<platform::RowId> gone(change.deleted.begin(), change.deleted.end());
            std::erase_if(records_, [&](const TranscriptRecord& r) {
                if (!r.id || !gone.count(*r.id)) return false;
                stats_.dictations -= 1;
                stats_.words -= r.wordCount;
                return true;
            });
        }
        if (!change.inserted.empty()) {
            // New dictations are the newest records: read just that many from the top.
            const std::set<platform::RowId> added(change.inserted.begin(), change.inserted.end());
            auto fresh = store_->transcriptRecords(added.size());
            const bool all = fresh.size() == added.size() &&
                             std::all_of(fresh.begin(), fresh.end(),
                                         [&](const TranscriptRecord& r) { return r.id && added.count(*r.id); });
            if (all) {
                for (auto& r : fresh) {
                    stats_.dictations += 1;
                    stats_.words += r.wordCount;
                    records_.insert(std::upper_bound(records_.begin(), records_.end(), r, newer), std::move(r));
                }
            } else {
                applied = false;
            }
        }
    }
    if (!applied) reload();
    changed_.emit();
}

}  // namespace voxelle
