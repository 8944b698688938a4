#pragma once
// The History page and the recent-history card. The page lists every transcript newest
// first, filtered by a search that ignores spaces and tabs at its ends and matches the
// cleaned text only, case-insensitively (full case folding; each record's folded text is
// kept, so a keystroke folds only the query). Copy, Paste again (0.2 s later, through the
// insertion service; at once when the page goes away first), delete one and Clear All
// (hidden records included).
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Signal.h"
#include "Voxelle/Windows/TranscriptList.h"
#include "Voxelle/Windows/WindowsServices.h"

namespace voxelle {

namespace HistoryTexts {
inline constexpr std::string_view title = "History";
inline constexpr std::string_view subtitle = "Every dictation you've made. It never leaves this computer.";
inline constexpr std::string_view searchPlaceholder = "Search dictations\u2026";
inline constexpr std::string_view empty = "Your dictations will appear here.";
inline constexpr std::string_view clearAll = "Clear All";
inline constexpr std::string_view copy = "Copy";
inline constexpr std::string_view pasteAgain = "Paste again";
inline constexpr std::string_view deleteLabel = "Delete dictation";
inline constexpr std::string_view deleteHelp = "Delete this dictation";
inline constexpr std::string_view recentTitle = "Recent history";
inline constexpr std::string_view viewAll = "View all";
}  // namespace HistoryTexts

// The "Heard: " line: the raw text, when present and different from the text once both
// lose white space and line breaks at their ends.
std::optional<std::string> heardLine(const TranscriptRecord& record);

struct HistoryRow {
    platform::RowId id = 0;
    std::string date;
    std::string words;
    std::string text;
    std::optional<std::string> heard;
};

class HistoryModel {
public:
    static constexpr double pasteDelaySeconds = 0.2;

    explicit HistoryModel(const WindowsServices& services);
    ~HistoryModel();
    HistoryModel(const HistoryModel&) = delete;
    HistoryModel& operator=(const HistoryModel&) = delete;

    const std::string& search() const { return search_; }
    void setSearch(std::string search);
    // The records the search keeps, newest first.
    const std::vector<const TranscriptRecord*>& filtered() const { return filtered_; }
    std::vector<HistoryRow> rows() const;
    HistoryRow row(const TranscriptRecord& record) const;
    // The sentence shown when nothing is listed, or none.
    std::optional<std::string> emptyText() const;
    // "12 saved", counting every record.
    std::string savedTitle() const;
    bool clearAllEnabled() const { return !list_.records().empty(); }

    void copy(platform::RowId id);
    void pasteAgain(platform::RowId id);
    void remove(platform::RowId id);
    void clearAll();

    TranscriptList& list() { return list_; }
    platform::Signal<>& changed() { return changed_; }

private:
    const TranscriptRecord* find(platform::RowId id) const;
    // The folded texts, in list order, refreshed when the list changes.
    void refold();
    void refilter();

    WindowsServices s_;
    TranscriptList list_;
    std::string search_;
    std::vector<const TranscriptRecord*> filtered_;
    std::map<platform::RowId, std::pair<std::string, std::string>> foldCache_;  // id → (text, folded)
    std::vector<const std::string*> folded_;
    platform::Signal<> changed_;
    platform::Subscription listChanged_;
    struct PendingPaste {
        platform::TimerHandle timer;
        std::shared_ptr<std::atomic<bool>> done;
        std::function<void()> run;
    };
    std::vector<PendingPaste> pastes_;
};

struct RecentRow {
    platform::RowId id = 0;
    std::string when;
    std::string text;
};

// The first three records with their numeric relative times; empty hides the card.
std::vector<RecentRow> recentRows(const std::deque<TranscriptRecord>& records, platform::WallTime now,
                                  const std::string& locale);

}  // namespace voxelle
