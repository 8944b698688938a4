#include "Platform/Defaults/Defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "Platform/Core/AppIdentity.h"
#include "Platform/Core/Paths.h"
#include "Platform/Log/Log.h"
#include "Platform/Log/PlainProblems.h"

namespace platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// MARK: Lenient readings

std::string_view trimLeading(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    return s;
}

std::string_view trim(std::string_view s) {
    s = trimLeading(s);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool boolFromString(std::string_view s) {
    std::string lower;
    for (char c : trim(s)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower == "true" || lower == "yes" || lower == "1";
}

// The leading integer of a text ("  42abc" is 42, "3.7" is 3); 0 when there is none.
std::int64_t integerFromString(std::string_view s) {
    s = trimLeading(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                         : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (char c : s) {
        if (c < '0' || c > '9') break;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;  // saturate
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (negative) return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

// The leading decimal number of a text ("2.5s" is 2.5); 0 when there is none or it
// is not finite.
double doubleFromString(std::string_view s) {
    s = trimLeading(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ec != std::errc() || !std::isfinite(v)) return 0.0;
    return v;
}

std::int64_t integerFromDouble(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);  // truncates toward zero
}

std::string numberText(double d) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

// MARK: Base64

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const Bytes& data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += kBase64[(n >> 6) & 63];
        out += kBase64[n & 63];
    }
    if (std::size_t rest = data.size() - i; rest > 0) {
        std::uint32_t n = data[i] << 16;
        if (rest == 2) n |= data[i + 1] << 8;
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += rest == 2 ? kBase64[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view s) {
    if (s.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    Bytes out;
    out.reserve(s.size() / 4 * 3);
    for (std::size_t i = 0; i < s.size(); i += 4) {
        bool last = i + 4 == s.size();
        int pad = 0;
        if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
        std::uint32_t n = 0;
        for (int k = 0; k < 4; ++k) {
            int v = k >= 4 - pad ? 0 : value(s[i + static_cast<std::size_t>(k)]);
            if (v < 0) return std::nullopt;
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

// MARK: File encoding
//
// {"key": {"type": "bool", "value": true}, ...} with the types "bool", "integer",
// "double" (non-finite values as the texts "nan", "inf", "-inf"), "string", "data"
// (base64), "stringList" and "integerList".

json encodeValue(const DefaultsValue& value) {
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                return {{"type", "bool"}, {"value", v}};
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return {{"type", "integer"}, {"value", v}};
            } else if constexpr (std::is_same_v<T, double>) {
                if (std::isnan(v)) return {{"type", "double"}, {"value", "nan"}};
                if (std::isinf(v)) return {{"type", "double"}, {"value", v > 0 ? "inf" : "-inf"}};
                return {{"type", "double"}, {"value", v}};
            } else if constexpr (std::is_same_v<T, std::string>) {
                return {{"type", "string"}, {"value", v}};
            } else if constexpr (std::is_same_v<T, Bytes>) {
                return {{"type", "data"}, {"value", base64Encode(v)}};
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                return {{"type", "stringList"}, {"value", v}};
            } else {
                return {{"type", "integerList"}, {"value", v}};
            }
        },
        value);
}

std::optional<std::int64_t> jsonInteger(const json& j) {
    if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
    if (j.is_number_unsigned() && j.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(j.get<std::uint64_t>());
    return std::nullopt;
}

std::optional<DefaultsValue> decodeValue(const json& j) {
    if (!j.is_object() || j.size() != 2 || !j.contains("type") || !j.contains("value") || !j["type"].is_string())
        return std::nullopt;
    const auto& type = j["type"].get_ref<const std::string&>();
    const json& v = j["value"];
    if (type == "bool" && v.is_boolean()) return DefaultsValue(v.get<bool>());
    if (type == "integer") {
        if (auto i = jsonInteger(v)) return DefaultsValue(*i);
        return std::nullopt;
    }
    if (type == "double") {
        if (v.is_number()) return DefaultsValue(v.get<double>());
        if (v == "nan") return DefaultsValue(std::numeric_limits<double>::quiet_NaN());
        if (v == "inf") return DefaultsValue(std::numeric_limits<double>::infinity());
        if (v == "-inf") return DefaultsValue(-std::numeric_limits<double>::infinity());
        return std::nullopt;
    }
    if (type == "string" && v.is_string()) return DefaultsValue(v.get<std::string>());
    if (type == "data" && v.is_string()) {
        if (auto bytes = base64Decode(v.get_ref<const std::string&>())) return DefaultsValue(std::move(*bytes));
        return std::nullopt;
    }
    if (type == "stringList" && v.is_array()) {
        std::vector<std::string> list;
        for (auto& e : v) {
            if (!e.is_string()) return std::nullopt;
            list.push_back(e.get<std::string>());
        }
        return DefaultsValue(std::move(list));
    }
    if (type == "integerList" && v.is_array()) {
        std::vector<std::int64_t> list;
        for (auto& e : v) {
            auto i = jsonInteger(e);
            if (!i) return std::nullopt;
            list.push_back(*i);
        }
        return DefaultsValue(std::move(list));
    }
    return std::nullopt;
}

// The platform's own entries carry the program's identifier, read when they are written.
Logger defaultsLogger() { return Logger(appIdentity().identifier, "Defaults"); }

// MARK: The file on disk

// How many ".corrupt" copies of a damaged file are kept, newest first.
constexpr std::size_t kKeptCorruptCopies = 3;

// The file `path` finally names: symbolic links are followed (a relative target from
// the link's folder), so that a write goes through to the link's target; a dangling
// link names the file it points to.
fs::path resolveLinks(fs::path path) {
    std::error_code ec;
    for (int hop = 0; hop < 40; ++hop) {
        if (fs::symlink_status(path, ec).type() != fs::file_type::symlink) break;
        fs::path target = fs::read_symlink(path, ec);
        if (ec) break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

fs::path folderOf(const fs::path& file) { return file.parent_path().empty() ? fs::path(".") : file.parent_path(); }

// Holds an advisory lock (flock) on the settings file's folder while it lives: every
// writer, in this process or another, re-reads and replaces the file under it. The
// folder rather than the file is locked because each write replaces the file itself.
class FolderLock {
public:
    explicit FolderLock(const fs::path& folder) {
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return fd_ >= 0; }
    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

// What reading the file found.
struct FileContent {
    enum class State { absent, read, damaged, unreadable };
    State state = State::absent;
    json object = json::object();  // when read
    std::string problem;           // when damaged or unreadable
};

FileContent readFile(const fs::path& file) {
    FileContent out;
    std::error_code ec;
    auto status = fs::status(file, ec);
    if (status.type() == fs::file_type::not_found) return out;
    if (status.type() == fs::file_type::directory) {
        out.state = FileContent::State::damaged;
        out.problem = "a folder is in its place";
        return out;
    }
    if (!ec && status.type() != fs::file_type::regular) {
        // A device or a pipe is nothing to move aside or write over.
        out.state = FileContent::State::unreadable;
        out.problem = "it is not a regular file";
        return out;
    }
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return out;
        out.state = FileContent::State::unreadable;
        out.problem = std::string("cannot read it: ") + std::strerror(errno);
        return out;
    }
    // A file larger than any settings file is damaged: it is never read into memory.
    const auto tooLarge = [&](std::uintmax_t size) {
        ::close(fd);
        out.state = FileContent::State::damaged;
        out.problem = "it holds " + std::to_string(size) + " bytes, more than the " +
                      std::to_string(FileDefaults::kMaxFileBytes) + " a settings file may hold";
        return out;
    };
    struct stat info{};
    if (::fstat(fd, &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > FileDefaults::kMaxFileBytes)
        return tooLarge(static_cast<std::uintmax_t>(info.st_size));
    std::string text;
    char buffer[16384];
    for (;;) {
        // One that grows while it is read alike.
        if (text.size() > FileDefaults::kMaxFileBytes) return tooLarge(text.size());
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.state = FileContent::State::unreadable;
            out.problem = std::string("cannot read it: ") + std::strerror(errno);
            ::close(fd);
            return out;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    out.state = FileContent::State::read;
    if (text.empty()) return out;
    // Values nested deeper than any settings file nests them are not parsed into a tree.
    struct TooDeep {};
    json j;
    try {
        j = json::parse(
            text,
            [](int depth, json::parse_event_t event, json&) {
                if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
                    depth >= static_cast<int>(FileDefaults::kMaxDepth))
                    throw TooDeep{};
                return true;
            },
            false);
    } catch (const TooDeep&) {
        out.state = FileContent::State::damaged;
        out.problem = "its values nest deeper than " + std::to_string(FileDefaults::kMaxDepth) + " levels";
        return out;
    }
    if (j.is_discarded()) {
        out.state = FileContent::State::damaged;
        out.problem = "it is not valid JSON";
    } else if (!j.is_object()) {
        out.state = FileContent::State::damaged;
        out.problem = "it is not a JSON object";
    } else {
        out.object = std::move(j);
    }
    return out;
}

// Every entry that decodes; the keys of those that do not go to `unreadable`.
std::map<std::string, DefaultsValue> decodeEntries(const json& object, std::vector<std::string>* unreadable) {
    std::map<std::string, DefaultsValue> out;
    for (auto& [key, encoded] : object.items()) {
        if (auto value = decodeValue(encoded))
            out.emplace(key, std::move(*value));
        else if (unreadable)
            unreadable->push_back(key);
    }
    return out;
}

// The number of a kept copy: 0 for "<name>.corrupt", N for "<name>.corrupt.N".
std::optional<unsigned long> corruptCopyNumber(const std::string& copyName, const std::string& fileName) {
    const std::string base = fileName + ".corrupt";
    if (copyName == base) return 0;
    if (!copyName.starts_with(base + ".")) return std::nullopt;
    std::string_view digits = std::string_view(copyName).substr(base.size() + 1);
    unsigned long n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || digits.front() == '0') return std::nullopt;
    return n;
}

// The kept copies of `file`, by number (oldest first).
std::map<unsigned long, fs::path> corruptCopies(const fs::path& file) {
    std::map<unsigned long, fs::path> out;
    std::error_code ec;
    const std::string name = file.filename().string();
    for (fs::directory_iterator it(folderOf(file), ec), end; !ec && it != end; it.increment(ec))
        if (auto n = corruptCopyNumber(it->path().filename().string(), name)) out.emplace(*n, it->path());
    return out;
}

// "<file>.corrupt" for the first copy, then "<file>.corrupt.N" numbered past every
// copy already there, so that a higher number is always a newer copy.
fs::path nextCorruptName(const fs::path& file) {
    auto copies = corruptCopies(file);
    fs::path next = file;
    next += ".corrupt";
    if (!copies.empty()) next += "." + std::to_string(copies.rbegin()->first + 1);
    return next;
}

void pruneCorruptCopies(const fs::path& file) {
    auto copies = corruptCopies(file);
    while (copies.size() > kKeptCorruptCopies) {
        std::error_code ec;
        fs::remove_all(copies.begin()->second, ec);
        copies.erase(copies.begin());
    }
}

std::string temporaryPrefix(const fs::path& file) { return "." + file.filename().string() + ".tmp-"; }

// Temporary files of writes that never finished (the writer was killed between creating
// and renaming it). Only called under the folder lock, so no write is in progress.
void removeStaleTemporaries(const fs::path& file) {
    std::error_code ec;
    const std::string prefix = temporaryPrefix(file);
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(folderOf(file), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(prefix)) stale.push_back(it->path());
    for (auto& p : stale) fs::remove(p, ec);
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces `file` with `bytes` so that a reader (or a crash) sees either the old
// content or the new one whole: a temporary file in the same folder, synced, renamed
// over the file, then the folder synced. An existing file's mode (and, where allowed,
// owner) carries over; a new file is readable by its owner only. Returns the error text
// on failure.
std::optional<std::string> writeAtomically(const fs::path& file, const std::string& bytes, int& error) {
    const fs::path folder = folderOf(file);
    std::string pattern = (folder / (temporaryPrefix(file) + "XXXXXX")).string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        error = errno;
        return "cannot create a temporary file in " + folder.string() + ": " + std::strerror(error);
    }
    auto failWith = [&](const std::string& what) {
        const int err = errno;
        error = err;
        if (fd >= 0) ::close(fd);
        ::unlink(pattern.c_str());
        return std::optional<std::string>(what + ": " + std::strerror(err));
    };
    struct stat existing{};
    if (::stat(file.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        if (::fchmod(fd, existing.st_mode & 07777) != 0) return failWith("cannot set the mode of " + pattern);
        struct stat created{};
        if (::fstat(fd, &created) == 0 && (created.st_uid != existing.st_uid || created.st_gid != existing.st_gid)) {
            // Only a privileged writer can give the file back to its owner; others keep theirs.
            if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) errno = 0;
        }
    }
    if (!writeAll(fd, bytes)) return failWith("cannot write " + pattern);
    if (::fsync(fd) != 0) return failWith("cannot sync " + pattern);
    if (::close(fd) != 0) {
        fd = -1;
        return failWith("cannot close " + pattern);
    }
    fd = -1;
    if (::rename(pattern.c_str(), file.c_str()) != 0) return failWith("cannot replace " + file.string());
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return std::nullopt;
}
}  // namespace

// MARK: Defaults

bool Defaults::boolValue(const std::string& key) const {
    auto v = object(key);
    if (!v) return false;
    if (auto* b = std::get_if<bool>(&*v)) return *b;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return *i != 0;
    if (auto* d = std::get_if<double>(&*v)) return *d != 0.0 && !std::isnan(*d);
    if (auto* s = std::get_if<std::string>(&*v)) return boolFromString(*s);
    return false;
}

std::int64_t Defaults::integer(const std::string& key) const {
    auto v = object(key);
    if (!v) return 0;
    if (auto* b = std::get_if<bool>(&*v)) return *b ? 1 : 0;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return *i;
    if (auto* d = std::get_if<double>(&*v)) return integerFromDouble(*d);
    if (auto* s = std::get_if<std::string>(&*v)) return integerFromString(*s);
    return 0;
}

double Defaults::doubleValue(const std::string& key) const {
    auto v = object(key);
    if (!v) return 0.0;
    if (auto* b = std::get_if<bool>(&*v)) return *b ? 1.0 : 0.0;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&*v)) return *d;
    if (auto* s = std::get_if<std::string>(&*v)) return doubleFromString(*s);
    return 0.0;
}

std::optional<std::string> Defaults::string(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (auto* s = std::get_if<std::string>(&*v)) return *s;
    if (auto* b = std::get_if<bool>(&*v)) return std::string(*b ? "1" : "0");
    if (auto* i = std::get_if<std::int64_t>(&*v)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&*v)) return numberText(*d);
    return std::nullopt;
}

std::optional<Bytes> Defaults::data(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (auto* b = std::get_if<Bytes>(&*v)) return *b;
    return std::nullopt;
}

std::optional<std::vector<std::string>> Defaults::stringList(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (auto* l = std::get_if<std::vector<std::string>>(&*v)) return *l;
    return std::nullopt;
}

std::optional<std::vector<std::int64_t>> Defaults::integerList(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (auto* l = std::get_if<std::vector<std::int64_t>>(&*v)) return *l;
    return std::nullopt;
}

void Defaults::announce(const std::string& key, const std::optional<std::string>& failure, bool failureChanged) {
    changed_.emit(key);
    if (failureChanged) saveFailureChanged_.emit();
    if (failure) throw DefaultsError("settings not saved: " + *failure);
}

namespace {
struct SharedDefaults {
    std::mutex mutex;
    std::shared_ptr<Defaults> current;
    // Every instance ever shared, kept until exit.
    std::vector<std::shared_ptr<Defaults>> kept;
};
SharedDefaults& sharedDefaults() {
    static SharedDefaults s;
    return s;
}
}  // namespace

Defaults& Defaults::shared() {
    auto& s = sharedDefaults();
    std::lock_guard lock(s.mutex);
    if (!s.current) {
        s.current = std::make_shared<FileDefaults>(paths::appConfigFolder() / "defaults.json");
        s.kept.push_back(s.current);
    }
    return *s.current;
}

void Defaults::setShared(std::shared_ptr<Defaults> defaults) {
    auto& s = sharedDefaults();
    std::lock_guard lock(s.mutex);
    s.current = std::move(defaults);
    if (s.current) s.kept.push_back(s.current);
}

// MARK: FileDefaults
//
// The file is read once when opened and again, under the folder lock, before every
// write; a write changes only the keys this instance changed since its last save, so
// that instances in other processes (or this one) sharing the file keep their changes.
// What is in memory afterwards is the file as written.

struct FileDefaults::Impl {
    fs::path file;
    mutable std::mutex mutex;
    std::map<std::string, DefaultsValue> values;
    // Keys changed here that the file does not hold yet (a failed save keeps them for
    // the next one).
    std::set<std::string> unsaved;
    // Why the latest save failed, in the user's words, until one succeeds.
    std::optional<std::string> saveFailure;

    // A save that failed: the system's words (for the log and the writer's error) and
    // the same said in the user's terms (for what the user is told).
    struct Failure {
        std::string systemWords;
        std::string plainWords;
    };

    void load() {
        const fs::path target = resolveLinks(file);
        std::error_code ec;
        if (!fs::exists(folderOf(target), ec)) return;
        FolderLock lock(folderOf(target));
        if (lock.held()) removeStaleTemporaries(target);
        FileContent content = readFile(target);
        switch (content.state) {
            case FileContent::State::absent:
                return;
            case FileContent::State::read: {
                std::vector<std::string> unreadable;
                values = decodeEntries(content.object, &unreadable);
                if (!unreadable.empty()) {
                    std::string keys;
                    for (auto& key : unreadable) keys += (keys.empty() ? "\"" : ", \"") + key + "\"";
                    defaultsLogger().error("settings file " + target.string() + ": the stored value of " + keys +
                                           " cannot be read and counts as absent; the other settings are kept");
                }
                return;
            }
            case FileContent::State::damaged:
                keepDamaged(target, content.problem);
                return;
            case FileContent::State::unreadable:
                defaultsLogger().error("settings file " + target.string() + " " + content.problem +
                                       "; it is left in place, settings start empty and changes stay in memory "
                                       "until it can be read");
                return;
        }
    }

    // Moves a damaged file aside as the newest ".corrupt" copy; false when it could not.
    static bool keepDamaged(const fs::path& target, const std::string& problem) {
        fs::path aside = nextCorruptName(target);
        std::error_code ec;
        fs::rename(target, aside, ec);
        if (ec) {
            defaultsLogger().error("settings file " + target.string() + " is damaged (" + problem +
                                   ") and could not be moved aside (" + ec.message() +
                                   "); settings start empty and changes will not be saved");
            return false;
        }
        pruneCorruptCopies(target);
        defaultsLogger().error("settings file " + target.string() + " is damaged (" + problem + "); kept as " +
                               aside.string() + ", settings start empty");
        return true;
    }

    // Writes the changes not saved yet; the reason when they could not be written.
    std::optional<Failure> save() {
        const fs::path target = resolveLinks(file);
        const fs::path folder = folderOf(target);
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return notSaved("cannot create " + folder.string() + ": " + ec.message(), target, ec.value());
        FolderLock lock(folder);
        if (!lock.held())
            return notSaved("cannot lock " + folder.string() + ": " + std::strerror(lock.error()), target,
                            lock.error());

        FileContent content = readFile(target);
        json merged = json::object();
        switch (content.state) {
            case FileContent::State::absent:
                break;
            case FileContent::State::read:
                merged = std::move(content.object);
                break;
            case FileContent::State::damaged:
                // Damaged since it was opened: keep it aside and write what is known here.
                if (!keepDamaged(target, content.problem))
                    return notSaved(target.string() + " is damaged and was kept in place");
                for (auto& [key, value] : values) merged[key] = encodeValue(value);
                break;
            case FileContent::State::unreadable:
                // Writing over a file that cannot be read would lose what it holds.
                return notSaved(target.string() + " " + content.problem);
        }
        for (auto& key : unsaved) {
            auto it = values.find(key);
            if (it != values.end())
                merged[key] = encodeValue(it->second);
            else
                merged.erase(key);
        }
        std::string text = merged.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
        // Never a file that the next reading would refuse and move aside.
        if (text.size() > kMaxFileBytes)
            return notSaved("the settings would take " + std::to_string(text.size()) + " bytes, more than the " +
                            std::to_string(kMaxFileBytes) + " a settings file may hold");
        int error = 0;
        if (auto words = writeAtomically(target, text, error)) return notSaved(*words, target, error);
        unsaved.clear();
        values = decodeEntries(merged, nullptr);
        return std::nullopt;
    }

    static std::optional<Failure> notSaved(const std::string& why) {
        defaultsLogger().error("settings not saved: " + why);
        return Failure{why, why};
    }

    // A failure of the system (`error`, an errno; 0 when it gave none) while writing
    // `target`: what stands in the way, said as the user would look for it (a file where
    // the folder belongs, a read-only folder, a full disk, the file size limit), or the
    // system's words where none of that is found.
    static std::optional<Failure> notSaved(const std::string& why, const fs::path& target, int error) {
        const fs::path folder = folderOf(target);
        std::optional<PlainProblem> plain = folderProblem(folder);
        if (!plain) plain = fileProblem(target);
        if (!plain && error != 0) plain = errnoProblem(error, folder);
        if (!plain) plain = roomProblem(folder, {target});
        if (!plain) return notSaved(why);
        defaultsLogger().error("settings not saved: " + why + " (" + plain->what + ")");
        return Failure{why, plain->text()};
    }

    // Notes the outcome of a save; whether saveFailure() started or stopped holding. The
    // system's words of the failure, for the writer.
    std::optional<std::string> noteSaved(const std::optional<Failure>& failure, bool& changed) {
        changed = saveFailure.has_value() != failure.has_value();
        saveFailure = failure ? std::optional(failure->plainWords) : std::nullopt;
        return failure ? std::optional(failure->systemWords) : std::nullopt;
    }
};

FileDefaults::FileDefaults(fs::path file) : impl_(std::make_unique<Impl>()) {
    impl_->file = std::move(file);
    impl_->load();
}

FileDefaults::~FileDefaults() = default;

const fs::path& FileDefaults::file() const { return impl_->file; }

std::optional<DefaultsValue> FileDefaults::object(const std::string& key) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->values.find(key);
    if (it == impl_->values.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> FileDefaults::saveFailure() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->saveFailure;
}

void FileDefaults::set(const std::string& key, DefaultsValue value) {
    std::optional<std::string> failure;
    bool failureChanged;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->values.insert_or_assign(key, std::move(value));
        impl_->unsaved.insert(key);
        failure = impl_->noteSaved(impl_->save(), failureChanged);
    }
    announce(key, failure, failureChanged);
}

void FileDefaults::remove(const std::string& key) {
    std::optional<std::string> failure;
    bool failureChanged = false;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->values.erase(key) == 0) return;
        impl_->unsaved.insert(key);
        failure = impl_->noteSaved(impl_->save(), failureChanged);
    }
    announce(key, failure, failureChanged);
}

}  // namespace platform
