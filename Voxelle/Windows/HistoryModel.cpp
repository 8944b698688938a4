#include "Voxelle/Windows/HistoryModel.h"

#include "Platform/Core/Executor.h"
#include "Voxelle/Settings/SettingsKit.h"
#include "Voxelle/Text/TextUnits.h"
#include "Voxelle/Windows/Formatting.h"

namespace voxelle {

std::optional<std::string> heardLine(const TranscriptRecord& record) {
    if (!record.rawText) return std::nullopt;
    const auto raw = textunits::trim(*record.rawText, textunits::isWhitespaceOrNewline);
    const auto text = textunits::trim(record.text, textunits::isWhitespaceOrNewline);
    if (raw == text) return std::nullopt;
    return *record.rawText;
}

HistoryModel::HistoryModel(const WindowsServices& services) : s_(services), list_(services.store, services.mainQueue) {
    listChanged_ = list_.changed().connect([this] {
        refold();
        refilter();
        changed_.emit();
    });
    refold();
    refilter();
}

// A pressed "Paste again" whose delay is not over when the page goes away is carried out
// at once (its wait is cut short, never the paste): nothing outlives the page that could
// reach a queue or a service gone by the time the delay ends.
HistoryModel::~HistoryModel() {
    for (auto& p : pastes_)
        if (!p.done->exchange(true)) {
            p.timer.cancel();
            p.run();
        }
}

void HistoryModel::refold() {
    std::map<platform::RowId, std::pair<std::string, std::string>> kept;
    folded_.clear();
    folded_.reserve(list_.records().size());
    for (const auto& r : list_.records()) {
        const platform::RowId id = r.id.value_or(0);
        auto it = foldCache_.find(id);
        // A record changed elsewhere is folded again.
        if (it == foldCache_.end() || it->second.first != r.text)
            it = foldCache_.insert_or_assign(id, std::make_pair(r.text, textunits::caseFolded(r.text))).first;
        auto& entry = kept[id] = std::move(it->second);
        folded_.push_back(&entry.second);
    }
    foldCache_ = std::move(kept);
    // The pointers stay valid: moving a map keeps its nodes.
}

void HistoryModel::refilter() {
    filtered_.clear();
    const std::string query = trimSpacesAndTabs(search_);
    const auto& records = list_.records();
    if (query.empty()) {
        for (const auto& r : records) filtered_.push_back(&r);
        return;
    }
    const std::string foldedQuery = textunits::caseFolded(query);
    for (std::size_t i = 0; i < records.size(); ++i)
        if (folded_[i]->find(foldedQuery) != std::string::npos) filtered_.push_back(&records[i]);
}

void HistoryModel::setSearch(std::string search) {
    if (search == search_) return;
    search_ = std::move(search);
    refilter();
    changed_.emit();
}

HistoryRow HistoryModel::row(const TranscriptRecord& r) const {
    HistoryRow row;
    row.id = r.id.value_or(0);
    row.date = formatting::dayMonthTime(r.createdAt, s_.locale);
    row.words = std::to_string(r.wordCount) + " words";
    row.text = r.text;
    row.heard = heardLine(r);
    return row;
}

std::vector<HistoryRow> HistoryModel::rows() const {
    std::vector<HistoryRow> out;
    out.reserve(filtered_.size());
    for (const auto* r : filtered_) out.push_back(row(*r));
    return out;
}

std::optional<std::string> HistoryModel::emptyText() const {
    if (!filtered_.empty()) return std::nullopt;
    if (list_.records().empty()) return std::string(HistoryTexts::empty);
    return "No dictations match \u201C" + search_ + "\u201D.";
}

std::string HistoryModel::savedTitle() const { return std::to_string(list_.records().size()) + " saved"; }

const TranscriptRecord* HistoryModel::find(platform::RowId id) const {
    for (const auto& r : list_.records())
        if (r.id == id) return &r;
    return nullptr;
}

void HistoryModel::copy(platform::RowId id) {
    if (const auto* r = find(id); r && s_.copyText) s_.copyText(r->text);
}

void HistoryModel::pasteAgain(platform::RowId id) {
    const auto* r = find(id);
    if (!r || !s_.insertText || !s_.clock) return;
    auto insert = s_.insertText;
    platform::MainQueue* queue = s_.mainQueue;
    // On the main queue, when there is one.
    std::function<void()> run = [queue, insert, text = r->text] {
        auto paste = [insert, text] { insert(text); };
        if (queue)
            queue->post(paste);
        else
            paste();
    };
    // The delay's end and the page's end race: whichever comes first pastes, once.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::erase_if(pastes_, [](const PendingPaste& p) { return p.done->load(); });
    platform::TimerHandle timer = s_.clock->schedule(platform::fromSeconds(pasteDelaySeconds), [done, run] {
        if (!done->exchange(true)) run();
    });
    pastes_.push_back({std::move(timer), std::move(done), std::move(run)});
}

void HistoryModel::remove(platform::RowId id) {
    if (const auto* r = find(id)) list_.remove(*r);
}

void HistoryModel::clearAll() {
    // Every record, also those the search hides; the list changes as each goes.
    const auto all = list_.records();
    for (const auto& r : all)
        if (!list_.remove(r)) break;  // the store takes no more changes now
}

std::vector<RecentRow> recentRows(const std::deque<TranscriptRecord>& records, platform::WallTime now,
                                  const std::string& locale) {
    std::vector<RecentRow> out;
    for (std::size_t i = 0; i < records.size() && i < 3; ++i) {
        const auto& r = records[i];
        out.push_back({r.id.value_or(0),
                       formatting::relativeTime(r.createdAt, now, formatting::RelativePresentation::numeric, locale),
                       r.text});
    }
    return out;
}

}  // namespace voxelle
