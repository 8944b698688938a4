#pragma once
// "Report a problem": an e-mail to the support address with a prompt for the user's own
// words, the program's and the system's versions, the machine's model, the chosen engine
// and the program's recent notice, error and fault log lines, never anything dictated.
// A body longer than 4000 user-perceived characters goes into a file in the Downloads
// folder, attached, with a shorter body. The composer is xdg-email when it is on PATH;
// when it is not, or it fails, the "mailto:" address is opened with xdg-open and the file
// is shown in the file manager. A composer fails when it cannot be started or exits with
// a status other than 0; one that still runs has opened (it may stay open for as long as
// the user writes), and nothing waits for it. When neither opens, the report is kept in a
// private file (0600) the user can send from any mail account, where the user will look
// for it (the Downloads folder, else the home folder; only when neither can take it the
// program's own folder, which file managers hide, and the message says so): the user is
// told where it is, it is shown in the file manager, and the failure is logged.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Core/Clock.h"

namespace platform {
class Defaults;
}

namespace voxelle {

namespace DiagnosticsReport {

struct Environment {
    std::string appVersion;
    std::string build;
    std::string systemVersion;
    std::string macModel;
    std::string engine;
    bool operator==(const Environment&) const = default;
};

std::string body(const Environment& environment, const std::vector<std::string>& logLines);
std::string attachmentBody(const Environment& environment, const std::string& fileName);

}  // namespace DiagnosticsReport

namespace SupportRequest {

inline constexpr std::string_view supportAddress = "support@voxelle.app";
inline constexpr std::size_t logLineLimit = 200;
inline constexpr std::size_t inlineCharacterLimit = 4000;

inline constexpr std::string_view unsentTitle = "Report a Problem";

// Where an unsent report was kept.
enum class KeptIn { downloads, home, ownFolder };

// What the user is told when no mail program could be started: where the report is kept
// (the path apart, so that it can be shown whole and copied), or, when it could not be
// kept either, where to write.
struct UnsentNotice {
    std::string title;
    // Before the path; the whole message when nothing was kept.
    std::string lead;
    std::optional<std::filesystem::path> file;
    // After the path.
    std::string rest;
    // The three, the path on a line of its own.
    std::string message() const;
    bool operator==(const UnsentNotice&) const = default;
};

// Where the report reads and writes; the program's own by default, a test's in tests.
struct System {
    // The machine's files: /etc/os-release, /proc/sys/kernel/osrelease and the DMI folder.
    std::filesystem::path root = "/";
    // The Downloads folder; empty means there is none.
    std::function<std::filesystem::path()> downloads;
    // How a started program ended: false when it could not be started, or ended with a
    // status other than 0 or by a signal; true when it exited 0.
    using Ended = std::function<void(bool succeeded)>;
    // Starts a program found on PATH and returns without waiting for it; `ended` is told,
    // on the main thread, once it has ended (never while it runs), or that it could not be
    // started. current() leaves it empty: the program's event loop supplies it.
    std::function<void(const std::string& program, const std::vector<std::string>& arguments, Ended ended)> run;
    // Whether a program is on PATH.
    std::function<bool(const std::string& program)> onPath;
    // Shows a file selected in the file manager (org.freedesktop.FileManager1.ShowItems).
    std::function<void(const std::filesystem::path&)> showItem;
    // Where an unsent report is kept when there is no Downloads folder: the home folder,
    // else the program's own state folder.
    std::function<std::filesystem::path()> home;
    std::function<std::filesystem::path()> ownFolder;
    // Tells the user where the unsent report is (see UnsentNotice).
    std::function<void(const UnsentNotice&)> tell;
    platform::Clock* clock = nullptr;
    const platform::Defaults* defaults = nullptr;
    // Empty: the program's own.
    std::string appVersion;
    std::string build;

    // The program's own: real files, PATH and the system clock (`run` is the caller's).
    static System current(const platform::Defaults& defaults);
};

// The newest `limit` entries of "com.voxelle.mac" at notice and above that this run of
// the program wrote (never an earlier run's), oldest first:
// "<ISO 8601 UTC> [<category>] <message>".
std::vector<std::string> recentLogLines(std::size_t limit);
// The PRETTY_NAME of os-release and the kernel release, "Unknown" when neither is known.
std::string systemVersion(const std::filesystem::path& root);
// The machine's model: the DMI vendor and product name, "Unknown" when neither is known.
std::string macModel(const std::filesystem::path& root);
// "Whisper by OpenAI (experimental)" for "whisper", else "Parakeet by NVIDIA".
std::string currentEngineName(const platform::Defaults& defaults);
// Writes `text` into the Downloads folder as `name` (replacing a file of that name);
// none when there is no such folder or the write fails.
std::optional<std::filesystem::path> writeToDownloads(const System& system, const std::string& text,
                                                      const std::string& name);
// "Voxelle-Diagnostics-yyyy-MM-dd-HHmm.txt" for a time, in local time.
std::string diagnosticsFileName(platform::WallTime time);
// The "mailto:" address with the subject and then the body, percent-encoded.
std::string mailtoUrl(const std::string& subject, const std::string& body);
// The notice for a report kept at `saved` (in `where`), or for one that could not be kept.
UnsentNotice unsentNotice(const std::optional<std::filesystem::path>& saved, KeptIn where);
// Hands the message to the composer (see above). It returns once the first composer is
// started; what follows a failure (the next composer, or keeping the report) runs when
// `system.run` tells of it, with a copy of `system`.
void present(const System& system, const std::string& subject, const std::string& body,
             const std::optional<std::filesystem::path>& attachment);
// The first `count` user-perceived characters of `text`, and how many it has.
std::string firstCharacters(std::string_view text, std::size_t count);
std::size_t characterCount(std::string_view text);
// Gathers, writes when needed and presents.
void compose(const System& system);

}  // namespace SupportRequest

}  // namespace voxelle
