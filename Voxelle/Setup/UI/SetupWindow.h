#pragma once
// The setup window "Voxelle Setup" (560 by 640, lower on a low screen) and the
// input-monitoring recovery sheet, drawn from their view models. Keyboard: Tab walks
// Back, Skip and the primary button; Enter presses the primary button while it is
// enabled; Escape closes the sheet.
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "Voxelle/Setup/RecoverySheetModel.h"
#include "Voxelle/Setup/SetupModel.h"
#include "Voxelle/Setup/UI/ViewKit.h"

class QScrollArea;
class QVBoxLayout;

namespace voxelle {
class RecorderCapture;
}

namespace voxelle::setupui {

// How to grant a permission on this desktop: a heading that names it (the window's title
// too), the steps and "OK", drawn in the program's colours like its other windows, so
// that it follows light and dark.
class GuidanceDialog final : public QDialog {
public:
    GuidanceDialog(std::string_view title, std::string_view text, QWidget* parent = nullptr);
    QWidget* okButton() const { return ok_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QWidget* ok_;
};

class RecoverySheet final : public QDialog {
public:
    RecoverySheet(PermissionsService& permissions, RecoverySheetModel::Actions actions, QWidget* parent);
    RecoverySheetModel& model() { return model_; }
    QWidget* resetButton() const { return reset_; }
    QWidget* disclosure() const { return disclosure_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    // Sized to its content: 520 wide or as wide as a row needs, as tall as its wrapped
    // texts, at most as tall as the screen leaves room for (it scrolls then).
    void fit();
    RecoverySheetModel model_;
    QScrollArea* scroll_;
    QWidget* reset_;
    settingsui::PlainButton* disclosure_;
    QWidget* lastResort_;
    platform::Subscription changed_;
};

class SetupWindow final : public QWidget {
public:
    struct Hooks {
        // What the recovery sheet's buttons do.
        RecoverySheetModel::Actions sheet;
        // The recorders' side-button capture.
        RecorderCapture* recorderCapture = nullptr;
    };

    SetupWindow(std::unique_ptr<SetupModel> model, Hooks hooks, QWidget* parent = nullptr);
    ~SetupWindow() override;
    SetupModel& model() { return *model_; }

    settingsui::PlainButton* backButton() const { return back_; }
    settingsui::PlainButton* skipButton() const { return skip_; }
    settingsui::PrimaryActionButton* primaryButton() const { return primary_; }
    RecoverySheet* sheet() const { return sheet_; }
    QWidget* tryField() const { return tryField_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void refresh();
    void buildStep();
    QWidget* stepTitle(std::string_view text, QWidget* parent);
    void buildWelcome(QVBoxLayout* column, QWidget* parent);
    void buildAppearance(QVBoxLayout* column, QWidget* parent);
    void buildPermissions(QVBoxLayout* column, QWidget* parent);
    void buildModel(QVBoxLayout* column, QWidget* parent);
    void buildShortcut(QVBoxLayout* column, QWidget* parent);
    void buildTryIt(QVBoxLayout* column, QWidget* parent);
    void buildDone(QVBoxLayout* column, QWidget* parent);

    std::unique_ptr<SetupModel> model_;
    Hooks hooks_;
    std::vector<Dot*> dots_;
    settingsui::TokenLabel* counter_;
    QScrollArea* scroll_;
    QWidget* content_ = nullptr;
    settingsui::PlainButton* back_;
    settingsui::PlainButton* skip_;
    settingsui::PrimaryActionButton* primary_;
    QPointer<RecoverySheet> sheet_;
    QWidget* tryField_ = nullptr;
    std::optional<WizardStep> built_;
    std::vector<std::function<void()>> updaters_;
    platform::Subscription changed_;
};

}  // namespace voxelle::setupui
