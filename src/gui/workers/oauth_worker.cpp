/*
 * Three workers share one pattern: call a blocking provider function, keep its value in an
 * optional or its error in a message, then emit one signal after the try block. The two browser
 * sign-ins take their opener, time limit, options and cancel flag from a common base, and pass on
 * the flow's status texts as they arrive. The key check has no cancel flag and reduces its answer
 * to a map for the receiver. Exceptions are logged and become error texts, so none leaves the
 * thread.
 */
#include "gui/workers/oauth_worker.h"

#include <QLoggingCategory>
#include <exception>
#include <optional>

Q_LOGGING_CATEGORY(lcConnectWorker, "connection_workers")

namespace qv {

namespace {

QString unexpected(const char *what) { return QStringLiteral("Unexpected error: ") + QString::fromUtf8(what); }

} // namespace

// The base gets this provider's own time limit as the starting value; the run reads it from there
// as timeout_.
OpenRouterOAuthWorker::OpenRouterOAuthWorker(QObject *parent)
    : QThread(parent), BrowserFlowSeams(openrouter::REDIRECT_TIMEOUT) {}

void OpenRouterOAuthWorker::run() {
    std::optional<QString> key;
    QString message;
    try {
        const BrowserOpener open = browser_opener();
        // The flow gets the address of the cancel flag, not its value, so a cancel() from another
        // thread is seen while this call blocks.
        const Result<QString> r = openrouter::run_pkce_flow(
            open, [this](const QString &text) { emit status(text); }, &cancel_, timeout_, options_);
        if (r) key = r.value();
        else message = r.error();
    } catch (const std::exception &e) {
        qCWarning(lcConnectWorker, "OpenRouter sign-in failed: %s", e.what());
        message = unexpected(e.what());
    } catch (...) {
        qCWarning(lcConnectWorker, "OpenRouter sign-in failed with an unknown exception");
        message = unexpected("unknown failure");
    }
    // The signals are emitted outside the try block, so an exception from a directly connected
    // slot cannot turn a reported success into an error as well.
    if (key) emit success(*key);
    else emit error(message);
}

GDriveOAuthWorker::GDriveOAuthWorker(QObject *parent) : QThread(parent), BrowserFlowSeams(gdrive::CONNECT_TIMEOUT) {}

void GDriveOAuthWorker::run() {
    // Success is judged by the optional being set, not by the text: an account connected with an
    // empty e-mail must still end in success.
    std::optional<QString> email;
    QString message;
    try {
        const BrowserOpener open = browser_opener();
        const Result<QString> r =
            gdrive::connect(open, [this](const QString &text) { emit status(text); }, &cancel_, timeout_, options_);
        if (r) email = r.value();
        else message = r.error();
    } catch (const std::exception &e) {
        qCWarning(lcConnectWorker, "Google Drive sign-in failed: %s", e.what());
        message = unexpected(e.what());
    } catch (...) {
        qCWarning(lcConnectWorker, "Google Drive sign-in failed with an unknown exception");
        message = unexpected("unknown failure");
    }
    if (email) emit success(*email);
    else emit error(message);
}

ElevenLabsValidateWorker::ElevenLabsValidateWorker(QString api_key, QObject *parent)
    : QThread(parent), api_key_(std::move(api_key)) {}

// A value the check did not return gets no entry at all, so a reader must test for the key and not
// take a missing count as 0. The casts fix the stored type to qint64.
QVariantMap ElevenLabsValidateWorker::summary(const elevenlabs::KeyCheck &check) {
    QVariantMap out;
    out.insert(QStringLiteral("scoped"), check.scoped);
    if (check.tier) out.insert(QStringLiteral("tier"), *check.tier);
    if (check.character_count) out.insert(QStringLiteral("character_count"), qint64(*check.character_count));
    if (check.character_limit) out.insert(QStringLiteral("character_limit"), qint64(*check.character_limit));
    return out;
}

void ElevenLabsValidateWorker::run() {
    std::optional<QVariantMap> result;
    QString message;
    try {
        const Result<elevenlabs::KeyCheck> r =
            elevenlabs::validate_api_key(api_key_, elevenlabs::KEY_CHECK_TIMEOUT_S, api_root_);
        // A key limited in scope also ends in success as long as the check returned a value; the
        // receiver learns of the limit from the "scoped" entry.
        if (r) result = summary(r.value());
        else message = r.error();
    } catch (const std::exception &e) {
        qCWarning(lcConnectWorker, "ElevenLabs key check failed: %s", e.what());
        message = unexpected(e.what());
    } catch (...) {
        qCWarning(lcConnectWorker, "ElevenLabs key check failed with an unknown exception");
        message = unexpected("unknown failure");
    }
    if (result) emit success(*result);
    else emit error(message);
}

} // namespace qv
