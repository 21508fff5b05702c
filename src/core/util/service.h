#pragma once
// One process-wide, replaceable service. The default instance is made on first
// use, or by `install()` at start-up; `replace()` puts another one in its place
// (tests, start-up wiring) and nullptr brings a fresh default on the next use.
// Every instance handed out stays alive until the process ends, so a reference
// taken before a replacement never dangles.
//
// A service that lives on the GUI thread (a QObject whose timers and signals
// belong there) is made on the application's thread even when a worker asks
// first; start-up installs it, so in the program that never has to wait.
//
// Each service keeps its Service in a function-local pointer that is never
// deleted: its instances may be QObjects that must not outlive the
// application object.
#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qv {

enum class ServiceThread { Any, Gui };

template <class T>
class Service {
public:
    using Factory = std::function<std::shared_ptr<T>()>;

    explicit Service(Factory make_default, ServiceThread thread = ServiceThread::Any)
        : make_default_(std::move(make_default)), thread_(thread) {}

    std::shared_ptr<T> get() {
        {
            std::lock_guard lock(mutex_);
            if (current_) return current_;
        }
        std::shared_ptr<T> made = make();  // without the lock: it may wait for the GUI thread
        std::lock_guard lock(mutex_);
        if (!current_) {
            current_ = made;
            kept_.push_back(made);
        }
        return current_;
    }

    void install() { (void)get(); }

    void replace(std::shared_ptr<T> instance) {
        std::lock_guard lock(mutex_);
        current_ = std::move(instance);
        if (current_) kept_.push_back(current_);
    }

private:
    std::shared_ptr<T> make() {
        QCoreApplication *app = QCoreApplication::instance();
        if (thread_ == ServiceThread::Any || !app || QThread::currentThread() == app->thread())
            return make_default_();
        std::shared_ptr<T> made;
        QMetaObject::invokeMethod(app, [&] { made = make_default_(); }, Qt::BlockingQueuedConnection);
        return made;
    }

    std::mutex mutex_;
    Factory make_default_;
    ServiceThread thread_;
    std::shared_ptr<T> current_;
    std::vector<std::shared_ptr<T>> kept_;  // every instance handed out
};

} // namespace qv
