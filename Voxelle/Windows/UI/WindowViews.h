#pragma once
// The tray panel, the main window and the Home and History pages in Qt Widgets, each
// owning its view model and redrawing from it. The panel is a 380-wide frameless popup
// beside the tray icon (Escape closes it), or a normal window where there is no tray.
// The main window takes Alt+Left and Ctrl+[ for Back, Alt+Right and Ctrl+] for Forward,
// and the arrow keys in the sidebar.
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "Voxelle/Settings/SettingsServices.h"
#include "Voxelle/Setup/UI/ViewKit.h"
#include "Voxelle/Windows/HistoryModel.h"
#include "Voxelle/Windows/HomeModel.h"
#include "Voxelle/Windows/MainWindowModel.h"
#include "Voxelle/Windows/PanelModel.h"

class QLineEdit;
class QMenu;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace voxelle::windowsui {

// The round dictate button: a gradient circle with its symbol, scaled to 1.05 while
// recording by a spring-like animation.
class DictateButton final : public settingsui::KitButton {
public:
    explicit DictateButton(QWidget* parent);
    void render(const DictateButtonState& state);
    QSize sizeHint() const override { return {120, 120}; }
    double scale() const { return scale_; }

protected:
    void paintFace(QPainter& painter) override;
    qreal ringRadius() const override { return 60; }

private:
    DictateButtonState state_;
    double scale_ = 1.0;
    QVariantAnimation animation_;
};

// One warning with its action button.
class WarningBanner final : public QWidget {
public:
    WarningBanner(const WarningBannerState& state, std::function<void()> action, QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;
};

// The recent-history card; empty lists hide it.
class RecentHistoryCard final : public QWidget {
public:
    RecentHistoryCard(std::function<void()> onViewAll, QWidget* parent);
    void render(const std::vector<RecentRow>& rows);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::function<void()> onViewAll_;
    QVBoxLayout* rows_;
    std::string key_;
};

class PanelView final : public QWidget {
public:
    // `popup`: a frameless panel beside the tray icon; otherwise a normal window.
    PanelView(const WindowsServices& services, bool popup, QWidget* parent = nullptr);
    ~PanelView() override;
    PanelModel& model() { return model_; }
    QMenu* menu() const { return menu_; }
    // Shows the panel beside `iconGeometry` (top right of `available` when the icon has
    // none) and within `available`, or hides it when shown.
    void toggle(const QRect& iconGeometry, const QRect& available);
    static QPoint placement(const QRect& iconGeometry, const QRect& available, const QSize& size);

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void showEvent(QShowEvent*) override;
    void moveEvent(QMoveEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    // Sized to its content, scrolling where the screen is lower.
    void fit();
    void refit();
    PanelModel model_;
    QMenu* menu_;
    setupui::KeyedBlock* content_;
    QScrollArea* scroll_;
    // Where the popup was last opened: the icon and the room around it.
    QRect icon_, available_;
    platform::Subscription changed_;
};

class HomeView final : public QWidget {
public:
    explicit HomeView(const WindowsServices& services, QWidget* parent = nullptr);
    ~HomeView() override;
    HomeModel& model() { return model_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;

private:
    HomeModel model_;
    setupui::KeyedBlock* content_;
    platform::Subscription changed_;
};

class HistoryView final : public QWidget {
public:
    explicit HistoryView(const WindowsServices& services, QWidget* parent = nullptr);
    ~HistoryView() override;
    HistoryModel& model() { return model_; }
    QLineEdit* searchField() const { return search_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    HistoryModel model_;
    QLineEdit* search_;
    setupui::KeyedBlock* list_;
    settingsui::TokenLabel* saved_;
    QWidget* clearAll_;
    platform::Subscription changed_;
};

class MainWindowView final : public QWidget {
public:
    MainWindowView(const WindowsServices& services, std::function<SettingsServices()> settings,
                   QWidget* parent = nullptr);
    ~MainWindowView() override;
    MainWindowModel& model() { return model_; }
    QWidget* detail() const { return detail_; }
    QWidget* backButton() const { return back_; }
    QWidget* forwardButton() const { return forward_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    // The minimum size follows what the page shown needs at least (a page is never cut at
    // its side): the window grows instead, up to the room on its screen.
    bool event(QEvent*) override;

private:
    void refresh();
    void showRoute();
    WindowsServices services_;
    std::function<SettingsServices()> settings_;
    MainWindowModel model_;
    QWidget* side_;
    setupui::KeyedBlock* sidebar_;
    QVBoxLayout* detailColumn_;
    QPointer<QWidget> detail_;
    std::optional<DetailRoute> shown_;
    QWidget* back_;
    QWidget* forward_;
    platform::Subscription changed_;
};

}  // namespace voxelle::windowsui
