/*
 * Chooses one of three ways to get a model list, runs it on the hosting thread and reports the
 * list or an error text. The choice and the account-token check sit in one const method, while the
 * run method turns exceptions into error texts. Fetches share one lazily made thread.
 */
#include "gui/workers/models_fetch_worker.h"

#include "core/net/account_client.h"
#include "core/util/service.h"

#include <QLoggingCategory>
#include <QUrl>
#include <exception>
#include <optional>

Q_LOGGING_CATEGORY(lcModelsFetch, "model_picker")

namespace qv {

ModelsFetchWorker::ModelsFetchWorker(bool rich, QString base_url, QString api_key)
    : rich_(rich), base_url_(std::move(base_url)), api_key_(std::move(api_key)) {
    qRegisterMetaType<qv::ModelList>();
}

ModelsResult ModelsFetchWorker::fetch() const {
    if (fetch_) return fetch_();
    if (rich_) return fetch_catalogue(CATALOGUE_TIMEOUT_S, sources_);
    // Checked before any request is made. An empty key holds no session to leak, so it passes, and
    // the message names just the host of the refused address.
    if (account_token_ && !api_key_.isEmpty() && !is_account_service_url(base_url_))
        return fail(QStringLiteral("Refusing to send your Quivolt session to %1: it is not the Quivolt service.")
                        .arg(QUrl(base_url_.trimmed()).host()));
    return fetch_simple_models(base_url_, api_key_);
}

void ModelsFetchWorker::run() {
    std::optional<ModelList> models;
    QString error;
    try {
        ModelsResult r = fetch();
        if (r) models = std::move(r).value();
        else error = r.error();
    } catch (const std::exception &e) {
        qCWarning(lcModelsFetch, "Model list fetch failed: %s", e.what());
        error = QStringLiteral("Unexpected error: ") + QString::fromUtf8(e.what());
    } catch (...) {
        qCWarning(lcModelsFetch, "Model list fetch failed with an unknown exception");
        error = QStringLiteral("Unexpected error: unknown failure");
    }
    // Emitting outside the try block keeps an exception from a directly connected slot from
    // causing a second signal.
    if (models) emit loaded(*models);
    else emit failed(error);
}

WorkerThread &model_list_workers() {
    // Made on first use and never deleted, so static destruction at exit does not touch it.
    static auto *s = new Service<WorkerThread>(
        [] { return make_app_worker_thread(QStringLiteral("ModelLists")); }, ServiceThread::Gui);
    return *s->get();
}

} // namespace qv
