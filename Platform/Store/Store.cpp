#include "Platform/Store/Store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "Platform/Core/PrivateFiles.h"
#include "Platform/Core/RegularFile.h"
#include "Platform/Log/PlainProblems.h"
#include "Platform/Log/Log.h"

namespace platform {

namespace fs = std::filesystem;

// MARK: Values and rows

namespace {
[[noreturn]] void wrongType(const char* wanted, StoreType actual) {
    static constexpr const char* names[] = {"null", "integer", "real", "text", "blob"};
    throw StoreError(std::string("expected ") + wanted + ", found " + names[static_cast<int>(actual)]);
}
}  // namespace

std::int64_t StoreValue::integer() const {
    if (auto* v = std::get_if<std::int64_t>(&v_)) return *v;
    wrongType("integer", type());
}

double StoreValue::real() const {
    if (auto* v = std::get_if<double>(&v_)) return *v;
    if (auto* v = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*v);
    wrongType("real", type());
}

const std::string& StoreValue::text() const {
    if (auto* v = std::get_if<std::string>(&v_)) return *v;
    wrongType("text", type());
}

const Blob& StoreValue::blob() const {
    if (auto* v = std::get_if<Blob>(&v_)) return *v;
    wrongType("blob", type());
}

bool StoreRow::has(std::string_view column) const {
    return std::find(columns_->begin(), columns_->end(), column) != columns_->end();
}

const StoreValue& StoreRow::value(std::string_view column) const {
    auto it = std::find(columns_->begin(), columns_->end(), column);
    if (it == columns_->end()) throw StoreError("no such column: " + std::string(column));
    return values_[static_cast<std::size_t>(it - columns_->begin())];
}

std::optional<std::int64_t> StoreRow::optionalInteger(std::string_view column) const {
    const auto& v = value(column);
    return v.isNull() ? std::nullopt : std::optional(v.integer());
}

std::optional<double> StoreRow::optionalReal(std::string_view column) const {
    const auto& v = value(column);
    return v.isNull() ? std::nullopt : std::optional(v.real());
}

std::optional<std::string> StoreRow::optionalText(std::string_view column) const {
    const auto& v = value(column);
    return v.isNull() ? std::nullopt : std::optional(v.text());
}

std::optional<Blob> StoreRow::optionalBlob(std::string_view column) const {
    const auto& v = value(column);
    return v.isNull() ? std::nullopt : std::optional(v.blob());
}

std::chrono::system_clock::time_point StoreRow::time(std::string_view column) const {
    double seconds = real(column);
    if (!std::isfinite(seconds) || std::abs(seconds) > 9.0e12) throw StoreError("not a time: " + std::to_string(seconds));
    auto micros = std::chrono::microseconds(std::llround(seconds * 1e6));
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(micros));
}

// MARK: Store

namespace {

constexpr std::size_t kStatementCacheSize = 64;
constexpr int kBusyTimeoutMs = 5000;

std::string quoted(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) throw StoreError("invalid name: \"" + name + "\"");
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

const char* sqlType(ColumnType type) {
    switch (type) {
        case ColumnType::integer: return "INTEGER";
        case ColumnType::real: return "REAL";
        case ColumnType::text: return "TEXT";
        case ColumnType::blob: return "BLOB";
    }
    return "ANY";
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool isBlank(const char* s) {
    for (; *s; ++s)
        if (!std::isspace(static_cast<unsigned char>(*s))) return false;
    return true;
}

// Whether an error says the file's pages are damaged (rather than not a database at
// all, or not ours).
bool isDamage(const StoreError& e) { return (e.code() & 0xFF) == SQLITE_CORRUPT; }

// A file that cannot serve as a store whatever the state of the machine: damaged pages,
// not a database, not a file at all, tables that do not fit the schema.
class UnusableFile : public StoreError {
public:
    using StoreError::StoreError;
};

// A sound store of another version of the program: newer than this one, or older with a
// migration that fails. It stays where it is, for the version that can use it.
class OtherVersion : public StoreError {
public:
    using StoreError::StoreError;
};

// Something other than a regular file at a companion's name: the store itself may be
// sound, and only the companion is set aside.
class BadCompanion : public StoreError {
public:
    using StoreError::StoreError;
};

// SQLite's companions of a database file: they belong to it and move with it.
constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

fs::path companionOf(const fs::path& file, const char* suffix) {
    fs::path companion = file;
    companion += suffix;
    return companion;
}

// The file and its companions.
std::vector<fs::path> filesOf(const fs::path& file) {
    std::vector<fs::path> out{file};
    for (const char* suffix : kCompanions) out.push_back(companionOf(file, suffix));
    return out;
}

fs::path folderOf(const fs::path& file) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(file, ec);
    return (ec ? file : absolute).parent_path();
}

// What a failure of SQLite (its extended `code`, the errno it saw, its `words`) means for
// the store at `file` (empty: in memory), in the user's words: by the error where it says
// (a full disk, the file size limit), else by looking at the files and their folder (a
// read-only folder or file, something in the way, no room left); SQLite's words last.
PlainProblem explainFailure(int code, int systemErrno, const std::string& words, const fs::path& file) {
    const int primary = code & 0xFF;
    if (primary == SQLITE_NOMEM) return *errnoProblem(ENOMEM, {});
    if (file.empty()) return {words, {}};
    const fs::path folder = folderOf(file);
    switch (primary) {
        case SQLITE_FULL: return *errnoProblem(ENOSPC, folder);
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
            // SQLite keeps the errno of these two only.
            if (auto p = errnoProblem(systemErrno, folder)) return *p;
            [[fallthrough]];
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            for (const auto& f : filesOf(file))
                if (auto p = fileProblem(f)) return *p;
            if (auto p = roomProblem(folder, filesOf(file))) return *p;
            break;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return {"another program is using the store file " + file.string(), "quit it"};
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return {"the store file " + file.string() + " is damaged", {}};
        default: break;
    }
    return {words, {}};
}

// Whether a failure says that the file cannot be reached now (a folder that cannot be
// written, a full or failing disk, a file that may not be read or is in use) rather
// than anything about the file itself. A read that comes up short is the file's own.
bool isUnreachable(int code) {
    if (code == SQLITE_IOERR_SHORT_READ) return false;
    switch (code & 0xFF) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_AUTH:
        case SQLITE_NOMEM:
        case SQLITE_NOLFS:
        case SQLITE_PROTOCOL: return true;
        default: return false;
    }
}

