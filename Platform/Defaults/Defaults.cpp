#include "Platform/Defaults/Defaults.h"

#include <fcntl.h>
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
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "Platform/Core/Paths.h"
#include "Platform/Log/Log.h"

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

const Logger& defaultsLogger() {
    static const Logger logger("com.voxelle.mac", "Defaults");
    return logger;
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
// over the file, then the folder synced. Returns the error text on failure.
std::optional<std::string> writeAtomically(const fs::path& file, const std::string& bytes) {
    std::error_code ec;
    fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    fs::create_directories(folder, ec);
    if (ec) return "cannot create " + folder.string() + ": " + ec.message();
    std::string pattern = (folder / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return "cannot create a temporary file in " + folder.string() + ": " + std::strerror(errno);
    auto failWith = [&](const std::string& what) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(pattern.c_str());
        return std::optional<std::string>(what + ": " + std::strerror(err));
    };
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
        s.current = std::make_shared<FileDefaults>(paths::configHome() / "voxelle" / "defaults.json");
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

struct FileDefaults::Impl {
    fs::path file;
    mutable std::mutex mutex;
    std::map<std::string, DefaultsValue> values;
    // False when a damaged file could not be moved aside: it is then never written
    // over, and changes are kept in memory only.
    bool writable = true;

    void load() {
        std::error_code ec;
        auto status = fs::symlink_status(file, ec);
        if (status.type() == fs::file_type::not_found) return;
        std::string problem;
        if (fs::is_directory(file, ec)) {
            problem = "a folder is in its place";
        } else {
            std::ifstream in(file, std::ios::binary);
            std::ostringstream content;
            if (in) content << in.rdbuf();
            if (!in || in.bad()) {
                problem = std::string("cannot read it: ") + std::strerror(errno);
            } else if (auto parsed = parse(content.str(), problem)) {
                values = std::move(*parsed);
                return;
            }
        }
        keepDamaged(problem);
    }

    static std::optional<std::map<std::string, DefaultsValue>> parse(const std::string& text, std::string& problem) {
        if (text.empty()) return std::map<std::string, DefaultsValue>{};
        json j = json::parse(text, nullptr, false);
        if (j.is_discarded()) {
            problem = "it is not valid JSON";
            return std::nullopt;
        }
        if (!j.is_object()) {
            problem = "it is not a JSON object";
            return std::nullopt;
        }
        std::map<std::string, DefaultsValue> out;
        for (auto& [key, encoded] : j.items()) {
            auto value = decodeValue(encoded);
            if (!value) {
                problem = "the value of \"" + key + "\" cannot be read";
                return std::nullopt;
            }
            out.emplace(key, std::move(*value));
        }
        return out;
    }

    void keepDamaged(const std::string& problem) {
        fs::path aside = freeCorruptName(file);
        std::error_code ec;
        fs::rename(file, aside, ec);
        if (ec) {
            writable = false;
            defaultsLogger().error("settings file " + file.string() + " is damaged (" + problem +
                                   ") and could not be moved aside (" + ec.message() +
                                   "); settings start empty and changes will not be saved");
            return;
        }
        defaultsLogger().error("settings file " + file.string() + " is damaged (" + problem + "); kept as " +
                               aside.string() + ", settings start empty");
    }

    void save() {
        if (!writable) {
            defaultsLogger().error("settings not saved: " + file.string() + " is damaged and was kept in place");
            return;
        }
        json j = json::object();
        for (auto& [key, value] : values) j[key] = encodeValue(value);
        std::string text = j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
        if (auto error = writeAtomically(file, text)) defaultsLogger().error("settings not saved: " + *error);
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

void FileDefaults::set(const std::string& key, DefaultsValue value) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->values.insert_or_assign(key, std::move(value));
        impl_->save();
    }
    changed_.emit(key);
}

void FileDefaults::remove(const std::string& key) {
    bool removed;
    {
        std::lock_guard lock(impl_->mutex);
        removed = impl_->values.erase(key) > 0;
        if (removed) impl_->save();
    }
    if (removed) changed_.emit(key);
}

}  // namespace platform
