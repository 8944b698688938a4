/*
 * Builds a diagnostics e-mail for support and hands it to the desktop's mail program, falling back
 * one step at a time. compose gathers the environment (app version and build, an OS line from
 * os-release and the kernel release, the DMI vendor and product, the engine from defaults) and
 * this run's recent log lines. A body within inlineCharacterLimit characters goes inline; a longer
 * one is saved to Downloads and attached, or cut to the limit if saving fails. present tries
 * xdg-email when it is on PATH, then a "mailto:" address through xdg-open, then keepUnsent, which
 * saves a private file to Downloads, home or the program's own folder and tells the user where it
 * is. A shared Presentation carries the message through the asynchronous run callbacks, so it
 * outlives present.
 */
#include "Voxelle/Setup/SupportRequest.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <system_error>

#include "Platform/Core/Paths.h"
#include "Platform/Core/PrivateFiles.h"
#include "Platform/Core/RegularFile.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/Log.h"
#include "Voxelle/Core/Shell/Appearance.h"
#include "Voxelle/Text/TextUnits.h"

namespace voxelle {

namespace {

// The subsystem recentLogLines reads back and keepUnsent writes to, so the report's own failure
// notice lands in the same log.
constexpr const char* kSubsystem = "com.voxelle.mac";

// The text of a small system file ("" when it cannot be read, or is no regular file,
// which is not waited on).
std::string systemText(const std::filesystem::path& file) {
    try {
        // At most 1 MiB (1 << 20 bytes) is read; a missing, oversized or non-regular file raises
        // FileReadError, which becomes "".
        return platform::readRegularFile(file, {std::uint64_t{1} << 20, "a system description"});
    } catch (const platform::FileReadError&) {
        return {};
    }
}

std::string firstLine(const std::filesystem::path& file) {
    std::istringstream in(systemText(file));
    std::string line;
    if (!std::getline(in, line)) return {};
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// Puts '\n' between pieces and none after the last; no pieces give "", and an empty piece gives a
// blank line.
std::string lines(const std::vector<std::string>& pieces) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += '\n';
        out += pieces[i];
    }
    return out;
}

// The two empty entries after the prompt leave blank lines for the user's own description above
// the generated part.
std::vector<std::string> header(const DiagnosticsReport::Environment& e) {
    return {"What went wrong? (please describe it here \u2014 this is the most useful part)",
            "",
            "",
            "--- About this computer and app ---",
            "Voxelle: " + e.appVersion + " (build " + e.build + ")",
            "OS: " + e.systemVersion,
            "Computer: " + e.macModel,
            "Engine: " + e.engine,
            "",
            "This is diagnostic information only \u2014 no transcript text is included."};
}

// UTC to the second with a trailing 'Z'; the 20 characters fit the 32-byte buffer, and gmtime_r
// keeps no shared state.
std::string iso8601(platform::WallTime time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

// Keeps letters, digits and "-._~" and writes every other byte as %XX in uppercase hex, so a space
// becomes %20 and each byte of a multi-byte UTF-8 character is encoded on its own; '&' and '=' are
// encoded too, so the body cannot split the query.
std::string percentEncoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Splits PATH on ':', skips empty entries, and reports whether any folder holds a file of that
// name the process may execute; no PATH at all gives false.
bool programOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) continue;
        if (::access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

}  // namespace

namespace DiagnosticsReport {

std::string body(const Environment& environment, const std::vector<std::string>& logLines) {
    auto out = header(environment);
    out.push_back("--- Recent activity ---");
    // All log lines go in as one piece, so they follow the heading with no blank line between.
    out.push_back(logLines.empty() ? std::string("(no recent activity recorded)") : lines(logLines));
    return lines(out);
}

// Takes the bare file name, not its path, since the mail text only names what is attached.
std::string attachmentBody(const Environment& environment, const std::string& fileName) {
    auto out = header(environment);
    out.push_back("The recent-activity log was too long for an email, so it's attached as " + fileName +
                  " \u2014 and saved in your Downloads folder. Open it and read it before you send; delete the "
                  "attachment if you'd rather not share it.");
    return lines(out);
}

}  // namespace DiagnosticsReport

namespace SupportRequest {

// Only the folders, the PATH test, the clock and the defaults are filled in here; defaults is kept
// by address, so it must outlive the returned System.
System System::current(const platform::Defaults& defaults) {
    System s;
    s.downloads = [] { return platform::paths::downloads(); };
    s.onPath = programOnPath;
    s.home = [] { return platform::paths::home(); };
    s.ownFolder = [] { return platform::paths::appStateFolder(); };
    s.clock = &platform::Clock::system();
    s.defaults = &defaults;
    return s;
}

std::vector<std::string> recentLogLines(std::size_t limit) {
    std::vector<platform::LogEntry> entries;
    try {
        // This run's entries only: an earlier run's log says nothing about what went wrong now.
        entries = platform::logSink()->readProcess(kSubsystem, platform::LogLevel::notice, limit,
                                                   platform::logProcess());
    } catch (const std::exception&) {
        // A failing sink gives no lines, which body then shows as "(no recent activity recorded)".
        return {};
    }
    std::vector<std::string> out;
    out.reserve(entries.size());
    // The sink reads newest first; the report lists them in time order.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        out.push_back(iso8601(it->time) + " [" + it->category + "] " + it->message);
    return out;
}

// Every file is read below root, so the same code can read a copied tree. The last PRETTY_NAME
// line wins; with pretty "Example OS 1" and kernel "6.1" the result is "Example OS 1 (Linux 6.1)".
std::string systemVersion(const std::filesystem::path& root) {
    std::string pretty;
    std::istringstream in(systemText(root / "etc/os-release"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        // 12 is the length of "PRETTY_NAME=".
        pretty = line.substr(12);
        // Only a matching pair of quotes is removed; the size check leaves a lone quote as it is.
        if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\'') && pretty.back() == pretty.front())
            pretty = pretty.substr(1, pretty.size() - 2);
    }
    const std::string kernel = firstLine(root / "proc/sys/kernel/osrelease");
    if (pretty.empty() && kernel.empty()) return "Unknown";
    if (kernel.empty()) return pretty;
    if (pretty.empty()) return "Linux " + kernel;
    return pretty + " (Linux " + kernel + ")";
}

// Vendor and product are joined by a space, either one alone stands by itself, and neither gives
// "Unknown".
std::string macModel(const std::filesystem::path& root) {
    const auto dmi = root / "sys/class/dmi/id";
    const std::string vendor = firstLine(dmi / "sys_vendor");
    const std::string product = firstLine(dmi / "product_name");
    if (vendor.empty() && product.empty()) return "Unknown";
    if (vendor.empty()) return product;
    if (product.empty()) return vendor;
    return vendor + " " + product;
}

std::string currentEngineName(const platform::Defaults& defaults) {
    // Only a stored value of exactly "whisper" picks the first name; a missing or any other value
    // picks the second.
    return defaults.string("transcriptionEngine") == std::optional<std::string>("whisper")
               ? "Whisper by OpenAI (experimental)"
               : "Parakeet by NVIDIA";
}

std::optional<std::filesystem::path> writeToDownloads(const System& system, const std::string& text,
                                                      const std::string& name) {
    // Gives no path when there is no downloads function, when the folder is empty or not a
    // directory, or when the write fails.
    if (!system.downloads) return std::nullopt;
    const std::filesystem::path folder = system.downloads();
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return std::nullopt;
    const auto file = folder / name;
    // The report holds the program's log: it is the user's alone until they send it
    // (0600, written through a new temporary file that is never a planted link).
    if (platform::writePrivateFileAtomically(file, text)) return std::nullopt;
    return file;
}

std::string diagnosticsFileName(platform::WallTime time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    // Local time to the minute, so two reports made in the same minute get the same name.
    localtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d-%H%M", &tm);
    return std::string("Voxelle-Diagnostics-") + buffer + ".txt";
}

std::string mailtoUrl(const std::string& subject, const std::string& body) {
    return "mailto:" + std::string(supportAddress) + "?subject=" + percentEncoded(subject) +
           "&body=" + percentEncoded(body);
}

std::string UnsentNotice::message() const {
    // Without a file only lead is shown; with one, the path stands on its own line between lead
    // and rest.
    if (!file) return lead;
    return lead + "\n" + file->string() + "\n" + rest;
}

UnsentNotice unsentNotice(const std::optional<std::filesystem::path>& saved, KeptIn where) {
    UnsentNotice n;
    n.title = std::string(unsentTitle);
    if (!saved) {
        n.lead = "No e-mail program could be opened, and the report could not be saved either. Please write to " +
                 std::string(supportAddress) + " and describe what went wrong.";
        return n;
    }
    n.file = saved;
    // KeptIn::home gets the same plain wording as Downloads, since a file manager opens there.
    n.lead = where == KeptIn::ownFolder
                 ? "No e-mail program could be opened, so your report is saved in Voxelle's own folder, which file "
                   "managers hide. Show in Folder opens it, or copy its path:"
                 : "No e-mail program could be opened, so your report is saved here:";
    n.rest = "Read it through, then send it to " + std::string(supportAddress) +
             " from any e-mail account. It holds no dictated text.";
    return n;
}

namespace {

// A message on its way to a composer, with what it goes through; it lives until the last
// composer it was handed to has answered.
struct Presentation {
    // Held by value, so the callbacks can still reach the system's functions after present's
    // caller has returned.
    System system;
    std::string subject;
    std::string body;
    std::optional<std::filesystem::path> attachment;
    // The attachment was shown in the file manager already.
    bool shown = false;
};
using Presenting = std::shared_ptr<Presentation>;

// Neither composer opened: the message goes into a private file the user can send (the
// attached file already holds the whole report).
void keepUnsent(const Presentation& p) {
    const System& system = p.system;
    // An attachment already holds the whole report, so it is named as the saved file and nothing
    // new is written.
    std::optional<std::filesystem::path> saved = p.attachment;
    KeptIn where = KeptIn::downloads;
    if (!saved) {
        const platform::WallTime now = system.clock ? system.clock->wallNow() : std::chrono::system_clock::now();
        const std::string name = diagnosticsFileName(now);
        // Laid out as a message with To and Subject lines, so the user can paste it into any mail
        // account.
        const std::string text =
            "To: " + std::string(supportAddress) + "\nSubject: " + p.subject + "\n\n" + p.body + "\n";
        saved = writeToDownloads(system, text, name);
        // Without a Downloads folder: the home folder, where a file manager opens; only
        // then the program's own folder, which it hides.
        if (!saved && system.home) {
            const std::filesystem::path folder = system.home();
            std::error_code ec;
            if (!folder.empty() && std::filesystem::is_directory(folder, ec) &&
                !platform::writePrivateFileAtomically(folder / name, text)) {
                saved = folder / name;
                where = KeptIn::home;
            }
        }
        if (!saved && system.ownFolder) {
            const std::filesystem::path folder = system.ownFolder();
            std::error_code ec;
            // Unlike home, the program's own folder is created first if needed, and only a true
            // result counts as success.
            if (!folder.empty() && platform::makePrivateFolder(folder, ec) &&
                !platform::writePrivateFileAtomically(folder / name, text)) {
                saved = folder / name;
                where = KeptIn::ownFolder;
            }
        }
    }
    const platform::Logger log(kSubsystem, "SupportRequest");
    if (saved)
        log.error("no e-mail program could be opened; the report is saved in " + saved->string());
    else
        log.error("no e-mail program could be opened, and the report could not be saved");
    if (system.tell) system.tell(unsentNotice(saved, where));
    // Shown once: the attachment may have been shown as the "mailto:" address was opened.
    if (saved && system.showItem && !(saved == p.attachment && p.shown)) system.showItem(*saved);
}

// The "mailto:" address, opened by xdg-open; the attachment is shown in the file manager
// for the user to attach by hand. It is shown as the address is opened, not once xdg-open
// has ended: xdg-open may run for as long as the mail program it started.
void openMailto(const Presenting& p) {
    // Without a way to run programs, neither composer can open, so the message is kept at once.
    if (!p->system.run) return keepUnsent(*p);
    if (p->attachment && p->system.showItem) {
        p->system.showItem(*p->attachment);
        p->shown = true;
    }
    // The callback holds p, keeping the Presentation alive until xdg-open answers; only a failed
    // open falls back.
    p->system.run("xdg-open", {mailtoUrl(p->subject, p->body)}, [p](bool opened) {
        if (!opened) keepUnsent(*p);
    });
}

}  // namespace

void present(const System& system, const std::string& subject, const std::string& body,
             const std::optional<std::filesystem::path>& attachment) {
    auto p = std::make_shared<Presentation>(Presentation{system, subject, body, attachment});
    // xdg-email is tried only when both onPath and run exist and the program is found; otherwise
    // the "mailto:" path is used.
    if (system.onPath && system.run && system.onPath("xdg-email")) {
        std::vector<std::string> args{"--subject", subject, "--body", body};
        if (attachment) {
            args.push_back("--attach");
            args.push_back(attachment->string());
        }
        // The recipient follows all the options.
        args.push_back(std::string(supportAddress));
        system.run("xdg-email", args, [p](bool opened) {
            // A failed xdg-email falls to "mailto:", which can in turn fall to keepUnsent, each
            // step chained through the previous one's callback.
            if (!opened) openMailto(p);
        });
        return;
    }
    openMailto(p);
}

// Copies whole characters as textunits yields them, so a multi-byte character is never cut; the
// walk goes on to the end even after count is reached.
std::string firstCharacters(std::string_view text, std::size_t count) {
    std::string out;
    std::size_t n = 0;
    textunits::forEachCharacter(text, [&](std::string_view c) {
        if (n++ < count) out += c;
    });
    return out;
}

std::size_t characterCount(std::string_view text) {
    std::size_t n = 0;
    textunits::forEachCharacter(text, [&](std::string_view) { ++n; });
    return n;
}

void compose(const System& system) {
    DiagnosticsReport::Environment e;
    e.appVersion = system.appVersion.empty() ? AppVersion::marketing() : system.appVersion;
    e.build = system.build.empty() ? AppVersion::build() : system.build;
    e.systemVersion = systemVersion(system.root);
    e.macModel = macModel(system.root);
    // Without defaults the Parakeet name is used, as for any non-Whisper setting.
    e.engine = system.defaults ? currentEngineName(*system.defaults) : "Parakeet by NVIDIA";
    const std::string subject = "Voxelle " + e.appVersion + " (build " + e.build + ")";
    const std::string body = DiagnosticsReport::body(e, recentLogLines(logLineLimit));
    // The limit counts characters, not bytes, as characterCount yields them.
    if (characterCount(body) <= inlineCharacterLimit) {
        present(system, subject, body, std::nullopt);
        return;
    }
    const platform::WallTime now = system.clock ? system.clock->wallNow() : std::chrono::system_clock::now();
    const std::string name = diagnosticsFileName(now);
    if (const auto file = writeToDownloads(system, body, name)) {
        present(system, subject, DiagnosticsReport::attachmentBody(e, name), file);
    } else {
        // If the report cannot be saved, the text is cut at the limit, which drops the tail: the
        // newest log lines, since they are listed in time order.
        present(system, subject, firstCharacters(body, inlineCharacterLimit), std::nullopt);
    }
}

}  // namespace SupportRequest

}  // namespace voxelle
