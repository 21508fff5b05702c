/*
 * Qt's message handler is a plain function without user data, so it finds the live object through
 * a static pointer. That allows one capture at a time. Matching messages are stored under a mutex,
 * since logging may come from other threads, and stop there; the rest go on to the previous
 * handler.
 */
#pragma once
// Collects Qt log messages of one logging category while it lives.

#include <QLoggingCategory>
#include <QMutex>
#include <QString>
#include <QStringList>

namespace qv::test {

class LogCapture {
public:
    explicit LogCapture(const char *category) : category_(category) {
        // Set before the handler is installed, so the first message already finds its object.
        instance() = this;
        previous_ = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() {
        qInstallMessageHandler(previous_);
        instance() = nullptr;
    }
    QStringList messages() const {
        QMutexLocker lock(&mutex_);
        return messages_;
    }
    int count_containing(const QString &needle) const {
        int n = 0;
        for (const QString &m : messages()) n += m.contains(needle) ? 1 : 0;
        return n;
    }

private:
    static LogCapture *&instance() {
        static LogCapture *current = nullptr;
        return current;
    }
    static void handler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg) {
        LogCapture *self = instance();
        if (self && ctx.category && QLatin1String(ctx.category) == QLatin1String(self->category_)) {
            QMutexLocker lock(&self->mutex_);
            self->messages_ << msg;
            return;
        }
        if (self && self->previous_) self->previous_(type, ctx, msg);
    }

    // The pointer is kept, not the text, so the string must outlive the capture; a literal does.
    const char *category_;
    QtMessageHandler previous_ = nullptr;
    mutable QMutex mutex_;
    QStringList messages_;
};

} // namespace qv::test
