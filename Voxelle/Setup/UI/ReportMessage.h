#pragma once
// The message that tells where an unsent problem report is kept: the sentence before the
// path, the path whole on one line that can be selected and copied (a triple-click, a
// drag, Ctrl+A and Ctrl+C, or "Copy Path"), the sentence after it, "Show in Folder" (which
// says so when nothing could open the folder) and "OK". It opens with the path selected
// and focused, so Ctrl+C copies it at once, and is as wide as the path needs, within the
// screen. "Report a problem" runs through
// reportProblem(), which shows it when no mail program can be started.
#include <QDialog>

#include <filesystem>
#include <functional>

#include "Voxelle/Setup/SupportRequest.h"

class QLineEdit;

namespace platform {
class Defaults;
}

namespace voxelle::setupui {

class ReportMessage final : public QDialog {
public:
    // Opens the folder of a file, the file selected where the file manager can; false when
    // nothing could open it.
    using OpenFolder = std::function<bool(const std::filesystem::path&)>;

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
    QLineEdit* path_ = nullptr;
    QWidget* show_ = nullptr;
    QWidget* copy_ = nullptr;
    QWidget* ok_ = nullptr;
    QWidget* noFileManager_ = nullptr;
};

// "Report a problem" as the program runs it: composes the report and hands it to the
// mail program; when none can be started, shows the ReportMessage, in front.
void reportProblem(const platform::Defaults& defaults);

// Opens the folder of `file` with the file selected (org.freedesktop.FileManager1), or,
// where no file manager offers that, the folder itself (xdg-open); false when neither
// could be asked.
bool openFolderOf(const std::filesystem::path& file);

}  // namespace voxelle::setupui
