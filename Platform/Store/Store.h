#pragma once
// A small typed layer over SQLite standing in for an object store: tables of typed
// columns with a persistent integer identity per row, writes committed at once (the
// very next reader, even another connection to the same file, sees them), fetches with
// conditions, sort descriptors and limits, transactions for multi-row writes, and a
// change signal per table so that live lists can refresh.
//
// One Store is one connection. Every operation holds the store's lock, so the main
// thread and a background reader can share one Store; a transaction holds the lock for
// its whole body, so readers on other threads only ever see committed rows.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Core/Signal.h"
#include "Platform/Log/PlainProblems.h"

namespace platform {

class Logger;
class Store;

// A failure of the store. what() is SQLite's own message where SQLite failed.
class StoreError : public std::runtime_error {
public:
    explicit StoreError(const std::string& message, int code = 0, int systemErrno = 0)
        : std::runtime_error(message), code_(code), systemErrno_(systemErrno) {}
    StoreError(const std::string& message, int code, int systemErrno, PlainProblem problem)
        : StoreError(message, code, systemErrno) {
        problem_ = std::make_shared<const PlainProblem>(std::move(problem));
    }
    // SQLite's extended result code, or 0 for failures found by this layer.
    int code() const { return code_; }
    // The errno of the system call that failed, where the failure says (0 otherwise).
    int systemErrno() const { return systemErrno_; }
    // What is wrong in the words of the person whose records these are, and what they can
    // do about it: "the disk that holds /home/a/notes is full", "free some space on it".
    // Found when the failure happened, by the failure's codes and by looking at the store's
    // file and folder; what() without a remedy where nothing plainer is known.
    PlainProblem problem() const { return problem_ ? *problem_ : PlainProblem{what(), {}}; }

private:
    int code_;
    int systemErrno_;
    std::shared_ptr<const PlainProblem> problem_;
};

using RowId = std::int64_t;
using Blob = std::vector<std::uint8_t>;

enum class StoreType { null, integer, real, text, blob };

// One value of a column: null, a 64-bit integer, a double, UTF-8 text or bytes.
class StoreValue {
public:
    StoreValue() = default;  // null
    StoreValue(std::nullptr_t) {}
    StoreValue(std::nullopt_t) {}
    template <std::integral I>
    StoreValue(I v) : v_(checked(v)) {}
    StoreValue(double v) : v_(v) {}
    StoreValue(float v) : v_(static_cast<double>(v)) {}
    StoreValue(std::string v) : v_(std::move(v)) {}
    StoreValue(std::string_view v) : v_(std::string(v)) {}
    StoreValue(const char* v) : v_(std::string(v)) {}
    StoreValue(Blob v) : v_(std::move(v)) {}
    // A point in time is stored as real seconds since 1970-01-01 UTC (kept to the
    // microsecond on the way back, see StoreRow::time).
    StoreValue(std::chrono::system_clock::time_point t)
        : v_(std::chrono::duration<double>(t.time_since_epoch()).count()) {}
    // nullopt is stored as null.
    template <class T>
    StoreValue(const std::optional<T>& v) {
        if (v) *this = StoreValue(*v);
    }

    StoreType type() const { return static_cast<StoreType>(v_.index()); }
    bool isNull() const { return type() == StoreType::null; }

    // The value as that type; StoreError when it holds another type (null included).
    // real() also reads an integer.
    std::int64_t integer() const;
    double real() const;
    const std::string& text() const;
    const Blob& blob() const;

    bool operator==(const StoreValue&) const = default;

private:
    template <class I>
    static std::int64_t checked(I v) {
        if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
            if (v > static_cast<I>(INT64_MAX)) throw StoreError("integer too large to store");
        }
        return static_cast<std::int64_t>(v);
    }
    std::variant<std::monostate, std::int64_t, double, std::string, Blob> v_;
};

// Column name and value pairs, in order, for inserts and updates.
using StoreValues = std::vector<std::pair<std::string, StoreValue>>;

enum class ColumnType { integer, real, text, blob };

struct ColumnSchema {
    std::string name;
    ColumnType type = ColumnType::text;
    bool nullable = false;
};

// A table. Every table also has the key column "id" (an integer that is never reused,
// even after deletes); it is not listed among `columns`.
struct TableSchema {
    std::string name;
    std::vector<ColumnSchema> columns;
};

// What a store holds, with its version kept in the file's user_version.
// Applying it (on open) in one transaction:
//  - a new, empty file gets every table as declared and `version`;
//  - an older file runs `migrations` for each version above its own up to `version`,
//    in order, then gets the missing tables and missing nullable columns;
//  - a declared column that is still missing and not nullable, a column of another
//    type, or a file of a newer version is a StoreError (the file is left as it was).
// The empty schema (version 0, no tables) leaves the file alone.
struct StoreSchema {
    int version = 0;
    std::vector<TableSchema> tables;
    // Keyed by the version each step brings the file to.
    std::map<int, std::function<void(Store&)>> migrations;
};

