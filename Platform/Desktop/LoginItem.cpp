/*
 * Builds, reads and removes the program's XDG autostart desktop entry. The constructor fixes the
 * folder, the file name and an absolute program path; entryText quotes each Exec argument through
 * execArgument; registerItem writes that text to a temporary file in the same folder and renames
 * it over the entry; status scans the entry's main group for keys that switch it off;
 * unregisterItem deletes it.
 */
#include "Platform/Desktop/LoginItem.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>

#include "Platform/Core/AppIdentity.h"
#include "Platform/Core/Paths.h"
#include "Platform/Core/RegularFile.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// strchr also matches the terminating NUL, so an embedded '\0' counts as reserved and forces
// quoting.
bool isReserved(char c) {
    return std::strchr(" \t\n\"'\\><~|&;$*?#()`", c) != nullptr;
}

// The escapes of a desktop entry's string values.
std::string escapeValue(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// Strips spaces, tabs and carriage returns at both ends, so CRLF lines and padded keys still
// compare; an all-blank line becomes empty.
std::string trim(std::string s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

std::string describe(const std::string& what, const fs::path& path, const std::error_code& ec) {
    return what + " " + path.string() + ": " + ec.message();
}

}  // namespace

LoginItem LoginItem::mainApp() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return LoginItem(paths::configHome() / "autostart", exe, appIdentity().displayName);
}

LoginItem::LoginItem(fs::path autostartFolder, fs::path program, std::string name, std::vector<std::string> arguments)
    : folder_(std::move(autostartFolder)),
      entryFileName_(appIdentity().folderName + ".desktop"),
      name_(std::move(name)),
      arguments_(std::move(arguments)) {
    std::error_code ec;
    // When fs::absolute fails, the path is kept as given.
    program_ = program.is_absolute() ? program : fs::absolute(program, ec);
    if (ec) program_ = std::move(program);
}

// An empty argument is quoted so it still counts as one argument. Example: a b$c has a space, so
// it becomes "a b\$c", and escapeValue then doubles that backslash; 50% has nothing reserved and
// becomes 50%% unquoted.
std::string LoginItem::execArgument(std::string_view argument) {
    bool quote = argument.empty();
    for (char c : argument)
        if (isReserved(c)) quote = true;
    std::string quoted;
    if (quote) quoted += '"';
    for (char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    if (quote) quoted += '"';
    return escapeValue(quoted);
}

std::string LoginItem::entryText() const {
    // The program path comes first on Exec, then each argument after one space; Name gets only the
    // value escapes, as it is not a command line.
    std::string exec = execArgument(program_.string());
    for (const auto& a : arguments_) exec += " " + execArgument(a);
    std::ostringstream out;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << escapeValue(name_) << "\n"
        << "Exec=" << exec << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    return out.str();
}

LoginItemStatus LoginItem::status() const {
    // An entry that cannot be read (or is no regular file, which is not waited on) starts
    // nothing at login.
    std::string text;
    try {
        // The entry is read with a limit of 1 MiB.
        text = readRegularFile(entryPath(), {std::uint64_t{1} << 20, "a desktop entry"});
    } catch (const FileReadError&) {
        return LoginItemStatus::notRegistered;
    }
    std::istringstream in(text);
    bool inMainGroup = false;
    bool sawMainGroup = false;
    std::string line;
    // Only keys in a [Desktop Entry] group count, and values are compared exactly after trimming,
    // so Hidden=True does not switch the entry off.
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inMainGroup = line == "[Desktop Entry]";
            sawMainGroup = sawMainGroup || inMainGroup;
            continue;
        }
        if (!inMainGroup) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (key == "Hidden" && value == "true") return LoginItemStatus::notRegistered;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return LoginItemStatus::notRegistered;
    }
    return sawMainGroup ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
}

void LoginItem::registerItem() const {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    // When the path exists as a file, create_directories may leave ec empty, so not_a_directory is
    // reported then.
    if (ec || !fs::is_directory(folder_))
        throw LoginItemError(describe("Cannot create the autostart folder", folder_,
                                      ec ? ec : std::make_error_code(std::errc::not_a_directory)));
    const fs::path target = entryPath();
    // The dotted name with the process id does not end in .desktop, and two processes do not share
    // it; the rename within one folder replaces the entry in one step.
    const fs::path temporary = folder_ / ("." + entryFileName_ + "." + std::to_string(::getpid()));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << entryText();
        out.flush();
        if (!out) {
            // errno may be zero after a stream failure, so EIO is reported then.
            const std::error_code writeError(errno ? errno : EIO, std::generic_category());
            out.close();
            fs::remove(temporary, ec);
            throw LoginItemError(describe("Cannot write the autostart entry", temporary, writeError));
        }
    }
    fs::rename(temporary, target, ec);
    // On a failed rename the temporary file is removed, and any earlier entry stays as it was.
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw LoginItemError(describe("Cannot write the autostart entry", target, ec));
    }
}

void LoginItem::unregisterItem() const {
    std::error_code ec;
    const fs::path target = entryPath();
    // symlink_status looks at the link itself, so a dangling symbolic link is still removed.
    if (!fs::exists(fs::symlink_status(target, ec))) return;
    fs::remove(target, ec);
    if (ec) throw LoginItemError(describe("Cannot remove the autostart entry", target, ec));
}

}  // namespace platform
