#include "gui/workbench/workbench_import.h"

#include "core/audio/resample.h"
#include "core/util/safe_name.h"

#include "core/app/breadcrumbs.h"
#include "core/app/task_manager.h"
#include "core/audio/audio_codec.h"
#include "core/audio/segment_floats.h"
#include "core/cloud/mirror_backup.h"
#include "core/components/components.h"
#include "core/dsp/beat_detection.h"
#include "core/engine/playback_engine.h"
#include "core/model/track_role.h"
#include "core/net/credits.h"
#include "core/separation/import_choice.h"
#include "core/separation/split_folder.h"
#include "core/store/role_detector.h"
#include "core/util/atomic_file.h"
#include "core/util/json.h"
#include "gui/dialogs/ml_engine_install_dialog.h"
#include "gui/dialogs/separation_dialog.h"
#include "gui/theme/theme.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/file_dialogs.h"
#include "gui/widgets/notify.h"
#include "gui/workbench/workbench_click.h"
#include "gui/workbench/workbench_markers.h"
#include "gui/workbench/workbench_mixing.h"
#include "gui/workbench/workbench_widget.h"
#include "gui/workbench/workbench_kit.h"
#include "gui/workbench/workbench_loading.h"
#include "gui/workers/song_job_workers.h"
#include "gui/workers/worker_drain.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QScopeGuard>
#include <QSettings>
#include <QThread>
#include <QUuid>

namespace qv {

Q_LOGGING_CATEGORY(lcImport, "workbench.import")

namespace {

constexpr int64_t PLACEHOLDER_FRAMES = 7938000;  // 180 s at 44.1 kHz

QString capitalised(const QString &s) { return s.isEmpty() ? s : s.left(1).toUpper() + s.mid(1); }

QString safe_base_name(const QString &audio_path) {
    return safe_name(QFileInfo(audio_path).completeBaseName(), QStringLiteral("Song"));
}

using cloud::FileStamp;
using cloud::file_stamp;
using cloud::sha256_file;

// Beside a click split's pair, the program's record of what it split and
// what it wrote, so a later import of the same file takes the pair again.
const QString &SPLIT_RECORD = CLICK_SPLIT_RECORD;

ojson stamp_json(const FileStamp &s) { return {{"size", s.size}, {"mtime_ns", s.mtime_ns}}; }

// The source as it is now and the channel taken as the click: what a pair
// is reused for.
std::optional<ojson> split_source(const QString &path, const QString &channel, const std::atomic<bool> &stop) {
    const std::optional<FileStamp> stamp = file_stamp(path);
    if (!stamp || stop) return std::nullopt;
    const Result<QString> hash = sha256_file(path);
    if (!hash) return std::nullopt;
    return ojson{{"source", stamp_json(*stamp)}, {"sha256", hash->toStdString()}, {"channel", channel.toStdString()}};
}

// A pair an earlier split of this source wrote under `separated_root`, when
// both files are still as that split left them.
std::optional<ClickSplit> earlier_split(const QString &separated_root, const QString &audio_path,
                                        const ojson &source) {
    const QString safe = safe_base_name(audio_path);
    const QDir root(separated_root);
    for (const QString &name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numbered = false;
        if (name.startsWith(safe + QLatin1Char(' '))) name.mid(safe.size() + 1).toInt(&numbered);
        if (name != safe && !numbered) continue;
        const QDir dir(root.filePath(name));
        const std::optional<ojson> record = read_json_file(dir.filePath(SPLIT_RECORD));
        if (!record || !record->is_object() || record->value("split", ojson()) != source) continue;
        ClickSplit split{dir.filePath(QStringLiteral("Click.wav")), dir.filePath(QStringLiteral("Music.wav")), {}};
        const auto unchanged = [&](const QString &file, const char *key) {
            const std::optional<FileStamp> now = file_stamp(file);
            return now && record->value(key, ojson()) == stamp_json(*now);
        };
        if (unchanged(split.click_path, "click") && unchanged(split.music_path, "music")) return split;
    }
    return std::nullopt;
}

void record_split(const QString &out, const ojson &source, const ClickSplit &split) {
    const std::optional<FileStamp> click = file_stamp(split.click_path), music = file_stamp(split.music_path);
    if (!click || !music) return;
    const ojson record{{"split", source}, {"click", stamp_json(*click)}, {"music", stamp_json(*music)}};
    if (const Status w = write_file_atomic(QDir(out).filePath(SPLIT_RECORD), dump_json_bytes(record)); !w)
        qCWarning(lcImport, "Could not record the click split in %s: %s", qUtf8Printable(out), qUtf8Printable(w.error()));
}


} // namespace

namespace {

// "Song", then "Song 2", "Song 3", …
QString numbered_folder(const QDir &root, const QString &safe, int n) {
    return root.filePath(n < 2 ? safe : safe + QStringLiteral(" %1").arg(n));
}

} // namespace

Result<QString> reserve_separation_output_folder(const QString &separated_root, const QString &audio_path) {
    const QString safe = safe_base_name(audio_path);
    const QDir root(separated_root);
    if (!QDir().mkpath(separated_root)) return fail(QStringLiteral("Could not create %1").arg(separated_root));
    for (int n = 1;; ++n) {
        const QString candidate = numbered_folder(root, safe, n);
        // Fails on a name that exists: made here means this import's alone.
        if (make_split_folder(root, QFileInfo(candidate).fileName())) return candidate;
        if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink())
            return fail(QStringLiteral("Could not create %1").arg(candidate));
    }
}

