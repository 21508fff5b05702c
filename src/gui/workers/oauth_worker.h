#pragma once
// Connection workers of the Settings window's AI providers: the OpenRouter
// sign-in in the browser, which ends with a key of the user's own, and the
// check of a pasted ElevenLabs key. Each runs one attempt on its own thread
// and ends with exactly one of `success` and `error`; neither stores or logs
// a key.
#include "core/acquisition/gdrive.h"
#include "core/ai/provider_connections.h"
#include "gui/workers/browser_flow_seams.h"

#include <QString>
#include <QThread>
#include <QVariantMap>
#include <atomic>
#include <chrono>

namespace qv {

// Seams for tests: the browser (default: the system browser) and the flow's
// ports, wait step, OpenRouter site and time limit.
class OpenRouterOAuthWorker : public QThread, public BrowserFlowSeams<openrouter::PkceOptions> {
    Q_OBJECT
public:
    explicit OpenRouterOAuthWorker(QObject *parent = nullptr);

public slots:
    // Ends the wait for the browser within one wait step ("Authorization
    // cancelled."); a key exchange under way is not interrupted.
    void cancel() { cancel_.store(true); }

signals:
    void status(const QString &text);
    void success(const QString &api_key);
    void error(const QString &message);

protected:
    void run() override;

};

// Connects a Google Drive account in the system browser; the grant and the
// e-mail are stored by the connector, `success` carries the e-mail (maybe
// empty). Used by the Drive picker and the Settings window. Seams for tests:
// the browser (default: the system browser), the wait's ports and step, and
// its time limit.
class GDriveOAuthWorker : public QThread, public BrowserFlowSeams<gdrive::FlowOptions> {
    Q_OBJECT
public:
    explicit GDriveOAuthWorker(QObject *parent = nullptr);

public slots:
    // Ends the wait for the browser at its next poll ("Authorization cancelled.").
    void cancel() { cancel_.store(true); }

signals:
    void status(const QString &text);
    void success(const QString &email);
    void error(const QString &message);

protected:
    void run() override;

};

class ElevenLabsValidateWorker : public QThread {
    Q_OBJECT
public:
    explicit ElevenLabsValidateWorker(QString api_key, QObject *parent = nullptr);

    // Seam for tests: the ElevenLabs API root (default: the public one).
    void set_api_root(QString root) { api_root_ = std::move(root); }

    // The summary `success` hands on: "tier", "character_count",
    // "character_limit" and "scoped" (false); a key that may not read the
    // account gives "scoped" true alone.
    static QVariantMap summary(const elevenlabs::KeyCheck &check);

signals:
    void success(const QVariantMap &summary);
    void error(const QString &message);

protected:
    void run() override;

private:
    const QString api_key_;
    QString api_root_;
};

} // namespace qv
