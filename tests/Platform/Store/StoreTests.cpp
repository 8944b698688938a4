/*
 * Exercises Store, a table store over SQLite, through its public calls: values round-tripping
 * through a file, typed column checks, queries with filters, sorts, limits and offsets, change
 * signals after commit, nested transactions, concurrent readers and schema migrations. The
 * StoreTest fixture gives each test its own temporary home. It attaches a MemoryLogSink in SetUp
 * and detaches it in TearDown, so tests can assert on exactly what openOrInMemory logged. Free
 * helpers build the one-table notes schema and its rows, and capture sound, damaged or log-bearing
 * store bytes at a scratch path. Tests then lay those bytes, with their -wal and -shm companions,
 * where the store belongs. The later tests check what openOrInMemory does with what it finds: keep
 * an unusable file aside and start fresh, set a stray companion aside, or fall back to memory and
 * say why.
 */
#include "Platform/Store/Store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "tests/Support/FileSizeLimit.h"
#include "tests/Support/PermissionOverride.h"
#include "tests/Support/TempHome.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempHome;
using testsupport::writeFile;

// Version 1 of a one-table schema. The third field marks a column that may be null: payload and
// comment can be stored as null, while leaving rank out fails with a NOT NULL error, as a later
// test shows.
StoreSchema notesSchema() {
    StoreSchema schema;
    schema.version = 1;
    schema.tables = {
        {"Note",
         {{"title", ColumnType::text},
          {"rank", ColumnType::integer},
          {"score", ColumnType::real},
          {"payload", ColumnType::blob, true},
          {"comment", ColumnType::text, true}}},
    };
    return schema;
}

// Fills only the three required columns, so payload and comment read back as null. Score defaults
// to 0.0, so most tests pass only a title and a rank.
StoreValues note(std::string title, std::int64_t rank, double score = 0.0) {
    return {{"title", std::move(title)}, {"rank", rank}, {"score", score}};
}

// Reduces fetched rows to their titles in the order fetch returned them, so query results compare
// as plain string lists. A null title would make text throw, as null does for payload below.
std::vector<std::string> titles(const std::vector<StoreRow>& rows) {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.text("title"));
    return out;
}

// Each test gets a fresh TempHome, so storeFile points into a data folder whose store subfolder
// does not yet exist. The sink stays attached for the whole test so every log line can be checked.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { setLogSink(sink); }
    void TearDown() override { setLogSink(nullptr); }
    // The store file sits one folder below the data home; opening must create that folder, which
    // several tests check or deliberately block.
    fs::path storeFile() const { return home.dataHome() / "Voxelle" / "Voxelle.store"; }
    // A plain open with the notes schema. Unlike openOrInMemory it throws StoreError rather than
    // falling back, so a test that uses it fails loudly if the file cannot be used.
    std::shared_ptr<Store> openFile() { return Store::open(storeFile(), notesSchema()); }
    // Opens through openOrInMemory, expecting a fresh file store after what stood there
    // went aside as `aside`, and writes a note of `title` into it; what was logged, each
    // a fault of the store.
    std::vector<LogEntry> openAfreshKeepingAside(const fs::path& aside, const std::string& title) {
        auto store = Store::openOrInMemory(storeFile(), logger, notesSchema());
        // A store started afresh has no rows and no open failure, yet still reports where the old
        // file went.
        EXPECT_FALSE(store->isInMemory());
        EXPECT_EQ(store->file(), storeFile());
        EXPECT_EQ(store->openFailure(), std::nullopt);
        EXPECT_EQ(store->damagedFileKeptAs(), aside);
        EXPECT_EQ(store->count("Note"), 0u);
        // The insert proves the new file takes writes; callers later reopen it and expect this
        // title to be there.
        store->insert("Note", note(title, 1));
        const auto logged = sink->entries();
        // Every entry must be a fault in the fixture logger's category; callers then check how
        // many there were and what they said.
        for (const auto& e : logged) {
            EXPECT_EQ(e.level, LogLevel::fault);
            EXPECT_EQ(e.category, "CleanupStore");
        }
        return logged;
    }
    TempHome home;
    // Shared between the log module and the test. Looping tests clear it at the top of each case
    // so each case sees only its own entries.
    std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
    // The logger handed to openOrInMemory; its second argument is the category every logged entry
    // is checked against.
    Logger logger{"com.voxelle.mac", "CleanupStore"};
};

