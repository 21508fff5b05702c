#pragma once
// Auto Categorize: the active language model proposes a role for every
// track from its file name, on a worker as a background task after the
// credit confirmation, and the answer lands as one undoable change of roles.
// One run at a time; a run's result only ever touches the song it was
// started for. GUI thread only.
#include "core/ai/llm_categorizer.h"
#include "gui/workers/llm_categorization_worker.h"

#include <QObject>
#include <QString>

#include <vector>

namespace qv {

class WorkbenchWidget;

class WorkbenchCategorize : public QObject {
    Q_OBJECT
public:
    explicit WorkbenchCategorize(WorkbenchWidget &wb);

    // Replaces the categoriser call of every worker started here (tests).
    LLMCategorizationWorker::Categorize categorize;

    LLMCategorizationWorker *_categorize_worker = nullptr;
    QString _categorize_task_id;  // empty: no task known

    bool running() const { return _categorize_worker != nullptr; }

public slots:
    // The button shows with "enable_llm_categorization" on and a provider key.
    void _update_auto_categorize_visibility();
    void _auto_categorize_tracks();
    void _on_categorize_progress(const QString &text);
    void _on_categorize_finished(const std::vector<qv::TrackCategorization> &results, const QString &error);

private:
    // The roles of the loaded song from the results; the number changed.
    int apply_roles(const std::vector<TrackCategorization> &results);
    void release_worker();

    WorkbenchWidget &wb_;
};

} // namespace qv
