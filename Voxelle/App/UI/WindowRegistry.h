#pragma once
// The program's single windows by identifier ("main", "onboarding", "audio-debug"):
// each made by its factory the first time it is opened, shown again afterwards, and
// destroyed when the user closes it (the next open makes it afresh).
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <string>

namespace voxelle::ui {

class WindowRegistry {
public:
    using Factory = std::function<QWidget*()>;

    void add(std::string identifier, Factory factory);
    bool has(const std::string& identifier) const { return factories_.count(identifier) > 0; }
    // Opens (making it when needed) and shows the window; nullptr for an unknown one.
    QWidget* open(const std::string& identifier);
    // The window when it is open.
    QWidget* window(const std::string& identifier) const;
    void closeAll();

private:
    std::map<std::string, Factory> factories_;
    std::map<std::string, QPointer<QWidget>> open_;
};

}  // namespace voxelle::ui
