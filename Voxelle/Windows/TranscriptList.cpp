/*
 * Keeps an in-memory, newest-first copy of the transcript table with running totals, updated from
 * the store's change signal. The constructor loads everything once. After that, each change is
 * posted to the main queue, or applied at once without one, and handed to apply. apply patches the
 * deque for inserts and deletes and reloads for anything with updates, then emits changed.
 */
#include "Voxelle/Windows/TranscriptList.h"

#include <algorithm>
#include <optional>
#include <set>

#include "Platform/Log/Log.h"

namespace voxelle {

namespace {

// Newest first; among equal times the later insert first.
bool newer(const TranscriptRecord& a, const TranscriptRecord& b) {
    // Ties on createdAt fall back to the id, so records written in the same instant put the higher
    // id first.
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
            // The weak pointer expires once the list and its alive_ member are gone, so a delivery
            // that was posted earlier skips apply.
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

// One stored transcript by its id, read as the object store writes it.
std::optional<TranscriptRecord> fetchRecord(const ObjectStore& store, platform::RowId id) {
    const auto row = store.store().fetch(std::string(ObjectStore::transcriptTable), id);
    if (!row) return std::nullopt;
    TranscriptRecord r;
    r.id = row->id();
    r.text = row->text("text");
    // createdAt is stored as integer nanoseconds and cast to the wall-clock duration, which
    // truncates any finer part.
    r.createdAt = platform::WallTime(
        std::chrono::duration_cast<platform::WallTime::duration>(std::chrono::nanoseconds(row->integer("createdAt"))));
    r.wordCount = row->integer("wordCount");
    r.rawText = row->optionalText("rawText");
    return r;
}

void TranscriptList::reload() {
    auto all = store_->transcriptRecords();
    std::stable_sort(all.begin(), all.end(), newer);
    // The totals are taken from the sorted records before those are moved into the deque.
    stats_ = HistoryStats::from(all);
    records_.assign(std::make_move_iterator(all.begin()), std::make_move_iterator(all.end()));
    ++reloads_;
}

bool TranscriptList::remove(const TranscriptRecord& record) {
    try {
        store_->remove(record);
        return true;
    } catch (const platform::StoreError& e) {
        CleanupStore::logger().error(std::string("failed to delete transcript record: ") + e.what());
        return false;
    }
}

void TranscriptList::apply(const platform::StoreChange& change) {
    // Any updated row forces a full reload; only inserts and deletes are patched in place, each
    // adjusting the totals by one record's count and words.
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
            // Only the new rows are read; a new dictation is the newest and goes in front.
            for (platform::RowId id : change.inserted) {
                auto r = fetchRecord(*store_, id);
                if (!r) continue;  // already deleted again
                stats_.dictations += 1;
                stats_.words += r->wordCount;
                // A record at least as new as the front goes in front. Otherwise upper_bound finds
                // the first record older than it, so an insert older than the two newest but newer
                // than the third lands third.
                if (records_.empty() || !newer(records_.front(), *r))
                    records_.push_front(std::move(*r));
                else
                    records_.insert(std::upper_bound(records_.begin(), records_.end(), *r, newer), std::move(*r));
            }
        }
    }
    if (!applied) reload();
    changed_.emit();
}

}  // namespace voxelle