// Something other than a regular file (a FIFO, a folder, a device, or a link to one) at
// the name of a sound store's "-wal", "-shm" or "-journal", set aside so that the store
// opens with its records: removed where it holds nothing of its own (a FIFO, a socket, a
// device node, a link, an empty folder), else moved aside.
struct StoreCompanionSetAside {
    std::filesystem::path path;
    // What it was: "a FIFO", "a folder", ...
    std::string kind;
    // Where it went; nullopt when it was removed.
    std::optional<std::filesystem::path> movedTo;
    bool operator==(const StoreCompanionSetAside&) const = default;
};

enum class SortOrder { ascending, descending };

struct SortDescriptor {
    std::string column;
    SortOrder order = SortOrder::ascending;
};

// What to fetch, built in steps:
//   StoreQuery("Note").filter("rank = ?", {2}).sortedBy("createdAt", SortOrder::descending).limited(10)
struct StoreQuery {
    explicit StoreQuery(std::string table) : table(std::move(table)) {}

    StoreQuery& selecting(std::vector<std::string> names) & { columns = std::move(names); return *this; }
    StoreQuery& filter(std::string condition, std::vector<StoreValue> args = {}) & {
        where = std::move(condition);
        arguments = std::move(args);
        return *this;
    }
    StoreQuery& sortedBy(std::string column, SortOrder order = SortOrder::ascending) & {
        sort.push_back({std::move(column), order});
        return *this;
    }
    StoreQuery& limited(std::size_t n) & { limit = n; return *this; }
    StoreQuery& skipping(std::size_t n) & { offset = n; return *this; }
    StoreQuery selecting(std::vector<std::string> names) && { return std::move(selecting(std::move(names))); }
    StoreQuery filter(std::string condition, std::vector<StoreValue> args = {}) && {
        return std::move(filter(std::move(condition), std::move(args)));
    }
    StoreQuery sortedBy(std::string column, SortOrder order = SortOrder::ascending) && {
        return std::move(sortedBy(std::move(column), order));
    }
    StoreQuery limited(std::size_t n) && { return std::move(limited(n)); }
    StoreQuery skipping(std::size_t n) && { return std::move(skipping(n)); }

    std::string table;
    // Columns to read; empty reads every column.
    std::vector<std::string> columns;
    // An SQL condition with "?" placeholders bound to `arguments`, e.g. "spoken = ?";
    // empty matches every row.
    std::string where;
    std::vector<StoreValue> arguments;
    // Applied in order; rows equal under all of them stay in store order (by id).
    std::vector<SortDescriptor> sort;
    std::optional<std::size_t> limit;
    std::size_t offset = 0;
};

// A fetched row: its id and the values of the columns read.
class StoreRow {
public:
    StoreRow(RowId id, std::shared_ptr<const std::vector<std::string>> columns, std::vector<StoreValue> values)
        : id_(id), columns_(std::move(columns)), values_(std::move(values)) {}

    RowId id() const { return id_; }
    const std::vector<std::string>& columns() const { return *columns_; }
    const std::vector<StoreValue>& values() const { return values_; }
    bool has(std::string_view column) const;

    // StoreError when the column was not read, or (for the typed readers) holds
    // another type; the optional readers read null as nullopt.
    const StoreValue& value(std::string_view column) const;
    std::int64_t integer(std::string_view column) const { return value(column).integer(); }
    double real(std::string_view column) const { return value(column).real(); }
    const std::string& text(std::string_view column) const { return value(column).text(); }
    const Blob& blob(std::string_view column) const { return value(column).blob(); }
    std::optional<std::int64_t> optionalInteger(std::string_view column) const;
    std::optional<double> optionalReal(std::string_view column) const;
    std::optional<std::string> optionalText(std::string_view column) const;
    std::optional<Blob> optionalBlob(std::string_view column) const;
    // A time stored from a time point (real seconds since 1970), to the microsecond.
    std::chrono::system_clock::time_point time(std::string_view column) const;

private:
    RowId id_;
    std::shared_ptr<const std::vector<std::string>> columns_;
    std::vector<StoreValue> values_;
};

// Rows of one table written by one committed write or transaction of this store.
struct StoreChange {
    std::string table;
    std::vector<RowId> inserted;
    std::vector<RowId> updated;
    std::vector<RowId> deleted;
};

