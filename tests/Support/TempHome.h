#pragma once
// A fresh home folder for one test: HOME and the XDG folders point into it while the
// object lives, and everything in it is removed afterwards.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace testsupport {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return root_; }
    std::filesystem::path dataHome() const { return root_ / ".local/share"; }
    std::filesystem::path configHome() const { return root_ / ".config"; }
    std::filesystem::path stateHome() const { return root_ / ".local/state"; }
    std::filesystem::path cacheHome() const { return root_ / ".cache"; }
    std::filesystem::path downloads() const { return root_ / "Downloads"; }
    std::filesystem::path tmp() const { return root_ / "tmp"; }

    // Sets an environment variable until the home is destroyed (nullopt unsets it).
    void setEnv(const std::string& name, const std::optional<std::string>& value);

private:
    void save(const std::string& name);
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Writes `bytes` to `path`, creating its folders.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
// Whole content of a file ("" when missing).
std::string readFile(const std::filesystem::path& path);

}  // namespace testsupport
