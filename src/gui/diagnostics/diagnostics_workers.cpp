/*
 * Does the slow work of the export diagnostics on separate threads: analysing one staged folder,
 * re-exporting it, scanning a list of folders and decoding staged files for playback. Both
 * analysing workers go through analysis_of, which calls the replaced or the real function and
 * folds errors and exceptions into a DiagAnalysis. The replaceable work sits in one process-wide
 * slot behind work_mutex and is copied when a job needs it. The constructors register the signal
 * payload types, so a worker can be connected and started straight away.
 */
#include "gui/diagnostics/diagnostics_workers.h"

#include "core/audio/audio_codec.h"
#include "core/engine/audio_engine.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutex>

#include <exception>

Q_LOGGING_CATEGORY(lcDiagWorkers, "diagnostics.workers")

namespace qv {
namespace {

QMutex work_mutex;

// Callers hold work_mutex while they use the reference; the static itself is built on first use.
DiagnosticsWork &work_slot() {
    static DiagnosticsWork work;
    return work;
}

DiagnosticsWork current_work() {
    // The copy is made under the lock and used after its release, so a long analysis does not
    // block set_diagnostics_work, and replacing the work meanwhile leaves the running call
    // untouched.
    QMutexLocker lock(&work_mutex);
    return work_slot();
}

Result<ExportAnalysis> run_analysis(const QString &folder, const QString &cache_dir, PeakCache *cache, bool deep) {
    const DiagnosticsWork work = current_work();
    if (work.analyze) return work.analyze(folder, cache_dir, cache, deep);
    return analyze_export(folder, cache_dir, cache, deep);
}

// failed() looks at nothing but whether the error text is empty, so an empty message becomes
// "unknown error"; left empty, the failure would read as a success.
DiagAnalysis failed_analysis(const QString &folder, const QString &error) {
    DiagAnalysis out;
    out.analysis.song_name = QFileInfo(folder).fileName();
    out.analysis.staging_path = folder;
    out.error = error.isEmpty() ? QStringLiteral("unknown error") : error;
    return out;
}

// An analysis whose escaping error is turned into a result.
DiagAnalysis analysis_of(const QString &folder, const QString &cache_dir, PeakCache *cache, bool deep) {
    try {
        Result<ExportAnalysis> r = run_analysis(folder, cache_dir, cache, deep);
        if (r.ok()) return DiagAnalysis{std::move(r.value()), QString()};
        return failed_analysis(folder, r.error());
    } catch (const std::exception &e) {
        return failed_analysis(folder, QString::fromUtf8(e.what()));
    } catch (...) {
        return failed_analysis(folder, QString());
    }
}

void register_types() {
    // A signal queued to another thread stores copies of its arguments, which Qt can do once their
    // types are registered; registering them again for a further worker is harmless.
    qRegisterMetaType<DiagAnalysis>();
    qRegisterMetaType<DiagAudio>();
    qRegisterMetaType<ReexportResult>();
}

} // namespace

void set_diagnostics_work(DiagnosticsWork work) {
    QMutexLocker lock(&work_mutex);
    work_slot() = std::move(work);
}

TrackModel _DiagTrack::to_track() const {
    TrackModel t(QString(), id, TrackRole::OTHER, 0);
    // The dialog mutes a track by this id, so it must stay equal to the name the dialog captured
    // for its checkbox.
    t.id = id;
    t.initial_offset_ms = initial_offset_ms;
    return t;
}

// ---- analysis ------------------------------------------------------------------

_AnalyzeWorker::_AnalyzeWorker(QString folder, QString cache_dir, bool deep, QObject *parent)
    : QThread(parent), folder_(std::move(folder)), cache_dir_(std::move(cache_dir)), deep_(deep) {
    register_types();
}

void _AnalyzeWorker::run() {
    // No PeakCache is passed, as there is no second folder to share it with; the scan below passes
    // one.
    DiagAnalysis result = analysis_of(folder_, cache_dir_, nullptr, deep_);
    if (result.failed()) qCWarning(lcDiagWorkers, "Analysis failed: %s", qUtf8Printable(result.error));
    emit done(result);
}

// ---- re-export -----------------------------------------------------------------

_ReexportWorker::_ReexportWorker(QString folder, QString project_root, QObject *parent)
    : QThread(parent), folder_(std::move(folder)), project_root_(std::move(project_root)) {
    register_types();
}

void _ReexportWorker::run() {
    ReexportResult result;
    try {
        const DiagnosticsWork work = current_work();
        const QString download = kv_download_path_setting();
        // An empty setting is passed on as no value, so the re-export can tell "not configured"
        // from a path.
        const std::optional<QString> download_dir = download.isEmpty() ? std::nullopt : std::optional(download);
        const RenderProgress progress = [this](int current, int total, const QString &item, const QString &) {
            emit step(current, total, item);
        };
        Result<ReexportResult> r = work.reexport ? work.reexport(folder_, project_root_, download_dir, progress)
                                                 : reexport_song(folder_, project_root_, download_dir, progress);
        if (r.ok()) {
            result = r.value();
        } else {
            qCWarning(lcDiagWorkers, "Re-export failed: %s", qUtf8Printable(r.error()));
            result = {false, QStringLiteral("Re-export failed: %1").arg(r.error())};
        }
    } catch (const std::exception &e) {
        qCWarning(lcDiagWorkers, "Re-export failed: %s", e.what());
        result = {false, QStringLiteral("Re-export failed: %1").arg(QString::fromUtf8(e.what()))};
    } catch (...) {
        qCWarning(lcDiagWorkers, "Re-export failed");
        result = {false, QStringLiteral("Re-export failed: unknown error")};
    }
    // Reached after success, failure and exception alike; the dialog waits for it to enable its
    // buttons again.
    emit done(result);
}

// ---- scan ------------------------------------------------------------------------

_MassScanWorker::_MassScanWorker(QStringList folders, QString cache_dir, QObject *parent)
    : QThread(parent), folders_(std::move(folders)), cache_dir_(std::move(cache_dir)) {
    register_types();
}

void _MassScanWorker::run() {
    PeakCache cache;  // shared by the whole scan, and by nothing else
    const int total = static_cast<int>(folders_.size());
    for (int i = 0; i < total; ++i) {
        // Leaving the loop still leads to finished_all, so a cancelled scan ends with the same
        // signal as a full one.
        if (cancelled_) break;
        const QString &folder = folders_[i];
        // Sent before the work and counted from 1: the third of ten folders is announced as 3 of
        // 10.
        emit progress(i + 1, total, QFileInfo(folder).fileName());
        DiagAnalysis result = analysis_of(folder, cache_dir_, &cache, false);
        if (result.failed()) {
            // A scan row with the error as its problem.
            const QString error = result.error;
            // With the error cleared failed() is false, and the text lives on as the sole problem:
            // "disk full" becomes "analysis error: disk full".
            result.error.clear();
            result.analysis.problems = {QStringLiteral("analysis error: %1").arg(error)};
        }
        emit song_done(result);
    }
    emit finished_all();
}

// ---- audio -----------------------------------------------------------------------

_AudioLoadWorker::_AudioLoadWorker(QStringList files, QObject *parent) : QThread(parent), files_(std::move(files)) {
    register_types();
}

void _AudioLoadWorker::run() {
    for (const QString &file : files_) {
        if (cancelled_) break;
        const QString name = QFileInfo(file).fileName();
        // The try sits inside the loop, so a file that throws costs itself alone and the next one
        // is still decoded.
        try {
            Result<AudioSegment> decoded = decode_audio_file(file);
            if (!decoded.ok()) {
                emit failed(name, decoded.error());
                continue;
            }
            DiagAudio audio;
            audio.segment = decoded.value();
            // Converting to the engine's rate and channel count here keeps that work off the GUI
            // thread.
            audio.samples = AudioEngine::decode_segment(audio.segment, DIAG_SAMPLE_RATE, DIAG_CHANNELS);
            audio.length_ms = audio.segment.length_ms();
            emit loaded(name, audio);
        } catch (const std::exception &e) {
            emit failed(name, QString::fromUtf8(e.what()));
        } catch (...) {
            emit failed(name, QStringLiteral("unknown error"));
        }
    }
    emit finished_all();
}

} // namespace qv
