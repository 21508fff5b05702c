/*
 * Makes one call through a replaceable function and folds its three outcomes, a value, an error or
 * an exception, into the two arguments of a single signal.
 */
#include "gui/workers/llm_categorization_worker.h"

#include <exception>

namespace qv {

LLMCategorizationWorker::LLMCategorizationWorker(QString key, QString model_name, QStringList names, quint64 token,
                                                 QObject *parent)
    : QThread(parent), api_key(std::move(key)), model(std::move(model_name)), filenames(std::move(names)),
      token_(token) {
    // A queued signal can carry only a registered metatype, so this must precede the first emit.
    qRegisterMetaType<std::vector<TrackCategorization>>();
    categorize_ = [](const QString &k, const QString &m, const QStringList &f) {
        return LLMCategorizer(k, m).categorize_tracks(f);
    };
}

void LLMCategorizationWorker::run() {
    // Nothing may escape the thread: every outcome is one finished.
    try {
        emit progress_updated(QStringLiteral("Sending to LLM..."));
        Result<std::vector<TrackCategorization>> out = categorize_(api_key, model, filenames);
        // Failure travels as an empty list with its text; the receiver tells the outcomes apart by
        // the error argument.
        if (!out) {
            emit finished({}, out.error());
            return;
        }
        emit finished(*out, QString());
    } catch (const std::exception &e) {
        emit finished({}, QString::fromUtf8(e.what()));
    } catch (...) {
        emit finished({}, QStringLiteral("Unknown error"));
    }
}

} // namespace qv