WorkbenchImport::WorkbenchImport(WorkbenchWidget &wb) : QObject(&wb), wb_(wb) {
    setObjectName(QStringLiteral("imports"));
    // What splits of a run that was killed left goes at the start.
    QMetaObject::invokeMethod(this, [this] {
        const QString root = QSettings().value(QStringLiteral("project_root")).toString().trimmed();
        if (root.isEmpty()) return;
        _off_window([separated = QDir(root).filePath(QStringLiteral("_Separated"))] {
            remove_unfinished_splits(separated);
        });
    }, Qt::QueuedConnection);
    connect(&wb_, &WorkbenchWidget::tracks_finalised, this, [this] {
        if (!_pending_separation) return;
        if (_pending_separation->token != wb_.song_token()) {
            // Another song was finalised: the import did not go on.
            _drop_pending(std::exchange(_pending_separation, std::nullopt));
            return;
        }
        QMetaObject::invokeMethod(this, [this] { _start_pending_separation(); }, Qt::QueuedConnection);
    });
}

WorkbenchImport::~WorkbenchImport() = default;

void WorkbenchImport::ingest_with_pending(const QStringList &files, const QString &title,
                                          std::optional<PendingSeparation> pending,
                                          std::function<void(bool loading)> outcome) {
    _drop_pending(std::exchange(_pending_separation, std::nullopt));
    // A separation belongs to the ingest that set it, told once its loading
    // began (the library's projects may be looked up first, off this
    // thread): a cancelled library choice or a project opened instead drops it.
    QPointer<WorkbenchImport> self(this);
    wb_.loading->ingest_files(files, title, [self, pending = std::move(pending), outcome = std::move(outcome)](bool loading) mutable {
        // Until then its folder is the caller's, which takes it away with
        // whatever else it made for an import that did not go on.
        if (self && pending && loading && self->wb_.loading_mode() == QLatin1String("ingest")) {
            pending->token = self->wb_.song_token();
            self->_drop_pending(std::exchange(self->_pending_separation, std::move(pending)));
        }
        if (outcome) outcome(loading);
    });
}

void WorkbenchImport::_off_window(std::function<void()> job) {
    if (QThread::currentThread() == qApp->thread() && !wb_.is_shut_down()) wb_.run_background(std::move(job));
    else job();
}