// Whether the file that failed to open is to be kept aside for a fresh store.
bool isUnusable(const StoreError& e) {
    if (dynamic_cast<const UnusableFile*>(&e)) return true;
    if (dynamic_cast<const OtherVersion*>(&e)) return false;
    return isDamage(e) || (e.code() & 0xFF) == SQLITE_NOTADB || e.code() == SQLITE_IOERR_SHORT_READ;
}

enum class Op { inserted, updated, deleted };

struct PendingChange {
    std::string table;
    Op op;
    RowId id;
};

}  // namespace

struct Store::Impl {
    sqlite3* db = nullptr;
    fs::path file;
    bool memory = false;
    std::optional<std::string> openFailure;
    std::optional<PlainProblem> openProblem;
    std::optional<fs::path> keptAside;
    std::vector<StoreCompanionSetAside> companionsSetAside;

    mutable std::recursive_mutex mutex;
    mutable std::unordered_map<std::string, sqlite3_stmt*> cache;
    int depth = 0;
    std::vector<PendingChange> pending;

    std::mutex signalsMutex;
    std::map<std::string, std::unique_ptr<Signal<StoreChange>>> signals;

    ~Impl() {
        for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
        if (db) sqlite3_close_v2(db);
    }

    [[noreturn]] void fail() const {
        const std::string words = sqlite3_errmsg(db);
        const int code = sqlite3_extended_errcode(db), systemErrno = sqlite3_system_errno(db);
        throw StoreError(words, code, systemErrno, explainFailure(code, systemErrno, words, memory ? fs::path() : file));
    }

    static void onUpdate(void* self, int op, const char* database, const char* table, sqlite3_int64 id) {
        if (std::strcmp(database, "main") != 0 || std::strncmp(table, "sqlite_", 7) == 0) return;
        Op kind = op == SQLITE_INSERT ? Op::inserted : op == SQLITE_DELETE ? Op::deleted : Op::updated;
        static_cast<Impl*>(self)->pending.push_back({table, kind, id});
    }

    // A prepared statement in use: reset (and given back to the cache) when done.
    class Statement {
    public:
        Statement(const Impl& impl, sqlite3_stmt* stmt, bool cached) : impl_(impl), stmt_(stmt), cached_(cached) {}
        Statement(const Statement&) = delete;
        ~Statement() {
            if (cached_) {
                sqlite3_reset(stmt_);
                sqlite3_clear_bindings(stmt_);
            } else {
                sqlite3_finalize(stmt_);
            }
        }
        sqlite3_stmt* get() const { return stmt_; }

