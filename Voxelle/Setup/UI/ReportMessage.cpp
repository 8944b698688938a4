/*
 * Builds the message shown for an unsent problem report, and the program-starting pieces that
 * reportProblem() adds to SupportRequest::System. The dialog shows the notice's lead, the path in
 * a selectable line, the rest of the notice and the buttons. "Show in Folder" goes through the
 * OpenFolder it was given, and the answer comes back through folderOpened(), which shows or hides
 * the no-file-manager line and refits the dialog. runProgram() starts a QProcess and answers once.
 * openFolderOf() tries the file manager first and falls back to xdg-open on the folder.
 * reportSystem() fills `run`, `showItem` and `tell` on top of System::current().
 */
#include "Voxelle/Setup/UI/ReportMessage.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>

#include "Voxelle/Setup/UI/ViewKit.h"

namespace voxelle::setupui {

using settingsui::colour;
using settingsui::qstr;
using settingsui::TokenLabel;

namespace {
constexpr int kMinimumWidth = 520;
}  // namespace

ReportMessage::ReportMessage(const SupportRequest::UnsentNotice& notice, OpenFolder openFolder, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(qstr(notice.title));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 24);
    column->setSpacing(16);
    column->addWidget(new TokenLabel(notice.title, ColourToken::onSurfaceToken, settingsui::headlineFont(), this, 1.0, true));
    // The label shows the lead as keepPathsWhole() returns it, and the next line gives screen
    // readers the lead as written.
    auto* lead = body(keepPathsWhole(notice.lead), ColourToken::onSurfaceVariantToken, this);
    lead->setAccessibleName(qstr(notice.lead));
    column->addWidget(lead);

    auto* buttons = new QWidget(this);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    if (notice.file) {
        // Copied out of the notice, which is only borrowed for the constructor, so the click
        // lambda keeps its own path.
        const std::filesystem::path file = *notice.file;
        auto* line = new CommandLine(file.string(), this);
        path_ = line->field();
        // Reached with Tab as well as with the mouse: the path is what the message is for.
        path_->setFocusPolicy(Qt::StrongFocus);
        column->addWidget(line);
        column->addWidget(body(notice.rest, ColourToken::onSurfaceVariantToken, this));

        auto* show = new BorderedButton(showInFolderTitle, buttons);
        show->onClick = [this, openFolder, file] {
            // The answer may come once the message is gone.
            QPointer<ReportMessage> self(this);
            auto told = [self](bool opened) {
                if (self) self->folderOpened(opened);
            };
            // Without an OpenFolder nothing can open the folder, which counts as a failure and
            // shows the no-file-manager line.
            if (openFolder)
                openFolder(file, told);
            else
                told(false);
        };
        auto* copy = new BorderedButton(copyTitle, buttons);
        copy->onClick = [this] {
            // QLineEdit::copy() takes only the selection, so the whole path is selected first.
            path_->selectAll();
            path_->copy();
        };
        row->addWidget(show);
        row->addWidget(copy);
        show_ = show;
        copy_ = copy;
    }
    row->addStretch(1);
    auto* ok = new ProminentButton("OK", buttons);
    ok->onClick = [this] { accept(); };
    row->addWidget(ok);
    ok_ = ok;
    column->addWidget(buttons);
    // The no-file-manager line exists only when there is a path. folderOpened() is reached only
    // from "Show in Folder", which also exists only then, so it never finds noFileManager_ null.
    if (path_) {
        noFileManager_ = body(noFileManager, ColourToken::tertiaryToken, this);
        noFileManager_->hide();
        column->addWidget(noFileManager_);
        setTabOrder(path_, show_);
        setTabOrder(show_, copy_);
        setTabOrder(copy_, ok_);
    }
}

void ReportMessage::fit() { fitToCommands(this, kMinimumWidth); }

