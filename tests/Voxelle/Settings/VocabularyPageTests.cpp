/*
 * Drives DictionarySettingsModel and SnippetSettingsModel, without widgets, against a real object
 * store in a temporary home. Store results and change notices reach a model only when
 * env.queue.drain() runs the main queue, so each step saves or removes, drains, and then reads
 * entries() or state(). The tests cover when Save is enabled, trimming, editing in place,
 * cancelling and deleting while editing, changes made straight on the store, the snippet example
 * popover, and a full disk. openStore() opens a second store over the same file to check what a
 * fresh read sees.
 */
#include <gtest/gtest.h>

#include "Voxelle/Settings/VocabularyModels.h"
#include "tests/Support/FileSizeLimit.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/TempHome.h"
#include "tests/Voxelle/Settings/SettingsTestSupport.h"

using namespace voxelle;

namespace {

class VocabularyPageTest : public ::testing::Test {
protected:
    std::shared_ptr<ObjectStore> openStore() {
        return ObjectStore::open(CleanupStore::storeFile(), CleanupStore::logger());
    }
    // The environment's services with the fixture's store put in, so the models and the test write
    // to the same store.
    SettingsServices services() {
        auto s = env.make();
        s.store = store;
        return s;
    }
    std::vector<std::string> spokenForms(const DictionarySettingsModel& page) {
        std::vector<std::string> out;
        for (const auto& e : page.entries()) out.push_back(e.spoken);
        return out;
    }

    // Declared before store: members are built in order, so the temporary home exists when
    // openStore runs and outlives the store.
    testsupport::TempHome home;
    testsupport::LogCapture log;
    settingstest::Services env;
    std::shared_ptr<ObjectStore> store = openStore();
};

}  // namespace

TEST_F(VocabularyPageTest, DictionaryCanSaveOnlyWithBothSidesNonBlank) {
    DictionarySettingsModel page(services());
    struct Case {
        const char* spoken;
        const char* written;
        bool canSave;
    };
    // Blank means whitespace only, including a non-breaking space and a tab; " a " and "\tb" are
    // saveable because text remains after trimming.
    for (const Case& c : {Case{"", "", false}, Case{"  ", "x", false}, Case{"x", "\t", false},
                          Case{"\u00A0", "x", false}, Case{"a", "b", true}, Case{" a ", "\tb", true}}) {
        page.setSpoken(c.spoken);
        page.setWritten(c.written);
        EXPECT_EQ(page.canSave(), c.canSave) << "'" << c.spoken << "' '" << c.written << "'";
        // The Save button's enabled flag in state() must agree with canSave() in every case.
        EXPECT_EQ(page.state().save.enabled, c.canSave);
    }
}

TEST_F(VocabularyPageTest, DictionarySavesTrimmedEditsInPlaceAndAFreshStoreReadsIt) {
    DictionarySettingsModel page(services());
    EXPECT_EQ(page.state().countText, "0 entries");
    EXPECT_TRUE(page.state().showEmpty);
    EXPECT_EQ(page.state().save.title, "Save Mapping");
    EXPECT_EQ(page.state().first.label, "ORIGINAL DICTATION");

    // Saved as "Room four twelve" and "Room 412": surrounding spaces and the tab are trimmed, and
    // both fields are cleared after saving.
    page.setSpoken("  Room four twelve ");
    page.setWritten("Room 412\t");
    page.save();
    env.queue.drain();
    EXPECT_EQ(page.state().first.text, "");
    EXPECT_EQ(page.state().second.text, "");
    EXPECT_EQ(page.state().countText, "1 entry");
    ASSERT_EQ(page.entries().size(), 1u);
    EXPECT_EQ(page.entries()[0].spoken, "Room four twelve");
    EXPECT_EQ(page.entries()[0].written, "Room 412");

    // The clock moves on, so the second entry gets a later creation time; differing only in case,
    // it is kept as a separate entry after the first.
    env.clock.advance(std::chrono::seconds(5));
    page.setSpoken("room four twelve");
    page.setWritten("Room 412");
    page.save();
    env.queue.drain();
    EXPECT_EQ(page.state().countText, "2 entries");
    EXPECT_EQ(spokenForms(page), (std::vector<std::string>{"Room four twelve", "room four twelve"}));

    // Edit the first in place: same position, same creation time, no new entry.
    const auto first = page.entries()[0];
    // Editing loads the entry into both fields and turns the button into Update Mapping with
    // Cancel shown.
    page.beginEditing(*first.id);
    EXPECT_EQ(page.state().first.text, "Room four twelve");
    EXPECT_EQ(page.state().save.title, "Update Mapping");
    EXPECT_TRUE(page.state().showCancel);
    // Only the spoken side changes; the written side keeps the loaded value, so the stored entry
    // keeps "Room 412".
    page.setSpoken("Suite four twelve ");
    page.save();
    env.queue.drain();
    EXPECT_EQ(spokenForms(page), (std::vector<std::string>{"Suite four twelve", "room four twelve"}));
    EXPECT_EQ(page.entries()[0].createdAt, first.createdAt);
    EXPECT_EQ(page.entries()[0].id, first.id);
    EXPECT_FALSE(page.state().showCancel);

    // The next dictation's fresh read sees the change.
    auto fresh = openStore();
    const auto entries = fresh->dictionaryEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].spoken, "Suite four twelve");
    EXPECT_EQ(entries[0].written, "Room 412");
}