        // Binds exactly the statement's parameters from `args`.
        void bind(const std::vector<StoreValue>& args) {
            auto count = static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt_));
            if (args.size() != count)
                throw StoreError("the statement takes " + std::to_string(count) + " arguments, " +
                                 std::to_string(args.size()) + " given");
            bindFrom(args, 0);
        }

        // Binds the statement's parameters from `args` starting at `first`; the caller
        // has checked that there are enough.
        void bindFrom(const std::vector<StoreValue>& args, std::size_t first) {
            int count = sqlite3_bind_parameter_count(stmt_);
            for (int i = 0; i < count; ++i) bindOne(i + 1, args[first + static_cast<std::size_t>(i)]);
        }

        void bindOne(int index, const StoreValue& v) {
            int rc = SQLITE_OK;
            switch (v.type()) {
                case StoreType::null: rc = sqlite3_bind_null(stmt_, index); break;
                case StoreType::integer: rc = sqlite3_bind_int64(stmt_, index, v.integer()); break;
                case StoreType::real: rc = sqlite3_bind_double(stmt_, index, v.real()); break;
                case StoreType::text:
                    rc = sqlite3_bind_text64(stmt_, index, v.text().data(), v.text().size(), SQLITE_TRANSIENT,
                                             SQLITE_UTF8);
                    break;
                case StoreType::blob:
                    // An empty blob bound from a null pointer would be stored as null.
                    rc = v.blob().empty()
                             ? sqlite3_bind_zeroblob(stmt_, index, 0)
                             : sqlite3_bind_blob64(stmt_, index, v.blob().data(), v.blob().size(), SQLITE_TRANSIENT);
                    break;
            }
            if (rc != SQLITE_OK) impl_.fail();
        }

        // True for a row, false when done.
        bool step() {
            int rc = sqlite3_step(stmt_);
            if (rc == SQLITE_ROW) return true;
            if (rc == SQLITE_DONE) return false;
            impl_.fail();
        }

        StoreValue column(int i) const {
            switch (sqlite3_column_type(stmt_, i)) {
                case SQLITE_INTEGER: return StoreValue(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
                case SQLITE_FLOAT: return StoreValue(sqlite3_column_double(stmt_, i));
                case SQLITE_TEXT: {
                    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
                    return StoreValue(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))));
                }
                case SQLITE_BLOB: {
                    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
                    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
                    return StoreValue(p ? Blob(p, p + n) : Blob{});
                }
                default: return StoreValue();
            }
        }

    private:
        const Impl& impl_;
        sqlite3_stmt* stmt_;
        bool cached_;
    };

    Statement prepare(const std::string& sql) const {
        if (auto it = cache.find(sql); it != cache.end()) return Statement(*this, it->second, true);
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK) fail();
        if (!stmt) throw StoreError("empty statement");
        if (tail && !isBlank(tail)) {
            sqlite3_finalize(stmt);
            throw StoreError("more than one statement in: " + sql);
        }
        if (cache.size() >= kStatementCacheSize) {
            // No statement is held across calls, so the whole cache can go.
            for (auto& [s, st] : cache) sqlite3_finalize(st);
            cache.clear();
        }
        cache.emplace(sql, stmt);
        return Statement(*this, stmt, true);
    }

    void run(const std::string& sql, const std::vector<StoreValue>& args = {}) {
        auto stmt = prepare(sql);
        stmt.bind(args);
        while (stmt.step()) {
        }
    }

    // Runs each statement of `sql` in turn, binding the arguments in order.
    void runScript(const std::string& sql, const std::vector<StoreValue>& args) {
        const char* p = sql.c_str();
        const char* end = p + sql.size();
        std::size_t used = 0;
        while (p < end && !isBlank(p)) {
            sqlite3_stmt* raw = nullptr;
            const char* tail = nullptr;
            if (sqlite3_prepare_v2(db, p, static_cast<int>(end - p), &raw, &tail) != SQLITE_OK) fail();
            p = tail;
            if (!raw) continue;
            Statement stmt(*this, raw, false);
            auto count = static_cast<std::size_t>(sqlite3_bind_parameter_count(raw));
            if (used + count > args.size())
                throw StoreError("the statements take more than the " + std::to_string(args.size()) +
                                 " arguments given");
            stmt.bindFrom(args, used);
            used += count;
            while (stmt.step()) {
            }
        }
        if (used != args.size())
            throw StoreError("the statements take " + std::to_string(used) + " arguments, " +
                             std::to_string(args.size()) + " given");
    }

    std::vector<StoreChange> takePending() {
        std::vector<StoreChange> out;
        for (auto& c : pending) {
            auto it = std::find_if(out.begin(), out.end(), [&](auto& s) { return s.table == c.table; });
            if (it == out.end()) {
                out.push_back(StoreChange{c.table, {}, {}, {}});
                it = out.end() - 1;
            }
            (c.op == Op::inserted ? it->inserted : c.op == Op::updated ? it->updated : it->deleted).push_back(c.id);
        }
        pending.clear();
        return out;
    }

    void emit(const std::vector<StoreChange>& changes) {
        for (auto& change : changes) {
            Signal<StoreChange>* signal = nullptr;
            {
                std::lock_guard lock(signalsMutex);
                if (auto it = signals.find(change.table); it != signals.end()) signal = it->second.get();
            }
            if (signal) signal->emit(change);
        }
    }

    // Runs one write under the lock; its changes are signalled once committed.
    template <class F>
    auto write(F&& f) {
        std::vector<StoreChange> committed;
        using R = std::invoke_result_t<F&, std::size_t>;
        std::optional<R> result;
        {
            std::lock_guard lock(mutex);
            std::size_t mark = pending.size();
            try {
                result.emplace(f(mark));
            } catch (...) {
                pending.resize(mark);  // the failed statement was undone
                throw;
            }
            if (depth == 0) committed = takePending();
        }
        emit(committed);
        return std::move(*result);
    }

    bool hasUserTables() {
        auto stmt = prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
        stmt.step();
        return sqlite3_column_int64(stmt.get(), 0) > 0;
    }

    void connect(const std::string& name) {
        int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            const std::string words = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
            const int systemErrno = db ? sqlite3_system_errno(db) : 0;
            throw StoreError(words, rc, systemErrno,
                             explainFailure(rc, systemErrno, words, memory ? fs::path() : fs::path(name)));
        }
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        sqlite3_update_hook(db, &Impl::onUpdate, this);
    }

    // Runs SQLite's quick check of the file's pages; a problem it reports, or one it
    // trips over, is a StoreError with SQLITE_CORRUPT.
    void checkIntegrity() {
        std::string problem;
        try {
            auto stmt = prepare("PRAGMA quick_check");
            while (stmt.step()) {
                const StoreValue line = stmt.column(0);
                if (line.type() == StoreType::text && line.text() == "ok") continue;
                if (problem.empty()) problem = line.type() == StoreType::text ? line.text() : "unknown problem";
            }
        } catch (const StoreError& e) {
            // A header that reads as SQLite's but pages that do not.
            if (isDamage(e) || (e.code() & 0xFF) == SQLITE_NOTADB) throw StoreError(e.what(), SQLITE_CORRUPT);
            throw;
        }
        if (!problem.empty()) throw StoreError("database disk image is malformed: " + problem, SQLITE_CORRUPT);
    }

    int userVersion() {
        auto stmt = prepare("PRAGMA user_version");
        stmt.step();
        return sqlite3_column_int(stmt.get(), 0);
    }
};

