#include "Voxelle/Settings/UI/ShortcutRecorderView.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "Platform/Input/KeyCodes.h"

namespace voxelle::settingsui {

namespace {

// The modifier bit of a modifier key; 0 for any other key (Caps Lock included).
std::int64_t modifierBit(int key) {
    switch (key) {
        case Qt::Key_Shift: return ShortcutModifiers::shiftBit;
        case Qt::Key_Control: return ShortcutModifiers::controlBit;
        case Qt::Key_Alt:
        case Qt::Key_AltGr: return ShortcutModifiers::optionBit;
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R: return ShortcutModifiers::commandBit;
        default: return 0;
    }
}

std::optional<std::int64_t> buttonNumber(Qt::MouseButton b) {
    switch (b) {
        case Qt::MiddleButton: return 2;
        case Qt::BackButton: return 3;
        case Qt::ForwardButton: return 4;
        default: return std::nullopt;
    }
}

}  // namespace

RecorderEventFilter::RecorderEventFilter(ShortcutRecorderModel& model) : model_(model) {}

ShortcutModifiers RecorderEventFilter::modifiers(Qt::KeyboardModifiers m) {
    std::int64_t raw = 0;
    if (m & Qt::MetaModifier) raw |= ShortcutModifiers::commandBit;
    if (m & Qt::AltModifier) raw |= ShortcutModifiers::optionBit;
    if (m & Qt::ControlModifier) raw |= ShortcutModifiers::controlBit;
    if (m & Qt::ShiftModifier) raw |= ShortcutModifiers::shiftBit;
    return {raw};
}

std::optional<std::uint16_t> RecorderEventFilter::virtualKey(int qtKey, quint32 nativeScanCode) {
    if (nativeScanCode != 0)
        if (auto v = platform::virtualKeyFromXkbKeycode(nativeScanCode)) return v;
    return platform::virtualKeyFromQtKey(qtKey);
}

bool RecorderEventFilter::eventFilter(QObject*, QEvent* event) {
    switch (event->type()) {
        case QEvent::ApplicationStateChange:
            if (static_cast<QApplicationStateChangeEvent*>(event)->applicationState() == Qt::ApplicationActive)
                return false;
            [[fallthrough]];
        case QEvent::ApplicationDeactivate:
            // Another program has the keyboard (the desktop's window switcher took Alt+Tab):
            // the releases of what is held now go there, so it is no longer known as held.
            held_.clear();
            model_.abandonChord();
            return false;
        case QEvent::ShortcutOverride:
            event->accept();
            return true;
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            auto* k = static_cast<QKeyEvent*>(event);
            const bool press = event->type() == QEvent::KeyPress;
            if (const std::int64_t bit = modifierBit(k->key())) {
                const quint32 slot = k->nativeScanCode() ? k->nativeScanCode() : static_cast<quint32>(k->key());
                if (press)
                    held_[slot] = bit;
                else
                    held_.erase(slot);
                std::int64_t raw = 0;
                for (const auto& [_, b] : held_) raw |= b;
                model_.flagsChanged({raw});
                return true;
            }
            if (press && k->key() != Qt::Key_CapsLock) {
                if (auto code = virtualKey(k->key(), k->nativeScanCode())) {
                    // The model may close the sheet: nothing of this filter is used after.
                    model_.keyDown(*code, modifiers(k->modifiers()));
                }
            }
            return true;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick: {
            auto* m = static_cast<QMouseEvent*>(event);
            const auto n = buttonNumber(m->button());
            if (!n || !model_.capturesMouse()) return false;
            if (event->type() == QEvent::MouseButtonPress) model_.mouseDown(*n, modifiers(m->modifiers()));
            return true;
        }
        default: return false;
    }
}

ShortcutRecorderView::ShortcutRecorderView(ShortcutRecorderModel::OnCapture onCapture, std::function<void()> onDismiss,
                                           CaptureMode mode, RecorderCapture* capture, QWidget* parent)
    : QWidget(parent), model_(std::move(onCapture), std::move(onDismiss), mode, capture), filter_(model_) {
    setFixedWidth(360);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    // The program's faces and colours: the headline, the label face (its monospace) for the
    // guidance, the error colour for a refusal.
    QFont headline = headlineFont();
    headline.setPointSizeF(headline.pointSizeF() * 0.85);
    title_ = new TokenLabel("", ColourToken::onSurfaceToken, headline, this, 1.0, true);
    title_->setAlignment(Qt::AlignCenter);
    subtitle_ = new TokenLabel("", ColourToken::onSurfaceVariantToken, labelFont(), this, 1.0, true);
    subtitle_->setAlignment(Qt::AlignCenter);
    error_ = new TokenLabel("", ColourToken::errorToken, bodyFont(), this, 1.0, true);
    error_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    cancel_ = new BorderedButton("Cancel", this);
    cancel_->setFocusPolicy(Qt::NoFocus);
    column->addWidget(title_);
    column->addWidget(subtitle_);
    column->addWidget(error_);
    column->addWidget(cancel_, 0, Qt::AlignCenter);
    reserveLargestState();
    // A click on "Cancel" is a left click, which the recorder never takes.
    cancel_->onClick = [this] { model_.cancel(); };
    changed_ = model_.changed().connect([this] { render(); });
    render();
}

ShortcutRecorderView::~ShortcutRecorderView() {
    if (filtering_) qApp->removeEventFilter(&filter_);
    model_.stop();
}

namespace {

// The height `label` needs at `width` for the tallest of `texts`.
int tallest(QLabel* label, const std::vector<std::string>& texts, int width) {
    const QString shown = label->text();
    int height = 0;
    for (const auto& t : texts) {
        label->setText(qstr(t));
        height = std::max(height, label->heightForWidth(width));
    }
    label->setText(shown);
    return height;
}

}  // namespace

void ShortcutRecorderView::reserveLargestState() {
    // The subtitle turns from the guidance into the held chord and back, and a refusal
    // comes and goes under it: each keeps the room of its tallest text, so that the view
    // (and the sheet or card around it) keeps one size whatever is held or refused.
    const QMargins m = layout()->contentsMargins();
    const int width = maximumWidth() - m.left() - m.right();
    subtitle_->setMinimumHeight(tallest(
        subtitle_, {std::string(ShortcutRecorderModel::guidance(model_.mode())), ShortcutRecorderModel::longestChord()},
        width));
    error_->setMinimumHeight(tallest(error_, ShortcutRecorderModel::refusalSentences(), width));
}

void ShortcutRecorderView::render() {
    const auto& s = model_.state();
    title_->setTextIfChanged(s.title);
    subtitle_->setTextIfChanged(s.subtitle);
    // Its room stays when there is no refusal.
    error_->setTextIfChanged(s.error ? *s.error : std::string());
    if (cancel_->text() != qstr(s.cancelTitle)) cancel_->setTitle(s.cancelTitle);
    updateGeometry();
    if (onLayoutChanged) onLayoutChanged();
}

void ShortcutRecorderView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) reserveLargestState();
}

void ShortcutRecorderView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!filtering_) {
        qApp->installEventFilter(&filter_);
        filtering_ = true;
        model_.start();
    }
}

void ShortcutRecorderView::hideEvent(QHideEvent* event) {
    if (filtering_) {
        qApp->removeEventFilter(&filter_);
        filtering_ = false;
        model_.stop();
    }
    QWidget::hideEvent(event);
}

}  // namespace voxelle::settingsui