TEST_F(VocabularyPageTest, DictionaryCancelAndDeleteWhileEditing) {
    DictionarySettingsModel page(services());
    for (const char* s : {"one", "two", "three"}) {
        page.setSpoken(s);
        page.setWritten(std::string(s) + "!");
        page.save();
        // A second apart, so each of the three entries gets its own creation time; one drain then
        // delivers all three saves.
        env.clock.advance(std::chrono::seconds(1));
    }
    env.queue.drain();
    ASSERT_EQ(page.entries().size(), 3u);
    const auto id0 = *page.entries()[0].id, id1 = *page.entries()[1].id;

    page.beginEditing(id0);
    page.setWritten("changed");
    // Cancel discards the typed change and leaves editing; the stored entry still reads "one!".
    page.cancel();
    EXPECT_EQ(page.state().first.text, "");
    EXPECT_EQ(page.state().editing, std::nullopt);
    EXPECT_EQ(page.entries()[0].written, "one!");

    // Deleting another entry leaves the editor alone.
    page.beginEditing(id0);
    page.setWritten("typing");
    page.remove(id1);
    env.queue.drain();
    EXPECT_EQ(page.state().editing, id0);
    EXPECT_EQ(page.state().second.text, "typing");
    EXPECT_EQ(spokenForms(page), (std::vector<std::string>{"one", "three"}));

    // Deleting the entry being edited empties the editor.
    page.remove(id0);
    env.queue.drain();
    EXPECT_EQ(page.state().editing, std::nullopt);
    EXPECT_EQ(page.state().second.text, "");
    EXPECT_EQ(spokenForms(page), (std::vector<std::string>{"three"}));
    EXPECT_EQ(openStore()->dictionaryEntries().size(), 1u);
}

TEST_F(VocabularyPageTest, AnEntryDeletedElsewhereWhileBeingChangedIsSavedAsNew) {
    DictionarySettingsModel page(services());
    DictionaryEntry e("teh", "the", env.clock.wallNow());
    store->insert(e);
    env.queue.drain();
    // The editor holds the entry's id while another writer removes it from the store.
    page.beginEditing(*e.id);
    page.setWritten("THE");
    store->remove(e);
    env.queue.drain();
    EXPECT_TRUE(page.entries().empty());
    // With its entry gone, the save is stored as a new entry with a new id and the typed text.
    page.save();
    env.queue.drain();
    ASSERT_EQ(page.entries().size(), 1u);
    EXPECT_EQ(page.entries()[0].written, "THE");
    EXPECT_NE(page.entries()[0].id, e.id);
}

TEST_F(VocabularyPageTest, ListsFollowChangesMadeElsewhere) {
    DictionarySettingsModel page(services());
    SnippetSettingsModel snippets(services());
    int updates = 0;
    // The connection is kept in sub for the whole test; the counter counts only while it stays
    // connected.
    auto sub = page.changed().connect([&] { ++updates; });
    DictionaryEntry other("gee pee tee", "GPT", env.clock.wallNow());
    store->insert(other);
    EXPECT_TRUE(page.entries().empty());  // delivered on the main queue
    env.queue.drain();
    ASSERT_EQ(page.entries().size(), 1u);
    EXPECT_EQ(page.entries()[0].written, "GPT");
    EXPECT_GE(updates, 1);
    other.written = "G.P.T.";
    // A change written straight to the store replaces the listed value after the drain.
    store->update(other);
    env.queue.drain();
    EXPECT_EQ(page.entries()[0].written, "G.P.T.");
    Snippet sn("sig", "Cheers", env.clock.wallNow());
    store->insert(sn);
    env.queue.drain();
    // The snippet model follows the same store and counts in the same words.
    ASSERT_EQ(snippets.snippets().size(), 1u);
    EXPECT_EQ(snippets.state().countText, "1 entry");
}