TEST_F(StoreTest, EveryValueTypeRoundTripsThroughTheFile) {
    // The explicit length of 19 keeps the embedded NUL and every byte after it, which constructing
    // from a plain C string would cut off; the round trip must preserve all 19 bytes.
    const std::string text("caf\xC3\xA9 \0 \"quoted\" \xF0\x9F\x8E\x99", 19);
    // Zero bytes at both ends show that blobs are not treated as NUL-terminated.
    const Blob bytes{0, 1, 0xFF, 0};
    RowId a, b;
    {
        // This store closes at the end of the braces, so the reads below go through a second
        // connection that must find the rows in the file.
        auto store = openFile();
        EXPECT_FALSE(store->isInMemory());
        EXPECT_EQ(store->file(), storeFile());
        // The two int64 extremes must come back unnarrowed, and 0.1 must compare exactly equal
        // after reading, so reals round-trip bit for bit.
        a = store->insert("Note", {{"title", text},
                                   {"rank", std::numeric_limits<std::int64_t>::min()},
                                   {"score", 0.1},
                                   {"payload", bytes},
                                   {"comment", std::nullopt}});
        // An integer given for the real column is stored as a real. An empty title and an empty
        // blob must stay empty values rather than becoming null.
        b = store->insert("Note", {{"title", ""},
                                   {"rank", std::numeric_limits<std::int64_t>::max()},
                                   {"score", std::int64_t{3}},
                                   {"payload", Blob{}},
                                   {"comment", std::optional<std::string>("c")}});
    }
    auto store = openFile();
    auto ra = store->fetch("Note", a);
    ASSERT_TRUE(ra);
    EXPECT_EQ(ra->id(), a);
    EXPECT_EQ(ra->text("title"), text);
    EXPECT_EQ(ra->integer("rank"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(ra->real("score"), 0.1);
    EXPECT_EQ(ra->blob("payload"), bytes);
    EXPECT_TRUE(ra->value("comment").isNull());
    EXPECT_EQ(ra->optionalText("comment"), std::nullopt);
    // Columns come back in schema order, the null one included.
    EXPECT_EQ(ra->columns(), (std::vector<std::string>{"title", "rank", "score", "payload", "comment"}));

    auto rb = store->fetch("Note", b);
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->text("title"), "");
    EXPECT_EQ(rb->integer("rank"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(rb->value("score").type(), StoreType::real);  // a real column stores reals
    EXPECT_EQ(rb->real("score"), 3.0);
    // An empty blob stays an empty blob, not null.
    EXPECT_EQ(rb->value("payload").type(), StoreType::blob);
    EXPECT_TRUE(rb->blob("payload").empty());
    EXPECT_EQ(rb->optionalText("comment"), "c");

    // An id past any inserted one yields nullopt rather than throwing.
    EXPECT_EQ(store->fetch("Note", b + 100), std::nullopt);
}

TEST_F(StoreTest, OpeningCreatesTheFoldersAndUsesWriteAheadLogging) {
    // TempHome starts without the store's folder, so this checks that open creates missing folders
    // on the way.
    ASSERT_FALSE(fs::exists(storeFile().parent_path()));
    auto store = openFile();
    EXPECT_TRUE(fs::is_regular_file(storeFile()));
    EXPECT_EQ(store->schemaVersion(), 1);
    store->insert("Note", note("a", 1));
    // Write-ahead logging shows as the -wal file SQLite keeps beside the database once a write has
    // happened.
    EXPECT_TRUE(fs::exists(fs::path(storeFile()) += "-wal"));
}

// What a store holds is its user's alone, whatever the umask: the file and the
// companions SQLite makes beside it are 0600 in a folder 0700, and a store left open to
// others by an earlier version is closed to them when it is opened.
TEST_F(StoreTest, TheFileItsCompanionsAndItsFolderAreTheOwnersAlone) {
    // A 022 umask gives 0644 files and 0755 folders by default, so the 0600 and 0700 checks below
    // show the store sets modes itself. The mask is restored at the end of the test.
    const mode_t savedMask = ::umask(022);
    // lstat inspects a link itself rather than its target. Masking with 07777 drops the file-type
    // bits so modes compare as plain octal; a path that cannot be read gives 0.
    auto modeOf = [](const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    const fs::path folder = storeFile().parent_path();
    const fs::path wal = fs::path(storeFile()) += "-wal";
    const fs::path shm = fs::path(storeFile()) += "-shm";
    ::chmod(home.dataHome().c_str(), 0755);
    {
        auto store = openFile();
        store->insert("Note", note("private", 1));
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(storeFile()), 0600u);
        EXPECT_EQ(modeOf(wal), 0600u);
        EXPECT_EQ(modeOf(shm), 0600u);
        EXPECT_EQ(modeOf(home.dataHome()), 0755u);  // the user's own folder stays as it was
    }
    {
        // Loose modes as an earlier version left them, with the log and the shared memory
        // file held open by another connection.
        auto earlier = openFile();
        // The first connection stays open so the -wal and -shm keep existing while their modes are
        // loosened; the second open must tighten all four paths while it is held.
        earlier->insert("Note", note("earlier", 2));
        for (const auto& [path, mode] : std::vector<std::pair<fs::path, mode_t>>{
                 {folder, 0755}, {storeFile(), 0644}, {wal, 0644}, {shm, 0664}})
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        auto store = openFile();
        // Both notes, one from each block, are still there, so tightening the modes did not cost
        // any data.
        EXPECT_EQ(store->count("Note"), 2u);
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(storeFile()), 0600u);
        EXPECT_EQ(modeOf(wal), 0600u);
        EXPECT_EQ(modeOf(shm), 0600u);
    }
    ::umask(savedMask);
}

TEST_F(StoreTest, TimesAreRealSecondsSince1970KeptToTheMicrosecond) {
    auto store = Store::inMemory(notesSchema());
    // Adding 123457 microseconds means the stored real must be 1780000000.123457. EXPECT_DOUBLE_EQ
    // allows a few units in the last place, while time() must give back t exactly.
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'780'000'000)) +
                   std::chrono::microseconds(123'457);
    auto id = store->insert("Note", {{"title", "t"}, {"rank", 1}, {"score", t}});
    auto row = store->fetch("Note", id);
    EXPECT_DOUBLE_EQ(row->real("score"), 1'780'000'000.123457);
    EXPECT_EQ(row->time("score"), t);
    // Before 1970 too.
    const auto early = std::chrono::system_clock::time_point(-std::chrono::microseconds(1'500'001));
    store->update("Note", id, {{"score", early}});
    EXPECT_EQ(store->fetch("Note", id)->time("score"), early);
}

TEST_F(StoreTest, TypedColumnsRejectWrongTypesAndMissingValuesWithSqliteMessages) {
    auto store = Store::inMemory(notesSchema());
    try {
        // The message names the table and column, in SQLite's own wording for the type check.
        store->insert("Note", {{"title", "t"}, {"rank", "high"}, {"score", 1.0}});
        FAIL() << "no error";
    } catch (const StoreError& e) {
        EXPECT_STREQ(e.what(), "cannot store TEXT value in INTEGER column Note.rank");
    }
    try {
        // Leaving rank out entirely is treated as null, so the NOT NULL check fires.
        store->insert("Note", {{"title", "t"}, {"score", 1.0}});
        FAIL() << "no error";
    } catch (const StoreError& e) {
        EXPECT_STREQ(e.what(), "NOT NULL constraint failed: Note.rank");
    }
    // An unknown table is an error too, and none of the three failures left a row behind.
    EXPECT_THROW(store->insert("Missing", note("t", 1)), StoreError);
    EXPECT_EQ(store->count("Note"), 0u);
    auto id = store->insert("Note", note("t", 1));
    auto row = store->fetch("Note", id);
    // Row accessors are typed as well: reading text as an integer, an unknown column, or null as
    // text each throw.
    EXPECT_THROW(row->integer("title"), StoreError);
    EXPECT_THROW(row->value("nope"), StoreError);
    EXPECT_THROW(row->text("payload"), StoreError);  // null is not text
}

TEST_F(StoreTest, UpdateAndRemoveReportWhetherTheRowExisted) {
    auto store = Store::inMemory(notesSchema());
    auto id = store->insert("Note", note("old", 1));
    // Update changes only the named columns, so rank stays 1; its bool says whether a row with
    // that id existed.
    EXPECT_TRUE(store->update("Note", id, {{"title", "new"}, {"comment", "c"}}));
    EXPECT_EQ(store->fetch("Note", id)->text("title"), "new");
    EXPECT_EQ(store->fetch("Note", id)->integer("rank"), 1);
    // id + 1 was never inserted, so update reports false rather than creating a row.
    EXPECT_FALSE(store->update("Note", id + 1, {{"title", "x"}}));
    EXPECT_TRUE(store->remove("Note", id));
    // A second remove of the same id finds nothing and reports false.
    EXPECT_FALSE(store->remove("Note", id));
    EXPECT_EQ(store->count("Note"), 0u);
}

TEST_F(StoreTest, IdsAreNeverReusedAfterDeletes) {
    auto store = openFile();
    auto first = store->insert("Note", note("a", 1));
    auto second = store->insert("Note", note("b", 2));
    // Removing the highest id right before the next insert is where max-plus-one rowid allocation
    // would hand that id out again; third must still be greater than second.
    store->remove("Note", second);
    auto third = store->insert("Note", note("c", 3));
    EXPECT_GT(second, first);
    EXPECT_GT(third, second);
}

TEST_F(StoreTest, FetchFiltersSortsAndLimits) {
    auto store = Store::inMemory(notesSchema());
    // The five notes as (title, rank, score): b(2,0.5), a(1,0.5), c(2,0.1), d(3,0.9), e(2,0.5).
    // The expected orders below follow from these values.
    store->insert("Note", note("b", 2, 0.5));
    store->insert("Note", note("a", 1, 0.5));
    store->insert("Note", note("c", 2, 0.1));
    store->insert("Note", note("d", 3, 0.9));
    store->insert("Note", note("e", 2, 0.5));

    // One query and the titles it must return, named for the failure trace.
    struct Case {
        const char* name;
        StoreQuery query;
        std::vector<std::string> expected;
    };
    const StoreQuery all("Note");
    // Worked case for two descriptors: d (rank 3) comes first. The rank-2 rows follow by score: c
    // at 0.1, then b and e, which tie at 0.5 and keep insertion order. a (rank 1) comes last. With
    // limit 2 and offset 3, the title order a to e skips a, b and c, leaving d and e.
    const Case cases[] = {
        {"store order without sort", all, {"b", "a", "c", "d", "e"}},
        {"descending", StoreQuery("Note").sortedBy("title", SortOrder::descending), {"e", "d", "c", "b", "a"}},
        {"ties stay in store order", StoreQuery("Note").sortedBy("rank"), {"a", "b", "c", "e", "d"}},
        {"two descriptors",
         StoreQuery("Note").sortedBy("rank", SortOrder::descending).sortedBy("score", SortOrder::ascending),
         {"d", "c", "b", "e", "a"}},
        {"where with arguments", StoreQuery("Note").filter("rank = ? AND score >= ?", {2, 0.5}), {"b", "e"}},
        {"limit", StoreQuery("Note").sortedBy("title").limited(2), {"a", "b"}},
        {"limit and offset", StoreQuery("Note").sortedBy("title").limited(2).skipping(3), {"d", "e"}},
        {"offset alone", StoreQuery("Note").skipping(4), {"e"}},
        {"limit zero", StoreQuery("Note").limited(0), {}},
        {"nothing matches", StoreQuery("Note").filter("title = ?", {"z"}), {}},
    };
    for (auto& c : cases) {
        // Names the case in any failure, since all cases run inside one test.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(titles(store->fetch(c.query)), c.expected);
    }
    // count takes the same filter and argument form as fetch; b, c and e have rank 2.
    EXPECT_EQ(store->count("Note", "rank = ?", {2}), 3u);

    // Reading only some columns.
    auto rows = store->fetch(StoreQuery("Note").selecting({"rank"}).limited(1));
    // Selecting only rank with limit 1 returns the first row in store order, b, whose rank is 2.
    // has reports that title was not read at all, not that it was null.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].columns(), std::vector<std::string>{"rank"});
    EXPECT_EQ(rows[0].integer("rank"), 2);
    EXPECT_FALSE(rows[0].has("title"));
}

TEST_F(StoreTest, ArgumentsMustMatchThePlaceholders) {
    auto store = Store::inMemory(notesSchema());
    // Too few arguments, too many arguments, and an argument with no filter at all are each
    // rejected as StoreError.
    EXPECT_THROW(store->fetch(StoreQuery("Note").filter("rank = ?")), StoreError);
    EXPECT_THROW(store->fetch(StoreQuery("Note").filter("rank = ?", {1, 2})), StoreError);
    EXPECT_THROW(store->count("Note", "", {1}), StoreError);
}

TEST_F(StoreTest, NamesAreQuotedSoOddNamesAreSafe) {
    StoreSchema schema;
    schema.version = 1;
    // A table name with quotes and a semicolon, and a value shaped like SQL, come back unchanged
    // only if names are quoted and values are bound rather than pasted into the statement text.
    schema.tables = {{"Odd \"table\"; DROP", {{"a \"col\"", ColumnType::text}}}};
    auto store = Store::inMemory(schema);
    auto id = store->insert("Odd \"table\"; DROP", {{"a \"col\"", "x'); --"}});
    EXPECT_EQ(store->fetch("Odd \"table\"; DROP", id)->text("a \"col\""), "x'); --");
}

TEST_F(StoreTest, AWriteIsVisibleToAnotherConnectionAtOnce) {
    auto writer = openFile();
    auto reader = Store::open(storeFile());  // no schema: takes the file as it is
    auto id = writer->insert("Note", note("fresh", 1));
    // The reader sees the insert without being reopened, so a single write outside a transaction
    // is committed when insert returns.
    EXPECT_EQ(titles(reader->fetch(StoreQuery("Note"))), std::vector<std::string>{"fresh"});
    writer->update("Note", id, {{"title", "changed"}});
    EXPECT_EQ(reader->fetch("Note", id)->text("title"), "changed");
    // The two inserts in the transaction become visible together once it commits, making three
    // rows.
    writer->transaction([&] {
        writer->insert("Note", note("x", 2));
        writer->insert("Note", note("y", 3));
    });
    EXPECT_EQ(reader->count("Note"), 3u);
    writer->remove("Note", id);
    EXPECT_EQ(reader->fetch("Note", id), std::nullopt);
    // And the other way round.
    reader->insert("Note", note("from reader", 4));
    EXPECT_EQ(writer->count("Note", "title = ?", {"from reader"}), 1u);
}

TEST_F(StoreTest, ChangesAreSignalledAfterCommitWithTheRowIds) {
    auto store = openFile();
    // A second connection counts the committed rows from inside each signal, which shows a signal
    // fires only once its data is visible to others.
    auto other = Store::open(storeFile());
    std::vector<StoreChange> seen;
    std::vector<std::size_t> committedCounts;  // rows another connection sees at each signal
    auto sub = store->changes("Note").connect([&](const StoreChange& c) {
        seen.push_back(c);
        committedCounts.push_back(other->count("Note"));
    });
    auto a = store->insert("Note", note("a", 1));
    store->update("Note", a, {{"rank", 5}});
    RowId b = 0, c = 0;
    store->transaction([&] {
        b = store->insert("Note", note("b", 2));
        c = store->insert("Note", note("c", 3));
        store->remove("Note", a);
        EXPECT_EQ(seen.size(), 2u);  // nothing yet inside the transaction
    });
    // removeWhere returns the ids it deleted. Only c has rank 3 or more: a was deleted in the
    // transaction and b has rank 2.
    auto removed = store->removeWhere("Note", "rank >= ?", {3});
    EXPECT_EQ(removed, std::vector<RowId>{c});

    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].table, "Note");
    EXPECT_EQ(seen[0].inserted, std::vector<RowId>{a});
    EXPECT_EQ(seen[1].updated, std::vector<RowId>{a});
    // The transaction's three writes arrive as a single change, with inserts in the order they
    // were made and the delete of a alongside.
    EXPECT_EQ(seen[2].inserted, (std::vector<RowId>{b, c}));
    EXPECT_EQ(seen[2].deleted, std::vector<RowId>{a});
    EXPECT_TRUE(seen[2].updated.empty());
    EXPECT_EQ(seen[3].deleted, std::vector<RowId>{c});
    // The counts trace the commits: a alone after its insert and after its update, b and c once
    // the transaction removed a, then b alone after c went.
    EXPECT_EQ(committedCounts, (std::vector<std::size_t>{1, 1, 2, 1}));
}

TEST_F(StoreTest, NoSignalAfterARollbackOrAFailedWrite) {
    auto store = Store::inMemory(notesSchema());
    int signals = 0;
    auto sub = store->changes("Note").connect([&](const StoreChange&) { ++signals; });
    // The lambda's exception leaves transaction unchanged, and both inserts are rolled back, as
    // the count of 0 shows.
    EXPECT_THROW(store->transaction([&] {
        store->insert("Note", note("a", 1));
        store->insert("Note", note("b", 2));
        throw std::runtime_error("stop");
    }),
                 std::runtime_error);
    EXPECT_EQ(store->count("Note"), 0u);
    // Leaving out the required rank makes a single insert throw; nothing is stored.
    EXPECT_THROW(store->insert("Note", {{"title", "no rank"}}), StoreError);
    // A statement that fails half way through changes nothing and reports nothing.
    store->insert("Note", note("x", 1));
    store->insert("Note", note("y", 2));
    signals = 0;
    // The CASE gives x rank 9 but y NULL, so the statement fails at y. No 9 is left behind,
    // showing the whole statement is undone, not only its failing row.
    EXPECT_THROW(store->execute("UPDATE \"Note\" SET rank = CASE WHEN title = 'y' THEN NULL ELSE 9 END"), StoreError);
    EXPECT_EQ(signals, 0);
    EXPECT_EQ(store->count("Note", "rank = 9"), 0u);
    // The next good write is reported alone.
    std::vector<StoreChange> seen;
    // A fresh subscriber that can only see what comes after the failure.
    auto sub2 = store->changes("Note").connect([&](const StoreChange& c) { seen.push_back(c); });
    auto z = store->insert("Note", note("z", 3));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].inserted, std::vector<RowId>{z});
    // An empty updated list shows nothing from the failed UPDATE was held over into the next
    // signal.
    EXPECT_TRUE(seen[0].updated.empty());
}

