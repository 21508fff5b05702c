#pragma once
// The worker threads of the export diagnostics windows. Each is built with
// copies of the paths it needs, touches no widget, reports only through its
// signals (queued to the GUI thread) and ends with exactly one end signal
// (`done` or `finished_all`). An error escaping the work is turned into a
// result, so the windows never see an exception.
#include "core/audio/audio_segment.h"
#include "core/audio/float_audio.h"
#include "core/export/audio_processor.h"
#include "core/export/export_audit.h"
#include "core/export/export_repair.h"
#include "core/model/track_model.h"

#include <QMetaType>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>
#include <optional>

namespace qv {

// The outcome of one analysis: the audit, or the error that stopped it
// (then the audit holds only the song name, taken from the folder, and the
// folder).
struct DiagAnalysis {
    ExportAnalysis analysis;
    QString error;  // "_error"
    bool failed() const { return !error.isEmpty(); }
};

// One decoded staged file, ready for the engine: the segment and its samples
// at the audition rate.
struct DiagAudio {
    AudioSegment segment;
    SharedFloatAudio samples;
    qint64 length_ms = 0;
};

inline constexpr int DIAG_SAMPLE_RATE = 44100;
inline constexpr int DIAG_CHANNELS = 2;

// The minimal track record the audition hands to the engine: the file's base
// name as id, played from offset 0 as StageRizod plays it.
struct _DiagTrack {
    QString id;
    qint64 initial_offset_ms = 0;
    TrackModel to_track() const;
};

// The work itself; tests replace it (an empty member means the real one).
struct DiagnosticsWork {
    std::function<Result<ExportAnalysis>(const QString &folder, const QString &cache_dir, PeakCache *cache,
                                         bool deep)>
        analyze;
    std::function<Result<ReexportResult>(const QString &folder, const QString &project_root,
                                         const std::optional<QString> &download_dir, const RenderProgress &progress)>
        reexport;
};
void set_diagnostics_work(DiagnosticsWork work);

class _AnalyzeWorker : public QThread {
    Q_OBJECT
public:
    _AnalyzeWorker(QString folder, QString cache_dir, bool deep, QObject *parent = nullptr);
    QString folder() const { return folder_; }

signals:
    void done(const qv::DiagAnalysis &result);

protected:
    void run() override;

private:
    QString folder_, cache_dir_;
    bool deep_;
};

class _ReexportWorker : public QThread {
    Q_OBJECT
public:
    _ReexportWorker(QString folder, QString project_root, QObject *parent = nullptr);
    QString folder() const { return folder_; }

signals:
    void step(int current, int total, const QString &item);
    void done(const qv::ReexportResult &result);

protected:
    void run() override;

private:
    QString folder_, project_root_;
};

class _MassScanWorker : public QThread {
    Q_OBJECT
public:
    _MassScanWorker(QStringList folders, QString cache_dir, QObject *parent = nullptr);
    // Read before each folder: the folder in progress is finished first.
    Q_INVOKABLE void cancel() { cancelled_ = true; }

signals:
    void progress(int number, int total, const QString &folder_name);
    void song_done(const qv::DiagAnalysis &result);
    void finished_all();

protected:
    void run() override;

private:
    QStringList folders_;
    QString cache_dir_;
    std::atomic<bool> cancelled_{false};
};

class _AudioLoadWorker : public QThread {
    Q_OBJECT
public:
    explicit _AudioLoadWorker(QStringList files, QObject *parent = nullptr);
    // Read before each file.
    Q_INVOKABLE void cancel() { cancelled_ = true; }

signals:
    void loaded(const QString &file_name, const qv::DiagAudio &audio);
    void failed(const QString &file_name, const QString &error);
    void finished_all();

protected:
    void run() override;

private:
    QStringList files_;
    std::atomic<bool> cancelled_{false};
};

} // namespace qv

Q_DECLARE_METATYPE(qv::DiagAnalysis)
Q_DECLARE_METATYPE(qv::DiagAudio)
Q_DECLARE_METATYPE(qv::ReexportResult)