TEST_F(VocabularyPageTest, SnippetsKeepTheExpansionAsTypedAndTrimOnlyTheCue) {
    SnippetSettingsModel page(services());
    EXPECT_EQ(page.state().countText, "0 entries") << "counted as the dictionary counts";
    EXPECT_EQ(page.state().second.placeholder, "Cheers,\nWren");
    EXPECT_TRUE(page.state().second.multiline);
    EXPECT_TRUE(page.state().second.accent);

    struct Case {
        const char* cue;
        const char* expansion;
        bool canSave;
    };
    for (const Case& c : {Case{"", "text", false}, Case{" \t", "text", false}, Case{"sig", "", false},
                          Case{"sig", "   ", true}}) {
        page.setCue(c.cue);
        page.setExpansion(c.expansion);
        EXPECT_EQ(page.state().save.enabled, c.canSave) << c.cue << "|" << c.expansion;
    }
    page.setCue("  email sig ");
    page.setExpansion("  Cheers,\nWren\n");
    page.save();
    env.queue.drain();
    ASSERT_EQ(page.snippets().size(), 1u);
    EXPECT_EQ(page.snippets()[0].cue, "email sig");
    // The expansion keeps its leading spaces and trailing newline; only the cue is trimmed.
    EXPECT_EQ(page.snippets()[0].expansion, "  Cheers,\nWren\n");
    EXPECT_EQ(page.state().countText, "1 entry");

    const auto made = page.snippets()[0];
    page.beginEditing(*made.id);
    EXPECT_EQ(page.state().second.text, "  Cheers,\nWren\n");
    EXPECT_EQ(page.state().save.title, "Update Snippet");
    page.setExpansion("Bye");
    page.save();
    env.queue.drain();
    ASSERT_EQ(page.snippets().size(), 1u);
    EXPECT_EQ(page.snippets()[0].expansion, "Bye");
    EXPECT_EQ(page.snippets()[0].createdAt, made.createdAt);
    // Saving an edit ends editing, so the button's title goes back to Save Snippet.
    EXPECT_EQ(page.state().save.title, "Save Snippet");

    page.beginEditing(*made.id);
    // Removing the snippet that is being edited clears the editor and shows the empty state.
    page.remove(*made.id);
    env.queue.drain();
    EXPECT_TRUE(page.snippets().empty());
    EXPECT_EQ(page.state().editing, std::nullopt);
    EXPECT_TRUE(page.state().showEmpty);
    EXPECT_TRUE(openStore()->snippets().empty());
}

TEST_F(VocabularyPageTest, TheExamplePopoverOpensAndClosesOnItsOwn) {
    SnippetSettingsModel page(services());
    EXPECT_FALSE(page.showingExample());
    page.toggleExample();
    EXPECT_TRUE(page.showingExample());
    // Typing does not close the example; only toggling or closeExample does, and closing leaves
    // the typed cue as it was.
    page.setCue("typing meanwhile");
    EXPECT_TRUE(page.showingExample());
    page.closeExample();
    EXPECT_FALSE(page.showingExample());
    EXPECT_EQ(page.state().first.text, "typing meanwhile");
}

// On a disk that takes no more, nothing typed is lost without a word: the editor keeps
// it, the list shows what the store holds, and the store says it is not saving.
TEST_F(VocabularyPageTest, AWriteTheDiskRefusesKeepsWhatWasTyped) {
    DictionarySettingsModel dictionary(services());
    SnippetSettingsModel snippets(services());
    dictionary.setSpoken("jay son");
    dictionary.setWritten("JSON");
    dictionary.save();
    env.queue.drain();
    const auto kept = dictionary.entries().at(0);
    {
        // While full is alive the store's writes are refused; leaving the block lifts the limit.
        testsupport::FileSizeLimit full;
        dictionary.setSpoken("teh");
        dictionary.setWritten("the");
        dictionary.save();
        snippets.setCue("sign off");
        snippets.setExpansion("Cheers,\nWren");
        snippets.save();
        // The removal is refused too, so the kept entry stays listed, as the store holds it.
        dictionary.remove(*kept.id);
        env.queue.drain();
        EXPECT_EQ(dictionary.state().first.text, "teh");
        EXPECT_EQ(dictionary.state().second.text, "the");
        EXPECT_EQ(snippets.state().first.text, "sign off");
        EXPECT_EQ(snippets.state().second.text, "Cheers,\nWren");
        EXPECT_EQ(spokenForms(dictionary), std::vector<std::string>{"jay son"});
        EXPECT_TRUE(snippets.snippets().empty());

        // A change to a kept entry that is refused leaves the entry as stored.
        dictionary.beginEditing(*kept.id);
        dictionary.setWritten("Jason");
        dictionary.save();
        env.queue.drain();
        // The list shows the stored "JSON" while the editor keeps the typed "Jason", and the store
        // reports a save failure.
        EXPECT_EQ(dictionary.entries().at(0).written, "JSON");
        EXPECT_EQ(dictionary.state().second.text, "Jason");
        EXPECT_TRUE(store->saveFailure());
    }
    // Saved once there is room, from what is still in the editor.
    dictionary.save();
    snippets.save();
    env.queue.drain();
    // A successful save clears the store's failure, and a fresh store reads both changes.
    EXPECT_EQ(store->saveFailure(), std::nullopt);
    EXPECT_EQ(openStore()->dictionaryEntries().at(0).written, "Jason");
    EXPECT_EQ(openStore()->snippets().at(0).expansion, "Cheers,\nWren");
}
