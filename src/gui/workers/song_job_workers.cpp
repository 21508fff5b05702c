/*
 * Each worker here wraps one blocking core call: it checks what it was given, forwards the call's
 * progress as signals and turns the returned status into a result signal. All the runs go through
 * one guard that converts exceptions into the worker's error signal. Separation is the one job
 * that can be cancelled, and it also settles the fate of the stems and the folder before it
 * reports. The other three work on the song copy and pre-roll held by their shared base, and word
 * their own success messages.
 */
#include "gui/workers/song_job_workers.h"

#include "core/export/export_targets.h"
#include "core/export/stereo_mix_renderer.h"
#include "core/plugins/export_target.h"
#include "core/separation/split_folder.h"

#include <QLoggingCategory>

namespace qv {

Q_LOGGING_CATEGORY(lcSongJobs, "workers.song_jobs")

namespace {

// Runs one job; an exception that escapes it becomes the error text.
template <typename Job, typename OnError>
void guarded(Job &&job, OnError &&on_error) {
    // A return inside the job leaves just the job's lambda. The error handler runs outside this
    // try block, so it must not throw itself.
    try {
        job();
    } catch (const std::exception &e) {
        on_error(QStringLiteral("Unexpected error: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        on_error(QStringLiteral("Unexpected error: unknown"));
    }
}

} // namespace

SeparationWorker::SeparationWorker(std::shared_ptr<Separator> separator, QString audio_file, QString output_folder,
                                   bool owns_folder)
    : separator_(std::move(separator)), audio_file_(std::move(audio_file)), output_folder_(std::move(output_folder)),
      owns_folder_(owns_folder) {
    qRegisterMetaType<qv::SeparationResult>();
}

void SeparationWorker::run() {
    // Serves both the job and the guard, so a returned error and an exception are logged alike. It
    // also runs when there is no separator, hence the null test before the backend name is asked
    // for; "?" stands in for a missing or empty name.
    const auto report_error = [this](const QString &text) {
        qCWarning(lcSongJobs, "Stem separation failed (%s backend) for %s",
                  qUtf8Printable(separator_ && !separator_->backend().isEmpty() ? separator_->backend()
                                                                               : QStringLiteral("?")),
                  qUtf8Printable(audio_file_));
        emit error(text);
    };
    guarded(
        [&] {
            if (!separator_) {
                report_error(QStringLiteral("No stem separator is available."));
                return;
            }
            // The separator gets the address of the stop flag, so a cancel() made during this call
            // can reach it.
            Result<SeparationResult> r = separator_->separate(
                audio_file_, output_folder_, [this](double f, const QString &m) { emit progress(f, m); }, &stop_);
            // One look at the flag decides: a stop that comes later finds the
            // result already on its way (its receiver drops what it does not
            // want), never stems kept with nothing said of them.
            const bool stopped = stop_.load();
            // Stopped after its last look at the flag, the job still wrote: that goes too.
            if (stopped && r) remove_stems(r->stems);
            // Left empty, the folder made for the job goes (one that is not stays);
            // one whose stems are handed on is the song's from now on.
            if (owns_folder_) {
                // The stems of a stopped job must be gone by now, because the folder is removed
                // only if empty. On success the folder is released before the result is emitted,
                // so the receiver never gets stems in a folder still tied to the job.
                if (stopped || !r) remove_split_folder_if_empty(output_folder_);
                else release_split_folder(output_folder_);
            }
            // This also silences an error, including one that the stop itself brought about.
            if (stopped) return;
            if (r) emit finished_ok(*r);
            else report_error(r.error());
        },
        report_error);
}

AudioProcessingWorker::AudioProcessingWorker(AudioProcessor processor, SongModel song, qint64 pre_roll_ms)
    : SongJobWorker(std::move(song), pre_roll_ms) {
    // A std::function copies what it holds; through the shared pointer, copies of the render use
    // one processor. The pointer also lets the lambda, whose captures are const, call the
    // processor as a mutable object.
    auto shared = std::make_shared<AudioProcessor>(std::move(processor));
    render_ = [shared](SongModel &s, qint64 pre_roll, const RenderProgress &progress) {
        return shared->process_song(s, pre_roll, progress);
    };
}

AudioProcessingWorker::AudioProcessingWorker(Render render, SongModel song, qint64 pre_roll_ms)
    : SongJobWorker(std::move(song), pre_roll_ms), render_(std::move(render)) {}

void AudioProcessingWorker::run() {
    guarded(
        [&] {
            // Calling an empty std::function would throw bad_function_call, and the user would get
            // the guard's general text instead of this one.
            if (!render_) {
                emit error_signal(QStringLiteral("No render is available."));
                return;
            }
            // The render gets the song by mutable reference, so whatever it changes lands in the
            // worker's copy and not in the caller's song.
            const Status done = render_(
                song_, pre_roll_ms_, [this](int step, int total, const QString &item, const QString &status) {
                    emit progress_updated(step, total, item, status);
                });
            if (done) emit finished_signal(QStringLiteral("Song '") + song_.title + QStringLiteral("' processed successfully."));
            else emit error_signal(done.error());
        },
        [this](const QString &text) { emit error_signal(text); });
}

MultiFormatExportWorker::MultiFormatExportWorker(SongModel song, qint64 pre_roll_ms, ProjectManager project_manager,
                                                 std::shared_ptr<const ExportTarget> target, QString output_path)
    : SongJobWorker(std::move(song), pre_roll_ms), project_manager_(std::move(project_manager)),
      target_(std::move(target)), output_path_(std::move(output_path)) {}

void MultiFormatExportWorker::run() {
    guarded(
        [&] {
            // This must come before the target is dereferenced below: a null pointer there is
            // undefined behaviour, not an exception the guard could catch.
            if (!target_) {
                emit error_signal(QStringLiteral("No export target was chosen."));
                return;
            }
            // Filled by the export through the pointer. With two notices the success message is
            // the returned text, a blank line, then one notice per line; with none it is the
            // returned text alone.
            QStringList notices;
            // The export reports named stages without step counts, so progress goes out with 0 of
            // 0 and a receiver must not divide by the total.
            Result<QString> written = render_to_target(
                song_, pre_roll_ms_, project_manager_, *target_, output_path_,
                [this](const QString &stage, const QString &status) { emit progress_updated(0, 0, stage, status); },
                {}, &notices);
            // What was kept of the user's is told beside where the export went.
            if (written) emit finished_signal(notices.isEmpty() ? *written : *written + QStringLiteral("\n\n") + notices.join(QLatin1Char('\n')));
            else emit error_signal(written.error());
        },
        [this](const QString &text) { emit error_signal(text); });
}

StereoMixWorker::StereoMixWorker(AudioProcessor processor, SongModel song, StereoMixConfig settings,
                                 QString output_folder, qint64 pre_roll_ms)
    : SongJobWorker(std::move(song), pre_roll_ms), processor_(std::move(processor)), settings_(std::move(settings)),
      output_folder_(std::move(output_folder)) {}

void StereoMixWorker::run() {
    guarded(
        [&] {
            // Success may still bring an empty list, so there are three outcomes: a failed call
            // gives its own error, an empty list is reported as an error too, and three files give
            // "Exported 3 stereo mix(es) to" and the folder.
            Result<QStringList> files = render_stereo_mixes(
                processor_, song_, settings_, output_folder_, pre_roll_ms_,
                [this](int step, int total, const QString &item, const QString &status) {
                    emit progress_updated(step, total, item, status);
                });
            if (!files) emit error_signal(files.error());
            else if (files->isEmpty()) emit error_signal(QStringLiteral("No stereo mixes were written (all mixes empty?)"));
            else
                emit finished_signal(QStringLiteral("Exported ") + QString::number(files->size()) +
                                     QStringLiteral(" stereo mix(es) to ") + output_folder_);
        },
        [this](const QString &text) { emit error_signal(text); });
}

} // namespace qv