TEST_F(StoreTest, NestedTransactionsRollBackOnlyTheirOwnPart) {
    auto store = Store::inMemory(notesSchema());
    std::vector<StoreChange> seen;
    auto sub = store->changes("Note").connect([&](const StoreChange& c) { seen.push_back(c); });
    RowId kept = 0;
    store->transaction([&] {
        kept = store->insert("Note", note("kept", 1));
        try {
            // The inner transaction throws. Its insert is undone while the outer one, which
            // catches the error, still commits "kept".
            store->transaction([&] {
                store->insert("Note", note("dropped", 2));
                throw std::runtime_error("inner");
            });
        } catch (const std::runtime_error&) {
        }
    });
    EXPECT_EQ(titles(store->fetch(StoreQuery("Note"))), std::vector<std::string>{"kept"});
    // Only the outer commit signals, and it lists only the kept row.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].inserted, std::vector<RowId>{kept});

    // transaction passes the lambda's return value through: one row plus 10 makes 11.
    auto n = store->transaction([&] { return store->count("Note") + 10; });
    EXPECT_EQ(n, 11u);
}

TEST_F(StoreTest, ABackgroundReaderNeverSeesHalfATransaction) {
    auto store = openFile();
    std::atomic<bool> done{false};
    std::atomic<int> oddSeen{0}, reads{0};
    // The reader counts in a loop while the main thread commits pairs; the explicit join below
    // ends the reads before the totals are checked.
    std::jthread reader([&] {
        while (!done) {
            // Every transaction adds two rows, so an odd count would mean a read saw one insert of
            // a pair without the other.
            if (store->count("Note") % 2 != 0) ++oddSeen;
            ++reads;
        }
    });
    for (int i = 0; i < 100; ++i) {
        store->transaction([&] {
            store->insert("Note", note("a" + std::to_string(i), i));
            store->insert("Note", note("b" + std::to_string(i), i));
        });
    }
    done = true;
    reader.join();
    EXPECT_EQ(oddSeen, 0);
    // At least one read must have happened, otherwise zero odd counts would prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(store->count("Note"), 200u);
}

