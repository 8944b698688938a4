/*
 * Page models for the dictionary and snippet pages. Each model keeps the editor's two texts and
 * the id of the record being changed. It also holds a LiveRecords list that reloads from the
 * object store and calls back on the main queue. Every edit calls rebuild() to recompute
 * VocabularyEditorState and then publish(). save() either updates the record being edited or
 * inserts a new one through write(), which turns a thrown exception into a logged false. Only on
 * success does cancel() clear the editor. remove() deletes through the store and leaves the list
 * to follow the store's changes.
 */
#include "Voxelle/Settings/VocabularyModels.h"

#include "Platform/Core/Clock.h"
#include "Platform/Log/Log.h"

namespace voxelle {

namespace {

// A failed write is logged where the store logs, and the store tells the user once that
// it is not saving (SavingNotices); false then.
template <class Fn>
bool write(Fn&& fn) {
    // Returns true only if fn returns normally. Only std::exception is caught; anything else
    // propagates to the caller.
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        CleanupStore::logger().error(std::string("settings page write failed: ") + e.what());
        return false;
    }
}

// Uses the injected clock when there is one, else the system clock. This is the timestamp a new
// record gets.
platform::WallTime now(const SettingsServices& s) {
    return s.clock ? s.clock->wallNow() : platform::Clock::system().wallNow();
}

}  // namespace

// ---- Dictionary

DictionarySettingsModel::DictionarySettingsModel(const SettingsServices& services)
    : PageModel(services),
      list_([store = services.store] { return store->dictionaryEntries(); }, services.store->dictionaryChanges(),
            services.mainQueue, [this] {
                // Runs after the list reloads, so the count text and empty flag follow store
                // changes made anywhere.
                rebuild();
                publish();
            }) {
    // Builds state_ once here, so state() is filled before the first change arrives.
    rebuild();
}

std::string DictionarySettingsModel::countText(std::size_t n) {
    // For example: 0 gives "0 entries", 1 gives "1 entry", and 2 gives "2 entries". The snippet
    // page uses it too.
    return std::to_string(n) + (n == 1 ? " entry" : " entries");
}

bool DictionarySettingsModel::canSave() const {
    // Only the ends are trimmed of spaces and tabs. " \t" fails, while "a b" passes.
    return !trimSpacesAndTabs(spoken_).empty() && !trimSpacesAndTabs(written_).empty();
}

void DictionarySettingsModel::rebuild() {
    VocabularyEditorState s;
    s.first = FieldState::make("Original dictation", "e.g. Room four twelve", spoken_, false, false);
    s.second = FieldState::make("Auto-correct to", "e.g. Room 412", written_, true, false);
    // The button's title shows whether saving will change a record or add one, and it is disabled
    // until canSave().
    s.save = {editing_ ? "Update Mapping" : "Save Mapping", canSave()};
    s.showCancel = editing_.has_value();
    s.editing = editing_;
    s.countText = countText(list_.items().size());
    s.showEmpty = list_.items().empty();
    state_ = std::move(s);
}

void DictionarySettingsModel::setSpoken(std::string text) {
    spoken_ = std::move(text);
    rebuild();
    publish();
}

void DictionarySettingsModel::setWritten(std::string text) {
    written_ = std::move(text);
    rebuild();
    publish();
}

void DictionarySettingsModel::beginEditing(platform::RowId id) {
    const DictionaryEntry* entry = list_.find(id);
    // An id no longer in the list is ignored, and the editor keeps what it had.
    if (!entry) return;
    editing_ = id;
    spoken_ = entry->spoken;
    written_ = entry->written;
    rebuild();
    publish();
}

void DictionarySettingsModel::save() {
    if (!canSave()) return;
    ObjectStore& store = *services_.store;
    // If the record was deleted after editing began, find() returns null and the save below
    // becomes an insert.
    const DictionaryEntry* edited = editing_ ? list_.find(*editing_) : nullptr;
    bool saved;
    if (edited) {
        // Copying the stored record keeps its id and other fields; only the two texts are
        // replaced, trimmed.
        DictionaryEntry entry = *edited;
        entry.spoken = trimSpacesAndTabs(spoken_);
        entry.written = trimSpacesAndTabs(written_);
        saved = write([&] {
            // The list is told first. So if store.update throws, the list already shows the
            // change, and the reload below puts it back to what the store holds.
            list_.wrote(entry);
            store.update(entry);
        });
        if (!saved) list_.reload();  // the list shows what the store holds
    } else {
        // Adding; or the record being changed was deleted elsewhere meanwhile, and what
        // was typed is kept as a new one.
        DictionaryEntry entry(trimSpacesAndTabs(spoken_), trimSpacesAndTabs(written_), now(services_));
        saved = write([&] {
            // Here the store is written first, so an insert that throws leaves the list untouched
            // and nothing has to be reloaded.
            store.insert(entry);
            list_.wrote(entry);
        });
    }
    // What was typed stays in the editor until it is saved.
    if (saved) cancel();
}