void WorkbenchImport::_remove_folder_once_empty(const QString &dir) {
    _off_window([dir] { remove_split_folder_if_empty(dir); });
}

void WorkbenchImport::_drop_pending(std::optional<PendingSeparation> pending) {
    if (pending && pending->owns_folder) _remove_folder_once_empty(pending->output_folder);
}

void WorkbenchImport::clear_for_new_song() {
    _drop_pending(std::exchange(_pending_separation, std::nullopt));
    // Stopped, the worker takes back what it wrote; a result it already sent
    // is dropped as it arrives.
    if (_separation_worker) release_threads({std::exchange(_separation_worker, nullptr)}, 0);
    _separation_lane_ids.clear();
}

void WorkbenchImport::separate_song(const QString &audio_path) {
    const QString root = QSettings().value(QStringLiteral("project_root")).toString().trimmed();
    if (root.isEmpty()) {
        error_dialog(&wb_, QStringLiteral("Error"), QStringLiteral("Set Project Root in Settings first."));
        return;
    }
    QString path = audio_path;
    if (path.isEmpty()) {
        path = choose_open_file(&wb_, QStringLiteral("Choose a song to import"), QDir::homePath(),
                                QString::fromLatin1(WorkbenchWidget::AUDIO_FILE_FILTER));
        if (path.isEmpty()) return;
    }
    breadcrumb(QStringLiteral("song.import"), QStringLiteral("single-file import chosen"));

    // The dialog opens at once: its length, and later the click hint, come
    // from a probe and one decode on the pool, which the click split reuses.
    SeparationChoiceOptions options;
    options.default_mode = separation_mode();
    options.cloud_signed_in = credits_ai_enabled();
    if (options.cloud_signed_in) options.cloud_balance = cached_balance();
    options.cloud_max_seconds = int(separate_max_seconds());
    if (engine_installed) options.engine_installed = engine_installed();
    SeparationChoiceDialog dialog(path, &wb_, options);
    auto read = std::make_shared<SongFileRead>();
    // A read a click split took over is the split's to stop.
    if (const auto earlier = song_read_.lock(); earlier && !earlier->split_owned) earlier->stop = true;
    song_read_ = read;
    _read_song_file(path, read, &dialog);
    // However the import ends here, the read stops unless the click split takes it.
    bool split_takes_read = false;
    const auto stop_read = qScopeGuard([&] {
        if (!split_takes_read) read->stop = true;
    });
    if (run_dialog(dialog) != QDialog::Accepted || dialog.choice().isEmpty()) return;

    const QString title = QFileInfo(path).completeBaseName();
    const QString choice = dialog.choice();
    if (choice == QLatin1String(OPEN_ONLY)) {
        ingest_with_pending({path}, title, std::nullopt);
        return;
    }
    const std::optional<QString> backend = dialog.stem_split_backend();
    std::shared_ptr<Separator> separator;
    if (backend) {
        if (*backend == QLatin1String(MODE_LOCAL)) {
            const bool installed = engine_installed ? engine_installed() : ml_engine::deps_installed();
            if (!installed) {
                bool accepted = false;
                if (offer_engine_install) {
                    accepted = offer_engine_install();
                } else {
                    MlEngineInstallDialog install(&wb_);
                    accepted = run_dialog(install) == QDialog::Accepted;
                }
                if (!accepted) return;
            }
        }
        set_separation_mode(*backend);
        SeparatorChoice got = separator_source ? separator_source(*backend) : get_separator(*backend);
        if (!got.separator) {
            error_dialog(&wb_, QStringLiteral("Stem splitting unavailable"), got.reason);
            return;
        }
        separator = std::move(got.separator);
    }
    const QString separated = QDir(root).filePath(QStringLiteral("_Separated"));
    if (choice == QLatin1String(CLICK_SPLIT)) {
        // Made now, not once the file is read: a split of a file of the same
        // name chosen meanwhile takes the next name instead of this folder.
        const Result<QString> out = reserve_separation_output_folder(separated, path);
        if (!out) {
            qCWarning(lcImport, "Click split failed: %s", qUtf8Printable(out.error()));
            error_dialog(&wb_, QStringLiteral("Couldn't split the click track"), out.error());
            return;
        }
        split_takes_read = true;
        _start_click_split(path, dialog.click_channel(), *out, title, std::move(separator), read);
        return;
    }
    // Made now, as the click split's is: a split of a file of the same name
    // picked while this one runs writes a folder of its own.
    const Result<QString> out = reserve_separation_output_folder(separated, path);
    if (!out) {
        qCWarning(lcImport, "Stem split failed: %s", qUtf8Printable(out.error()));
        error_dialog(&wb_, QStringLiteral("Stem splitting unavailable"), out.error());
        return;
    }
    QPointer<WorkbenchImport> self(this);
    ingest_with_pending({path}, title, PendingSeparation{path, separator, *out, 0, true}, [self, dir = *out](bool loading) {
        if (!loading && self) self->_remove_folder_once_empty(dir);
    });
}