TEST_F(StoreTest, ManyDistinctStatementsStillWork) {
    auto store = Store::inMemory(notesSchema());
    for (int i = 0; i < 150; ++i) store->insert("Note", note("n" + std::to_string(i), i));
    // Each filter text differs, giving 150 distinct statements. Counts run from 150 down to 1, and
    // the first text is asked again at the end.
    for (int i = 0; i < 150; ++i)
        EXPECT_EQ(store->count("Note", "rank >= " + std::to_string(i)), static_cast<std::size_t>(150 - i));
    EXPECT_EQ(store->count("Note", "rank >= 0"), 150u);
}

TEST_F(StoreTest, ExecuteRunsEveryStatementWithItsArguments) {
    auto store = Store::inMemory(notesSchema());
    // Arguments are handed out across the statements in order: "a" and 1 to the first, "b" to the
    // second, whose rank is written literally as 2.
    store->execute(
        "INSERT INTO \"Note\" (title, rank, score) VALUES (?, ?, 0);"
        "INSERT INTO \"Note\" (title, rank, score) VALUES (?, 2, 0);",
        {"a", 1, "b"});
    EXPECT_EQ(titles(store->fetch(StoreQuery("Note"))), (std::vector<std::string>{"a", "b"}));
    // An empty argument list for a statement with a placeholder is an error, as is text that does
    // not parse; neither touches the two rows.
    EXPECT_THROW(store->execute("DELETE FROM \"Note\" WHERE rank = ?", {}), StoreError);
    EXPECT_THROW(store->execute("not sql"), StoreError);
    EXPECT_EQ(store->count("Note"), 2u);
}

// MARK: Opening and falling back

TEST_F(StoreTest, RecordsFromAnEarlierRunAreThere) {
    { openFile()->insert("Note", note("earlier", 1)); }
    // A sound file from an earlier run opens on disk with its rows and nothing logged.
    auto store = Store::openOrInMemory(storeFile(), logger, notesSchema());
    EXPECT_FALSE(store->isInMemory());
    EXPECT_EQ(store->openFailure(), std::nullopt);
    EXPECT_EQ(titles(store->fetch(StoreQuery("Note"))), std::vector<std::string>{"earlier"});
    EXPECT_TRUE(sink->entries().empty());
}

// What stands where the store file belongs.
struct UnusableCase {
    const char* name;
    // Puts the unusable thing at the path it is given, the store file's place.
    std::function<void(const fs::path&)> spoil;
    // What the log names as the problem.
    std::string problem;
    // Whether a "-wal" and a "-shm" are written beside it, to go aside with it.
    bool companions = true;
};

// A store of one note, closed: a file with nothing beside it.
std::string soundStoreBytes(const fs::path& scratch, const StoreSchema& schema, const StoreValues& row) {
    {
        // The store must be closed before readFile so the file alone holds the committed row. The
        // scratch file is removed afterwards so the next call can reuse the path.
        auto store = Store::open(scratch, schema);
        store->insert("Note", row);
    }
    std::string bytes = readFile(scratch);
    fs::remove(scratch);
    return bytes;
}