void ReportMessage::folderOpened(bool opened) {
    // The line changes, and the dialog refits, only when its state differs. If it is hidden and
    // opened is true, nothing changes; if it is hidden and opened is false, it is shown.
    if (noFileManager_->isHidden() != opened) {
        noFileManager_->setVisible(!opened);
        fit();
    }
    if (opened) return;
    // Nothing opened it: the path is ready to copy instead.
    path_->setFocus(Qt::OtherFocusReason);
    path_->selectAll();
}

void ReportMessage::showEvent(QShowEvent* event) {
    // Sized before the base class shows it, so the dialog first appears at its final width.
    fit();
    QDialog::showEvent(event);
    if (path_) {
        // Ready to copy: the path selected, with the focus.
        path_->setFocus(Qt::OtherFocusReason);
        path_->selectAll();
    }
}

void ReportMessage::keyPressEvent(QKeyEvent* event) {
    // Enter presses "OK" (also from the path's line); Escape closes, as in any dialog.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void ReportMessage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The whole dialog is filled with the surface colour of the program's palette.
    p.fillRect(rect(), colour(ColourToken::surface));
}

void runProgram(const std::string& program, const std::vector<std::string>& arguments,
                SupportRequest::System::Ended ended) {
    // It lives until it ends (or the program does); it reads nothing, and its output is
    // not the user's to see.
    auto* process = new QProcess(qApp);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // Both signals can reach `answer`. The shared flag lets `ended` hear only the first of them,
    // and schedules the process's deletion only once.
    auto answered = std::make_shared<bool>(false);
    auto answer = [process, answered, ended](bool succeeded) {
        if (*answered) return;
        *answered = true;
        process->deleteLater();
        if (ended) ended(succeeded);
    };
    // With the process as context, these handlers go when it is deleted. Only a failed start
    // answers here; a crash also emits finished(), with CrashExit, which answers false below.
    QObject::connect(process, &QProcess::errorOccurred, process, [answer](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) answer(false);
    });
    QObject::connect(process, &QProcess::finished, process, [answer](int code, QProcess::ExitStatus status) {
        // Exit code 0 counts only after a normal exit, so a crash answers false whatever its code.
        answer(status == QProcess::NormalExit && code == 0);
    });
    QStringList args;
    args.reserve(static_cast<qsizetype>(arguments.size()));
    for (const std::string& a : arguments) args << QString::fromStdString(a);
    // Returns at once; the answer comes later from the event loop.
    process->start(QString::fromStdString(program), args);
}

void openWithXdgOpen(const std::filesystem::path& folder, ReportMessage::Done done) {
    runProgram("xdg-open", {folder.string()}, std::move(done));
}

void openFolderOf(const std::filesystem::path& file, ReportMessage::Done done) {
    const std::filesystem::path folder = file.parent_path();
    // `done` is copied into the callback, so it outlives this call.
    showInFileManager(file, [folder, done](bool shown) {
        if (shown) {
            if (done) done(true);
            return;
        }
        // The file manager would not show the file, so the folder alone is opened with xdg-open,
        // and its exit status becomes the answer.
        openWithXdgOpen(folder, done);
    });
}

SupportRequest::System reportSystem(const platform::Defaults& defaults) {
    auto system = SupportRequest::System::current(defaults);
    system.run = runProgram;
    // Nothing waits on the file manager's answer here.
    system.showItem = [](const std::filesystem::path& file) { showInFileManager(file, {}); };
    // In the program's own colours, like its other messages.
    system.tell = [](const SupportRequest::UnsentNotice& notice) {
        // It has no parent, so it is a window of its own; WA_DeleteOnClose frees it when the user
        // closes it.
        auto* box = new ReportMessage(notice, openFolderOf);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
        box->raise();
        box->activateWindow();
    };
    return system;
}

// compose() gathers the report and hands it on; it returns without waiting for any mail program.
void reportProblem(const platform::Defaults& defaults) { SupportRequest::compose(reportSystem(defaults)); }

}  // namespace voxelle::setupui
