#pragma once
// The workbench's long song jobs, one thread per job: stem separation of one
// file, the song render, an export to another format, and stereo mixes.
// Each is made on the GUI thread with its own copies, reports progress and
// then exactly one result signal (success or error), queued to the GUI thread;
// a separation cancelled reports nothing.
#include "core/export/audio_processor.h"
#include "core/model/song_model.h"
#include "core/model/stereo_mix.h"
#include "core/separation/separator.h"
#include "core/store/project_manager.h"

#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

namespace qv {

class ExportTarget;

class SeparationWorker : public QThread {
    Q_OBJECT
public:
    // `owns_folder`: the output folder was made for this job alone, and goes
    // with it when the job leaves nothing there.
    SeparationWorker(std::shared_ptr<Separator> separator, QString audio_file, QString output_folder,
                     bool owns_folder = false);

    // The job is no longer wanted: it stops where it can and leaves no stem
    // behind; nothing more is reported. Any thread.
    Q_INVOKABLE void cancel() { stop_ = true; }

signals:
    void progress(double fraction, const QString &message);
    void finished_ok(const qv::SeparationResult &result);
    void error(const QString &text);

protected:
    void run() override;

private:
    std::shared_ptr<Separator> separator_;
    QString audio_file_;
    QString output_folder_;
    bool owns_folder_ = false;
    std::atomic<bool> stop_{false};
};

// Shared shape of the song-copy jobs: one deep copy of the song, a pre-roll,
// and step progress followed by exactly one finished or error signal.
class SongJobWorker : public QThread {
    Q_OBJECT
public:
    SongJobWorker(SongModel song, qint64 pre_roll_ms) : song_(std::move(song)), pre_roll_ms_(pre_roll_ms) {}

signals:
    void progress_updated(int current, int total, const QString &item, const QString &status);
    void finished_signal(const QString &message);
    void error_signal(const QString &text);

protected:
    SongModel song_;
    qint64 pre_roll_ms_;
};

class AudioProcessingWorker : public SongJobWorker {
    Q_OBJECT
public:
    // The render of the worker's song copy, run on the worker thread.
    using Render = std::function<Status(SongModel &song, qint64 pre_roll_ms, const RenderProgress &progress)>;
    // `song` is the worker's own deep copy.
    AudioProcessingWorker(AudioProcessor processor, SongModel song, qint64 pre_roll_ms);
    AudioProcessingWorker(Render render, SongModel song, qint64 pre_roll_ms);

protected:
    void run() override;

private:
    Render render_;
};

class MultiFormatExportWorker : public SongJobWorker {
    Q_OBJECT
public:
    MultiFormatExportWorker(SongModel song, qint64 pre_roll_ms, ProjectManager project_manager,
                            std::shared_ptr<const ExportTarget> target, QString output_path);

protected:
    void run() override;

private:
    ProjectManager project_manager_;
    std::shared_ptr<const ExportTarget> target_;
    QString output_path_;
};

class StereoMixWorker : public SongJobWorker {
    Q_OBJECT
public:
    StereoMixWorker(AudioProcessor processor, SongModel song, StereoMixConfig settings, QString output_folder,
                    qint64 pre_roll_ms);

protected:
    void run() override;

private:
    AudioProcessor processor_;
    StereoMixConfig settings_;
    QString output_folder_;
};

} // namespace qv

Q_DECLARE_METATYPE(qv::SeparationResult)
