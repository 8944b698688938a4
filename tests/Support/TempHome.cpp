/*
 * Makes a unique temporary folder with its XDG-style subfolders and points HOME, the XDG variables
 * and TMPDIR into it through setEnv. setEnv records each variable's earlier value once, so the
 * destructor can restore or unset it before deleting the tree. writeFile and readFile are
 * whole-file helpers that tests use alongside it.
 */
#include "tests/Support/TempHome.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testsupport {

namespace fs = std::filesystem;

TempHome::TempHome() {
    std::string pattern = (fs::temp_directory_path() / "voxelle-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a mutable string, and it is
    // read back as the root afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary home");
    root_ = pattern;
    // The folders exist before any variable points at them, so code started under these variables
    // finds them.
    for (auto& d : {dataHome(), configHome(), stateHome(), cacheHome(), downloads(), tmp()}) fs::create_directories(d);
    setEnv("HOME", root_.string());
    setEnv("XDG_DATA_HOME", dataHome().string());
    setEnv("XDG_CONFIG_HOME", configHome().string());
    setEnv("XDG_STATE_HOME", stateHome().string());
    setEnv("XDG_CACHE_HOME", cacheHome().string());
    setEnv("XDG_DOWNLOAD_DIR", downloads().string());
    setEnv("TMPDIR", tmp().string());
}

TempHome::~TempHome() {
    for (auto& [name, value] : saved_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    std::error_code ec;
    // Owner permissions are added first so that folders a test made read-only or unsearchable can
    // still be removed; the error_code keeps the destructor from throwing.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
}

void TempHome::save(const std::string& name) {
    // Only the first value is kept, so repeated setEnv calls still restore what was there before
    // the home existed.
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void TempHome::setEnv(const std::string& name, const std::optional<std::string>& value) {
    save(name);
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}

void writeFile(const fs::path& path, const std::string& bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that could not be opened also fails here, since the write on a closed stream sets its
    // error state.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace testsupport
