#pragma once
// Every saved transcript, newest first, kept live from the store's change signal (each
// delivery hops to the main queue), with its totals. A change that only adds the newest
// records or removes some is applied in place, without reading the whole table again;
// anything else reloads it.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/Core/Executor.h"
#include "Platform/Core/Signal.h"
#include "Voxelle/Text/CleanupStore.h"
#include "Voxelle/Text/TranscriptHistory.h"

namespace voxelle {

class TranscriptList {
public:
    // `queue` none: changes apply on the writing thread (tests that write on their own).
    TranscriptList(std::shared_ptr<ObjectStore> store, platform::MainQueue* queue);
    ~TranscriptList();
    TranscriptList(const TranscriptList&) = delete;
    TranscriptList& operator=(const TranscriptList&) = delete;

    // Newest first (a deque: a new dictation goes in front without moving the rest).
    const std::deque<TranscriptRecord>& records() const { return records_; }
    const HistoryStats& stats() const { return stats_; }
    ObjectStore& store() const { return *store_; }

    void reload();
    // Removes one record from the store (the list follows the change). False when the
    // store refused it (logged; the record stays, and the store tells the user once that
    // it is not saving).
    bool remove(const TranscriptRecord& record);

    // After every change of the list.
    platform::Signal<>& changed() { return changed_; }
    // How many full reloads ran (the first load included).
    std::size_t reloads() const { return reloads_; }

private:
    void apply(const platform::StoreChange& change);

    std::shared_ptr<ObjectStore> store_;
    std::deque<TranscriptRecord> records_;
    HistoryStats stats_;
    std::size_t reloads_ = 0;
    platform::Signal<> changed_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    platform::Subscription subscription_;
};

}  // namespace voxelle
