#pragma once
// Typed user settings under string keys. Absent is not the same as a stored default:
// `contains` tells whether anything is stored. Reads follow the lenient conversions
// users' stored values have always had: a boolean read of a number is "non-zero", of a
// string is "true"/"yes"/"1" (case-insensitive, "YES" too); an integer read of a double
// truncates, of a string parses a leading number; absent or unconvertible reads as
// false / 0 / 0.0 / nullopt.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Core/Signal.h"

namespace platform {

using Bytes = std::vector<std::uint8_t>;
using DefaultsValue = std::variant<bool, std::int64_t, double, std::string, Bytes, std::vector<std::string>,
                                   std::vector<std::int64_t>>;

// A change that holds in memory but could not be saved; what() says why ("settings not
// saved: " and the reason).
class DefaultsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Defaults {
public:
    virtual ~Defaults() = default;

    // The stored value, as stored.
    virtual std::optional<DefaultsValue> object(const std::string& key) const = 0;
    // Stores `value`, saved at once, and emits `changed` with the key. When it cannot be
    // saved, the value still holds for every reader of this object, is saved with the
    // next save that succeeds, saveFailure() says why, and DefaultsError is thrown after
    // the signals.
    virtual void set(const std::string& key, DefaultsValue value) = 0;
    // Removes the key (saved at once, or thrown as for set) and emits `changed` when
    // something was stored.
    virtual void remove(const std::string& key) = 0;

    // Why the changes made here are not all saved: the reason of the latest failed save,
    // until a save succeeds; nullopt while everything is saved.
    virtual std::optional<std::string> saveFailure() const { return std::nullopt; }

    bool contains(const std::string& key) const { return object(key).has_value(); }

    bool boolValue(const std::string& key) const;
    std::int64_t integer(const std::string& key) const;
    double doubleValue(const std::string& key) const;
    // A string, or a number written as text; nullopt when absent or another type.
    std::optional<std::string> string(const std::string& key) const;
    std::optional<Bytes> data(const std::string& key) const;
    std::optional<std::vector<std::string>> stringList(const std::string& key) const;
    std::optional<std::vector<std::int64_t>> integerList(const std::string& key) const;

    void setBool(const std::string& key, bool v) { set(key, v); }
    void setInteger(const std::string& key, std::int64_t v) { set(key, v); }
    void setDouble(const std::string& key, double v) { set(key, v); }
    void setString(const std::string& key, std::string v) { set(key, std::move(v)); }
    void setData(const std::string& key, Bytes v) { set(key, std::move(v)); }
    void setStringList(const std::string& key, std::vector<std::string> v) { set(key, std::move(v)); }
    void setIntegerList(const std::string& key, std::vector<std::int64_t> v) { set(key, std::move(v)); }

    // Emitted after every set or remove, with the key, on the writing thread.
    Signal<std::string>& changed() { return changed_; }
    // Emitted after `changed` when saveFailure() starts or stops holding, on the writing
    // thread.
    Signal<>& saveFailureChanged() { return saveFailureChanged_; }

    // The process-wide defaults: a FileDefaults at paths::appConfigFolder()/"defaults.json"
    // (the config home's folder of the program's identity), created on first use, unless replaced with setShared (tests). Replaced instances
    // stay alive until exit, so a reference taken earlier never dangles; setShared(nullptr)
    // makes the next use create the file defaults afresh.
    static Defaults& shared();
    static void setShared(std::shared_ptr<Defaults> defaults);

protected:
    // After a set or remove: emits `changed`, then `saveFailureChanged` when it changed,
    // then throws DefaultsError when `failure` holds.
    void announce(const std::string& key, const std::optional<std::string>& failure, bool failureChanged);

    Signal<std::string> changed_;
    Signal<> saveFailureChanged_;
};

// Makes a change through `write` (a set or remove of some Defaults) that is saved, or
// holds in memory for this run when it cannot be: the settings' saveFailure() and its
// signal tell of that. Returns whether it was saved.
template <class Write>
bool saveOrHold(Write&& write) {
    try {
        write();
        return true;
    } catch (const DefaultsError&) {
        return false;
    }
}

// A JSON file, rewritten atomically (temporary file, fsync, rename) on every change.
//
// - Each entry is read on its own: an entry that cannot be decoded reads as absent
//   (logged), the others stay, and the entry is kept in the file as it is.
// - Every write re-reads the file under an advisory lock (flock on its folder) and
//   changes only the keys changed here, so processes sharing the file keep each other's
//   changes; afterwards this instance holds the file as written.
// - A symbolic link is written through to its target; an existing file keeps its mode
//   (a new one is created 0600).
// - A file that is not JSON, not an object, larger than kMaxFileBytes (never read into
//   memory), nested deeper than kMaxDepth, or a folder in its place is logged, moved
//   aside as "<file>.corrupt" (then ".corrupt.1", ".corrupt.2", …; the newest three are
//   kept) and read as empty. Settings that would take more than kMaxFileBytes are not
//   written. A file that cannot be read (no permission) is left in place and logged;
//   settings then start empty, and changes are not written until it can be read again.
// - A change that is not written (those two cases, a folder that cannot be made or
//   written, a full disk) is logged ("settings not saved: " and why), stays in memory
//   and is a DefaultsError to its writer, and saveFailure() says why until a later
//   write saves it with the rest; the file stays as it was.
// - Temporary files left by writes that were killed midway are removed when it opens.
class FileDefaults final : public Defaults {
public:
    // Largest settings file read: the other platform's defaults refuse a domain of 4 MiB
    // or more, and a real file holds a few kilobytes.
    static constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{4} << 20;
    // Deepest nesting of its values (a real file nests 3 levels: entry, value, list).
    static constexpr std::size_t kMaxDepth = 64;

    explicit FileDefaults(std::filesystem::path file);
    ~FileDefaults() override;
    std::optional<DefaultsValue> object(const std::string& key) const override;
    void set(const std::string& key, DefaultsValue value) override;
    void remove(const std::string& key) override;
    std::optional<std::string> saveFailure() const override;
    const std::filesystem::path& file() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
