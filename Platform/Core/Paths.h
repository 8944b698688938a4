#pragma once
// The user's folders, mapped to the XDG base directories.
#include <filesystem>

namespace platform::paths {

// $HOME (falling back to the password database).
std::filesystem::path home();
// $XDG_DATA_HOME or ~/.local/share: where "Application Support" content lives.
std::filesystem::path dataHome();
std::filesystem::path applicationSupport();
// $XDG_CONFIG_HOME or ~/.config.
std::filesystem::path configHome();
// $XDG_STATE_HOME or ~/.local/state.
std::filesystem::path stateHome();
// $XDG_CACHE_HOME or ~/.cache.
std::filesystem::path cacheHome();
// $XDG_DOWNLOAD_DIR, else the XDG_DOWNLOAD_DIR line of user-dirs.dirs ("$HOME/..." or
// absolute), else ~/Downloads. Relative values are ignored, as for every XDG variable.
std::filesystem::path downloads();
// The documents folder, found as downloads() is: $XDG_DOCUMENTS_DIR, else the
// XDG_DOCUMENTS_DIR line of user-dirs.dirs, else ~/Documents.
std::filesystem::path documents();
// $TMPDIR or /tmp.
std::filesystem::path temporary();

// The program's own folders under the config and state homes, named by the folder name
// of its identity (see AppIdentity.h): where its settings and its log live.
std::filesystem::path appConfigFolder();
std::filesystem::path appStateFolder();

}  // namespace platform::paths