TEST_F(StoreTest, EveryUnusableFileIsKeptAsideWithItsCompanionsAndAFreshStoreStarts) {
    fs::create_directories(storeFile().parent_path());
    const fs::path scratch = storeFile().parent_path() / "scratch.store";
    const std::string sound = soundStoreBytes(scratch, notesSchema(), note("earlier", 1));
    StoreSchema otherColumns = notesSchema();
    // Making rank a text column yields a valid store whose columns disagree with the notes schema;
    // that store is the misfit case.
    otherColumns.tables[0].columns[1].type = ColumnType::text;
    const std::string misfit = soundStoreBytes(scratch, otherColumns, {{"title", "t"}, {"rank", "r"}, {"score", 0.0}});
    std::string firstPageDamaged = sound;
    // The first 100 bytes are the SQLite header; overwriting them with x leaves the pages intact
    // but the file unrecognisable.
    std::fill_n(firstPageDamaged.begin(), 100, 'x');
    const UnusableCase cases[] = {
        {"first page damaged", [&](const fs::path& f) { writeFile(f, firstPageDamaged); }, "file is not a database"},
        {"a foreign file", [](const fs::path& f) { writeFile(f, std::string(4096, 'x')); }, "file is not a database"},
        {"one byte of garbage", [](const fs::path& f) { writeFile(f, "x"); }, "file is not a database"},
        {"cut in half", [&](const fs::path& f) { writeFile(f, sound.substr(0, sound.size() / 2)); },
         "database disk image is malformed"},
        {"cut inside its first page", [&](const fs::path& f) { writeFile(f, sound.substr(0, 200)); },
         "database disk image is malformed"},
        {"a folder", [](const fs::path& f) { writeFile(f / "inside.txt", "keep"); },
         "it is a folder, not a database file"},
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
         "it is a FIFO, not a database file"},
        {"tables that do not fit", [&](const fs::path& f) { writeFile(f, misfit); },
         "the column \"Note.rank\" holds TEXT, not INTEGER", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an empty folder and an empty log, so each gets the plain .corrupt
        // name and exactly one entry.
        fs::remove_all(storeFile().parent_path());
        fs::create_directories(storeFile().parent_path());
        sink->clear();
        const fs::path wal = fs::path(storeFile()) += "-wal", shm = fs::path(storeFile()) += "-shm";
        c.spoil(storeFile());
        // The companions hold text that is not a real log, so the checks after can tell they were
        // moved rather than rebuilt.
        if (c.companions) {
            writeFile(wal, "the log as it was");
            writeFile(shm, "the index as it was");
        }
        // symlink_status records a folder or FIFO as what it is without following it; only a
        // regular file has bytes to compare afterwards.
        const auto kind = fs::symlink_status(storeFile()).type();
        const std::string before = kind == fs::file_type::regular ? readFile(storeFile()) : "";

        // The folder was emptied, so the first kept name is the plain .corrupt suffix.
        const fs::path aside = fs::path(storeFile()) += ".corrupt";
        const auto logged = openAfreshKeepingAside(aside, "kept");
        ASSERT_EQ(logged.size(), 1u);
        // The single log line names the path, the problem in parentheses, and where the file went.
        EXPECT_EQ(logged[0].message, "store file " + storeFile().string() + " cannot be used (" + c.problem +
                                         "); kept as " + aside.string() + ", starting a fresh store");
        // What stood there is kept as it was, its companions with it.
        EXPECT_EQ(fs::symlink_status(aside).type(), kind);
        if (kind == fs::file_type::regular) { EXPECT_TRUE(readFile(aside) == before); }
        if (kind == fs::file_type::directory) { EXPECT_EQ(readFile(aside / "inside.txt"), "keep"); }
        if (c.companions) {
            // (SQLite may have rebuilt the index, which it derives from the log.)
            EXPECT_EQ(readFile(fs::path(aside) += "-wal"), "the log as it was");
            EXPECT_TRUE(fs::exists(fs::path(aside) += "-shm"));
        }
        // The fresh store is a file, and what went into it is there for the next run.
        EXPECT_TRUE(fs::is_regular_file(storeFile()));
        // A plain open with the schema succeeds and finds the note, so the fresh file is a valid
        // notes store that persists.
        EXPECT_EQ(titles(Store::open(storeFile(), notesSchema())->fetch(StoreQuery("Note"))),
                  std::vector<std::string>{"kept"});
    }
}

// A store as a running program leaves it: rows in the file, and a committed row still
// only in its write-ahead log (the file, the log and the index copied while it is open).
struct StoreOnDisk {
    // The raw bytes of the database, its log and its index, read while the store was open.
    std::string file, wal, shm;
};

StoreOnDisk storeWithRowsInItsLog(const fs::path& scratch) {
    StoreOnDisk out;
    {
        auto store = Store::open(scratch, notesSchema());
        store->insert("Note", note("in the file", 1));
        // A TRUNCATE checkpoint copies the first row into the file and empties the log, so the
        // next insert lives only in the log.
        store->execute("PRAGMA wal_checkpoint(TRUNCATE)");
        store->insert("Note", note("only in the log", 2));
        // The bytes are read while the store is still open, because SQLite checkpoints the log
        // into the file when the last connection closes.
        out.file = readFile(scratch);
        out.wal = readFile(fs::path(scratch) += "-wal");
        out.shm = readFile(fs::path(scratch) += "-shm");
    }
    // All three are removed so the scratch path leaves nothing behind for the test.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(scratch) += suffix);
    return out;
}

