#pragma once
// A list of object-store records that stays live: loaded sorted by creation time (oldest
// first, store order among equals), then kept up to date from the model's change signal,
// whose deliveries hop to the main queue. A change that only concerns records this page
// wrote itself (or deleted) is applied in place; any other change reloads the list.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "Platform/Core/Executor.h"
#include "Platform/Core/Signal.h"
#include "Platform/Store/Store.h"

namespace voxelle {

template <class Record>
class LiveRecords {
public:
    using Loader = std::function<std::vector<Record>()>;

    LiveRecords(Loader load, platform::Signal<platform::StoreChange>& changes, platform::MainQueue* queue,
                std::function<void()> onUpdate)
        : load_(std::move(load)), onUpdate_(std::move(onUpdate)) {
        items_ = load_();
        sort(items_);
        std::weak_ptr<bool> alive = alive_;
        subscription_ = changes.connect([this, alive, queue](const platform::StoreChange& change) {
            auto deliver = [this, alive, change] {
                if (alive.lock()) apply(change);
            };
            if (queue)
                queue->post(std::move(deliver));
            else
                deliver();
        });
    }
    LiveRecords(const LiveRecords&) = delete;
    LiveRecords& operator=(const LiveRecords&) = delete;

    const std::vector<Record>& items() const { return items_; }
    const Record* find(platform::RowId id) const {
        auto it = std::find_if(items_.begin(), items_.end(), [id](const Record& r) { return r.id == id; });
        return it == items_.end() ? nullptr : &*it;
    }
    // The page inserted or changed `record` (with its id): its change is applied from it.
    void wrote(const Record& record) {
        if (record.id) written_[*record.id] = record;
    }
    void reload() {
        items_ = load_();
        sort(items_);
        written_.clear();
    }

private:
    static bool before(const Record& a, const Record& b) {
        if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
        return a.id < b.id;
    }
    static void sort(std::vector<Record>& items) { std::stable_sort(items.begin(), items.end(), before); }

    void apply(const platform::StoreChange& change) {
        bool known = true;
        for (auto id : change.inserted) known = known && written_.count(id);
        for (auto id : change.updated) known = known && written_.count(id);
        if (!known) {
            reload();
        } else {
            for (auto id : change.deleted) {
                std::erase_if(items_, [id](const Record& r) { return r.id == id; });
                written_.erase(id);
            }
            auto place = [this](platform::RowId id) {
                Record record = std::move(written_[id]);
                written_.erase(id);
                std::erase_if(items_, [id](const Record& r) { return r.id == id; });
                items_.insert(std::upper_bound(items_.begin(), items_.end(), record, before), std::move(record));
            };
            for (auto id : change.inserted) place(id);
            for (auto id : change.updated) place(id);
        }
        if (onUpdate_) onUpdate_();
    }

    Loader load_;
    std::function<void()> onUpdate_;
    std::vector<Record> items_;
    std::map<platform::RowId, Record> written_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    platform::Subscription subscription_;
};

}  // namespace voxelle
