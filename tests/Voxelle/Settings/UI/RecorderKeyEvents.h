// The recorder's key sequences as the X server hands them to Qt: a key event with its Qt
// key, the modifiers held before it and its X key code, sent to the recorder's window.
#pragma once

#include <QApplication>
#include <QKeyEvent>

#include <algorithm>
#include <vector>

#include "tests/Voxelle/Settings/RecorderSequences.h"

namespace recordertest {

class KeyboardPlayer {
public:
    // Sends one step to `target`; true when the recorder swallowed it.
    bool send(QWidget* target, const Step& s) {
        Qt::KeyboardModifiers mods;
        for (Key k : down_) mods |= qtModifier(k);
        int qtKey = qtKeyOf(s.key);
        if (qtKey == Qt::Key_Tab && (mods & Qt::ShiftModifier)) qtKey = Qt::Key_Backtab;
        if (info(s.key).modifier != 0) {
            if (s.press)
                down_.push_back(s.key);
            else
                std::erase(down_, s.key);
        }
        QKeyEvent e(s.press ? QEvent::KeyPress : QEvent::KeyRelease, qtKey, mods, info(s.key).xkb, 0, 0);
        return QApplication::sendEvent(target, &e) && e.isAccepted();
    }

private:
    static int qtKeyOf(Key k) {
        switch (k) {
            case Key::leftAlt:
            case Key::rightAlt: return Qt::Key_Alt;
            case Key::leftShift: return Qt::Key_Shift;
            case Key::leftCtrl: return Qt::Key_Control;
            case Key::leftSuper: return Qt::Key_Super_L;
            case Key::tab: return Qt::Key_Tab;
            case Key::space: return Qt::Key_Space;
            case Key::a: return Qt::Key_A;
            case Key::c: return Qt::Key_C;
            case Key::del: return Qt::Key_Delete;
            case Key::e: return Qt::Key_E;
        }
        return 0;
    }
    static Qt::KeyboardModifiers qtModifier(Key k) {
        switch (info(k).modifier) {
            case voxelle::ShortcutModifiers::optionBit: return Qt::AltModifier;
            case voxelle::ShortcutModifiers::shiftBit: return Qt::ShiftModifier;
            case voxelle::ShortcutModifiers::controlBit: return Qt::ControlModifier;
            case voxelle::ShortcutModifiers::commandBit: return Qt::MetaModifier;
            default: return Qt::NoModifier;
        }
    }
    std::vector<Key> down_;
};

}  // namespace recordertest