void WorkbenchImport::_read_song_file(const QString &path, const std::shared_ptr<SongFileRead> &read,
                                      QPointer<SeparationChoiceDialog> dialog) {
    const auto decoder = song_decoder;
    const auto to_dialog = [dialog](std::function<void(SeparationChoiceDialog &)> apply) {
        QMetaObject::invokeMethod(qApp, [dialog, apply = std::move(apply)] {
            if (dialog) apply(*dialog);
        }, Qt::QueuedConnection);
    };
    // The estimate reads the account's price table: asked on the window's thread.
    const auto length = [to_dialog](double seconds, bool stereo) {
        to_dialog([seconds, stereo](SeparationChoiceDialog &d) {
            std::optional<qint64> estimate;
            if (credits_ai_enabled() && seconds > 0) estimate = estimate_separate_credits(seconds);
            d.set_file_length(seconds, estimate, stereo);
        });
    };
    wb_.run_background([read, path, decoder, to_dialog, length] {
        std::optional<AudioSegment> decoded;
        const auto finish = [&] {
            std::lock_guard lock(read->mutex);
            if (!read->stop) read->decoded = std::move(decoded);  // kept for the click split alone
            read->done = true;
            read->done_cv.notify_all();
        };
        try {
            // A probe first: the dialog shows the length long before a decode ends.
            double probed = 0.0;
            bool have_length = false;
            if (AudioResult<double> p = probe_duration_seconds(path); p) {
                probed = std::max(0.0, *p);
                have_length = true;
            }
            const AudioResult<int> channels = probe_channel_count(path);
            const bool probed_stereo = !channels || *channels == 2;  // unknown: left to the decode
            if (have_length) length(probed, probed_stereo);
            if (read->stop) return finish();
            AudioResult<AudioSegment> d = decoder ? decoder(path, read->stop) : decode_audio_file(path, read->stop);
            if (read->stop) return finish();
            if (d) decoded = std::move(*d);
            else qCWarning(lcImport, "Could not decode %s: %s", qUtf8Printable(path), qUtf8Printable(d.error()));
            const bool stereo = decoded ? decoded->channels() == 2 : probed_stereo;
            double seconds = probed;
            if (decoded && decoded->frame_rate() > 0) seconds = double(decoded->frame_count()) / decoded->frame_rate();
            if (seconds != probed || !have_length || stereo != probed_stereo) length(seconds, stereo);
            ClickChannelHint hint;
            if (decoded && stereo) hint = analyze_click_channel(path, decoded);
            to_dialog([hint](SeparationChoiceDialog &dlg) { dlg.set_click_hint(hint.channel, hint.confidence); });
        } catch (const std::exception &e) {
            qCWarning(lcImport, "Could not read %s: %s", qUtf8Printable(path), e.what());
        }
        finish();
    });
}