void DictionarySettingsModel::cancel() {
    editing_.reset();
    spoken_.clear();
    written_.clear();
    rebuild();
    publish();
}

void DictionarySettingsModel::remove(platform::RowId id) {
    const DictionaryEntry* entry = list_.find(id);
    // The editor is cleared even when the record is already gone from the list.
    if (editing_ == id) cancel();
    if (!entry) return;
    // The record is copied so the value handed to the store does not depend on the list's storage.
    DictionaryEntry copy = *entry;
    // A failed delete is only logged. The list is not changed here; it follows the store's change
    // stream.
    write([&] { services_.store->remove(copy); });
}

// ---- Snippets

SnippetSettingsModel::SnippetSettingsModel(const SettingsServices& services)
    : PageModel(services),
      list_([store = services.store] { return store->snippets(); }, services.store->snippetChanges(),
            services.mainQueue, [this] {
                rebuild();
                publish();
            }) {
    rebuild();
}

// The expansion is not trimmed, so an expansion of just spaces or newlines still counts as
// non-empty.
bool SnippetSettingsModel::canSave() const { return !trimSpacesAndTabs(cue_).empty() && !expansion_.empty(); }

void SnippetSettingsModel::rebuild() {
    VocabularyEditorState s;
    s.first = FieldState::make("When I dictate exactly", "e.g. email sig", cue_, false, false);
    s.second = FieldState::make("Insert this instead", "Cheers,\nWren", expansion_, true, true);
    s.save = {editing_ ? "Update Snippet" : "Save Snippet", canSave()};
    s.showCancel = editing_.has_value();
    s.editing = editing_;
    s.countText = DictionarySettingsModel::countText(list_.items().size());
    s.showEmpty = list_.items().empty();
    state_ = std::move(s);
}

void SnippetSettingsModel::setCue(std::string text) {
    cue_ = std::move(text);
    rebuild();
    publish();
}

void SnippetSettingsModel::setExpansion(std::string text) {
    expansion_ = std::move(text);
    rebuild();
    publish();
}

void SnippetSettingsModel::beginEditing(platform::RowId id) {
    const Snippet* snippet = list_.find(id);
    if (!snippet) return;
    editing_ = id;
    cue_ = snippet->cue;
    expansion_ = snippet->expansion;
    rebuild();
    publish();
}

void SnippetSettingsModel::save() {
    if (!canSave()) return;
    ObjectStore& store = *services_.store;
    const Snippet* edited = editing_ ? list_.find(*editing_) : nullptr;
    bool saved;
    if (edited) {
        Snippet snippet = *edited;
        snippet.cue = trimSpacesAndTabs(cue_);
        // The expansion is stored verbatim, keeping its leading and trailing whitespace and
        // newlines.
        snippet.expansion = expansion_;
        saved = write([&] {
            list_.wrote(snippet);
            store.update(snippet);
        });
        if (!saved) list_.reload();  // the list shows what the store holds
    } else {
        // Adding; or the record being changed was deleted elsewhere meanwhile, and what
        // was typed is kept as a new one.
        Snippet snippet(trimSpacesAndTabs(cue_), expansion_, now(services_));
        saved = write([&] {
            store.insert(snippet);
            list_.wrote(snippet);
        });
    }
    // What was typed stays in the editor until it is saved.
    if (saved) cancel();
}

void SnippetSettingsModel::cancel() {
    editing_.reset();
    cue_.clear();
    expansion_.clear();
    rebuild();
    publish();
}

void SnippetSettingsModel::remove(platform::RowId id) {
    const Snippet* snippet = list_.find(id);
    if (editing_ == id) cancel();
    if (!snippet) return;
    Snippet copy = *snippet;
    write([&] { services_.store->remove(copy); });
}

void SnippetSettingsModel::toggleExample() {
    // Publishes without a rebuild, because the example's visibility is not part of
    // VocabularyEditorState.
    showingExample_ = !showingExample_;
    publish();
}

void SnippetSettingsModel::closeExample() {
    // Returns early when already closed, so a click elsewhere does not publish for nothing.
    if (!showingExample_) return;
    showingExample_ = false;
    publish();
}

}  // namespace voxelle