Store::Store() : impl_(std::make_unique<Impl>()) {}

Store::~Store() = default;

namespace {

// A schema this layer can apply at all (names it can quote, no column of its own key);
// checked before any file is touched.
void checkSchema(const StoreSchema& schema) {
    if (schema.version < 0) throw StoreError("invalid schema version " + std::to_string(schema.version));
    for (auto& table : schema.tables) {
        quoted(table.name);
        for (auto& column : table.columns) {
            quoted(column.name);
            if (upper(column.name) == "ID") throw StoreError("the column \"id\" is the table's own key");
        }
    }
}

// The file and its companions, where they exist, must be regular files (symbolic links
// to them are followed): anything else is never handed to SQLite, which would take a
// folder for a file it cannot open and wait on a FIFO. Only the names are looked at
// here; nothing is opened.
void checkKinds(const fs::path& file) {
    auto kindAt = [](const fs::path& path) {
        std::error_code ec;
        const auto type = fs::status(path, ec).type();
        return type == fs::file_type::not_found || type == fs::file_type::regular || ec ? fs::file_type::regular : type;
    };
    if (const auto type = kindAt(file); type != fs::file_type::regular)
        throw UnusableFile("it is " + kindOfFile(type) + ", not a database file", SQLITE_NOTADB);
    for (const char* suffix : kCompanions) {
        const fs::path companion = companionOf(file, suffix);
        if (const auto type = kindAt(companion); type != fs::file_type::regular)
            throw BadCompanion(std::string("its \"") + suffix + "\" is " + kindOfFile(type) + ", not a database file",
                               SQLITE_CANTOPEN, 0,
                               {companion.string() + " is " + kindOfFile(type) + ", not a regular file",
                                "move or remove it"});
    }
}

// A file that exists with content must begin with SQLite's header: SQLite takes a
// very short file (one byte, say) for an empty database and would write over it.
void checkHeader(const fs::path& file) {
    std::error_code ec;
    auto status = fs::status(file, ec);
    if (status.type() != fs::file_type::regular) return;
    auto size = fs::file_size(file, ec);
    if (ec || size == 0) return;
    static constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
    // Opened without waiting, should something else have taken the file's place since.
    char head[16] = {};
    std::size_t got = 0;
    try {
        RegularFile opened = RegularFile::open(file);
        while (got < sizeof head)
            if (const std::size_t n = opened.readSome(head + got, sizeof head - got); n > 0) got += n;
            else break;
    } catch (const FileReadError&) {
        return;  // SQLite says why
    }
    if (got != sizeof head || std::memcmp(head, kHeader, sizeof head) != 0)
        throw UnusableFile("file is not a database", SQLITE_NOTADB);
}

// A file that may not be read and written is refused before SQLite opens it: SQLite
// would open it read-only and make companions of its mode beside it, which would stay
// read-only after the file is mended.
void checkAccess(const fs::path& file) {
    if (::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) == 0 || errno == ENOENT) return;
    const int error = errno;
    const auto problem = fileProblem(file);
    if (!problem) return;  // SQLite says why
    throw StoreError("cannot open it for reading and writing: " + std::string(std::strerror(error)), SQLITE_READONLY,
                     error, *problem);
}