void WorkbenchImport::_start_click_split(const QString &path, const QString &channel, const QString &out,
                                         const QString &title, std::shared_ptr<Separator> separator,
                                         std::shared_ptr<SongFileRead> read) {
    read->split_owned = true;
    split_read_ = read;
    TaskOptions task_options;
    task_options.cancellable = true;
    task_options.cancel_callback = [read] {
        read->cancelled = true;
        read->stop = true;
    };
    TaskManager &tasks = get_task_manager();
    const QString task_id =
        tasks.create_task(TaskType::General, QStringLiteral("Splitting click from music"), task_options)->id;
    _click_split_task_id = task_id;
    tasks.start_task(task_id);
    tasks.update_progress(task_id, 0.0, QStringLiteral("Reading the song…"));
    const quint64 token = wb_.song_token();
    QPointer<WorkbenchImport> self(this);
    wb_.run_background([self, read, path, channel, out, title, separator, token, task_id] {
        ClickSplit split;
        {
            std::unique_lock lock(read->mutex);
            read->done_cv.wait(lock, [&] { return read->done; });
        }
        bool reused = false;
        bool out_gone = false;  // removed already: the name may be another split's by now
        std::optional<ojson> source;
        if (!read->stop) {
            // The pair an earlier import of this very file wrote, unchanged
            // since, is taken again instead of writing another.
            source = split_source(path, channel, read->stop);
            if (source) {
                if (std::optional<ClickSplit> earlier = earlier_split(QFileInfo(out).absolutePath(), path, *source)) {
                    split = std::move(*earlier);
                    reused = true;
                    // The folder made for this split stays for the stems alone.
                    if (!separator) out_gone = remove_split_folder_if_empty(out);
                }
            }
            if (!reused) {
                QMetaObject::invokeMethod(qApp, [task_id] {
                    get_task_manager().update_progress(task_id, 0.5, QStringLiteral("Writing click and music…"));
                }, Qt::QueuedConnection);
                try {
                    split = split_click_track(path, channel, out, read->decoded, &read->stop);
                } catch (const std::exception &e) {
                    split.error = QString::fromUtf8(e.what());
                }
            }
        }
        // Only what this split wrote goes, in the folder made for it; a pair
        // taken again stays.
        const auto remove_split = [split, out, reused, out_gone] {
            if (!reused) {
                for (const QString &f : {split.click_path, split.music_path})
                    if (!f.isEmpty()) QFile::remove(f);
                if (!split.click_path.isEmpty()) QFile::remove(QDir(out).filePath(SPLIT_RECORD));
            }
            if (!out_gone) remove_split_folder_if_empty(out);
        };
        if (read->stop) remove_split();
        // On the workbench's background pool while it runs, so no window
        // waits on the disk; else right here.
        const auto remove_off_window = [self, remove_split] {
            if (self) self->_off_window(remove_split);
            else remove_split();
        };
        // The record that lets a later split take this pair again is written
        // once a song opened the pair: until then this split may still take
        // it away, and a split that took it would lose the files it opened.
        // The pair it wrote is the song's from then on; a folder made for
        // stems alone waits for them.
        const auto record_off_window = [self, out, source, split, reused] {
            if (!self || reused) return;
            self->_off_window([out, source, split] {
                if (source) record_split(out, *source, split);
                release_split_folder(out);
            });
        };
        const auto release_off_window = [self, out, reused] {
            if (self && !reused) self->_off_window([out] { release_split_folder(out); });
        };
        {
            std::lock_guard lock(read->mutex);
            read->decoded.reset();  // the song's samples are not kept past the split
        }
        QMetaObject::invokeMethod(qApp, [self, read, split, out, title, separator, token, task_id, remove_off_window,
                                         record_off_window, release_off_window, reused] {
            TaskManager &tasks = get_task_manager();
            if (self && self->_click_split_task_id == task_id) self->_click_split_task_id.clear();
            // Read again here: a Cancel the task list accepted after the
            // split wrote its files still holds.
            if (read->stop && (!split.click_path.isEmpty() || !split.music_path.isEmpty())) remove_off_window();
            if (read->stop || !self) {
                // Cancelled in the task list, the task ended there; any
                // other stop ends it here.
                if (!read->cancelled)
                    tasks.fail_task(task_id, QStringLiteral("Stopped before the split was done: Quivolt is closing."));
                return;
            }
            if (!split.error.isEmpty()) {
                qCWarning(lcImport, "Click split failed: %s", qUtf8Printable(split.error));
                remove_off_window();  // the folder reserved for it, and anything it wrote
                tasks.fail_task(task_id, split.error);
                if (!self->wb_.is_shut_down())
                    error_dialog(&self->wb_, QStringLiteral("Couldn't split the click track"), split.error);
                return;
            }
            tasks.complete_task(task_id);
            // A song opened meanwhile stays: the two files wait in their folder.
            if (self->wb_.is_shut_down() || token != self->wb_.song_token()) {
                release_off_window();
                return;
            }
            std::optional<PendingSeparation> pending;
            // A pair taken again leaves the folder made for this split to the stems alone.
            if (separator) pending = PendingSeparation{split.music_path, separator, out, 0, reused};
            // Click and music were written for this import alone: one that
            // does not go on (the open song's Save question cancelled, a
            // project opened instead) takes them away again.
            self->ingest_with_pending({split.click_path, split.music_path}, title, std::move(pending),
                                      [remove_off_window, record_off_window](bool loading) {
                if (loading) record_off_window();
                else remove_off_window();
            });
        }, Qt::QueuedConnection);
    });
}

