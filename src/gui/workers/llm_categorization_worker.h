#pragma once
// One track categorisation on a thread of its own: the file names go to the
// language-model categoriser in one chat call and the answer comes back by
// queued signal. The worker holds its own copies of the key, the model and
// the names and touches nothing else; every run ends with one `finished`.
#include "core/ai/llm_categorizer.h"
#include "core/util/result.h"

#include <QMetaType>
#include <QStringList>
#include <QThread>

#include <functional>
#include <vector>

namespace qv {

class LLMCategorizationWorker : public QThread {
    Q_OBJECT
public:
    using Categorize = std::function<Result<std::vector<TrackCategorization>>(
        const QString &api_key, const QString &model, const QStringList &filenames)>;

    // `token`: the song the names belong to, read back by the receiver.
    LLMCategorizationWorker(QString api_key, QString model, QStringList filenames, quint64 token = 0,
                            QObject *parent = nullptr);

    // Replaces the categoriser call before start() (tests); default: one
    // chat call through LLMCategorizer.
    void set_categorize(Categorize fn) { categorize_ = std::move(fn); }
    quint64 token() const { return token_; }

    const QString api_key;
    const QString model;
    const QStringList filenames;

signals:
    void progress_updated(const QString &text);
    // Empty error on success; distinct from the thread's own end notice.
    void finished(const std::vector<qv::TrackCategorization> &results, const QString &error);

protected:
    void run() override;

private:
    quint64 token_;
    Categorize categorize_;
};

} // namespace qv

Q_DECLARE_METATYPE(std::vector<qv::TrackCategorization>)