// The first of "<file>.corrupt", "<file>.corrupt.1", "<file>.corrupt.2", … not taken.
fs::path freeCorruptName(const fs::path& file) {
    fs::path candidate = file;
    candidate += ".corrupt";
    std::error_code ec;
    for (int n = 1; fs::symlink_status(candidate, ec).type() != fs::file_type::not_found; ++n) {
        candidate = file;
        candidate += ".corrupt." + std::to_string(n);
    }
    return candidate;
}

// Moves an unusable file and its companions aside under one free name; returns that name.
// Throws StoreError when the file itself cannot be moved.
fs::path keepAside(const fs::path& file) {
    const fs::path aside = freeCorruptName(file);
    std::error_code ec;
    fs::rename(file, aside, ec);
    if (ec) {
        const auto why = folderProblem(file.parent_path());
        throw StoreError("cannot move it aside to " + aside.string() + ": " + ec.message(), 0, ec.value(),
                         {"the store file " + file.string() + " can't be read, and can't be moved aside" +
                              (why ? ": " + why->what : ""),
                          why ? why->remedy : "move it away"});
    }
    for (const char* suffix : kCompanions) {
        fs::path from = file, to = aside;
        from += suffix;
        to += suffix;
        if (fs::symlink_status(from, ec).type() == fs::file_type::not_found) continue;
        fs::rename(from, to, ec);
        // A companion left behind must not be read as the new store's journal.
        if (ec) fs::remove(from, ec);
    }
    return aside;
}

// The companions of `file` that are something other than a regular file (or a link to
// one), with what each is; none when the file itself is no regular file (it goes aside
// with them).
std::vector<std::pair<fs::path, fs::file_type>> strayCompanions(const fs::path& file) {
    std::error_code ec;
    const auto own = fs::status(file, ec).type();
    if (own != fs::file_type::regular && own != fs::file_type::not_found) return {};
    std::vector<std::pair<fs::path, fs::file_type>> out;
    for (const char* suffix : kCompanions) {
        const fs::path companion = companionOf(file, suffix);
        const auto type = fs::status(companion, ec).type();
        if (type != fs::file_type::regular && type != fs::file_type::not_found && !ec) out.emplace_back(companion, type);
    }
    return out;
}

// Sets one stray companion aside: a link is removed (never what it points to), and so
// is what holds nothing of its own (a FIFO, a socket, a device node, an empty folder);
// a folder with something in it moves to the first free "<companion>.aside",
// "<companion>.aside.1", … Throws StoreError when it stays where it is.
StoreCompanionSetAside setAside(const fs::path& companion, fs::file_type type) {
    StoreCompanionSetAside out{companion, kindOfFile(type), std::nullopt};
    std::error_code ec;
    const auto own = fs::symlink_status(companion, ec).type();
    if (own != fs::file_type::directory || fs::is_empty(companion, ec)) {
        if (fs::remove(companion, ec)) return out;
    } else {
        fs::path aside = companion;
        aside += ".aside";
        for (int n = 1; fs::symlink_status(aside, ec).type() != fs::file_type::not_found; ++n) {
            aside = companion;
            aside += ".aside." + std::to_string(n);
        }
        fs::rename(companion, aside, ec);
        if (!ec) {
            out.movedTo = aside;
            return out;
        }
    }
    const auto why = folderProblem(companion.parent_path());
    throw StoreError("cannot set aside " + companion.string() + ", " + out.kind + ": " + ec.message(), 0, ec.value(),
                     {companion.string() + " is " + out.kind + ", not a regular file, and can't be set aside" +
                          (why ? ": " + why->what : ""),
                      why ? why->remedy : "move or remove it"});
}

// What a store holds is its user's alone: a new file is created 0600 before SQLite opens
// it (SQLite gives its "-wal", "-shm" and "-journal" files the mode of the database
// file), and an existing file or companion open to others is closed to them.
void makePrivate(const fs::path& file) {
    const int fd = createPrivateFile(file, O_RDWR);
    if (fd >= 0) ::close(fd);  // an empty file is an empty database to SQLite
    // Anything else (an existing file, a folder that cannot be written) is SQLite's to
    // open or to refuse, with its own message.
    std::error_code ec;
    tightenToOwner(file, ec);
    for (const char* suffix : kCompanions) {
        fs::path companion = file;
        companion += suffix;
        tightenToOwner(companion, ec);
    }
}

}  // namespace

