#pragma once
// Collects Qt log messages (category and text) while in scope, replacing
// whatever message handler is installed and restoring it afterwards.
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace qv::test {

class LogCapture {
public:
    LogCapture() { previous_ = qInstallMessageHandler(&LogCapture::handle); instance() = this; }
    ~LogCapture() {
        qInstallMessageHandler(previous_);
        instance() = nullptr;
    }
    QStringList lines() const {
        QMutexLocker lock(&mutex_);
        return lines_;
    }
    QString text() const { return lines().join('\n'); }

private:
    static LogCapture *&instance() {
        static LogCapture *p = nullptr;
        return p;
    }
    static void handle(QtMsgType, const QMessageLogContext &ctx, const QString &msg) {
        if (LogCapture *self = instance()) {
            QMutexLocker lock(&self->mutex_);
            self->lines_ << QString::fromUtf8(ctx.category ? ctx.category : "") + ": " + msg;
        }
    }
    QtMessageHandler previous_ = nullptr;
    mutable QMutex mutex_;
    QStringList lines_;
};

} // namespace qv::test