// Something other than a regular file at a companion's name of a sound store is set
// aside alone: the store opens with every committed row (a regular "-wal" beside it is
// read, never dropped), and nothing else moves. What holds nothing is removed; a folder
// with something in it is moved aside.
TEST_F(StoreTest, AStrayCompanionIsSetAsideAloneAndTheStoreKeepsItsRecords) {
    const fs::path folder = storeFile().parent_path();
    fs::create_directories(folder);
    const StoreOnDisk sound = storeWithRowsInItsLog(folder / "scratch.store");
    ASSERT_FALSE(sound.wal.empty());
    struct StandIn {
        const char* name;
        std::function<void(const fs::path&)> place;
        std::string kind;
        bool movedAside;
    };
    // The FIFO, the empty folder and the link hold nothing and are expected to be removed; only
    // the folder with a file in it is moved aside.
    const StandIn standIns[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a FIFO", false},
        {"an empty folder", [](const fs::path& p) { fs::create_directory(p); }, "a folder", false},
        {"a folder holding a file", [](const fs::path& p) { writeFile(p / "inside.txt", "keep"); }, "a folder", true},
        {"a link to a FIFO",
         [](const fs::path& p) {
             // The link's target sits beside it with a .fifo suffix, so once the link is gone the
             // target can be checked to remain.
             const fs::path fifo = fs::path(p) += ".fifo";
             ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             fs::create_symlink(fifo, p);
         },
         "a FIFO", false},
    };
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        for (const auto& standIn : standIns) {
            SCOPED_TRACE(std::string(standIn.name) + " as its " + suffix);
            fs::remove_all(folder);
            fs::create_directories(folder);
            sink->clear();
            const fs::path stray = fs::path(storeFile()) += suffix;
            writeFile(storeFile(), sound.file);
            // The log and its index beside the file, unless the stray stands in their place.
            const bool logKept = std::string(suffix) != "-wal";
            if (logKept) writeFile(fs::path(storeFile()) += "-wal", sound.wal);
            if (std::string(suffix) != "-shm") writeFile(fs::path(storeFile()) += "-shm", sound.shm);
            standIn.place(stray);

            auto store = Store::openOrInMemory(storeFile(), logger, notesSchema());
            EXPECT_FALSE(store->isInMemory());
            EXPECT_EQ(store->openFailure(), std::nullopt);
            // The store file itself is sound, so nothing is kept as corrupt; only the companion is
            // reported.
            EXPECT_EQ(store->damagedFileKeptAs(), std::nullopt);
            const auto rows = titles(store->fetch(StoreQuery("Note")));
            EXPECT_EQ(rows, (logKept ? std::vector<std::string>{"in the file", "only in the log"}
                                     : std::vector<std::string>{"in the file"}));
            // .aside is appended to the stray's full name, suffix included.
            const fs::path movedTo = fs::path(stray) += ".aside";
            EXPECT_EQ(store->companionsSetAside(),
                      (std::vector<StoreCompanionSetAside>{
                          {stray, standIn.kind, standIn.movedAside ? std::optional(movedTo) : std::nullopt}}));
            const auto logged = sink->entries();
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].level, LogLevel::error);
            // The log line is an error rather than a fault, since the store is kept and the run
            // goes on on disk.
            EXPECT_EQ(logged[0].message, "store file " + storeFile().string() + ": its \"" + suffix + "\" is " +
                                             standIn.kind + ", not a regular file; " +
                                             (standIn.movedAside ? "moved it aside as " + movedTo.string()
                                                                 : std::string("removed it")) +
                                             ", keeping the store");
            // Only the stray went: a folder's content with it, a link's target stays.
            const auto now = fs::symlink_status(stray).type();
            // After opening, the name holds either a regular file SQLite made again, or nothing.
            EXPECT_TRUE(now == fs::file_type::regular || now == fs::file_type::not_found);
            if (standIn.movedAside) { EXPECT_EQ(readFile(movedTo / "inside.txt"), "keep"); }
            if (std::string(standIn.name) == "a link to a FIFO") {
                EXPECT_EQ(fs::symlink_status(fs::path(stray) += ".fifo").type(), fs::file_type::fifo);
            }
            EXPECT_FALSE(fs::exists(fs::path(storeFile()) += ".corrupt"));

            // The store goes on as before, and the next run finds all of it.
            store->insert("Note", note("after", 3));
            // Closing the store before reopening lets the next open find all of the store,
            // including the row just written.
            store.reset();
            sink->clear();
            auto again = Store::openOrInMemory(storeFile(), logger, notesSchema());
            // The next open finds the row written after, and with no stray left it sets nothing
            // aside and logs nothing.
            EXPECT_EQ(again->count("Note"), rows.size() + 1);
            EXPECT_TRUE(again->companionsSetAside().empty());
            EXPECT_TRUE(sink->entries().empty());
        }
    }
}

// Only where no store can be had on disk does the program run on memory; the place is
// left as it was, to be tried again at the next start.
TEST_F(StoreTest, WhereNoStoreCanBeMadeOnDiskItFallsBackToMemoryAndSaysWhy) {
    const fs::path folder = storeFile().parent_path();
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string expectedError;
        // What the user is told: what is wrong, and what to do.
        PlainProblem problem;
        // Run without the power to override file modes (as root would).
        bool modesBind = false;
    };
    // Version 2 on disk against a program that knows only version 1.
    StoreSchema newer = notesSchema();
    newer.version = 2;
    const fs::path wal = fs::path(storeFile()) += "-wal";
    // Owner read and exec without write: the folder can be listed and entered, but nothing can be
    // created in it.
    const auto readOnly = [](const fs::path& p) { fs::permissions(p, fs::perms::owner_read | fs::perms::owner_exec); };
    const Case cases[] = {
        {"a file in place of its folder", [&] { writeFile(folder, "a file"); }, "cannot create the folder",
         {folder.string() + " is a file where a folder should be", "move or rename it"}},
        {"a file in place of a folder above it", [&] { fs::remove(home.dataHome()); writeFile(home.dataHome(), "a file"); },
         "cannot create the folder",
         {home.dataHome().string() + " is a file where a folder should be", "move or rename it"}},
        {"a folder that may not be written",
         [&] {
             fs::create_directories(folder);
             readOnly(folder);
         },
         "unable to open database file",
         {"the folder " + folder.string() + " is read-only", "make it writable for your user"}, true},
        {"its folder missing in one that may not be written", [&] { readOnly(home.dataHome()); },
         "cannot create the folder",
         {"the folder " + home.dataHome().string() + " is read-only, so " + folder.string() + " can't be made",
          "make it writable for your user"},
         true},
        {"a store file that may not be written",
         [&] {
             Store::open(storeFile(), notesSchema())->insert("Note", note("kept", 1));
             fs::permissions(storeFile(), fs::perms::owner_read);
         },
         "cannot open it for reading and writing: Permission denied",
         {"the file " + storeFile().string() + " is read-only", "make it writable for your user"}, true},
        {"a FIFO beside it in a folder that may not be written",
         [&] {
             Store::open(storeFile(), notesSchema())->insert("Note", note("kept", 1));
             ASSERT_EQ(::mkfifo(wal.c_str(), 0600), 0);
             readOnly(folder);
         },
         "cannot set aside " + wal.string() + ", a FIFO",
         {wal.string() + " is a FIFO, not a regular file, and can't be set aside: the folder " + folder.string() +
              " is read-only",
          "make it writable for your user"},
         true},
        {"a store of a newer version",
         [&] { Store::open(storeFile(), newer)->insert("Note", note("newer", 1)); },
         "the store has schema version 2, newer than the version 1 this program knows",
         {"the store file " + storeFile().string() + " was written by a newer version of this program",
          "use that version, or update this one"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Modes are restored before remove_all, which cannot delete inside a read-only folder left
        // by the previous case.
        if (fs::is_directory(home.dataHome())) fs::permissions(home.dataHome(), fs::perms::owner_all);
        fs::remove_all(home.dataHome());
        fs::create_directories(home.dataHome());
        c.spoil();
        sink->clear();
        // Snapshots of the file's bytes and the -wal's kind, to show afterwards that the fallback
        // touched neither.
        const std::string before = fs::is_regular_file(storeFile()) ? readFile(storeFile()) : "";
        const auto walBefore = fs::symlink_status(wal).type();

        std::shared_ptr<Store> store;
        {
            std::optional<testsupport::WithoutPermissionOverride> noOverride;
            // The override is withheld only for the modesBind cases, and only during the open.
            if (c.modesBind) noOverride.emplace();
            // The fourth argument prefixes the logged fault: the log line is this prefix followed
            // by openFailure.
            store = Store::openOrInMemory(storeFile(), logger, notesSchema(),
                                          "vocabulary store failed to open — entries will NOT persist: ");
        }
        // Modes are restored before any assertion, so a failed assert still leaves the next case
        // able to clear the folders.
        if (fs::is_directory(folder)) fs::permissions(folder, fs::perms::owner_all);
        if (fs::is_directory(home.dataHome())) fs::permissions(home.dataHome(), fs::perms::owner_all);
        EXPECT_TRUE(store->isInMemory());
        ASSERT_TRUE(store->openFailure());
        // Only part of openFailure is fixed, as it may carry more detail; openProblem, the plain
        // wording for the user, must match in full.
        EXPECT_NE(store->openFailure()->find(c.expectedError), std::string::npos) << *store->openFailure();
        EXPECT_EQ(store->openProblem(), c.problem);
        const auto logged = sink->entries();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, LogLevel::fault);
        EXPECT_EQ(logged[0].category, "CleanupStore");
        EXPECT_EQ(logged[0].message,
                  "vocabulary store failed to open — entries will NOT persist: " + *store->openFailure());

        // The replacement works, and nothing of it reaches the disk.
        auto id = store->insert("Note", note("in memory", 1));
        EXPECT_EQ(store->fetch("Note", id)->text("title"), "in memory");
        EXPECT_EQ(store->schemaVersion(), 1);
        // The memory store wrote nothing to disk: the file's bytes and the -wal's kind are
        // unchanged, and neither a journal nor a .corrupt file appeared.
        if (fs::is_regular_file(storeFile())) { EXPECT_EQ(readFile(storeFile()), before); }
        EXPECT_EQ(fs::symlink_status(wal).type(), walBefore);
        EXPECT_FALSE(fs::exists(fs::path(storeFile()) += "-journal"));
        EXPECT_FALSE(fs::exists(fs::path(storeFile()) += ".corrupt"));
    }
}

