#pragma once
// The message that tells where an unsent problem report is kept: the sentence before the
// path, the path whole on one line that can be selected and copied (a triple-click, a
// drag, Ctrl+A and Ctrl+C, or "Copy Path"), the sentence after it, "Show in Folder" (which
// says so, with the path selected to copy, when nothing opened the folder) and "OK". It opens with the path selected
// and focused, so Ctrl+C copies it at once, and is as wide as the path needs, within the
// screen. "Report a problem" runs through
// reportProblem(), which shows it when no mail program opened.
#include <QDialog>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Voxelle/Setup/SupportRequest.h"

class QLineEdit;

namespace platform {
class Defaults;
}

namespace voxelle::setupui {

class ReportMessage final : public QDialog {
public:
    // Opens the folder of a file, the file selected where the file manager can, and tells
    // `done` on the main thread whether anything opened it (it may tell later, once the
    // program it started has ended).
    using Done = std::function<void(bool opened)>;
    using OpenFolder = std::function<void(const std::filesystem::path&, Done done)>;

    ReportMessage(const SupportRequest::UnsentNotice& notice, OpenFolder openFolder, QWidget* parent = nullptr);

    // None when nothing was kept.
    QLineEdit* pathField() const { return path_; }
    QWidget* showInFolderButton() const { return show_; }
    QWidget* copyButton() const { return copy_; }
    QWidget* okButton() const { return ok_; }

    static constexpr std::string_view showInFolderTitle = "Show in Folder";
    static constexpr std::string_view copyTitle = "Copy Path";
    // Shown under the buttons when no file manager could be opened.
    static constexpr std::string_view noFileManager = "No file manager could be opened: copy the path instead.";
    QWidget* noFileManagerLine() const { return noFileManager_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void fit();
    // What opening the folder came to.
    void folderOpened(bool opened);
    QLineEdit* path_ = nullptr;
    QWidget* show_ = nullptr;
    QWidget* copy_ = nullptr;
    QWidget* ok_ = nullptr;
    QWidget* noFileManager_ = nullptr;
};

// "Report a problem" as the program runs it: composes the report and hands it to the
// mail program; when none opens, shows the ReportMessage, in front. The main thread does
// not wait for the mail program: its failure, when it comes, moves the report on.
void reportProblem(const platform::Defaults& defaults);
// What reportProblem() composes with: SupportRequest::System::current() with the mail
// programs started by runProgram(), the file manager's ShowItems and the ReportMessage.
SupportRequest::System reportSystem(const platform::Defaults& defaults);

// Starts `program` (looked up on PATH) with `arguments`, without a shell and with nothing
// to read or show, and returns at once. `ended` learns on the main thread how it ended:
// true for exit status 0; false for any other status, a signal, or a program that could
// not be started. Nothing is told while it runs.
void runProgram(const std::string& program, const std::vector<std::string>& arguments,
                SupportRequest::System::Ended ended);

// Opens the folder of `file` with the file selected (org.freedesktop.FileManager1), or,
// where no file manager offers that or it refuses, the folder itself (xdg-open). `done`
// learns on the main thread whether either opened it: the file manager's answer, or
// xdg-open's exit status (0 only), taken when it ends without the main thread waiting
// for it; xdg-open that cannot be started has failed.
void openFolderOf(const std::filesystem::path& file, ReportMessage::Done done);
// The xdg-open part of openFolderOf(): opens `folder` with xdg-open (runProgram()).
void openWithXdgOpen(const std::filesystem::path& folder, ReportMessage::Done done);

}  // namespace voxelle::setupui
