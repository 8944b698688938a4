/*
 * Keeps at most one live window per identifier, made by its registered factory on first open. Once
 * the user closes it, the widget deletes itself, its QPointer slot clears, and the next open makes
 * it afresh.
 */
#include "Voxelle/App/UI/WindowRegistry.h"

namespace voxelle::ui {

void WindowRegistry::add(std::string identifier, Factory factory) {
    factories_[std::move(identifier)] = std::move(factory);
}

QWidget* WindowRegistry::open(const std::string& identifier) {
    auto f = factories_.find(identifier);
    if (f == factories_.end()) return nullptr;
    QPointer<QWidget>& slot = open_[identifier];
    if (!slot) {
        QWidget* w = f->second();
        // A factory returning null leaves the slot empty, so the next open calls it again.
        if (!w) return nullptr;
        w->setAttribute(Qt::WA_DeleteOnClose);
        slot = w;
    }
    slot->show();
    return slot.data();
}

QWidget* WindowRegistry::window(const std::string& identifier) const {
    auto it = open_.find(identifier);
    return it == open_.end() ? nullptr : it->second.data();
}

void WindowRegistry::closeAll() {
    for (auto& [id, w] : open_)
        if (w) delete w.data();
    open_.clear();
}

}  // namespace voxelle::ui