TEST_F(StoreTest, NothingWrittenToTheFallbackSurvives) {
    // A file where the store's folder belongs forces the fallback on both opens.
    writeFile(storeFile().parent_path(), "a file where the folder belongs");
    {
        auto store = Store::openOrInMemory(storeFile(), logger, notesSchema());
        store->insert("Note", note("lost", 1));
    }
    // The second fallback is a new, empty memory store; the row written to the first went with it.
    auto again = Store::openOrInMemory(storeFile(), logger, notesSchema());
    EXPECT_TRUE(again->isInMemory());
    EXPECT_EQ(again->count("Note"), 0u);
}

TEST_F(StoreTest, AnEmptyFileIsANewStore) {
    writeFile(storeFile(), "");
    // A zero-byte file counts as a new store, not a damaged one: it opens on disk, takes writes,
    // and a plain open sees them.
    auto store = Store::openOrInMemory(storeFile(), logger, notesSchema());
    EXPECT_FALSE(store->isInMemory());
    store->insert("Note", note("a", 1));
    EXPECT_EQ(Store::open(storeFile())->count("Note"), 1u);
}

// A store file as a crash leaves it (its write-ahead log and index beside it) with
// pages in the middle zeroed, as a failing disk or a torn write leaves them.
struct DamagedStore {
    std::string file, wal, shm;
};

DamagedStore writeDamagedStore(const fs::path& file) {
    // Built beside the target under a scratch name, then its bytes are copied over the target with
    // its companions.
    const fs::path scratch = fs::path(file).replace_filename("scratch.store");
    DamagedStore out;
    {
        auto store = Store::open(scratch, notesSchema());
        store->transaction([&] {
            // 300 notes with 400-byte titles fill many pages, so zeroing four pages in the middle
            // hits table data rather than the file's end.
            for (int i = 0; i < 300; ++i) store->insert("Note", note(std::string(400, 'a' + i % 26), i));
        });
        store->execute("PRAGMA wal_checkpoint(TRUNCATE)");
        store->insert("Note", note("only in the log", 1000));
        out.file = readFile(scratch);
        out.wal = readFile(fs::path(scratch) += "-wal");
        out.shm = readFile(fs::path(scratch) += "-shm");
    }
    // The page size is the big-endian 16-bit value at offset 16 of the SQLite header.
    const std::size_t pageSize = (static_cast<unsigned char>(out.file[16]) << 8) | static_cast<unsigned char>(out.file[17]);
    // More than twelve pages are needed so the zeroed range lies well inside the file.
    EXPECT_GT(out.file.size(), 12 * pageSize);
    EXPECT_FALSE(out.wal.empty());
    // Pages four to seven, counted from zero, are zeroed: 4 * pageSize bytes starting at offset 4
    // * pageSize.
    std::fill_n(out.file.begin() + static_cast<std::ptrdiff_t>(4 * pageSize), 4 * pageSize, '\0');
    writeFile(file, out.file);
    writeFile(fs::path(file) += "-wal", out.wal);
    writeFile(fs::path(file) += "-shm", out.shm);
    fs::remove_all(scratch.parent_path() / "scratch.store");
    return out;
}

TEST_F(StoreTest, ADamagedFileIsKeptAsideWithItsLogAndAFreshStoreStarts) {
    fs::create_directories(storeFile().parent_path());
    const DamagedStore damaged = writeDamagedStore(storeFile());
    // A plain open finds the damage and throws, and the file and its log are byte for byte as they
    // were.
    ASSERT_THROW(Store::open(storeFile(), notesSchema()), StoreError);
    ASSERT_EQ(readFile(storeFile()), damaged.file) << "a failed check writes nothing";
    ASSERT_EQ(readFile(fs::path(storeFile()) += "-wal"), damaged.wal);

    const fs::path aside = fs::path(storeFile()) += ".corrupt";
    {
        const auto logged = openAfreshKeepingAside(aside, "after the damage");
        ASSERT_EQ(logged.size(), 1u);
        // Only the start and end of the message are fixed, since SQLite may add detail after
        // "malformed".
        const std::string head = "store file " + storeFile().string() + " cannot be used (database disk image is malformed";
        const std::string tail = "); kept as " + aside.string() + ", starting a fresh store";
        EXPECT_TRUE(logged[0].message.starts_with(head) && logged[0].message.ends_with(tail)) << logged[0].message;
    }
    // The damaged file and its companions are there as they were, under the kept name.
    EXPECT_EQ(readFile(aside), damaged.file);
    EXPECT_EQ(readFile(fs::path(aside) += "-wal"), damaged.wal);
    EXPECT_TRUE(fs::exists(fs::path(aside) += "-shm"));

    // The fresh store is a normal file store from now on.
    sink->clear();
    auto again = Store::openOrInMemory(storeFile(), logger, notesSchema());
    EXPECT_EQ(titles(again->fetch(StoreQuery("Note"))), std::vector<std::string>{"after the damage"});
    // damagedFileKeptAs is reported only by the open that moved a file; this second open is a
    // normal one.
    EXPECT_EQ(again->damagedFileKeptAs(), std::nullopt);
    EXPECT_TRUE(sink->entries().empty());
    again.reset();

    // A second damaged file takes the next free name.
    writeDamagedStore(storeFile());
    auto third = Store::openOrInMemory(storeFile(), logger, notesSchema());
    EXPECT_EQ(third->damagedFileKeptAs(), fs::path(storeFile()) += ".corrupt.1");
    EXPECT_EQ(readFile(aside), damaged.file);
    EXPECT_FALSE(third->isInMemory());
}