void WorkbenchImport::_start_pending_separation() {
    std::optional<PendingSeparation> pending = std::exchange(_pending_separation, std::nullopt);
    if (!pending) return;
    if (!wb_.current_song || wb_.current_song->tracks.empty() || wb_.is_shut_down() ||
        pending->token != wb_.song_token()) {
        _drop_pending(std::move(pending));
        return;
    }
    const QString base = QFileInfo(pending->audio_file).completeBaseName().toLower();
    const TrackModel *full = &wb_.current_song->tracks.front();
    for (const TrackModel &t : wb_.current_song->tracks)
        if (QFileInfo(t.filename).completeBaseName().toLower() == base ||
            QFileInfo(t.filepath).completeBaseName().toLower() == base) {
            full = &t;
            break;
        }
    _separation_full_track_id = full->id;
    const int64_t frames =
        wb_._loaded_audio.contains(full->id) ? wb_._loaded_audio.frame_count(full->id) : PLACEHOLDER_FRAMES;

    _sep_progress = 0.0;
    _separation_lane_ids.clear();
    const int colours = int(TRACK_COLORS.size());
    for (int i = 0; i < STEMS_6.size(); ++i) {
        const QString stem = STEMS_6[i];
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const TrackRole role = RoleDetector::detect_role(stem).first;
        wb_.canvas->add_loading_track(id, capitalised(stem), frames,
                                      QColor(QString::fromLatin1(TRACK_COLORS[size_t((i + 1) % colours)])),
                                      role_value(role));
        _separation_lane_ids.insert(stem, id);
    }

    const quint64 token = wb_.song_token();
    running_token_ = token;
    if (_separation_worker && _thread_running(_separation_worker)) release_threads({_separation_worker}, 0);
    auto *worker =
        new SeparationWorker(pending->separator, pending->audio_file, pending->output_folder, pending->owns_folder);
    _separation_worker = worker;
    connect(worker, &SeparationWorker::progress, this, [this, token](double f, const QString &m) {
        _on_separation_progress(token, f, m);
    });
    connect(worker, &SeparationWorker::finished_ok, this,
            [this, token, out = pending->output_folder, owns = pending->owns_folder](const SeparationResult &r) {
                if (token == wb_.song_token() && wb_.current_song && !wb_.is_shut_down())
                    return _on_separation_result(token, r.stems);
                // Done just before its song went: nothing of it stays.
                qCInfo(lcImport, "Separation result for a song that is no longer open; its stems are removed");
                _off_window([stems = r.stems, out, owns] {
                    remove_stems(stems);
                    if (owns) remove_split_folder_if_empty(out);
                });
            });
    connect(worker, &SeparationWorker::error, this,
            [this, token](const QString &text) { _on_separation_error(token, text); });
    QPointer<WorkbenchImport> self(this);
    connect(worker, &QThread::finished, this, [self, worker] {
        if (self && self->_separation_worker == worker) self->_separation_worker = nullptr;
        worker->deleteLater();
    });
    worker->start();
    toast_info(QStringLiteral("Separating…"),
               QStringLiteral("Splitting into stems (") + pending->separator->backend() +
                   QStringLiteral("). Place guides on the full track now - the stems drop in automatically when "
                                  "ready."));
}

