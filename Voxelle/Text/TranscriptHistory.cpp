/*
 * Saves finished transcripts into the object store and totals them. record drops blocked and blank
 * transcripts, dates the rest with the injected clock's wall time and inserts them. Every failure
 * is logged and reaches the caller as platform::StoreError.
 */
#include "Voxelle/Text/TranscriptHistory.h"

#include "Platform/Log/Log.h"
#include "Voxelle/Text/TextUnits.h"

namespace voxelle {

namespace {

// Built on first use and shared by every call.
const platform::Logger& historyLogger() {
    static const platform::Logger l("com.voxelle.mac", "TranscriptHistory");
    return l;
}

}  // namespace

HistoryStats HistoryStats::from(const std::vector<TranscriptRecord>& records) {
    HistoryStats stats;
    stats.dictations = static_cast<std::int64_t>(records.size());
    for (const auto& r : records) stats.words += r.wordCount;
    return stats;
}

TranscriptHistory::TranscriptHistory(std::shared_ptr<ObjectStore> container, platform::Clock& clock)
    : container_(std::move(container)), clock_(&clock) {}

void TranscriptHistory::record(const std::string& text, const std::optional<std::string>& raw, InsertionResult result) {
    if (result == InsertionResult::blockedSecureField) return;
    // Blank means nothing is left after trimming white space and line breaks, but the record keeps
    // the untrimmed text.
    if (textunits::trim(text, textunits::isWhitespaceOrNewline).empty()) return;
    TranscriptRecord record(text, raw, clock_->wallNow());
    try {
        if (!container_) throw platform::StoreError("no object store");
        container_->insert(record);
    } catch (const platform::StoreError& e) {
        historyLogger().error("failed to save transcript record: StoreError code " + std::to_string(e.code()));
        throw;
    } catch (const std::exception& e) {
        historyLogger().error("failed to save transcript record: Voxelle code 0");
        // Any other failure is logged without detail and rethrown as a StoreError carrying its
        // message, so callers need to catch only StoreError.
        throw platform::StoreError(e.what());
    }
}

}  // namespace voxelle