std::shared_ptr<Store> Store::open(const fs::path& file, const StoreSchema& schema) {
    checkSchema(schema);
    std::shared_ptr<Store> store(new Store());
    auto& impl = *store->impl_;
    impl.file = file;
    if (file.has_parent_path()) {
        std::error_code ec;
        makePrivateFolder(file.parent_path(), ec);
        if (ec) {
            const fs::path folder = file.parent_path();
            auto why = folderProblem(folder);
            if (!why) why = errnoProblem(ec.value(), folder);
            throw StoreError("cannot create the folder " + folder.string() + ": " + ec.message(), 0, ec.value(),
                             why ? *why : PlainProblem{"the folder " + folder.string() + " can't be made (" +
                                                           ec.message() + ")", {}});
        }
    }
    checkKinds(file);
    makePrivate(file);
    checkHeader(file);
    checkAccess(file);
    impl.connect(file.string());
    // The pages are checked on the first read of the file, before anything is written
    // to it: a file with damaged pages would otherwise open as a normal store, fail on
    // every read and still take the writes. A connection closed after a failed check
    // must not fold its write-ahead log into the damaged file: the log goes aside with
    // the file as it is.
    sqlite3_db_config(impl.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    impl.checkIntegrity();
    sqlite3_db_config(impl.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    {
        auto stmt = impl.prepare("PRAGMA journal_mode=WAL");
        stmt.step();
    }
    impl.run("PRAGMA synchronous=FULL");
    try {
        store->applySchema(schema);
    } catch (const OtherVersion&) {
        throw;
    } catch (const StoreError& e) {
        if (isUnreachable(e.code())) throw;
        // Tables of the schema's version that do not fit it.
        throw UnusableFile(e.what(), e.code());
    }
    return store;
}

std::shared_ptr<Store> Store::inMemory(const StoreSchema& schema) {
    std::shared_ptr<Store> store(new Store());
    store->impl_->memory = true;
    store->impl_->connect(":memory:");
    store->applySchema(schema);
    return store;
}

std::shared_ptr<Store> Store::openOrInMemory(const fs::path& file, const Logger& logger, const StoreSchema& schema,
                                             std::string_view failureMessage) {
    auto fallBack = [&](const StoreError& e) {
        logger.fault(std::string(failureMessage) + e.what());
        auto store = inMemory(schema);
        store->impl_->openFailure = e.what();
        store->impl_->openProblem = e.problem();
        return store;
    };
    std::vector<StoreCompanionSetAside> companionsSetAside;
    // Each round sets aside at least one stray companion; they are three, unless
    // something keeps putting them back.
    for (int round = 0;; ++round) {
        try {
            auto store = open(file, schema);
            store->impl_->companionsSetAside = std::move(companionsSetAside);
            return store;
        } catch (const StoreError& e) {
            // Something other than a regular file beside a store that can serve: only it
            // is set aside, the store stays. (Looked for after any failure: one may have
            // taken a companion's place while SQLite was opening it.)
            if (const auto strays = strayCompanions(file); !strays.empty() && round < 4) {
                for (const auto& [companion, type] : strays) {
                    try {
                        companionsSetAside.push_back(setAside(companion, type));
                    } catch (const StoreError& cannot) {
                        return fallBack(cannot);
                    }
                    const auto& done = companionsSetAside.back();
                    logger.error("store file " + file.string() + ": its \"" +
                                 companion.string().substr(file.string().size()) + "\" is " + done.kind +
                                 ", not a regular file; " +
                                 (done.movedTo ? "moved it aside as " + done.movedTo->string() : std::string("removed it")) +
                                 ", keeping the store");
                }
                continue;
            }
            if (!isUnusable(e)) return fallBack(e);
            // The failed store is closed by now: its file can move.
            const std::string problem = e.what();
            fs::path aside;
            try {
                aside = keepAside(file);
            } catch (const StoreError& moveFailure) {
                return fallBack(StoreError(problem + "; " + moveFailure.what(), moveFailure.code(),
                                           moveFailure.systemErrno(), moveFailure.problem()));
            }
            logger.fault("store file " + file.string() + " cannot be used (" + problem + "); kept as " +
                         aside.string() + ", starting a fresh store");
            try {
                auto store = open(file, schema);
                store->impl_->keptAside = aside;
                return store;
            } catch (const StoreError& again) {
                return fallBack(again);
            } catch (const std::exception& again) {
                return fallBack(StoreError(again.what()));
            }
        } catch (const std::exception& e) {
            return fallBack(StoreError(e.what()));
        }
    }
}

bool Store::isInMemory() const { return impl_->memory; }

const fs::path& Store::file() const {
    static const fs::path none;
    return impl_->memory ? none : impl_->file;
}

const std::optional<std::string>& Store::openFailure() const { return impl_->openFailure; }

const std::optional<PlainProblem>& Store::openProblem() const { return impl_->openProblem; }

const std::vector<StoreCompanionSetAside>& Store::companionsSetAside() const { return impl_->companionsSetAside; }

const std::optional<fs::path>& Store::damagedFileKeptAs() const { return impl_->keptAside; }

int Store::schemaVersion() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->userVersion();
}

void Store::applySchema(const StoreSchema& schema) {
    if (schema.version == 0 && schema.tables.empty()) return;
    checkSchema(schema);
    auto& impl = *impl_;
    transaction([&] {
        int stored = impl.userVersion();
        if (stored > schema.version)
            throw OtherVersion("the store has schema version " + std::to_string(stored) + ", newer than the version " +
                                   std::to_string(schema.version) + " this program knows",
                               0, 0,
                               {"the store file " + impl.file.string() + " was written by a newer version of this program",
                                "use that version, or update this one"});
        if (stored > 0 || impl.hasUserTables()) {
            for (auto& [version, step] : schema.migrations) {
                if (version <= stored || version > schema.version || !step) continue;
                const auto olderVersion = [&](const std::string& why) {
                    return PlainProblem{"the store file " + impl.file.string() +
                                            " is from an older version of this program and could not be brought up "
                                            "to date: " + why,
                                        {}};
                };
                try {
                    step(*this);
                } catch (const StoreError& e) {
                    if (isUnreachable(e.code())) throw;
                    throw OtherVersion(e.what(), e.code(), 0, olderVersion(e.what()));
                } catch (const std::exception& e) {
                    throw OtherVersion(e.what(), 0, 0, olderVersion(e.what()));
                }
            }
        }
        for (auto& table : schema.tables) {
            std::vector<std::pair<std::string, std::string>> existing;  // name, declared type
            {
                auto stmt = impl.prepare("SELECT name, type FROM pragma_table_info(?)");
                stmt.bind({table.name});
                while (stmt.step()) existing.emplace_back(stmt.column(0).text(), upper(stmt.column(1).text()));
            }
            if (existing.empty()) {
                std::string sql = "CREATE TABLE " + quoted(table.name) + " (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT";
                for (auto& c : table.columns)
                    sql += ", " + quoted(c.name) + " " + sqlType(c.type) + (c.nullable ? "" : " NOT NULL");
                sql += ") STRICT";
                impl.runScript(sql, {});
                continue;
            }
            for (auto& c : table.columns) {
                auto it = std::find_if(existing.begin(), existing.end(),
                                       [&](auto& e) { return upper(e.first) == upper(c.name); });
                if (it == existing.end()) {
                    if (!c.nullable)
                        throw StoreError("the table \"" + table.name + "\" has no column \"" + c.name + "\"");
                    impl.runScript("ALTER TABLE " + quoted(table.name) + " ADD COLUMN " + quoted(c.name) + " " +
                                       sqlType(c.type),
                                   {});
                } else if (it->second != sqlType(c.type)) {
                    throw StoreError("the column \"" + table.name + "." + c.name + "\" holds " + it->second +
                                     ", not " + sqlType(c.type));
                }
            }
        }
        impl.runScript("PRAGMA user_version = " + std::to_string(schema.version), {});
    });
}

RowId Store::insert(const std::string& table, const StoreValues& values) {
    std::string sql;
    std::vector<StoreValue> args;
    if (values.empty()) {
        sql = "INSERT INTO " + quoted(table) + " DEFAULT VALUES";
    } else {
        std::string names, marks;
        for (auto& [name, value] : values) {
            names += (names.empty() ? "" : ", ") + quoted(name);
            marks += marks.empty() ? "?" : ", ?";
            args.push_back(value);
        }
        sql = "INSERT INTO " + quoted(table) + " (" + names + ") VALUES (" + marks + ")";
    }
    auto& impl = *impl_;
    return impl.write([&](std::size_t) {
        impl.run(sql, args);
        return static_cast<RowId>(sqlite3_last_insert_rowid(impl.db));
    });
}

bool Store::update(const std::string& table, RowId id, const StoreValues& values) {
    if (values.empty()) return count(table, "\"id\" = ?", {id}) > 0;
    std::string sets;
    std::vector<StoreValue> args;
    for (auto& [name, value] : values) {
        sets += (sets.empty() ? "" : ", ") + quoted(name) + " = ?";
        args.push_back(value);
    }
    args.push_back(id);
    std::string sql = "UPDATE " + quoted(table) + " SET " + sets + " WHERE \"id\" = ?";
    auto& impl = *impl_;
    return impl.write([&](std::size_t) {
        impl.run(sql, args);
        return sqlite3_changes64(impl.db) > 0;
    });
}

bool Store::remove(const std::string& table, RowId id) {
    std::string sql = "DELETE FROM " + quoted(table) + " WHERE \"id\" = ?";
    auto& impl = *impl_;
    return impl.write([&](std::size_t) {
        impl.run(sql, {id});
        return sqlite3_changes64(impl.db) > 0;
    });
}

std::vector<RowId> Store::removeWhere(const std::string& table, const std::string& where,
                                      const std::vector<StoreValue>& arguments) {
    // Always with a condition: a bare DELETE empties the table without reporting rows.
    std::string sql = "DELETE FROM " + quoted(table) + " WHERE " + (where.empty() ? "1" : "(" + where + ")");
    auto& impl = *impl_;
    return impl.write([&](std::size_t mark) {
        impl.run(sql, arguments);
        std::vector<RowId> ids;
        for (std::size_t i = mark; i < impl.pending.size(); ++i)
            if (impl.pending[i].op == Op::deleted) ids.push_back(impl.pending[i].id);
        return ids;
    });
}

void Store::execute(const std::string& sql, const std::vector<StoreValue>& arguments) {
    auto& impl = *impl_;
    impl.write([&](std::size_t) {
        impl.runScript(sql, arguments);
        return true;
    });
}

std::vector<StoreRow> Store::fetch(const StoreQuery& query) const {
    std::string sql = "SELECT ";
    if (query.columns.empty()) {
        sql += "*";
    } else {
        sql += "\"id\"";
        for (auto& c : query.columns) sql += ", " + quoted(c);
    }
    sql += " FROM " + quoted(query.table);
    if (!query.where.empty()) sql += " WHERE (" + query.where + ")";
    sql += " ORDER BY ";
    for (auto& s : query.sort)
        sql += quoted(s.column) + (s.order == SortOrder::ascending ? " ASC, " : " DESC, ");
    sql += "\"id\" ASC";
    if (query.limit || query.offset > 0) {
        sql += " LIMIT " + (query.limit ? std::to_string(*query.limit) : std::string("-1"));
        if (query.offset > 0) sql += " OFFSET " + std::to_string(query.offset);
    }

    std::lock_guard lock(impl_->mutex);
    auto stmt = impl_->prepare(sql);
    stmt.bind(query.arguments);
    std::vector<StoreRow> rows;
    std::shared_ptr<std::vector<std::string>> names;
    int idIndex = 0;
    while (stmt.step()) {
        int n = sqlite3_column_count(stmt.get());
        if (!names) {
            names = std::make_shared<std::vector<std::string>>();
            idIndex = -1;
            for (int i = 0; i < n; ++i) {
                std::string name = sqlite3_column_name(stmt.get(), i);
                if (idIndex < 0 && name == "id") {
                    idIndex = i;
                    continue;
                }
                names->push_back(std::move(name));
            }
            if (idIndex < 0) throw StoreError("the table \"" + query.table + "\" has no \"id\" column");
        }
        std::vector<StoreValue> values;
        values.reserve(names->size());
        for (int i = 0; i < n; ++i)
            if (i != idIndex) values.push_back(stmt.column(i));
        rows.emplace_back(sqlite3_column_int64(stmt.get(), idIndex), names, std::move(values));
    }
    return rows;
}

std::optional<StoreRow> Store::fetch(const std::string& table, RowId id) const {
    auto rows = fetch(StoreQuery(table).filter("\"id\" = ?", {id}));
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::size_t Store::count(const std::string& table, const std::string& where,
                         const std::vector<StoreValue>& arguments) const {
    std::string sql = "SELECT count(*) FROM " + quoted(table);
    if (!where.empty()) sql += " WHERE (" + where + ")";
    std::lock_guard lock(impl_->mutex);
    auto stmt = impl_->prepare(sql);
    stmt.bind(arguments);
    stmt.step();
    return static_cast<std::size_t>(sqlite3_column_int64(stmt.get(), 0));
}

void Store::transaction(const std::function<void()>& body) {
    auto& impl = *impl_;
    std::vector<StoreChange> committed;
    {
        std::lock_guard lock(impl.mutex);
        const int level = impl.depth;
        const std::string savepoint = "vx_" + std::to_string(level);
        const std::size_t mark = impl.pending.size();
        impl.run(level == 0 ? "BEGIN IMMEDIATE" : "SAVEPOINT " + savepoint);
        ++impl.depth;
        auto undo = [&] {
            --impl.depth;
            // Undo what the body did; when SQLite already undid the whole
            // transaction these fail harmlessly.
            if (level == 0) {
                sqlite3_exec(impl.db, "ROLLBACK", nullptr, nullptr, nullptr);
                impl.pending.clear();
            } else {
                sqlite3_exec(impl.db, ("ROLLBACK TO " + savepoint).c_str(), nullptr, nullptr, nullptr);
                sqlite3_exec(impl.db, ("RELEASE " + savepoint).c_str(), nullptr, nullptr, nullptr);
                impl.pending.resize(std::min(mark, impl.pending.size()));
            }
        };
        try {
            body();
        } catch (...) {
            undo();
            throw;
        }
        if (sqlite3_get_autocommit(impl.db)) {
            // SQLite rolled the whole transaction back on an error the body caught.
            --impl.depth;
            impl.pending.clear();
            throw StoreError("the transaction was rolled back after an error");
        }
        try {
            impl.run(level == 0 ? "COMMIT" : "RELEASE " + savepoint);
        } catch (...) {
            undo();
            throw;
        }
        --impl.depth;
        if (level == 0) committed = impl.takePending();
    }
    impl.emit(committed);
}

Signal<StoreChange>& Store::changes(const std::string& table) {
    std::lock_guard lock(impl_->signalsMutex);
    auto& slot = impl_->signals[table];
    if (!slot) slot = std::make_unique<Signal<StoreChange>>();
    return *slot;
}

}  // namespace platform