void WorkbenchImport::_on_separation_progress(quint64 token, double fraction, const QString &message) {
    if (token != wb_.song_token() || wb_.is_shut_down()) return;
    _sep_progress = std::max(_sep_progress, fraction);
    for (const QString &id : std::as_const(_separation_lane_ids))
        wb_.canvas->set_loading_progress(id, _sep_progress, message);
}

void WorkbenchImport::_on_separation_result(quint64 token, const std::map<QString, QString> &stems) {
    if (token != wb_.song_token() || !wb_.current_song || wb_.is_shut_down()) return;  // never in another song
    SongModel &song = *wb_.current_song;
    const TrackModel *full = nullptr;
    for (const TrackModel &t : song.tracks)
        if (t.id == _separation_full_track_id) full = &t;
    const qint64 full_offset_ms = full ? full->initial_offset_ms : 0;
    int64_t full_offset_samples = 0;
    for (const auto &lane : wb_.canvas->state()._tracks)
        if (lane->track_id == _separation_full_track_id) full_offset_samples = lane->offset_samples;

    const int rate = wb_.mixer ? wb_.mixer->sample_rate() : 0;
    WarpControls *warp = wb_.warp_controls();
    int added = 0;
    QStringList refused;
    for (const QString &stem : STEMS_6) {
        const QString lane_id = _separation_lane_ids.value(stem);
        if (lane_id.isEmpty()) continue;
        const auto it = stems.find(stem);
        const QString file = it != stems.end() ? it->second : QString();
        std::optional<AudioSegment> audio;
        if (!file.isEmpty() && QFileInfo(file).isFile()) {
            Result<AudioSegment> d = wb_.loader_decoder ? wb_.loader_decoder(file) : Result<AudioSegment>(decode_audio_file(file));
            if (d) audio = std::move(*d);
            else qCWarning(lcImport, "Separated stem %s could not be decoded: %s", qUtf8Printable(file), qUtf8Printable(d.error()));
        } else {
            qCWarning(lcImport, "The separation gave no %s stem", qUtf8Printable(stem));
        }
        if (!audio) {
            // Neither filled nor left as a lane that never finishes.
            wb_.canvas->remove_track(lane_id);
            continue;
        }
        const auto [role, bus] = RoleDetector::detect_role(stem);
        TrackModel track(file, capitalised(stem), role, bus);
        track.id = lane_id;
        Status loaded;
        if (rate > 0 && audio->frame_rate() != rate) {
            Result<AudioSegment> at_rate = resample_segment(*audio, rate);
            if (at_rate) *audio = std::move(*at_rate);
            else loaded = fail(stem_conversion_error(track.filename, rate, at_rate.error()));
        }
        track.duration_ms = audio->frame_rate() > 0 ? audio->frame_count() * 1000 / audio->frame_rate() : 0;
        // In time with the click and the cues: where the full track sat.
        track.initial_offset_ms = full_offset_ms;
        // One float copy, shared by the engine and the workbench.
        SharedFloatAudio ready;
        if (loaded && audio->frame_rate() == wb_.mixer->sample_rate())
            ready = to_float_audio(*audio, wb_.mixer->channels());
        if (loaded) loaded = wb_.mixer->add_track(track, *audio, true, false, ready);
        if (!loaded) {
            // Never a stem of silence: its lane goes and the notice names it.
            qCWarning(lcImport, "Separated stem not loaded: %s", qUtf8Printable(loaded.error()));
            refused << loaded.error();
            wb_.canvas->remove_track(lane_id);
            continue;
        }
        song.tracks.push_back(track);
        if (warp) warp->set_track_pitch_follow(track.id, !wb_.mixing || wb_.mixing->_track_pitch_follows(track));
        wb_._loaded_audio.insert(track.id, *audio, std::move(ready));
        wb_.canvas->finish_loading_track(lane_id, *audio);
        for (const auto &lane : wb_.canvas->state()._tracks)
            if (lane->track_id == lane_id) lane->offset_samples = full_offset_samples;
        ++added;
    }
    _separation_lane_ids.clear();
    if (added > 0) _remove_track(_separation_full_track_id);
    if (wb_.marker_edits) wb_.marker_edits->_invalidate_click_transients();
    if (wb_.click_edits) wb_.click_edits->_recalculate_canvas_total_samples();
    wb_._sync_scrollbars();
    if (wb_.click_edits) wb_.click_edits->_update_align_click_visibility();
    wb_._update_mixer_track_offsets();  // the engine offsets take the pre-roll
    wb_.canvas->update();
    wb_.save_project_only();
    if (added > 0) {
        toast_success(QStringLiteral("Stems ready"),
                      QStringLiteral("Split into %1 stems - now a full multitrack project. Guides you placed are kept.")
                          .arg(added));
        if (!refused.isEmpty()) toast_warning(QStringLiteral("Some stems couldn't be loaded"), refused.join(QLatin1Char('\n')));
    } else {
        toast_error(QStringLiteral("Separation failed"),
                    (refused.isEmpty() ? QStringLiteral("No stem could be read.") : refused.join(QLatin1Char('\n'))) +
                        QStringLiteral("  The full track is still loaded."));
    }
}