TEST_F(StoreTest, ADamagedFileThatCannotBeMovedFallsBackToMemory) {
    fs::create_directories(storeFile().parent_path());
    const DamagedStore damaged = writeDamagedStore(storeFile());
    // Without write permission on the folder the damaged file cannot be renamed, so the store
    // falls back to memory and the file stays where it was.
    fs::permissions(storeFile().parent_path(), fs::perms::owner_write, fs::perm_options::remove);
    std::shared_ptr<Store> store;
    {
        testsupport::WithoutPermissionOverride noOverride;
        store = Store::openOrInMemory(storeFile(), logger, notesSchema());
    }
    // Write permission is given back before the checks.
    fs::permissions(storeFile().parent_path(), fs::perms::owner_write, fs::perm_options::add);
    EXPECT_TRUE(store->isInMemory());
    ASSERT_TRUE(store->openFailure());
    EXPECT_NE(store->openFailure()->find("cannot move it aside"), std::string::npos) << *store->openFailure();
    EXPECT_EQ(readFile(storeFile()), damaged.file);
}

// MARK: A disk that takes no more

// Every kind of write the disk refuses reaches the caller; what was saved before stays as
// it was, and writing works again once there is room.
TEST_F(StoreTest, WritesTheDiskRefusesFailAndWhatWasSavedStays) {
    auto store = openFile();
    const RowId kept = store->insert("Note", note("before", 1));
    std::vector<StoreChange> seen;
    auto sub = store->changes("Note").connect([&](const StoreChange& c) { seen.push_back(c); });
    {
        // Within this scope every growing write is refused, as the problem message below spells
        // out.
        testsupport::FileSizeLimit full;
        EXPECT_THROW(store->insert("Note", note("refused", 2)), StoreError);
        EXPECT_THROW(store->update("Note", kept, {{"rank", 5}}), StoreError);
        EXPECT_THROW(store->remove("Note", kept), StoreError);
        // A refused write inside a transaction throws StoreError out of transaction as well.
        EXPECT_THROW(store->transaction([&] { store->insert("Note", note("refused too", 3)); }), StoreError);
        // Reads still work under the limit and show only the row saved before it.
        EXPECT_EQ(titles(store->fetch(StoreQuery("Note"))), std::vector<std::string>{"before"});
        // Said as what it is, not as SQLite's "disk I/O error".
        try {
            store->insert("Note", note("refused", 2));
            ADD_FAILURE() << "the write went through";
        } catch (const StoreError& e) {
            // problem gives the plain reading of the failure, naming the store's folder and what
            // to do about it.
            EXPECT_EQ(e.problem(), (PlainProblem{"a file in " + storeFile().parent_path().string() +
                                                     " has reached the file size limit set for this program with "
                                                     "ulimit -f",
                                                 "raise or lift that limit"}))
                << e.what();
        }
    }
    EXPECT_TRUE(seen.empty()) << "no change was signalled";
    EXPECT_EQ(store->fetch("Note", kept)->integer("rank"), 1);
    // Once the limit's scope has ended, writes go through again and persist to the next open.
    store->insert("Note", note("after", 4));
    store.reset();
    EXPECT_EQ(titles(openFile()->fetch(StoreQuery("Note"))), (std::vector<std::string>{"before", "after"}));
}

// MARK: Schema versions

TEST_F(StoreTest, ANewerSchemaMigratesAndAddsOptionalColumns) {
    { openFile()->insert("Note", note("old", 1)); }
    // Version 3 adds an optional column to Note and a new Tag table. Migrations are keyed by the
    // version they lead to.
    StoreSchema v3 = notesSchema();
    v3.version = 3;
    v3.tables[0].columns.push_back({"tags", ColumnType::text, true});
    v3.tables.push_back({"Tag", {{"name", ColumnType::text}}});
    std::vector<int> ran;
    // The file is at version 1, so migration 1 must not run; only 2 and then 3 do, in that order.
    v3.migrations[1] = [&](Store&) { ran.push_back(1); };
    v3.migrations[2] = [&](Store& s) {
        ran.push_back(2);
        // Migration 2 receives the store and writes through it, turning rank 1 into 11.
        s.execute("UPDATE \"Note\" SET rank = rank + 10");
    };
    v3.migrations[3] = [&](Store&) { ran.push_back(3); };
    {
        auto store = Store::open(storeFile(), v3);
        EXPECT_EQ(ran, (std::vector<int>{2, 3}));
        EXPECT_EQ(store->schemaVersion(), 3);
        auto rows = store->fetch(StoreQuery("Note"));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].integer("rank"), 11);
        // The added optional column reads as null in the old row.
        EXPECT_TRUE(rows[0].value("tags").isNull());
        store->insert("Tag", {{"name", "t"}});
    }
    // Opening again at the same version runs nothing.
    ran.clear();
    // Reopening at version 3 runs no migrations.
    Store::open(storeFile(), v3);
    EXPECT_TRUE(ran.empty());
}

TEST_F(StoreTest, AFreshFileRunsNoMigrations) {
    StoreSchema schema = notesSchema();
    schema.version = 2;
    bool ran = false;
    // A new file is created directly at version 2, so migration 2, which upgrades an older file,
    // is skipped.
    schema.migrations[2] = [&](Store&) { ran = true; };
    auto store = Store::open(storeFile(), schema);
    EXPECT_FALSE(ran);
    EXPECT_EQ(store->schemaVersion(), 2);
}

TEST_F(StoreTest, AFailedMigrationLeavesTheFileAsItWas) {
    { openFile()->insert("Note", note("old", 1)); }
    StoreSchema v2 = notesSchema();
    v2.version = 2;
    // The migration's update is undone with it when it throws, so rank stays 1 and the version
    // stays 1.
    v2.migrations[2] = [](Store& s) {
        s.execute("UPDATE \"Note\" SET rank = 99");
        throw StoreError("migration failed");
    };
    auto store = Store::openOrInMemory(storeFile(), logger, v2);
    EXPECT_TRUE(store->isInMemory());
    // openFailure carries the migration's own message.
    EXPECT_EQ(store->openFailure(), "migration failed");
    auto plain = Store::open(storeFile());
    EXPECT_EQ(plain->schemaVersion(), 1);
    EXPECT_EQ(plain->fetch(StoreQuery("Note"))[0].integer("rank"), 1);
}

TEST_F(StoreTest, SchemasThatDoNotFitTheFileAreErrors) {
    { openFile(); }
    // Version 0 against a version 1 file is refused, since the file is newer.
    StoreSchema older = notesSchema();
    older.version = 0;
    older.tables.clear();
    older.tables.push_back({"Other", {}});
    EXPECT_THROW(Store::open(storeFile(), older), StoreError);  // the file is newer

    // An upgrade may add only optional columns; a required one is refused.
    StoreSchema requiredColumn = notesSchema();
    requiredColumn.version = 2;
    requiredColumn.tables[0].columns.push_back({"required", ColumnType::text, false});
    EXPECT_THROW(Store::open(storeFile(), requiredColumn), StoreError);

    // The same version with a different column type for rank is refused.
    StoreSchema otherType = notesSchema();
    otherType.tables[0].columns[1].type = ColumnType::text;
    EXPECT_THROW(Store::open(storeFile(), otherType), StoreError);

    // A schema that declares its own id column is refused even for a fresh memory store.
    StoreSchema ownKey = notesSchema();
    ownKey.tables[0].columns.push_back({"id", ColumnType::integer});
    EXPECT_THROW(Store::inMemory(ownKey), StoreError);

    // None of the refused opens changed the file, which still reads as version 1.
    EXPECT_EQ(Store::open(storeFile())->schemaVersion(), 1);
}

}  // namespace
}  // namespace platform
