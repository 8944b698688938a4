#pragma once
// The settings pages as Qt widgets. Each page owns its view model, redraws from the
// model's state on its change signal and forwards clicks and typing to it; it keeps
// nothing of its own beyond the widgets that show the state.
#include <QDialog>
#include <QFrame>
#include <QWidget>

#include <map>
#include <memory>
#include <vector>

#include "Voxelle/Core/Shell/Routes.h"
#include "Voxelle/Settings/CleanupSettingsModel.h"
#include "Voxelle/Settings/EngineSettingsModel.h"
#include "Voxelle/Settings/GeneralSettingsModel.h"
#include "Voxelle/Settings/SettingsIndexModel.h"
#include "Voxelle/Settings/ShortcutSettingsModel.h"
#include "Voxelle/Settings/UI/KitWidgets.h"
#include "Voxelle/Settings/VocabularyModels.h"

class QSlider;
class QVBoxLayout;

namespace voxelle::settingsui {

class ShortcutRecorderView;

// Owns a page's model; a first base, so the model exists before the page's frame.
template <class Model>
struct ModelHolder {
    explicit ModelHolder(const SettingsServices& services) : model_(std::make_unique<Model>(services)) {}
    std::unique_ptr<Model> model_;
};

// Shows and hides the model's page with the widget.
class PageView : public SettingsPage {
public:
    PageView(std::string_view title, std::string_view subtitle, PageModel& model, QWidget* parent);
    ~PageView() override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // Redraws every widget from the model's state.
    virtual void redraw() = 0;
    void connectModel();

private:
    PageModel& pageModel_;
    platform::Subscription changed_;
};

class GeneralSettingsView final : private ModelHolder<GeneralSettingsModel>, public PageView {
public:
    explicit GeneralSettingsView(const SettingsServices& services, QWidget* parent = nullptr);
    ~GeneralSettingsView() override;
    GeneralSettingsModel& model() { return *model_; }
    void redraw() override;

private:
    struct Widgets;
    std::unique_ptr<Widgets> w_;
};

class EngineSettingsView final : private ModelHolder<EngineSettingsModel>, public PageView {
public:
    explicit EngineSettingsView(const SettingsServices& services, QWidget* parent = nullptr);
    ~EngineSettingsView() override;
    EngineSettingsModel& model() { return *model_; }
    void redraw() override;

private:
    struct Widgets;
    std::unique_ptr<Widgets> w_;
};

class CleanupSettingsView final : private ModelHolder<CleanupSettingsModel>, public PageView {
public:
    explicit CleanupSettingsView(const SettingsServices& services, QWidget* parent = nullptr);
    ~CleanupSettingsView() override;
    CleanupSettingsModel& model() { return *model_; }
    void redraw() override;

private:
    struct Widgets;
    std::unique_ptr<Widgets> w_;
};

// One row of the Dictionary or Snippets list, redrawn only where its texts changed.
class VocabularyRow;

class DictionarySettingsView final : private ModelHolder<DictionarySettingsModel>, public PageView {
public:
    explicit DictionarySettingsView(const SettingsServices& services, QWidget* parent = nullptr);
    ~DictionarySettingsView() override;
    DictionarySettingsModel& model() { return *model_; }
    void redraw() override;
    // The rows as shown, in order.
    std::size_t rowCount() const { return order_.size(); }

private:
    struct Widgets;
    std::unique_ptr<Widgets> w_;
    std::map<platform::RowId, VocabularyRow*> rows_;
    std::vector<platform::RowId> order_;
};

class ExamplePopover;

class SnippetSettingsView final : private ModelHolder<SnippetSettingsModel>, public PageView {
public:
    explicit SnippetSettingsView(const SettingsServices& services, QWidget* parent = nullptr);
    ~SnippetSettingsView() override;
    SnippetSettingsModel& model() { return *model_; }
    void redraw() override;
    ExamplePopover* popover() const;
    std::size_t rowCount() const { return order_.size(); }

private:
    struct Widgets;
    std::unique_ptr<Widgets> w_;
    std::map<platform::RowId, VocabularyRow*> rows_;
    std::vector<platform::RowId> order_;
};

// The "See an example" popover: closes on a click elsewhere or Escape.
class ExamplePopover final : public QFrame {
public:
    explicit ExamplePopover(QWidget* parent);
    std::function<void()> onClosed;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

// The recorder shown as a sheet over the Shortcuts page.
class RecorderSheet final : public SheetDialog {
public:
    RecorderSheet(ShortcutRecorderModel::OnCapture onCapture, std::function<void()> onDismiss, CaptureMode mode,
                  RecorderCapture* capture, QWidget* parent);
    ShortcutRecorderView* recorder() const { return recorder_; }

private:
    ShortcutRecorderView* recorder_;
};

class ShortcutSettingsView final : private ModelHolder<ShortcutSettingsModel>, public PageView {
public:
    explicit ShortcutSettingsView(const SettingsServices& services, QWidget* parent = nullptr);
    ~ShortcutSettingsView() override;
    ShortcutSettingsModel& model() { return *model_; }
    void redraw() override;
    // The open recorder sheet, if any.
    RecorderSheet* sheet() const;

private:
    SettingsServices services_;
    struct Widgets;
    std::unique_ptr<Widgets> w_;
};

// The settings list.
class SettingsIndexView final : public SettingsPage {
public:
    explicit SettingsIndexView(MainWindowRoute& route, QWidget* parent = nullptr);

private:
    SettingsIndexModel model_;
};

// The page of a section, made afresh (so it starts from the stored settings).
QWidget* makeSettingsPageView(SettingsSection section, const SettingsServices& services, QWidget* parent = nullptr);

// The page router: exactly the page of its section, with no frame of its own.
class SettingsPageView final : public QWidget {
public:
    SettingsPageView(SettingsSection section, const SettingsServices& services, QWidget* parent = nullptr);
    SettingsSection section() const { return section_; }
    QWidget* page() const { return page_; }

private:
    SettingsSection section_;
    QWidget* page_;
};

}  // namespace voxelle::settingsui
