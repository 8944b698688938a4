#pragma once
// The history of finished dictations: one record per transcript that reached the user
// (pasted, written or copied); blocked and blank transcripts are never kept.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Voxelle/Text/CleanupStore.h"
#include "Voxelle/Text/InsertionResult.h"

namespace voxelle {

// Totals over a list of records.
struct HistoryStats {
    std::int64_t dictations = 0;
    std::int64_t words = 0;

    static HistoryStats from(const std::vector<TranscriptRecord>& records);

    bool operator==(const HistoryStats&) const = default;
};

// Used on the main thread.
class TranscriptHistory {
public:
    // `clock` dates the records (its calendar time).
    explicit TranscriptHistory(std::shared_ptr<ObjectStore> container, platform::Clock& clock = platform::Clock::system());

    // Saves a record of `text` (untrimmed) unless the result is blockedSecureField or the
    // text is blank. A failed save is logged and thrown (platform::StoreError): the
    // record is not kept, and the store's saveFailure() says so until a save succeeds.
    void record(const std::string& text, const std::optional<std::string>& raw, InsertionResult result);

private:
    std::shared_ptr<ObjectStore> container_;
    platform::Clock* clock_;
};

}  // namespace voxelle