class Store {
public:
    // Opens (creating it and its missing folders) the database file, in WAL mode, and
    // applies `schema`. What a store holds is its user's alone: the file and its
    // companions are 0600 in a folder 0700 (PrivateFiles.h), and existing ones open to
    // others are closed to them here. Something other than a regular file at the file's
    // name or a companion's (a folder, a FIFO, a device) is refused before anything is
    // opened, so that opening never waits on it (at a companion's name, with code
    // SQLITE_CANTOPEN). The file's pages are checked first
    // (SQLite's quick check): a damaged file is a StoreError with code SQLITE_CORRUPT (11),
    // and nothing has been written to it. Throws StoreError.
    static std::shared_ptr<Store> open(const std::filesystem::path& file, const StoreSchema& schema = {});
    // A database held in memory only, gone with the object.
    static std::shared_ptr<Store> inMemory(const StoreSchema& schema = {});
    // open(), keeping the user's records on disk whenever any file can be had there.
    //
    // Only what cannot serve is set aside. Something other than a regular file at a
    // companion's name ("-wal", "-shm", "-journal") beside a file that can serve is set
    // aside alone (StoreCompanionSetAside; logged as "store file <file>: its "<suffix>" is
    // <kind>, not a regular file; <removed it | moved it aside as <path>>, keeping the
    // store"), and the store opens with its records, companionsSetAside() saying what went.
    // A companion that is a regular file is never set aside or removed on its own: it may
    // hold committed transactions.
    //
    // A file that cannot serve as a store (damaged pages, not a database, a folder, a FIFO
    // or a device at its name, tables of the schema's version that do not fit it) is kept
    // aside with its "-wal", "-shm" and "-journal" companions as "<file>.corrupt" (or
    // ".corrupt.1", ".corrupt.2", … when taken), the fault is logged ("store file <file>
    // cannot be used (<problem>); kept as <aside>, starting a fresh store") and a fresh
    // store is opened at `file`, with damagedFileKeptAs() naming the copy.
    //
    // Only where no store can be had at `file` (its folder cannot be made or written, the
    // disk is full or failing, the file may not be read or is held by another program,
    // the file cannot be moved aside, or the store is a sound one of another version of
    // the program, newer than `schema` or older with a migration that fails, whose records
    // stay where that version finds them, or a companion that cannot be set aside) does it
    // log `failureMessage` followed by the error at fault level and return
    // inMemory(schema), with openFailure() and openProblem() telling why; the file is then
    // left untouched. Failing to create the in-memory store throws.
    static std::shared_ptr<Store> openOrInMemory(
        const std::filesystem::path& file, const Logger& logger, const StoreSchema& schema = {},
        std::string_view failureMessage = "store failed to open — data will NOT persist: ");

    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    bool isInMemory() const;
    // The file when file-backed, empty in memory.
    const std::filesystem::path& file() const;
    // Why openOrInMemory fell back to memory (the error's own words); nullopt otherwise.
    const std::optional<std::string>& openFailure() const;
    // The same in the user's words (StoreError::problem()).
    const std::optional<PlainProblem>& openProblem() const;
    // Where openOrInMemory kept an unusable file before starting this store afresh.
    const std::optional<std::filesystem::path>& damagedFileKeptAs() const;
    // What openOrInMemory set aside beside the file before opening it, in order.
    const std::vector<StoreCompanionSetAside>& companionsSetAside() const;

    // The stored schema version (user_version).
    int schemaVersion() const;
    void applySchema(const StoreSchema& schema);

    // Writes: each is committed at once unless inside transaction(), and then emits the
    // table's change signal. Names of tables and columns are quoted, values bound.
    RowId insert(const std::string& table, const StoreValues& values);
    // False when no row has that id.
    bool update(const std::string& table, RowId id, const StoreValues& values);
    bool remove(const std::string& table, RowId id);
    // Deletes the rows matching `where` (every row when empty); returns their ids.
    std::vector<RowId> removeWhere(const std::string& table, const std::string& where = {},
                                   const std::vector<StoreValue>& arguments = {});
    // Any statements (several may be given, separated by ";"), e.g. in a migration, with
    // the arguments bound in order. Changes they make to rows are signalled too. Not for
    // transaction control: use transaction().
    void execute(const std::string& sql, const std::vector<StoreValue>& arguments = {});

    // Reads committed rows (and, on the thread running a transaction, its own writes).
    std::vector<StoreRow> fetch(const StoreQuery& query) const;
    std::optional<StoreRow> fetch(const std::string& table, RowId id) const;
    std::size_t count(const std::string& table, const std::string& where = {},
                      const std::vector<StoreValue>& arguments = {}) const;

    // Runs `body` as one transaction: committed when it returns, rolled back when it
    // throws (the exception goes on). Nested calls are savepoints inside the outer one.
    // Change signals are emitted once the outermost transaction has committed, never
    // after a rollback.
    void transaction(const std::function<void()>& body);
    template <class F>
        requires(!std::is_void_v<std::invoke_result_t<F&>>)
    auto transaction(F&& body) -> std::invoke_result_t<F&> {
        std::optional<std::invoke_result_t<F&>> result;
        transaction(std::function<void()>([&] { result.emplace(body()); }));
        return std::move(*result);
    }

    // Emitted after each committed write to `table` through this store, on the writing
    // thread, outside the store's lock (a slot may read or write the store). Writes
    // made by other connections to the same file are not seen here.
    Signal<StoreChange>& changes(const std::string& table);

private:
    Store();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
