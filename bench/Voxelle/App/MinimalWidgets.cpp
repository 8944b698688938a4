// The baseline of the start-up benchmark: a Qt Widgets program with one window that
// writes "running" once its event loop turns, then ends.
#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Minimal"));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QPushButton(QStringLiteral("Quit"), &window));
    window.show();
    QTimer::singleShot(0, &app, [] {
        std::puts("running");
        std::fflush(stdout);
        QCoreApplication::quit();
    });
    return QApplication::exec();
}
