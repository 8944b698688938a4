#include "Platform/Core/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "Platform/Core/AppIdentity.h"
#include "Platform/Core/RegularFile.h"

namespace platform::paths {

namespace fs = std::filesystem;

namespace {
fs::path fromEnv(const char* name, const fs::path& fallback) {
    const char* v = std::getenv(name);
    if (v && *v && fs::path(v).is_absolute()) return fs::path(v);
    return fallback;
}
}  // namespace

fs::path home() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return fs::path("/");
}

fs::path dataHome() { return fromEnv("XDG_DATA_HOME", home() / ".local" / "share"); }
fs::path applicationSupport() { return dataHome(); }
fs::path configHome() { return fromEnv("XDG_CONFIG_HOME", home() / ".config"); }
fs::path stateHome() { return fromEnv("XDG_STATE_HOME", home() / ".local" / "state"); }
fs::path cacheHome() { return fromEnv("XDG_CACHE_HOME", home() / ".cache"); }

namespace {
// The XDG user folder `key` ("XDG_DOWNLOAD_DIR", "XDG_DOCUMENTS_DIR"): the variable, else
// its line in user-dirs.dirs ("$HOME/..." or absolute), else ~/`fallback`.
fs::path userDir(const std::string& key, const char* fallback) {
    // Only an absolute folder counts: a relative one would land wherever the program
    // happens to run.
    if (const char* v = std::getenv(key.c_str()); v && *v && fs::path(v).is_absolute()) return fs::path(v);
    // user-dirs.dirs lines look like: XDG_DOWNLOAD_DIR="$HOME/Downloads". One that cannot
    // be read (or is no regular file, which is not waited on) names no folder.
    std::string text;
    try {
        text = readRegularFile(configHome() / "user-dirs.dirs", {std::uint64_t{1} << 20, "a list of user folders"});
    } catch (const FileReadError&) {
    }
    std::istringstream in(text);
    std::string line;
    const std::string prefix = key + "=";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::string v = line.substr(prefix.size());
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (v.rfind("$HOME", 0) == 0) return fs::path(home().string() + v.substr(5));
        if (fs::path(v).is_absolute()) return fs::path(v);
    }
    return home() / fallback;
}
}  // namespace

fs::path downloads() { return userDir("XDG_DOWNLOAD_DIR", "Downloads"); }
fs::path documents() { return userDir("XDG_DOCUMENTS_DIR", "Documents"); }

fs::path temporary() { return fromEnv("TMPDIR", fs::path("/tmp")); }

fs::path appConfigFolder() { return configHome() / appIdentity().folderName; }
fs::path appStateFolder() { return stateHome() / appIdentity().folderName; }

}  // namespace platform::paths
