#pragma once
// The Dictionary and Snippets pages: an editor that adds a record or changes one in
// place, and the live list of every record of the object store, each with an edit and a
// delete button. Writes go to the store at once, so the next dictation sees them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Voxelle/Settings/LiveRecords.h"
#include "Voxelle/Settings/PageModel.h"
#include "Voxelle/Settings/SettingsKit.h"
#include "Voxelle/Text/CleanupStore.h"

namespace voxelle {

namespace DictionaryTexts {
inline constexpr std::string_view title = "Dictionary";
inline constexpr std::string_view subtitle = "When you dictate the first phrase, type the second instead.";
inline constexpr std::string_view listTitle = "Active mappings";
inline constexpr std::string_view empty = "No mappings yet.";
inline constexpr std::string_view cancel = "Cancel";
inline constexpr std::string_view editName = "Edit mapping";
inline constexpr std::string_view editHelp = "Edit this mapping";
inline constexpr std::string_view deleteName = "Delete mapping";
inline constexpr std::string_view deleteHelp = "Delete this mapping";
}  // namespace DictionaryTexts

namespace SnippetTexts {
inline constexpr std::string_view title = "Snippets";
inline constexpr std::string_view subtitle = "Dictate just the cue \u2014 the whole saved block is inserted instead.";
inline constexpr std::string_view exampleLink = "See an example";
inline constexpr std::string_view exampleTitle = "Example";
inline constexpr std::string_view exampleCue = "Cue: \u201Cmary has a little\u201D";
inline constexpr std::string_view exampleInserts =
    "Inserts every time: \u201CMary has a little lamb, its fleece was white as snow.\u201D";
inline constexpr std::string_view exampleNote = "Say the cue on its own and the full saved text is typed for you.";
inline constexpr std::string_view listTitle = "Saved snippets";
inline constexpr std::string_view empty = "No snippets yet.";
inline constexpr std::string_view cancel = "Cancel";
inline constexpr std::string_view editName = "Edit snippet";
inline constexpr std::string_view editHelp = "Edit this snippet";
inline constexpr std::string_view deleteName = "Delete snippet";
inline constexpr std::string_view deleteHelp = "Delete this snippet";
}  // namespace SnippetTexts

// The editor part of both pages.
struct VocabularyEditorState {
    FieldState first;
    FieldState second;
    PrimaryButtonState save;
    // The "Cancel" button, shown while a record is being changed.
    bool showCancel = false;
    std::optional<platform::RowId> editing;
    // The list header's trailing text.
    std::string countText;
    bool showEmpty = true;
};

class DictionarySettingsModel final : public PageModel {
public:
    explicit DictionarySettingsModel(const SettingsServices& services);

    const VocabularyEditorState& state() const { return state_; }
    // Every entry, oldest first.
    const std::vector<DictionaryEntry>& entries() const { return list_.items(); }

    void setSpoken(std::string text);
    void setWritten(std::string text);
    // Both texts are non-empty once spaces and tabs are trimmed from their ends.
    bool canSave() const;
    void beginEditing(platform::RowId id);
    void save();
    void cancel();
    void remove(platform::RowId id);

    // "N entry" for one, "N entries" otherwise.
    static std::string countText(std::size_t n);

private:
    void rebuild() override;
    std::string spoken_, written_;
    std::optional<platform::RowId> editing_;
    LiveRecords<DictionaryEntry> list_;
    VocabularyEditorState state_;
};

class SnippetSettingsModel final : public PageModel {
public:
    explicit SnippetSettingsModel(const SettingsServices& services);

    const VocabularyEditorState& state() const { return state_; }
    const std::vector<Snippet>& snippets() const { return list_.items(); }
    bool showingExample() const { return showingExample_; }

    void setCue(std::string text);
    void setExpansion(std::string text);
    // The cue is non-empty once trimmed, the expansion non-empty as typed.
    bool canSave() const;
    void beginEditing(platform::RowId id);
    // The cue is stored trimmed, the expansion exactly as typed.
    void save();
    void cancel();
    void remove(platform::RowId id);
    void toggleExample();
    // The popover closed by a click elsewhere.
    void closeExample();

private:
    void rebuild() override;
    std::string cue_, expansion_;
    std::optional<platform::RowId> editing_;
    bool showingExample_ = false;
    LiveRecords<Snippet> list_;
    VocabularyEditorState state_;
};

}  // namespace voxelle
