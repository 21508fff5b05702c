#pragma once
// Fetches a provider's model list off the GUI thread for the model picker.
// It runs on a long-lived worker thread, not on a thread of the dialog: a
// dialog closed during a slow fetch only loses its connections, and the
// fetch ends on its own without anything being destroyed under it.
#include "core/ai/model_catalogue.h"
#include "core/util/worker_thread.h"

#include <QMetaType>
#include <QString>
#include <functional>

namespace qv {

class ModelsFetchWorker : public HostedWorker {
    Q_OBJECT
public:
    using FetchFn = std::function<ModelsResult()>;

    // `rich`: OpenRouter's catalogue; else `base_url` + "/models" with the
    // key as a bearer token (never over plain http to another machine).
    ModelsFetchWorker(bool rich, QString base_url, QString api_key);

    // The key is the account's access token: it goes only to the account
    // service, any other address is refused without a request.
    void set_account_token(bool on) { account_token_ = on; }
    // Seams: where the rich catalogue is read, or the whole fetch replaced.
    void set_sources(CatalogueSources sources) { sources_ = std::move(sources); }
    void set_fetch(FetchFn fetch) { fetch_ = std::move(fetch); }

    void run() override;

signals:
    void loaded(const qv::ModelList &models);
    void failed(const QString &message);

private:
    ModelsResult fetch() const;

    bool rich_;
    QString base_url_;
    QString api_key_;
    bool account_token_ = false;
    CatalogueSources sources_;
    FetchFn fetch_;
};

// The thread model-list fetches run on, shut down when the application quits.
WorkerThread &model_list_workers();

} // namespace qv

Q_DECLARE_METATYPE(qv::ModelList)
