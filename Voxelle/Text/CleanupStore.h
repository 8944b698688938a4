#pragma once
// The application's object store: personal-dictionary entries, snippets and transcript
// history in one SQLite file, "Voxelle.store" in the folder "Voxelle" under the data
// home. Every write is saved at once, so the next dictation sees a new entry; each
// model has a change signal for the pages that list it. Something other than a regular
// file at a companion's name ("-wal", "-shm", "-journal") is set aside alone and the store
// keeps its records; a file that cannot serve as a store is kept aside and a fresh one
// started; only when no store can be had on disk does an in-memory store take its place
// for the rest of the run. A write the disk
// refuses is an error to its caller, and the store tells whether its writes are being
// saved, so that the user can be told once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Signal.h"
#include "Platform/Store/Store.h"

namespace platform {
class Logger;
}

namespace voxelle {

// A spoken form and the written form that replaces it.
struct DictionaryEntry {
    // The store's identity of the record; nullopt until inserted.
    std::optional<platform::RowId> id;
    std::string spoken;
    std::string written;
    platform::WallTime createdAt{};

    DictionaryEntry() = default;
    DictionaryEntry(std::string spoken, std::string written, platform::WallTime createdAt)
        : spoken(std::move(spoken)), written(std::move(written)), createdAt(createdAt) {}
};

// A spoken cue and the text that replaces a dictation consisting of it.
struct Snippet {
    std::optional<platform::RowId> id;
    std::string cue;
    std::string expansion;
    platform::WallTime createdAt{};

    Snippet() = default;
    Snippet(std::string cue, std::string expansion, platform::WallTime createdAt)
        : cue(std::move(cue)), expansion(std::move(expansion)), createdAt(createdAt) {}
};

// One finished dictation.
struct TranscriptRecord {
    std::optional<platform::RowId> id;
    // The text as it was handed to insertion, untrimmed.
    std::string text;
    platform::WallTime createdAt{};
    // Words of `text` when the record was made.
    std::int64_t wordCount = 0;
    // The engine's text before trimming and cleanup.
    std::optional<std::string> rawText;

    TranscriptRecord() = default;
    TranscriptRecord(std::string text, std::optional<std::string> rawText, platform::WallTime createdAt);

    // Pieces of `text` between white space and line separators.
    static std::int64_t countWords(std::string_view text);
};

// The container of the three models.
class ObjectStore {
public:
    static constexpr std::string_view dictionaryTable = "DictionaryEntry";
    static constexpr std::string_view snippetTable = "Snippet";
    static constexpr std::string_view transcriptTable = "TranscriptRecord";

    // Opens the file, creating it and its folders (platform::Store::openOrInMemory): a
    // stray companion is set aside alone, a file that cannot serve as a store is kept
    // aside and a fresh one started. Where no
    // store can be had on disk, logs the fault "vocabulary store failed to open — entries
    // will NOT persist: " with the error and returns an in-memory store; the file is left
    // untouched.
    static std::shared_ptr<ObjectStore> open(const std::filesystem::path& file, const platform::Logger& logger);
    static std::shared_ptr<ObjectStore> inMemory();

    explicit ObjectStore(std::shared_ptr<platform::Store> store);

    bool isInMemory() const;
    // Why the file could not be opened, when the store fell back to memory: the error's
    // own words, and the user's.
    std::optional<std::string> openFailure() const;
    std::optional<platform::PlainProblem> openProblem() const;
    // Where an unusable file was kept before this store started afresh.
    std::optional<std::filesystem::path> damagedFileKeptAs() const;
    // What stood at a companion's name and was set aside so that the store could open.
    std::vector<platform::StoreCompanionSetAside> companionsSetAside() const;
    platform::Store& store() const { return *store_; }

    // Why the latest write failed, until a write succeeds again; nullopt while writes
    // are saved. The error's own words, and the user's.
    std::optional<std::string> saveFailure() const;
    std::optional<platform::PlainProblem> saveProblem() const;
    // Emitted when saveFailure() starts or stops holding, on the writing thread.
    platform::Signal<>& saveFailureChanged() { return saveFailureChanged_; }

    // Inserting sets the record's id. Updates and removals of a record without an id, or
    // of one no longer stored, return false. Throws platform::StoreError, and then
    // nothing of the write is kept.
    void insert(DictionaryEntry& entry);
    void insert(Snippet& snippet);
    void insert(TranscriptRecord& record);
    bool update(const DictionaryEntry& entry);
    bool update(const Snippet& snippet);
    bool update(const TranscriptRecord& record);
    bool remove(const DictionaryEntry& entry);
    bool remove(const Snippet& snippet);
    bool remove(const TranscriptRecord& record);

    // Every entry and snippet, in the order they were made (store order).
    std::vector<DictionaryEntry> dictionaryEntries() const;
    std::vector<Snippet> snippets() const;
    // Transcript records, newest first, at most `limit`.
    std::vector<TranscriptRecord> transcriptRecords(std::optional<std::size_t> limit = std::nullopt) const;
    std::size_t transcriptCount() const;

    // Emitted after every saved write of the model, on the writing thread.
    platform::Signal<platform::StoreChange>& dictionaryChanges();
    platform::Signal<platform::StoreChange>& snippetChanges();
    platform::Signal<platform::StoreChange>& transcriptChanges();

    // The tables of the three models.
    static const platform::StoreSchema& schema();

private:
    // Runs one write, noting whether it was saved.
    template <class Write>
    auto saving(Write&& write);
    void noteSaved(const platform::StoreError* failure);

    std::shared_ptr<platform::Store> store_;
    mutable std::mutex failureMutex_;
    std::optional<std::string> saveFailure_;
    std::optional<platform::PlainProblem> saveProblem_;
    platform::Signal<> saveFailureChanged_;
};

namespace CleanupStore {

// The folder "Voxelle" under the data home, and "Voxelle.store" inside it.
std::filesystem::path storeFile();
// The process's store, opened on first use (once, whichever thread asks first).
std::shared_ptr<ObjectStore> container();
// Subsystem "com.voxelle.mac", category "CleanupStore".
const platform::Logger& logger();

}  // namespace CleanupStore

}  // namespace voxelle
