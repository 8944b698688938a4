/*
 * Maps the three models to rows of one platform::Store and back. Each write goes through saving(),
 * which records whether the disk accepted it, and each read fetches rows and converts them, with
 * times stored as integer nanoseconds. The save state sits behind failureMutex_, and its signal
 * fires only when a failure starts or ends. CleanupStore::container() opens the process-wide store
 * once, at storeFile().
 */
#include "Voxelle/Text/CleanupStore.h"

#include <chrono>
#include <mutex>

#include "Platform/Core/Paths.h"
#include "Platform/Log/Log.h"
#include "Voxelle/Text/TextUnits.h"

namespace voxelle {

namespace {

using platform::StoreRow;
using platform::StoreValues;

// Owned copies of the table-name constants, built once and passed to every store call and query.
const std::string kDictionary(ObjectStore::dictionaryTable);
const std::string kSnippet(ObjectStore::snippetTable);
const std::string kTranscript(ObjectStore::transcriptTable);

// Dates are kept as nanoseconds since 1970, so that they come back exactly.
std::int64_t toStored(platform::WallTime t) {
    // An int64 of nanoseconds covers about 292 years either side of 1970.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

platform::WallTime fromStored(std::int64_t ns) {
    // duration_cast truncates toward zero if the clock's tick is coarser than a nanosecond.
    return platform::WallTime(std::chrono::duration_cast<platform::WallTime::duration>(std::chrono::nanoseconds(ns)));
}

DictionaryEntry entryFrom(const StoreRow& row) {
    // These column names must match those in schema() and valuesOf, or rows would not map back to
    // the same fields.
    DictionaryEntry e(row.text("spoken"), row.text("written"), fromStored(row.integer("createdAt")));
    e.id = row.id();
    return e;
}

Snippet snippetFrom(const StoreRow& row) {
    Snippet s(row.text("cue"), row.text("expansion"), fromStored(row.integer("createdAt")));
    s.id = row.id();
    return s;
}

TranscriptRecord recordFrom(const StoreRow& row) {
    TranscriptRecord r;
    r.id = row.id();
    r.text = row.text("text");
    r.createdAt = fromStored(row.integer("createdAt"));
    r.wordCount = row.integer("wordCount");
    // rawText is the only column the schema marks as optional, so it is read as optional; nullopt
    // means no raw text was kept.
    r.rawText = row.optionalText("rawText");
    return r;
}

StoreValues valuesOf(const DictionaryEntry& e) {
    return {{"spoken", e.spoken}, {"written", e.written}, {"createdAt", toStored(e.createdAt)}};
}

StoreValues valuesOf(const Snippet& s) {
    return {{"cue", s.cue}, {"expansion", s.expansion}, {"createdAt", toStored(s.createdAt)}};
}

// wordCount is written as the record carries it, not recounted, so an update keeps whatever count
// the record holds.
StoreValues valuesOf(const TranscriptRecord& r) {
    return {{"text", r.text},
            {"createdAt", toStored(r.createdAt)},
            {"wordCount", r.wordCount},
            {"rawText", platform::StoreValue(r.rawText)}};
}

bool isSeparator(char32_t c) { return textunits::isWhitespaceOrNewline(c); }

}  // namespace

TranscriptRecord::TranscriptRecord(std::string text, std::optional<std::string> rawText, platform::WallTime createdAt)
    : text(std::move(text)), createdAt(createdAt), rawText(std::move(rawText)) {
    // Counts from the member, since the text parameter has just been moved from.
    wordCount = countWords(this->text);
}

std::int64_t TranscriptRecord::countWords(std::string_view text) {
    // A character whose first code point separates ends a word; so a CR LF pair, one
    // character, separates like a lone line feed.
    std::int64_t count = 0;
    bool inWord = false;
    // For example, "  two words  " gives 2 because a run of separators counts once, and an empty
    // or all-blank text gives 0.
    for (auto c : textunits::characters(text)) {
        if (isSeparator(textunits::firstCodePoint(c))) {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

const platform::StoreSchema& ObjectStore::schema() {
    using platform::ColumnType;
    // Built once on first call and shared by every store this process opens.
    static const platform::StoreSchema s{
        1,
        {
            {kDictionary,
             {{"spoken", ColumnType::text}, {"written", ColumnType::text}, {"createdAt", ColumnType::integer}}},
            {kSnippet, {{"cue", ColumnType::text}, {"expansion", ColumnType::text}, {"createdAt", ColumnType::integer}}},
            {kTranscript,
             {{"text", ColumnType::text},
              {"createdAt", ColumnType::integer},
              {"wordCount", ColumnType::integer},
              {"rawText", ColumnType::text, true}}},
        },
        {},
    };
    return s;
}

std::shared_ptr<ObjectStore> ObjectStore::open(const std::filesystem::path& file, const platform::Logger& logger) {
    return std::make_shared<ObjectStore>(platform::Store::openOrInMemory(
        file, logger, schema(), "vocabulary store failed to open — entries will NOT persist: "));
}

std::shared_ptr<ObjectStore> ObjectStore::inMemory() {
    return std::make_shared<ObjectStore>(platform::Store::inMemory(schema()));
}

ObjectStore::ObjectStore(std::shared_ptr<platform::Store> store) : store_(std::move(store)) {}

bool ObjectStore::isInMemory() const { return store_->isInMemory(); }

std::optional<std::string> ObjectStore::openFailure() const { return store_->openFailure(); }

std::optional<platform::PlainProblem> ObjectStore::openProblem() const { return store_->openProblem(); }

std::optional<std::filesystem::path> ObjectStore::damagedFileKeptAs() const { return store_->damagedFileKeptAs(); }

std::vector<platform::StoreCompanionSetAside> ObjectStore::companionsSetAside() const {
    return store_->companionsSetAside();
}

std::optional<std::string> ObjectStore::saveFailure() const {
    std::lock_guard lock(failureMutex_);
    return saveFailure_;
}

std::optional<platform::PlainProblem> ObjectStore::saveProblem() const {
    std::lock_guard lock(failureMutex_);
    return saveProblem_;
}

void ObjectStore::noteSaved(const platform::StoreError* failure) {
    bool changed;
    {
        std::lock_guard lock(failureMutex_);
        // changed is true only when the store passes between saving and failing, so a run of
        // failures, or a run of successes, emits once.
        changed = saveFailure_.has_value() != (failure != nullptr);
        saveFailure_ = failure ? std::optional<std::string>(failure->what()) : std::nullopt;
        saveProblem_ = failure ? std::optional(failure->problem()) : std::nullopt;
    }
    // Emitted after the lock is released, so a listener can call saveFailure() without deadlocking
    // on the non-recursive mutex.
    if (changed) saveFailureChanged_.emit();
}

template <class Write>
auto ObjectStore::saving(Write&& write) {
    try {
        auto result = write();
        noteSaved(nullptr);
        return result;
    } catch (const platform::StoreError& e) {
        noteSaved(&e);
        throw;
    }
}

void ObjectStore::insert(DictionaryEntry& entry) {
    // The id is assigned only if the insert returns; on a StoreError the entry keeps its previous
    // id.
    entry.id = saving([&] { return store_->insert(kDictionary, valuesOf(entry)); });
}
void ObjectStore::insert(Snippet& snippet) {
    snippet.id = saving([&] { return store_->insert(kSnippet, valuesOf(snippet)); });
}
void ObjectStore::insert(TranscriptRecord& record) {
    record.id = saving([&] { return store_->insert(kTranscript, valuesOf(record)); });
}

bool ObjectStore::update(const DictionaryEntry& entry) {
    // A record without an id returns false at once, touching neither the store nor the save state.
    return entry.id && saving([&] { return store_->update(kDictionary, *entry.id, valuesOf(entry)); });
}
bool ObjectStore::update(const Snippet& snippet) {
    return snippet.id && saving([&] { return store_->update(kSnippet, *snippet.id, valuesOf(snippet)); });
}
bool ObjectStore::update(const TranscriptRecord& record) {
    return record.id && saving([&] { return store_->update(kTranscript, *record.id, valuesOf(record)); });
}

bool ObjectStore::remove(const DictionaryEntry& entry) {
    return entry.id && saving([&] { return store_->remove(kDictionary, *entry.id); });
}
bool ObjectStore::remove(const Snippet& snippet) {
    return snippet.id && saving([&] { return store_->remove(kSnippet, *snippet.id); });
}
bool ObjectStore::remove(const TranscriptRecord& record) {
    return record.id && saving([&] { return store_->remove(kTranscript, *record.id); });
}

std::vector<DictionaryEntry> ObjectStore::dictionaryEntries() const {
    platform::StoreQuery q(kDictionary);
    std::vector<DictionaryEntry> out;
    for (const auto& row : store_->fetch(q)) out.push_back(entryFrom(row));
    return out;
}

std::vector<Snippet> ObjectStore::snippets() const {
    platform::StoreQuery q(kSnippet);
    std::vector<Snippet> out;
    for (const auto& row : store_->fetch(q)) out.push_back(snippetFrom(row));
    return out;
}

std::vector<TranscriptRecord> ObjectStore::transcriptRecords(std::optional<std::size_t> limit) const {
    platform::StoreQuery q(kTranscript);
    // id breaks ties between records with equal createdAt, so records with the same time still
    // come back in a fixed, descending-id order.
    q.sortedBy("createdAt", platform::SortOrder::descending).sortedBy("id", platform::SortOrder::descending);
    // With no limit, every record is fetched.
    if (limit) q.limited(*limit);
    std::vector<TranscriptRecord> out;
    for (const auto& row : store_->fetch(q)) out.push_back(recordFrom(row));
    return out;
}

std::size_t ObjectStore::transcriptCount() const { return store_->count(kTranscript); }

platform::Signal<platform::StoreChange>& ObjectStore::dictionaryChanges() { return store_->changes(kDictionary); }
platform::Signal<platform::StoreChange>& ObjectStore::snippetChanges() { return store_->changes(kSnippet); }
platform::Signal<platform::StoreChange>& ObjectStore::transcriptChanges() { return store_->changes(kTranscript); }

namespace CleanupStore {

std::filesystem::path storeFile() { return platform::paths::applicationSupport() / "Voxelle" / "Voxelle.store"; }

std::shared_ptr<ObjectStore> container() {
    static std::once_flag once;
    static std::shared_ptr<ObjectStore> shared;
    // call_once makes concurrent first callers wait for a single open. Later calls return the same
    // pointer, which may be an in-memory store.
    std::call_once(once, [] { shared = ObjectStore::open(storeFile(), logger()); });
    return shared;
}

const platform::Logger& logger() {
    static const platform::Logger l("com.voxelle.mac", "CleanupStore");
    return l;
}

}  // namespace CleanupStore

}  // namespace voxelle