void WorkbenchImport::_on_separation_error(quint64 token, const QString &text) {
    if (token != wb_.song_token() || wb_.is_shut_down()) return;
    remove_placeholders();
    toast_error(QStringLiteral("Separation failed"), text + QStringLiteral("  The full track is still loaded."));
}

void WorkbenchImport::remove_placeholders() {
    for (const QString &id : std::as_const(_separation_lane_ids)) wb_.canvas->remove_track(id);
    _separation_lane_ids.clear();
}

void WorkbenchImport::_remove_track(const QString &track_id) {
    if (!wb_.current_song) return;
    auto &tracks = wb_.current_song->tracks;
    tracks.erase(std::remove_if(tracks.begin(), tracks.end(), [&](const TrackModel &t) { return t.id == track_id; }),
                 tracks.end());
    try {
        wb_.mixer->remove_track(track_id);
    } catch (const std::exception &e) {
        qCWarning(lcImport, "Removing track %s from the engine failed: %s", qUtf8Printable(track_id), e.what());
    }
    wb_._loaded_audio.remove(track_id);
    wb_._original_audio.remove(track_id);
    wb_.canvas->remove_track(track_id);
}

void WorkbenchImport::shutdown(int wait_ms) {
    _drop_pending(std::exchange(_pending_separation, std::nullopt));
    if (const auto read = song_read_.lock()) read->stop = true;
    if (const auto read = split_read_.lock()) read->stop = true;
    if (_separation_worker) release_threads({std::exchange(_separation_worker, nullptr)}, wait_ms);
}

} // namespace qv
