/*
 * Holds three export threads that share a pattern: inputs are moved in at construction, run() does
 * the work through the core export code, and signals carry progress and the outcome. The package
 * export ends with a result or an error and stays silent once cancelled. The combined export
 * gathers successes, errors and notices and reports them together, while the stereo mix export
 * reports a summary with the songs that failed.
 */
#include "gui/workers/library_export_workers.h"

#include "core/export/export_targets.h"
#include "core/export/stereo_mix_renderer.h"
#include "core/library/library_export.h"
#include "core/store/state_manager.h"
#include "core/util/clock.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <exception>

Q_LOGGING_CATEGORY(lcLibraryExport, "library.export")

namespace qv {

ExportWorker::ExportWorker(St4bCompiler compiler, QStringList paths, St4bConfig version_config,
                           std::optional<QString> base_backup_path, QString export_mode, QObject *parent)
    : QThread(parent), song_paths(std::move(paths)), mode(std::move(export_mode)), compiler_(std::move(compiler)),
      config_(std::move(version_config)), base_(std::move(base_backup_path)) {}

// The cancel flag is read at the start, before each progress report and before the outcome, so a
// cancelled run ends without a signal.
void ExportWorker::run() {
    if (cancelled_) return;
    try {
        // Songs never rendered have nothing to pack; with none rendered the
        // package would be empty, so nothing is written.
        QStringList unrendered;
        for (const QString &p : song_paths)
            if (!QFileInfo::exists(QDir(p).filePath(ProjectManager::MANIFEST_FILENAME)))
                unrendered << song_folder_title(p);
        // Stops only when every song is unrendered: with three songs, one or two missing still go
        // on to the compiler. The empty list is excluded because 0 == 0 would otherwise report an
        // error that names no song.
        if (!song_paths.isEmpty() && unrendered.size() == song_paths.size()) {
            if (!cancelled_)
                emit error_occurred(QStringLiteral("None of the songs has been exported yet, so there is "
                                                   "nothing to package: %1")
                                        .arg(unrendered.join(QStringLiteral(", "))));
            return;
        }
        const QString stamp = export_stamp(app_clock().now().toLocalTime());
        const QString exports = compiler_.pm.exports_path;
        const PackageProgress progress = [this](int current, int total, const QString &item, const QString &status) {
            if (!cancelled_) emit progress_updated(current, total, item, status);
        };
        // Only a starting value; each of the three branches below replaces it.
        Result<QString> written = fail(QString());
        QStringList left_out;
        // A merge needs a base package. Without one, and for any other mode text, the last branch
        // writes a plain backup.
        if (mode == QStringLiteral("song_share")) {
            // A second export in the same minute gets a name of its own.
            written = compiler_.compile_song_share(song_paths, config_,
                                                   free_file_name(exports, "songs_" + stamp, ".st4s"), progress,
                                                   &left_out);
        } else if (mode == QStringLiteral("merge") && base_) {
            written = compiler_.compile_merge_backup(song_paths, config_, *base_,
                                                     free_file_name(exports, "backup_" + stamp, ".st4b"), progress,
                                                     &left_out);
        } else {
            written = compiler_.compile_backup(song_paths, config_,
                                               free_file_name(exports, "backup_" + stamp, ".st4b"), progress,
                                               &left_out);
        }
        // A cancel during the compile leaves its result unreported, be it success or failure.
        if (cancelled_) return;
        QStringList warnings;
        // Songs skipped by the compiler do not fail the export; their titles travel with the
        // finished signal as a warning.
        if (!left_out.isEmpty())
            warnings << QStringLiteral("Left out, never rendered: %1").arg(left_out.join(QStringLiteral(", ")));
        if (written) emit finished(*written, warnings);
        else emit error_occurred(written.error());
    } catch (const std::exception &e) {
        if (!cancelled_) emit error_occurred(QString::fromUtf8(e.what()));
    }
}

// Sharing ownership of the target keeps it alive for as long as this worker holds it.
BatchFormatExportWorker::BatchFormatExportWorker(QStringList paths, QString project_root,
                                                 std::shared_ptr<ExportTarget> target, QString output,
                                                 QString title, QObject *parent)
    : QThread(parent), staging_paths(std::move(paths)), output_path(std::move(output)), set_title(std::move(title)),
      root_(std::move(project_root)), target_(std::move(target)) {}

void BatchFormatExportWorker::run() {
    // Declared outside the try block so that what was gathered before an exception still reaches
    // the final signal.
    QStringList written, errors, notices;
    try {
        const ProjectManager pm(root_);
        std::vector<std::pair<SongModel, qint64>> songs;
        for (const QString &path : staging_paths) {
            QString error;
            // A song that fails to load is noted and skipped, and the others are still combined:
            // with one of four unreadable, three are rendered and `errors` has one entry.
            auto loaded = StateManager::load_project_state(path, false, &error);
            if (!loaded) {
                const QString text = QStringLiteral("%1: %2").arg(QFileInfo(path).fileName(), error);
                qCWarning(lcLibraryExport, "Combined export skips %s", qUtf8Printable(text));
                errors << text;
                continue;
            }
            songs.emplace_back(std::move(loaded->song), loaded->padding_ms);
        }
        // If no song could be loaded there is nothing to render, and the final signal carries just
        // the load errors.
        if (!songs.empty() && target_) {
            auto result = render_set_to_target(songs, pm, *target_, output_path, set_title,
                                               [this](int i, int n, const QString &label) { emit progress(i, n, label); },
                                               {}, &notices);
            if (result) {
                written << *result;
            } else {
                qCWarning(lcLibraryExport, "Combined export failed: %s", qUtf8Printable(result.error()));
                errors << result.error();
            }
        }
    } catch (const std::exception &e) {
        errors << QString::fromUtf8(e.what());
    }
    // Sent on success, partial success and a caught exception alike, so receivers must look at the
    // lists to tell them apart.
    emit done(written, errors, notices);
}

BatchStereoMixWorker::BatchStereoMixWorker(ProjectManager project_manager, QStringList folders,
                                           StereoMixChoices mix_choices, QObject *parent)
    : QThread(parent), staging_folders(std::move(folders)), choices(std::move(mix_choices)),
      pm_(std::move(project_manager)) {}

// For 12 mixes, 3 songs and 1 failure this gives "Rendered 12 stereo mix(es) for 3 song(s); 1
// song(s) produced nothing". The second part is dropped when there are no failures.
QString BatchStereoMixWorker::summary_text(int written, int songs_done, int failures) {
    QString s = QStringLiteral("Rendered %1 stereo mix(es) for %2 song(s)").arg(written).arg(songs_done);
    if (failures > 0) s += QStringLiteral("; %1 song(s) produced nothing").arg(failures);
    return s;
}

void BatchStereoMixWorker::run() {
    try {
        const BatchMixResult result = batch_render_stereo_mixes(
            pm_, staging_folders, choices.use_saved, choices.include_band, choices.include_all_in, choices.format,
            choices.out_root, choices.routing,
            [this](int step, int total, const QString &item, const QString &status) {
                emit progress_updated(step, total, item, status);
            });
        QList<QPair<QString, QString>> failures;
        for (const BatchMixFailure &f : result.failures) failures.append({f.title, f.reason});
        // Relies on at most one failure entry per folder: 4 folders with 1 failure count as 3
        // songs done.
        const int done = int(staging_folders.size()) - int(failures.size());
        emit finished_signal(summary_text(int(result.written.size()), done, int(failures.size())), failures);
    } catch (const std::exception &e) {
        // An exception replaces the summary altogether, so mixes finished before it are not
        // counted in any signal.
        emit error_signal(QString::fromUtf8(e.what()));
    }
}

} // namespace qv
