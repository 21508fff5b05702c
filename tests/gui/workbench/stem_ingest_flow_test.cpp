#include "gui/workbench/action_bar.h"
#include "gui/workbench/workbench_click.h"
#include "gui/workbench/workbench_guides.h"
#include "gui/workbench/workbench_markers.h"
#include "gui/workbench/workbench_widget.h"

#include "core/app/ffmpeg_programs.h"
#include "core/app/secrets.h"
#include "core/app/shortcuts.h"
#include "core/audio/audio_codec.h"
#include "core/audio/segment_floats.h"
#include "core/guidevoice/guide_voice.h"
#include "core/library/library_index.h"
#include "core/store/state_manager.h"
#include "core/util/thread_priority.h"
#include "fakes/fake_playback_engine.h"
#include "fakes/gui_decode_counter.h"
#include "fakes/memory_secret_store.h"
#include "gui/gui_test_kit.h"
#include "gui/workbench/fake_workbench.h"
#include "gui/theme/log_capture.h"
#include "gui/theme/theme.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/file_dialogs.h"
#include "gui/widgets/loading_overlay.h"
#include "gui/workbench/transport_bar.h"
#include "gui/workbench/workbench_overlays.h"
#include "gui/workers/thread_keeper.h"
#include "gui/workers/tts_worker.h"
#include "support/audio_header_edits.h"
#include "support/wav_synth.h"

#include <QListWidget>
#include <QDir>
#include <QDirIterator>
#include <QPushButton>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>
#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <chrono>
#include <string_view>

#include <dirent.h>
#include <dlfcn.h>
#if defined(Q_OS_LINUX)
#include <sys/resource.h>
#include <unistd.h>
#endif
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

// The file lookups the GUI thread makes under one folder. The process's
// stat, directory and mkdir calls pass through here (this executable's
// definitions come before the C library's) and go on unchanged.
namespace qv::test {
namespace {
struct GuiFileWatch {
    std::atomic<bool> on{false};
    pthread_t gui{};
    std::mutex mutex;
    std::string folder;
    QStringList seen;
    void start(const QString &under) {
        std::lock_guard lock(mutex);
        folder = QDir::cleanPath(under).toStdString();
        seen.clear();
        gui = pthread_self();
        on = true;
    }
    QStringList stop() {
        on = false;
        std::lock_guard lock(mutex);
        return seen;
    }
};
GuiFileWatch &gui_file_watch() {
    static GuiFileWatch watch;
    return watch;
}
void note_file_call(const char *path) {
    GuiFileWatch &w = gui_file_watch();
    if (!path || !w.on.load() || !pthread_equal(pthread_self(), w.gui)) return;
    std::lock_guard lock(w.mutex);
    if (std::string_view(path).starts_with(w.folder)) w.seen << QString::fromLocal8Bit(path);
}
template <class F>
F next_definition(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
} // namespace
} // namespace qv::test

extern "C" int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *buf) noexcept {
    using Fn = int (*)(int, const char *, int, unsigned int, struct statx *);
    static const Fn next = qv::test::next_definition<Fn>("statx");
    qv::test::note_file_call(path);
    return next(dirfd, path, flags, mask, buf);
}
extern "C" int stat64(const char *path, struct stat64 *buf) noexcept {
    using Fn = int (*)(const char *, struct stat64 *);
    static const Fn next = qv::test::next_definition<Fn>("stat64");
    qv::test::note_file_call(path);
    return next(path, buf);
}
extern "C" int access(const char *path, int mode) noexcept {
    using Fn = int (*)(const char *, int);
    static const Fn next = qv::test::next_definition<Fn>("access");
    qv::test::note_file_call(path);
    return next(path, mode);
}
extern "C" DIR *opendir(const char *path) {
    using Fn = DIR *(*)(const char *);
    static const Fn next = qv::test::next_definition<Fn>("opendir");
    qv::test::note_file_call(path);
    return next(path);
}
extern "C" int mkdir(const char *path, mode_t mode) noexcept {
    using Fn = int (*)(const char *, mode_t);
    static const Fn next = qv::test::next_definition<Fn>("mkdir");
    qv::test::note_file_call(path);
    return next(path, mode);
}

namespace qv {
namespace {

using test::FakePlaybackEngine;

// A loader decoder that hands out `stem` in a buffer of its own at each
// decode, every buffer watched from the test; `alive_at_decode` counts the
// earlier ones still held as each decode starts.
struct WatchedStemBuffers {
    // A 1.5 s tone in `channels` of `width` bytes.
    WatchedStemBuffers(int channels, int width) {
        const test::SynthAudio tone = test::make_tone(330, 1500, 44100, channels);
        stem = AudioSegment::from_float_interleaved(tone.samples, tone.sample_rate, channels, width);
    }
    AudioSegment stem;
    std::mutex m;
    std::vector<std::weak_ptr<const AudioSegment::Bytes>> handed;
    std::vector<int> alive_at_decode;

    std::function<Result<AudioSegment>(const QString &)> decoder() {
        return [this](const QString &) -> Result<AudioSegment> {
            auto bytes = std::make_shared<const AudioSegment::Bytes>(stem.raw_data(), stem.raw_data() + stem.byte_size());
            std::lock_guard g(m);
            alive_at_decode.push_back(
                int(std::count_if(handed.begin(), handed.end(), [](const auto &w) { return !w.expired(); })));
            handed.push_back(bytes);
            return AudioSegment::from_shared(bytes, stem.frame_rate(), stem.channels(), stem.sample_width());
        };
    }
};

// The program's codec, noting how the loader asks for each file.
class FloatReadWatch : public IAudioCodec {
public:
    explicit FloatReadWatch(std::shared_ptr<IAudioCodec> real) : real_(std::move(real)) {}
    AudioResult<AudioSegment> decode(const QString &p) override { return real_->decode(p); }
    AudioResult<AudioSegment> decode_until(const QString &p, const std::atomic<bool> &stop) override {
        std::lock_guard g(m);
        ++whole;
        return real_->decode_until(p, stop);
    }
    AudioResult<DecodedAudio> decode_floats_until(const QString &p, int rate, int channels,
                                                  const std::atomic<bool> &stop) override {
        AudioResult<DecodedAudio> read = real_->decode_floats_until(p, rate, channels, stop);
        std::lock_guard g(m);
        asked.push_back({rate, channels});
        if (read && read->floats) ++made;
        return read;
    }
    Status encode(const AudioSegment &a, const QString &p, const EncodeOptions &o) override {
        return real_->encode(a, p, o);
    }
    AudioResult<double> probe_duration(const QString &p) override { return real_->probe_duration(p); }

    std::mutex m;
    int whole = 0;  // files decoded to a segment
    int made = 0;   // files read straight into floats
    std::vector<std::pair<int, int>> asked;  // rate and channels of each float read

private:
    std::shared_ptr<IAudioCodec> real_;
};

class StemIngestFlowTest : public test::IngestWorkbenchTest {
protected:
    QString wav(const QString &rel, int ms, int rate = 44100) {
        const QString p = path(rel);
        QDir().mkpath(QFileInfo(p).absolutePath());
        EXPECT_TRUE(test::write_wav(p, test::make_tone(220, ms, rate)));
        return p;
    }
    // Loads 0.5 s stems named `names` as a saved song's tracks (lanes "A", "B"...);
    // true once the load has finished.
    bool reload_saved(std::initializer_list<const char *> names) {
        QList<TrackLoadEntry> entries;
        for (const char *name : names) {
            TrackModel t(wav(QStringLiteral("load/%1.wav").arg(name), 500), QStringLiteral("%1.wav").arg(name),
                         TrackRole::OTHER, 0);
            entries.append({QString(), t, QString::fromLatin1(name).toUpper()});
        }
        wb->current_song = SongModel(QStringLiteral("Saved"));
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        wb->_show_loading_overlay();
        wb->_start_track_loading(entries, QStringLiteral("load"));
        return done.wait(20000);
    }
    // `files` as the tracks of a saved song being reopened, else imported.
    void open_as_saved_or_import(const QStringList &files, bool saved, bool extra_bar = false) {
        if (!saved) {
            wb->ingest_files(files);
            return;
        }
        QList<TrackLoadEntry> entries;
        for (const QString &f : files) {
            TrackModel t(f, QFileInfo(f).fileName(), TrackRole::OTHER, 0);
            if (extra_bar) t.extra_bar = ExtraBarEdit{1, 500, 0};
            entries.append({QString(), t, QFileInfo(f).baseName()});
        }
        wb->_clear();
        wb->current_song = SongModel(QStringLiteral("Saved"));
        wb->_start_track_loading(entries, QStringLiteral("load"));
    }
    // Lane names, top to bottom.
    QStringList lanes() const {
        QStringList out;
        for (const auto &t : wb->canvas->state()._tracks) out << t->name;
        return out;
    }
    const TrackData &lane(int i) const { return *wb->canvas->state()._tracks[size_t(i)]; }
    // Waits until every lane's peaks are built or have failed.
    bool every_lane_has_its_peaks() {
        return QTest::qWaitFor([&] {
            for (const auto &l : wb->canvas->state()._tracks)
                if (!l->peaks && l->peaks_error.isEmpty()) return false;
            return true;
        }, 20000);
    }

    // Imports "Six" (a 120 bpm click and five tones, 8 s each, made by the
    // decoder) and runs `action` once `at` stems are in (0: as soon as the
    // import has started): posted from the engine's add, so it comes between
    // two stems with the next one already queued. Counts the engine's adds.
    // The song is named after `folder`.
    void staged_import(int at, std::function<void()> action, const QString &folder = QStringLiteral("Six")) {
        const test::SynthAudio click = test::make_click_track(120, 4, 8000);
        const AudioSegment click_stem = AudioSegment::from_float_interleaved(click.samples, 44100, 1, 2);
        const AudioSegment tone = AudioSegment::from_float_interleaved(test::make_tone(220, 8000).samples, 44100, 1, 2);
        wb->loader_decoder = [click_stem, tone](const QString &p) -> Result<AudioSegment> {
            return p.contains(QLatin1String("Click")) ? click_stem : tone;
        };
        QStringList files;
        for (const char *name : {"Click", "Bass", "Drums", "Keys", "Vocals", "Guitar"})
            files << wav(QStringLiteral("%1/%2.wav").arg(folder, QLatin1String(name)), 10);
        engine->on_add_track = [this, at, action](const QString &) {
            if (++adds == at) QMetaObject::invokeMethod(wb.get(), action, Qt::QueuedConnection);
        };
        wb->ingest_files(files);
        if (at == 0) action();
    }
    // Cancels the song-load task as the task list does.
    void cancel_load_task() {
        for (const auto &t : get_task_manager().get_active_tasks())
            if (t->type == TaskType::SongLoad) get_task_manager().cancel_task(t->id);
    }
    // Song folders in the Library's staging folder.
    QStringList staged_songs() const {
        return QDir(path(QStringLiteral("root/_StagingDB"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }
    int adds = 0;
};

TEST_F(StemIngestFlowTest, TheStemsDialogOpensWhereStemsAreKeptAndTheNewSongIsNamedAtOnce) {
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    ASSERT_FALSE(music.isEmpty());
    ASSERT_TRUE(QDir().mkpath(music));
    QStringList starts;
    QStringList answers = {wav(QStringLiteral("Gig A/Drums.wav"), 200) + '\n' + wav(QStringLiteral("Gig A/Bass.wav"), 200),
                           wav(QStringLiteral("Gig B/Drums.wav"), 200) + '\n' + wav(QStringLiteral("Gig B/Bass.wav"), 200)};
    set_file_chooser([&](const QString &, const QString &start, const QString &) {
        starts << start;
        return answers.isEmpty() ? QString() : answers.takeFirst();
    });
    const auto restore = qScopeGuard([] { set_file_chooser(nullptr); });
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    struct Case {
        const char *song, *start;
    };
    const Case cases[] = {{"Gig A", nullptr}, {"Gig B", "Gig A"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.song);
        wb->ingest_files();
        ASSERT_EQ(starts.size(), &c - cases + 1);
        // First the music folder, then the folder the last stems came from; never the working directory.
        EXPECT_EQ(QDir(starts.last()), QDir(c.start ? path(QString::fromLatin1(c.start)) : music));
        // Named while its stems still load, not after the song held before.
        EXPECT_EQ(wb->transport->info_label->text(), QString::fromLatin1(c.song));
        ASSERT_TRUE(done.wait(20000));
    }
}

TEST_F(StemIngestFlowTest, TwoStemsOfDifferentLengthEndTogetherAndTheSongIsStaged) {
    const QString a = wav(QStringLiteral("src/Tune/Tune - Drums.wav"), 60000);
    const QString b = wav(QStringLiteral("src/Tune/Tune - Bass.wav"), 58000);
    write_file(QStringLiteral("src/Tune/metadata.json"), R"({"title": "Tune", "artist": "Band", "bpm": "97.6"})");
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    wb->ingest_files({a, b});
    EXPECT_FALSE(wb->_loading_overlay->isHidden());
    ASSERT_TRUE(done.wait(20000));
    EXPECT_EQ(done.count(), 1);
    ASSERT_TRUE(wb->current_song);
    const SongModel &song = *wb->current_song;
    EXPECT_EQ(song.title, QStringLiteral("Tune"));
    EXPECT_EQ(song.artist, QStringLiteral("Band"));
    EXPECT_EQ(song.bpm, 97);
    ASSERT_EQ(song.tracks.size(), 2u);
    EXPECT_EQ(lanes(), (QStringList{"Drums", "Bass"}));
    EXPECT_EQ(song.tracks[0].initial_offset_ms, 0);
    EXPECT_EQ(song.tracks[1].initial_offset_ms, 2000);
    EXPECT_EQ(lane(1).offset_samples, 88200);
    EXPECT_EQ(engine->calls_starting(QStringLiteral("add_track")).size(), 2);
    EXPECT_TRUE(wb->_loading_overlay->isHidden());
    EXPECT_TRUE(wb->_empty_overlay->isHidden());
    // The song folder under the staging area, with the recovery file and the copied metadata.
    ASSERT_TRUE(song.staging_dir);
    EXPECT_TRUE(song.staging_dir->startsWith(path(QStringLiteral("root/_StagingDB"))));
    EXPECT_TRUE(wb->_dirty);
    timers->advance_ms(WorkbenchWidget::AUTOSAVE_DELAY_MS);
    ASSERT_TRUE(wb->wait_for_writes(20000));
    EXPECT_TRUE(QFileInfo::exists(StateManager::autosave_path(*song.staging_dir)));
    EXPECT_TRUE(QFileInfo::exists(QDir(*song.staging_dir).filePath(QStringLiteral("metadata.json"))));
    EXPECT_TRUE(toasts().contains(QStringLiteral("No click track | Generate one with \"Add Click\" below - it sounds "
                                                 "identical to a Karaoke Version click, accents included.")));
}

// The source folder's precomputed results: roles matched by file name (with
// or without its extension), texts that are no role ignored, and sections
// from one second on placed after the vocal's offset.
TEST_F(StemIngestFlowTest, PrecomputedRolesAndSectionsAreAppliedAfterTheImport) {
    const QString vox = wav(QStringLiteral("pre/Vocals.wav"), 30000);
    const QString drums = wav(QStringLiteral("pre/Loop One.wav"), 30500);
    const QString keys = wav(QStringLiteral("pre/Thing.wav"), 30500);
    write_file(QStringLiteral("pre/precompute.json"), R"({
        "categorization_status": "success",
        "categorizations": [{"filename": "loop one.mp3", "role": "Drums"}, {"filename": "thing.wav", "role": "Kazoo"}],
        "lyric_sync_status": "success", "synced_lyrics": {"lines": []},
        "section_markers": [{"name": "Intro", "timestamp_ms": 800}, {"name": "Chorus", "timestamp_ms": 30000}]})");
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    wb->ingest_files({vox, drums, keys});
    ASSERT_TRUE(done.wait(20000));
    const auto &tracks = wb->current_song->tracks;
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[0].role, TrackRole::VOCALS);
    EXPECT_EQ(tracks[0].initial_offset_ms, 500);
    EXPECT_EQ(tracks[1].role, TrackRole::DRUMS);
    EXPECT_EQ(lane(1).role, QStringLiteral("Drums"));
    EXPECT_EQ(tracks[2].role, TrackRole::OTHER);
    ASSERT_EQ(wb->markers.size(), 1u);
    EXPECT_EQ(wb->markers[0]["time_ms"].get<qint64>(), 30500);
    EXPECT_EQ(wb->markers[0]["text"].get<std::string>(), "Chorus");
    EXPECT_TRUE(QFileInfo::exists(QDir(*wb->current_song->staging_dir).filePath(QStringLiteral("precompute.json"))));
}

TEST_F(StemIngestFlowTest, AnImportWhilePlayingStopsPlaybackBeforeTheNewSongReplacesTheOld) {
    wb->current_song = SongModel(QStringLiteral("Old"));
    wb->toggle_playback();
    ASSERT_TRUE(engine->is_playing());
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    wb->ingest_files({wav(QStringLiteral("p/a.wav"), 300), wav(QStringLiteral("p/b.wav"), 300)});
    EXPECT_FALSE(engine->is_playing());
    EXPECT_FALSE(wb->is_playing);
    const QStringList calls = engine->calls();
    ASSERT_TRUE(calls.contains(QStringLiteral("stop")) && calls.contains(QStringLiteral("clear")));
    EXPECT_LT(calls.indexOf(QStringLiteral("stop")), calls.indexOf(QStringLiteral("clear")));
    ASSERT_TRUE(done.wait(20000));
    EXPECT_NE(wb->current_song->title, QStringLiteral("Old"));
}

TEST_F(StemIngestFlowTest, ANewlyImportedSongStartsAtItsStart) {
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    wb->ingest_files({wav(QStringLiteral("p/a.wav"), 2000), wav(QStringLiteral("p/b.wav"), 2000)});
    ASSERT_TRUE(done.wait(20000));
    wb->seek_to(1500);
    ASSERT_EQ(qint64(wb->canvas->get_playhead_ms()), 1500);
    wb->ingest_files({wav(QStringLiteral("q/c.wav"), 2000), wav(QStringLiteral("q/d.wav"), 2000)});
    ASSERT_TRUE(done.wait(20000));
    EXPECT_EQ(wb->canvas->get_playhead_ms(), 0.0);
    EXPECT_EQ(wb->mixer->get_time_ms(), 0);
}

// Stems of different sample rates still end together on the timeline, whose
// lanes all count in the engine's rate.
TEST_F(StemIngestFlowTest, StemsOfDifferentRatesEndTogether) {
    const QString a = wav(QStringLiteral("rates/Keys.wav"), 3000, 44100);
    const QString b = wav(QStringLiteral("rates/Pads.wav"), 2000, 48000);
    const QString c = wav(QStringLiteral("rates/Bass.wav"), 2500, 22050);
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    wb->ingest_files({a, b, c});
    ASSERT_TRUE(done.wait(20000));
    ASSERT_EQ(lanes(), (QStringList{"Keys", "Pads", "Bass"}));
    const qint64 offsets_ms[] = {0, 1000, 500};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lane(i).sample_rate, 44100) << i;
        EXPECT_EQ(lane(i).offset_samples + lane(i).duration_samples, 3 * 44100) << i;
        EXPECT_EQ(wb->current_song->tracks[size_t(i)].initial_offset_ms, offsets_ms[i]) << i;
    }
}

TEST_F(StemIngestFlowTest, ClicksGoFirstWithTheTrackColoursInLaneOrder) {
    const struct {
        QStringList files;
        QStringList lanes;
    } rows[] = {
        {{"Bass.wav", "Click.wav", "Drums.wav"}, {"Click", "Bass", "Drums"}},
        {{"Keys.wav", "Guide.wav"}, {"Guide", "Keys"}},
    };
    int n = 0;
    for (const auto &r : rows) {
        QStringList paths;
        for (const QString &f : r.files) paths << wav(QStringLiteral("set%1/%2").arg(n).arg(f), 1000);
        ++n;
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        wb->ingest_files(paths);
        ASSERT_TRUE(done.wait(20000));
        EXPECT_EQ(lanes(), r.lanes);
        EXPECT_EQ(wb->current_song->tracks.front().role, TrackRole::CLICK);
        for (int i = 0; i < int(r.lanes.size()); ++i)
            EXPECT_EQ(lane(i).color, QColor(QString::fromLatin1(TRACK_COLORS[size_t(i)]))) << i;
    }
    EXPECT_TRUE(toasts().filter(QStringLiteral("No click track")).isEmpty());
}

TEST_F(StemIngestFlowTest, DecodesFinishingOutOfOrderKeepTheEntryOrder) {
    // The first entry's decode ends only after the other two.
    std::latch others(2);
    wb->loader_decoder = [&](const QString &p) -> Result<AudioSegment> {
        if (p.endsWith(QStringLiteral("a.wav"))) others.wait();
        Result<AudioSegment> audio = read_wav_file(p);
        if (!p.endsWith(QStringLiteral("a.wav"))) others.count_down();
        return audio;
    };
    wb->loader_max_decoders = 3;
    ASSERT_TRUE(reload_saved({"a", "b", "c"}));
    EXPECT_EQ(lanes(), (QStringList{"A", "B", "C"}));
}

#if defined(Q_OS_LINUX)
// Decoders may fill every processor, below the window's priority, and so do
// the programs they start: the window's thread wins a processor whenever it
// needs one.
TEST_F(StemIngestFlowTest, StemsDecodeBelowTheWindowsPriority) {
    std::mutex m;
    std::vector<std::pair<int, int>> seen;  // the decoder thread's niceness, its child's
    wb->loader_decoder = [&](const QString &p) -> Result<AudioSegment> {
        const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        QProcess child;  // `nice` prints the niceness it was started with
        child.start(QStringLiteral("nice"), QStringList());
        child.waitForFinished(20000);
        const int childs = child.readAllStandardOutput().trimmed().toInt();
        {
            std::lock_guard g(m);
            seen.emplace_back(own, childs);
        }
        return read_wav_file(p);
    };
    ASSERT_TRUE(reload_saved({"a", "b"}));
    const int window = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    const int below = std::min(19, window + BACKGROUND_NICENESS);
    ASSERT_EQ(seen.size(), 2u);
    for (const auto &[own, childs] : seen) {
        EXPECT_EQ(own, below);
        EXPECT_EQ(childs, below);
    }
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), window);  // the window's own is untouched
}
#endif

// A loaded click with double time and an extra bar is shown (and timed) as
// it plays; the decoded audio is kept for later edits.
TEST_F(StemIngestFlowTest, ALoadedEditedClickIsShownAsItPlays) {
    TrackModel click(wav(QStringLiteral("dt/click.wav"), 2000), QStringLiteral("click.wav"), TrackRole::CLICK, 0);
    click.double_time = true;
    click.extra_bar = ExtraBarEdit{1, 500, 0};
    TrackModel keys(wav(QStringLiteral("dt/keys.wav"), 2000), QStringLiteral("keys.wav"), TrackRole::KEYS, 0);
    wb->current_song = SongModel(QStringLiteral("Saved"));
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    wb->_start_track_loading({{QString(), click, QStringLiteral("Click")}, {QString(), keys, QStringLiteral("Keys")}},
                             QStringLiteral("load"));
    ASSERT_TRUE(done.wait(20000));
    ASSERT_EQ(wb->current_song->tracks.size(), 2u);
    const TrackModel &c = wb->current_song->tracks[0];
    EXPECT_TRUE(wb->_original_audio.contains(c.id));
    EXPECT_FALSE(wb->_original_audio.contains(wb->current_song->tracks[1].id));
    const AudioSegment &shown = wb->_loaded_audio[c.id];
    EXPECT_EQ(shown.frame_count(), wb->_original_audio[c.id].frame_count() + 44100 / 2);
    EXPECT_EQ(c.duration_ms, shown.frame_count() * 1000 / shown.frame_rate());
    EXPECT_EQ(lane(0).duration_samples, shown.frame_count());
}

// A long import hands its stems to the song one per turn of the event loop:
// a timer keeps firing between any two of them, the overlay counts them as
// they come, and each comes with the engine's float form made off this thread.
TEST_F(StemIngestFlowTest, ALongImportKeepsTheEventLoopTurningWhileItsStemsAreAdded) {
    const test::SynthAudio tone = test::make_tone(220, 3 * 60 * 1000, 44100, 2);  // three minutes
    const AudioSegment stem = AudioSegment::from_float_interleaved(tone.samples, tone.sample_rate, tone.channels, 2);
    wb->loader_decoder = [stem](const QString &) -> Result<AudioSegment> { return stem; };
    const QStringList names = {"Bass", "Drums", "Keys", "Vocals", "Guitar", "Pads"};
    QStringList files;
    for (const QString &name : names) files << wav(QStringLiteral("long/%1.wav").arg(name), 10);

    int fired = 0;
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++fired; });
    std::vector<int> fired_at_add;
    QStringList shown;
    engine->on_add_track = [&](const QString &) {
        fired_at_add.push_back(fired);
        shown << wb->_loading_overlay->item_name() + " " + wb->_loading_overlay->progress_text();
    };
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    ticker.start();
    wb->ingest_files(files);
    ASSERT_TRUE(done.wait(60000));
    ticker.stop();

    ASSERT_EQ(fired_at_add.size(), size_t(names.size()));
    for (size_t i = 1; i < fired_at_add.size(); ++i)
        EXPECT_GT(fired_at_add[i], fired_at_add[i - 1]) << "no timer fired between stems " << i << " and " << i + 1;
    QStringList expected;
    for (int i = 0; i < names.size(); ++i) expected << QStringLiteral("%1 %2 / 6 tracks").arg(names[i]).arg(i + 1);
    EXPECT_EQ(shown, expected);
    for (const TrackModel &t : wb->current_song->tracks) {
        const SharedFloatAudio &ready = engine->prepared[t.id];
        ASSERT_TRUE(ready) << t.filename.toStdString();
        EXPECT_EQ(ready->channels, engine->channels());
        EXPECT_EQ(ready->frames(), stem.frame_count());
        EXPECT_FLOAT_EQ(ready->samples[1001], float(stem.sample(500, 1)) / 32768.0f);
    }
}

// The intro cues the settings turn off are not placed, and with both off
// the count is not read at all; the import ends either way.
TEST_F(StemIngestFlowTest, AnImportPlacesOnlyTheIntroCuesTheSettingsAskFor) {
    constexpr int rate = 44100;
    std::vector<float> click(size_t(rate) * 12, 0.0f);
    for (size_t beat = 0; beat < 24; ++beat)
        for (size_t i = 0; i < 40; ++i) click[beat * rate / 2 + i] = 0.5f;
    const AudioSegment click_stem = AudioSegment::from_float_interleaved(click, rate, 1, 2);
    wb->loader_decoder = [&](const QString &) -> Result<AudioSegment> { return click_stem; };
    // A voice that offers no recording of the cues it lacks.
    guide_voice::set_guide_voice_mode(QString::fromLatin1(guide_voice::MODE_ELEVENLABS));
    struct Case {
        bool title, count;
    };
    int song = 0;
    for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
        SCOPED_TRACE(testing::Message() << "title " << c.title << ", count " << c.count);
        ++song;
        QSettings().setValue(QStringLiteral("auto_add_title_marker"), c.title);
        QSettings().setValue(QStringLiteral("auto_add_count_markers"), c.count);
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        wb->ingest_files({wav(QStringLiteral("intro %1/Click.wav").arg(song), 10)});
        ASSERT_TRUE(done.wait(60000));
        ASSERT_TRUE(wb->current_song);
        EXPECT_EQ(wb->current_song->intro_markers_placed, c.title || c.count);
        // The bar offers to place them only where the import placed none.
        ASSERT_TRUE(wb->action_bar);
        EXPECT_EQ(wb->action_bar->btn_place_intro->isHidden(), c.title || c.count);
        QStringList counts;
        for (const ojson &m : wb->markers)
            if (guide_voice::COUNT_IN_TEXTS.contains(json_str(m, "text"))) counts << json_str(m, "text");
        if (!c.count) EXPECT_TRUE(counts.isEmpty()) << counts.join(',').toStdString();
    }
    // The title has no cue in this voice: one notice, in the words of the voice the cues were placed in.
    const QStringList skipped = toasts().filter(QStringLiteral("Guide cues need a voice first"));
    ASSERT_EQ(skipped.size(), 1) << toasts().join('\n').toStdString();
    EXPECT_TRUE(skipped[0].contains(QStringLiteral("add an ElevenLabs API key"))) << skipped[0].toStdString();
}

// The count-in is read from the start of a five-minute click stem only: a
// loud ending further on (a crash, a count-off) neither costs a conversion
// of the whole stem nor sets the threshold that hides the quiet count.
TEST_F(StemIngestFlowTest, TheCountOfALongClickStemIsReadFromItsStartAlone) {
    constexpr int rate = 44100;
    std::vector<float> click(size_t(rate) * 300, 0.0f);
    for (size_t beat = 0; beat < 600; ++beat)
        for (size_t i = 0; i < 40; ++i) click[beat * rate / 2 + i] = 0.1f;
    for (size_t f = size_t(rate) * 240; f < click.size(); f += 7) click[f] = 0.9f;
    const AudioSegment click_stem = AudioSegment::from_float_interleaved(click, rate, 1, 2);
    const AudioSegment bass = AudioSegment::from_float_interleaved(test::make_tone(110, 1000).samples, rate, 1, 2)
                                  .pad_end_ms(299000);
    wb->loader_decoder = [&](const QString &p) -> Result<AudioSegment> {
        return p.contains(QLatin1String("Click")) ? click_stem : bass;
    };
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    wb->ingest_files({wav(QStringLiteral("long/Click.wav"), 10), wav(QStringLiteral("long/Bass.wav"), 10)});
    ASSERT_TRUE(done.wait(60000));
    ASSERT_EQ(wb->current_song->tracks.size(), 2u);
    EXPECT_TRUE(wb->current_song->intro_markers_placed);
    const QString click_id = wb->current_song->tracks[0].id;
    EXPECT_EQ(wb->_loaded_audio.first_ms(click_id, 12000), click_stem.first_ms(12000));
    EXPECT_EQ(WorkbenchClick::_detect_clicks(click_stem, 1200), (std::vector<qint64>{0, 500, 1000, 1500}));
}

// The intro cues an import places from its click get the stored cues' audio
// (their length, the counts' peak), found and read off the GUI thread: a
// stored cue is an MP3 the decoder runs a program for, which would stop the
// window for each, and the store may be on a slow disk.
TEST_F(StemIngestFlowTest, AnImportsIntroCuesGetTheirStoredAudioReadOffTheGuiThread) {
    QSettings().setValue(guide_voice::GUIDE_VOICE_MODE_SETTING, guide_voice::MODE_SELF_RECORD);
    const QString store = guide_voice::self_record_dir();
    QDir().mkpath(store);
    std::map<QString, QString> recorded;
    for (const char *text : {"Song", "2", "3", "4"}) {
        const QString t = QString::fromLatin1(text);
        const QString file = t == QLatin1String("Song") ? guide_voice::custom_cue_path(t, store)
                                                        : guide_voice::cue_path(t, store);
        ASSERT_TRUE(test::write_wav(file, test::make_tone(440, 300, 44100)));
        recorded[t] = file;
    }
    const std::shared_ptr<IAudioCodec> real = audio_codec();
    const auto counter = std::make_shared<test::GuiDecodeCounter>(real);
    set_audio_codec(counter);
    const auto restore = qScopeGuard([&] { set_audio_codec(real); });

    test::gui_file_watch().start(store);
    ASSERT_NO_FATAL_FAILURE(ingest_three_stems(8000));
    const QStringList looked_up = test::gui_file_watch().stop();
    ASSERT_TRUE(wb->current_song->intro_markers_placed);
    QStringList placed;
    for (const ojson &m : wb->markers) {
        const QString text = json_str(m, "text");
        placed << text;
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(QDir::cleanPath(json_str(m, "file")), QDir::cleanPath(recorded[text]));
        EXPECT_NEAR(double(json_int(m, "duration")), 300.0, 2.0);
        if (text != QLatin1String("Song")) EXPECT_TRUE(m.contains("peak_offset_ms"));
    }
    EXPECT_EQ(placed, QStringList({"Song", "2", "3", "4"}));
    EXPECT_EQ(counter->total(), 0) << "a stored cue was decoded on the GUI thread";
    EXPECT_EQ(looked_up, QStringList()) << "the cue store was searched on the GUI thread";
}

// The voice can change while an import reads its intro cues: a voice key
// the credential store hands over meanwhile turns the recorded voice into the
// generated one. The cues the markers then play are read off the GUI thread
// all the same.
TEST_F(StemIngestFlowTest, IntroCuesOfAVoiceThatArrivesDuringTheImportAreReadOffTheGuiThread) {
    test::ScopedSilentSecretStore silent;
    silent->entries.put("elevenlabs_key", "own-key");
    const QString recorded = guide_voice::self_record_dir();
    const QString generated = guide_voice::default_global_cache_dir();
    for (const QString &store : {recorded, generated}) {
        QDir().mkpath(store);
        for (const char *text : {"2", "3", "4"})
            ASSERT_TRUE(test::write_wav(guide_voice::cue_path(QString::fromLatin1(text), store),
                                        test::make_tone(440, 300, 44100)));
    }
    // The store answers once the import reads the first recorded cue.
    struct KeyArrivesMidRead : test::GuiDecodeCounter {
        using GuiDecodeCounter::GuiDecodeCounter;
        QString watched;
        std::function<void()> arrive;
        std::once_flag once;
        AudioResult<AudioSegment> decode(const QString &path) override {
            if (QThread::currentThread() != qApp->thread() && path.startsWith(watched))
                std::call_once(once, arrive);
            return GuiDecodeCounter::decode(path);
        }
    };
    const std::shared_ptr<IAudioCodec> real = audio_codec();
    const auto counter = std::make_shared<KeyArrivesMidRead>(real);
    counter->watched = recorded;
    counter->arrive = [&] {
        silent->answer();
        EXPECT_EQ(get_secret("elevenlabs_key"), "own-key");
    };
    set_audio_codec(counter);
    const auto restore = qScopeGuard([&] { set_audio_codec(real); });
    // No voice service here: the title's cue is not generated.
    wb->guides->prepare_tts = [](TTSWorker &w) {
        w.set_speech([](const TTSJob &, const QString &) -> Status { return fail(QStringLiteral("offline")); });
    };

    ASSERT_NO_FATAL_FAILURE(ingest_three_stems(8000));
    ASSERT_TRUE(wb->current_song->intro_markers_placed);
    int counts = 0;
    for (const ojson &m : wb->markers) {
        const QString text = json_str(m, "text");
        if (text == QLatin1String("Song")) continue;
        ++counts;
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(QDir::cleanPath(json_str(m, "file")), QDir::cleanPath(guide_voice::cue_path(text, generated)));
        EXPECT_NEAR(double(json_int(m, "duration")), 300.0, 2.0);
    }
    EXPECT_EQ(counts, 3);
    EXPECT_EQ(counter->total(), 0) << "a stored cue was decoded on the GUI thread";
}

// Once an imported stem plays and its waveform is drawn, its 16-bit samples
// are let go wherever the engine's floats hold them exactly: the workbench
// gives the same segment back from those, and the waveform reads them. A stem the floats cannot give back
// (32-bit samples) keeps its segment.
TEST_F(StemIngestFlowTest, AnImportedStemStaysResidentOnceAsTheEngineFloats) {
    struct Case {
        const char *name;
        int channels;
        int width;
        bool released;
    };
    const Case cases[] = {
        {"stereo 16-bit", 2, 2, true},
        {"mono 16-bit", 1, 2, true},
        {"stereo 32-bit", 2, 4, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WatchedStemBuffers watched(c.channels, c.width);
        const AudioSegment &stem = watched.stem;
        wb->loader_decoder = watched.decoder();
        const QString folder = QStringLiteral("resident/%1").arg(c.width * 10 + c.channels);
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        wb->ingest_files({wav(folder + "/Bass.wav", 10), wav(folder + "/Keys.wav", 10)});
        ASSERT_TRUE(done.wait(20000));
        ASSERT_TRUE(every_lane_has_its_peaks());
        // The fake engine records every segment it is handed; a real one keeps only its floats.
        engine->segments.clear();
        ASSERT_EQ(wb->current_song->tracks.size(), 2u);
        ASSERT_EQ(watched.handed.size(), 2u);
        for (const auto &bytes : watched.handed) EXPECT_EQ(bytes.expired(), c.released);
        // Nor does the waveform keep a 16-bit copy of its own beside the floats.
        for (const auto &l : wb->canvas->state()._tracks) EXPECT_EQ(l->peaks->samples_i16.empty(), c.released);
        for (const TrackModel &t : wb->current_song->tracks) {
            EXPECT_EQ(wb->_loaded_audio.value(t.id), stem) << t.filename.toStdString();
            EXPECT_EQ(wb->_loaded_audio.value(t.id).length_ms(), stem.length_ms());
        }
    }
}

// A stem's 16-bit copy goes in the loader as soon as its floats are made and
// give it back exactly, not once every stem is decoded: with one decoder,
// each earlier stem's buffer is gone when the next decode starts, so the
// load never holds the two copies of all its stems. A stem whose floats do
// not give it back (32-bit), or whose segment is cut on arrival (an extra
// bar, double time), keeps it. The song then plays, shows and gives back
// each stem as the file holds it.
TEST_F(StemIngestFlowTest, AStemsSixteenBitCopyGoesOnceItsFloatsAreMade) {
    struct Case {
        const char *name;
        bool load;
        int channels;
        int width;
        bool extra_bar;
        bool double_time;
        bool released;
    };
    const Case cases[] = {
        {"import, stereo 16-bit", false, 2, 2, false, false, true},
        {"import, mono 16-bit", false, 1, 2, false, false, true},
        {"import, stereo 32-bit", false, 2, 4, false, false, false},
        {"reopen, stereo 16-bit", true, 2, 2, false, false, true},
        {"reopen, with an extra bar", true, 2, 2, true, false, false},
        {"reopen, double time", true, 2, 2, false, true, false},
    };
    wb->loader_max_decoders = 1;
    int run = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WatchedStemBuffers watched(c.channels, c.width);
        const AudioSegment &stem = watched.stem;
        wb->loader_decoder = watched.decoder();
        const QString folder = QStringLiteral("copies/%1").arg(++run);
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        if (c.load) {
            QList<TrackLoadEntry> entries;
            for (const char *name : {"Bass", "Keys", "Pads"}) {
                TrackModel t(wav(QStringLiteral("%1/%2.wav").arg(folder, QLatin1String(name)), 10),
                             QStringLiteral("%1.wav").arg(QLatin1String(name)), TrackRole::OTHER, 0);
                if (c.extra_bar) t.extra_bar = ExtraBarEdit{1, 500, 0};
                t.double_time = c.double_time;
                entries.append({QString(), t, QString::fromLatin1(name)});
            }
            wb->_clear();
            wb->current_song = SongModel(QStringLiteral("Saved"));
            wb->_start_track_loading(entries, QStringLiteral("load"));
        } else {
            wb->ingest_files({wav(folder + "/Bass.wav", 10), wav(folder + "/Keys.wav", 10), wav(folder + "/Pads.wav", 10)});
        }
        ASSERT_TRUE(done.wait(20000));
        {
            std::lock_guard g(watched.m);
            EXPECT_EQ(watched.alive_at_decode, c.released ? std::vector<int>({0, 0, 0}) : std::vector<int>({0, 1, 2}));
        }
        ASSERT_TRUE(every_lane_has_its_peaks());
        ASSERT_EQ(wb->current_song->tracks.size(), 3u);
        const bool edited = c.extra_bar || c.double_time;
        for (size_t i = 0; i < 3; ++i) {
            const TrackModel &t = wb->current_song->tracks[i];
            SCOPED_TRACE(t.filename.toStdString());
            const AudioSegment unedited = edited ? wb->_original_audio.value(t.id) : wb->_loaded_audio.value(t.id);
            EXPECT_EQ(unedited, stem);
            EXPECT_EQ(lane(int(i)).duration_samples, wb->_loaded_audio.frame_count(t.id));
            EXPECT_TRUE(lane(int(i)).peaks);
            if (!edited) {
                EXPECT_EQ(lane(int(i)).duration_samples, stem.frame_count());
            }
            if (!c.load) {
                EXPECT_EQ(t.duration_ms, stem.frame_count() * 1000 / stem.frame_rate());
            }
            // The engine plays the file's samples, from the loader's floats where it made them.
            const SharedFloatAudio ready = engine->prepared.value(t.id);
            if (c.double_time) {
                EXPECT_FALSE(ready);
                EXPECT_EQ(engine->segments.value(t.id), stem);
            } else {
                ASSERT_TRUE(ready);
                EXPECT_EQ(ready->frames(), stem.frame_count());
                EXPECT_EQ(ready->samples, to_float_audio(stem, ready->channels)->samples);
            }
        }
        engine->segments.clear();
        engine->prepared.clear();
    }
}

// With the program's codec, each stem's floats are made as its file is read
// wherever they stand for it, so the load never makes a 16-bit copy of the
// whole stem on the way: asked in the engine's rate and channels, and the
// engine plays, the workbench holds and the lane shows what the file holds.
// A stem whose floats do not give it back (24-bit) keeps its segment; one
// shown with an extra bar is decoded whole, as its segment is cut on arrival.
TEST_F(StemIngestFlowTest, TheProgramsCodecMakesAStemsFloatsAsItReadsItsFile) {
    struct Case {
        const char *name;
        bool load;
        int channels;
        int bits;
        bool extra_bar;
        int made;   // of the three files, read straight into floats
        int whole;  // decoded to a segment
    };
    const Case cases[] = {
        {"import, stereo 16-bit", false, 2, 16, false, 3, 0},
        {"import, mono 16-bit", false, 1, 16, false, 3, 0},
        {"import, stereo 24-bit", false, 2, 24, false, 0, 0},
        {"reopen, stereo 16-bit", true, 2, 16, false, 3, 0},
        {"reopen, with an extra bar", true, 2, 16, true, 0, 3},
    };
    const std::shared_ptr<IAudioCodec> real = audio_codec();
    const auto restore = qScopeGuard([] { set_audio_codec(nullptr); });
    int run = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto watch = std::make_shared<FloatReadWatch>(real);
        set_audio_codec(watch);
        const QString folder = QStringLiteral("read/%1").arg(++run);
        QStringList files;
        for (const char *name : {"Bass", "Keys", "Pads"}) {
            files << path(QStringLiteral("%1/%2.wav").arg(folder, QLatin1String(name)));
            QDir().mkpath(QFileInfo(files.back()).absolutePath());
            ASSERT_TRUE(test::write_wav(files.back(), test::make_tone(220 + 110 * run, 1200, 44100, c.channels), c.bits));
        }
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        open_as_saved_or_import(files, c.load, c.extra_bar);
        ASSERT_TRUE(done.wait(20000));
        {
            std::lock_guard g(watch->m);
            EXPECT_EQ(watch->made, c.made);
            EXPECT_EQ(watch->whole, c.whole);
            const std::pair<int, int> engine_form{wb->mixer->sample_rate(), wb->mixer->channels()};
            const std::vector<std::pair<int, int>> each(size_t(3 - c.whole), engine_form);
            EXPECT_EQ(watch->asked, each);
        }
        ASSERT_TRUE(every_lane_has_its_peaks());
        ASSERT_EQ(wb->current_song->tracks.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            const TrackModel &t = wb->current_song->tracks[i];
            SCOPED_TRACE(t.filename.toStdString());
            const auto file = read_wav_file(t.filepath);
            ASSERT_TRUE(file.ok());
            const AudioSegment unedited = c.extra_bar ? wb->_original_audio.value(t.id) : wb->_loaded_audio.value(t.id);
            EXPECT_EQ(unedited, *file);
            if (!c.extra_bar) {
                EXPECT_EQ(lane(int(i)).duration_samples, file->frame_count());
            }
            EXPECT_TRUE(lane(int(i)).peaks);
            const SharedFloatAudio ready = engine->prepared.value(t.id);
            ASSERT_TRUE(ready);
            EXPECT_TRUE(ready->samples == to_float_audio(*file, ready->channels)->samples);
        }
        engine->segments.clear();
        engine->prepared.clear();
    }
}

// Stems as other writers leave them import and reopen whole: an MP3 whose
// tag gives the end padding of a stream-copy trim, with an APEv2 tag after
// its audio; one whose Xing count includes its own frame (GStreamer's
// xingmux); a FLAC flac wrote from a pipe, whose total is the WAV header's
// unfinished size. Each becomes a lane as long as its file's decode, and no
// warning names it.
TEST_F(StemIngestFlowTest, StemsAsOtherWritersLeaveThemImportAndReopenWhole) {
    const test::SynthAudio tone = test::make_tone(220, 3000, 44100, 2);
    const AudioSegment source = AudioSegment::from_float_interleaved(tone.samples, tone.sample_rate, 2, 2);
    ASSERT_TRUE(encode_audio_file(source, path(QStringLiteral("source.mp3")), {AudioFileFormat::Mp3, "128k"}).ok());
    ASSERT_TRUE(encode_audio_file(source, path(QStringLiteral("source.flac")), {AudioFileFormat::Flac}).ok());
    const QByteArray mp3 = test::read_all(path(QStringLiteral("source.mp3")));
    const QByteArray flac = test::read_all(path(QStringLiteral("source.flac")));
    const std::pair<const char *, QByteArray> stems[] = {
        {"Trimmed.mp3", test::with_apev2_tag(test::with_lame_padding(mp3, 0))},
        {"Xingmux.mp3", test::with_xing_count(test::without_lame_extension(mp3), 1)},
        {"Piped.flac", test::with_flac_total(flac, 0xffffffffLL / 4)},
    };
    QStringList files;
    for (const auto &[name, bytes] : stems) {
        ASSERT_FALSE(bytes.isEmpty()) << name;
        files << write_file(QStringLiteral("writers/%1").arg(QLatin1String(name)), bytes);
    }
    for (const bool reopen : {false, true}) {
        SCOPED_TRACE(reopen ? "reopen" : "import");
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        open_as_saved_or_import(files, reopen);
        ASSERT_TRUE(done.wait(20000));
        ASSERT_EQ(wb->current_song->tracks.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            const TrackModel &t = wb->current_song->tracks[i];
            SCOPED_TRACE(t.filename.toStdString());
            const auto file = decode_audio_file(t.filepath);
            ASSERT_TRUE(file.ok()) << file.error().toStdString();
            // Within a frame of the source either side of it: one without the
            // LAME extension keeps the encoder's delay and padding.
            EXPECT_LE(std::llabs(file->frame_count() - source.frame_count()), 2 * 1152);
            EXPECT_EQ(lane(int(i)).duration_samples, file->frame_count());
        }
        for (const Notification &n : get_task_manager().get_notifications(NotificationLevel::Warning))
            EXPECT_NE(n.title, QStringLiteral("Some stems need a look")) << n.message.toStdString();
        engine->segments.clear();
        engine->prepared.clear();
    }
}

// Stems that are not what they claim: one that cannot be read, or that reads
// short of the length its header states, is left out; one a quarter of the
// longest or shorter is loaded; each is named in the
// one warning of the import, in plain words (the decoder's go to the log),
// which ends "Completed with warnings". The overlay counts the stems that
// load and says how many files were skipped.
TEST_F(StemIngestFlowTest, BrokenStemsAreNamedInOneWarningAndTheImportSaysSo) {
    const QString folder = path(QStringLiteral("broken"));
    wav(QStringLiteral("broken/Vocal.wav"), 10000);
    write_file(QStringLiteral("broken/garbage.wav"), QByteArray("this is a text file, not audio\n").repeated(40));
    // An MP3 frame header over text: taken for an MP3, refused by the decoder.
    write_file(QStringLiteral("broken/broken.mp3"),
               QByteArray("\xff\xfb\x90\x64", 4) + QByteArray("this is a text file, not audio\n").repeated(40));
    // A 60 s file cut a few frames after its header, and one cut to 30 kB
    // (about 0.3 s): both load, named as much shorter.
    for (const auto &[name, bytes] : {std::pair{"header.wav", 100}, std::pair{"cut.wav", 30000}}) {
        const QString p = wav(QStringLiteral("broken/") + name, 60000);
        QFile f(p);
        ASSERT_TRUE(f.resize(bytes));
    }
    // A FLAC copied in part: its header states 8 s, the decode gives less.
    {
        const test::SynthAudio tone = test::make_tone(220, 8000, 44100);
        const QString p = path(QStringLiteral("broken/copied in part.flac"));
        const AudioSegment whole = AudioSegment::from_float_interleaved(tone.samples, tone.sample_rate, tone.channels, 2);
        ASSERT_TRUE(encode_audio_file(whole, p, {AudioFileFormat::Flac}).ok());
        QFile f(p);
        ASSERT_TRUE(f.resize(f.size() * 6 / 10));
    }
    const struct {
        const char *file;
        bool lane;
        const char *warning;  // how the warning begins its line; null: not named
    } rows[] = {
        {"Vocal.wav", true, nullptr},
        {"garbage.wav", false, "'garbage.wav' is not a readable audio file (damaged, or a format Quivolt cannot read)"},
        {"broken.mp3", false, "'broken.mp3' is not a readable audio file (damaged, or a format Quivolt cannot read)"},
        {"copied in part.flac", false, "'copied in part.flac' is cut short or damaged: "},
        {"header.wav", true, "'header.wav' is much shorter than the longest stem"},
        {"cut.wav", true, "'cut.wav' is much shorter than the longest stem"},
    };
    QStringList files;
    for (const auto &r : rows) files << QDir(folder).filePath(QString::fromLatin1(r.file));
    QStringList shown;
    engine->on_add_track = [&](const QString &) {
        shown << wb->_loading_overlay->progress_text() + " " + wb->_loading_overlay->status_text();
    };
    test::LogCapture log("track_load");
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    wb->ingest_files(files);
    ASSERT_TRUE(done.wait(20000));
    EXPECT_EQ(shown, (QStringList{"1 / 3 tracks Processing... (3 files skipped)",
                                  "2 / 3 tracks Processing... (3 files skipped)",
                                  "3 / 3 tracks Processing... (3 files skipped)"}));
    for (const char *broken : {"garbage.wav", "broken.mp3", "copied in part.flac"})
        EXPECT_EQ(log.count_containing("Could not read " + QDir(folder).filePath(broken) + ": "), 1) << broken;

    QStringList warnings;
    for (const Notification &n : get_task_manager().get_notifications(NotificationLevel::Warning))
        if (n.title == QStringLiteral("Some stems need a look")) warnings << n.message;
    ASSERT_EQ(warnings.size(), 1) << warnings.join(" || ").toStdString();
    const QStringList lines = warnings.front().split(QLatin1Char('\n'));
    QStringList filenames;
    for (const TrackModel &t : wb->current_song->tracks) filenames << t.filename;
    for (const auto &r : rows) {
        const QString file = QString::fromLatin1(r.file);
        EXPECT_EQ(filenames.contains(file), r.lane) << r.file;
        const QStringList named = lines.filter(QStringLiteral("'%1'").arg(file));
        if (!r.warning) {
            EXPECT_TRUE(named.isEmpty()) << r.file;
            continue;
        }
        ASSERT_EQ(named.size(), 1) << r.file << ": " << warnings.front().toStdString();
        EXPECT_TRUE(named.front().startsWith(QString::fromLatin1(r.warning))) << named.front().toStdString();
    }
    // A file is named once, by its name: its folder's path and the decoder's
    // words are the log's business.
    EXPECT_FALSE(warnings.front().contains(folder)) << warnings.front().toStdString();
    const QStringList done_toasts = toasts().filter(QStringLiteral("Importing stems | "));
    ASSERT_EQ(done_toasts.size(), 1);
    EXPECT_TRUE(done_toasts.front().startsWith(QStringLiteral("Importing stems | Completed with warnings")))
        << done_toasts.front().toStdString();
}

TEST_F(StemIngestFlowTest, ACountArrivingBeforeTheQueuedTracksFinalisesOnce) {
    wb->current_song = SongModel(QStringLiteral("Song"));
    wb->loader_decoder = [](const QString &) -> Result<AudioSegment> { return fail(QStringLiteral("held")); };
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    wb->_start_track_loading({{QStringLiteral("/none/a.wav"), std::nullopt, QStringLiteral("A")},
                              {QStringLiteral("/none/b.wav"), std::nullopt, QStringLiteral("B")}},
                             QStringLiteral("ingest"));
    const quint64 token = wb->song_token();
    // Whatever the real loader reports about its undecodable files, the
    // test's own reports decide: the count first, then the two tracks.
    wb->track_load_worker()->wait();
    QCoreApplication::processEvents();
    done.clear();
    wb->_on_track_loaded(token - 1, LoadedTrack{TrackModel("/x/old.wav", "old.wav", TrackRole::OTHER, 0), AudioSegment::silent(100), nullptr, "Old", 0});
    wb->_on_all_tracks_loaded(token, 2);
    EXPECT_EQ(done.count(), 0);
    for (const char *name : {"a", "b"})
        wb->_on_track_loaded(token, LoadedTrack{TrackModel(QStringLiteral("/x/%1.wav").arg(name), QStringLiteral("%1.wav").arg(name), TrackRole::OTHER, 0),
                                                AudioSegment::silent(100), nullptr, QString::fromLatin1(name), 0});
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(lanes(), (QStringList{"a", "b"}));
    // A late count of the same load finds nothing pending and does not add again.
    wb->_on_all_tracks_loaded(token, 0);
    EXPECT_EQ(lanes(), (QStringList{"a", "b"}));
}

// A loader still decoding when shutdown's wait runs out is kept until it
// ends: the workbench can go, the process stays, and nothing it reports lands.
TEST_F(StemIngestFlowTest, ALoaderThatOutlastsShutdownIsKeptNotDestroyed) {
    auto gate = std::make_shared<std::latch>(1);
    auto entered = std::make_shared<std::atomic<int>>(0);
    wb->loader_decoder = [gate, entered](const QString &p) -> Result<AudioSegment> {
        ++*entered;
        gate->wait();
        return read_wav_file(p);
    };
    wb->shutdown_worker_wait_ms = 0;
    wb->ingest_files({wav(QStringLiteral("k/a.wav"), 200), wav(QStringLiteral("k/b.wav"), 200)});
    QPointer<TrackLoadWorker> worker = wb->track_load_worker();
    ASSERT_TRUE(worker);
    ASSERT_TRUE(QTest::qWaitFor([&] { return entered->load() > 0; }, 20000));  // decoding, held at the gate
    wb->shutdown();
    ASSERT_FALSE(worker.isNull());
    EXPECT_TRUE(worker->isRunning());
    EXPECT_TRUE(is_kept(worker));
    EXPECT_EQ(wb->track_load_worker(), nullptr);
    wb.reset();  // the owner goes while its loader runs
    gate->count_down();
    EXPECT_TRUE(QTest::qWaitFor([&] { return worker.isNull(); }, 20000));
}

// Cancel returns at once: the window does not wait for a loader whose
// decoder is still busy; the loader is kept until it ends, then deleted.
TEST_F(StemIngestFlowTest, CancelDoesNotWaitForTheLoader) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto entered = std::make_shared<std::atomic<int>>(0);
    // Busy until released, or for half a second: a wait of the window for
    // the loader would see it end.
    wb->loader_decoder = [release, entered](const QString &p) -> Result<AudioSegment> {
        ++*entered;
        for (int i = 0; i < 100 && !release->load(); ++i) QThread::msleep(5);
        return read_wav_file(p);
    };
    wb->ingest_files({wav(QStringLiteral("w/a.wav"), 200)});
    QPointer<TrackLoadWorker> worker = wb->track_load_worker();
    ASSERT_TRUE(worker);
    ASSERT_TRUE(QTest::qWaitFor([&] { return entered->load() > 0; }, 20000));
    cancel_load_task();
    EXPECT_EQ(wb->track_load_worker(), nullptr);
    ASSERT_FALSE(worker.isNull());
    EXPECT_TRUE(is_kept(worker));
    release->store(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return worker.isNull(); }, 20000));
}

// A cancelled import stops the FFmpeg it started: the loader ends without
// waiting for the program, which is gone.
TEST_F(StemIngestFlowTest, ACancelledImportEndsTheFfmpegItStarted) {
    const QString pid_file = path(QStringLiteral("ffmpeg.pid"));
    const QString fake = write_file(QStringLiteral("bin/ffmpeg"),
                                    QStringLiteral("#!/bin/sh\necho $$ > '%1'\nexec sleep 60\n").arg(pid_file).toUtf8());
    QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    set_ffmpeg_programs(fake, fake);
    auto restore = qScopeGuard([] { reset_ffmpeg_programs(); });
    wb->loader_decoder = nullptr;  // the program's own decoder
    write_file(QStringLiteral("f/a.ogg"), QByteArray(100, 'x'));
    wb->ingest_files({path(QStringLiteral("f/a.ogg"))});
    QPointer<TrackLoadWorker> worker = wb->track_load_worker();
    ASSERT_TRUE(worker);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !test::read_all(pid_file).trimmed().isEmpty(); }, 20000));
    const pid_t child = test::read_all(pid_file).trimmed().toInt();
    ASSERT_GT(child, 0);
    cancel_load_task();
    // Well before the program would end by itself.
    EXPECT_TRUE(QTest::qWaitFor([&] { return worker.isNull(); }, 20000));
    EXPECT_NE(::kill(child, 0), 0);
}

TEST_F(StemIngestFlowTest, CancellingTheLoadFromTheTaskListHidesTheOverlay) {
    std::latch release(1);
    wb->loader_decoder = [&](const QString &) -> Result<AudioSegment> {
        release.wait();
        return fail(QStringLiteral("cancelled"));
    };
    wb->show();
    QStringList paths = {wav(QStringLiteral("c/a.wav"), 200), wav(QStringLiteral("c/b.wav"), 200)};
    wb->ingest_files(paths);
    ASSERT_TRUE(wb->_loading_overlay->isVisible());
    TrackLoadWorker *worker = wb->track_load_worker();
    ASSERT_NE(worker, nullptr);
    QString task_id;
    for (const auto &t : get_task_manager().get_active_tasks()) task_id = t->id;
    ASSERT_FALSE(task_id.isEmpty());
    release.count_down();
    EXPECT_TRUE(get_task_manager().cancel_task(task_id));
    EXPECT_TRUE(worker == nullptr || wb->track_load_worker() == nullptr);
    EXPECT_FALSE(wb->_loading_overlay->isVisible());
    EXPECT_TRUE(wb->loading_mode().isEmpty());
    QCoreApplication::processEvents();
    EXPECT_TRUE(lanes().isEmpty());
}

// Cancelled from the task list at any point of a staged import, the import
// leaves no half song: nothing more arrives (the stem already queued
// included), its song folder goes, and the workbench holds again the song it
// held before (reopened from its folder), or none, so a Save that follows
// has nothing partial to write.
TEST_F(StemIngestFlowTest, ACancelledImportGoesBackToTheSongHeldBefore) {
    struct Case {
        const char *name;
        int cancel_at;
        bool song_before;
    };
    const Case cases[] = {
        {"before any stem", 0, false},
        {"after two stems, the third queued", 2, false},
        {"after the last stem, before the finish", 6, false},
        {"after two stems over a saved song", 2, true},
        {"after the last stem over a saved song", 6, true},
    };
    int run = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QSettings().setValue(QStringLiteral("project_root"), path(QStringLiteral("root")));
        QDir(path(QStringLiteral("root"))).removeRecursively();
        ASSERT_NO_FATAL_FAILURE(test::open_fake_workbench(wb, engine, timers));
        wb->guides->recorder = [](auto &&...) { return false; };
        wb->show();
        adds = 0;
        if (c.song_before) {
            QSignalSpy loaded(wb.get(), &WorkbenchWidget::tracks_finalised);
            wb->ingest_files({wav(QStringLiteral("First%1/A.wav").arg(run), 300),
                              wav(QStringLiteral("First%1/B.wav").arg(run), 300)});
            ASSERT_TRUE(loaded.wait(20000));
            QSignalSpy saved(wb.get(), &WorkbenchWidget::song_saved);
            wb->_save_to_library();
            ASSERT_TRUE(saved.wait(20000));
            adds = 0;
        }
        ++run;
        const QStringList before = staged_songs();
        int adds_at_cancel = -1;
        QSignalSpy finalised(wb.get(), &WorkbenchWidget::tracks_finalised);
        staged_import(c.cancel_at, [&] {
            adds_at_cancel = adds;
            cancel_load_task();
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return adds_at_cancel >= 0; }, 20000));
        if (c.song_before) {
            // The song held before is reopened, whole and clean.
            ASSERT_TRUE(finalised.wait(20000));
            ASSERT_TRUE(wb->current_song);
            EXPECT_EQ(wb->current_song->title, QStringLiteral("First%1").arg(run - 1));
            EXPECT_EQ(wb->current_song->tracks.size(), 2u);
            EXPECT_EQ(lanes(), (QStringList{"A", "B"}));
            EXPECT_EQ(adds, adds_at_cancel + 2) << "a stem of the cancelled import arrived";
        } else {
            QTest::qWait(300);
            EXPECT_EQ(finalised.count(), 0);
            EXPECT_FALSE(wb->current_song);
            EXPECT_TRUE(lanes().isEmpty());
            EXPECT_EQ(adds, adds_at_cancel) << "a stem of the cancelled import arrived";
            EXPECT_TRUE(wb->_empty_overlay->isVisible());
        }
        EXPECT_EQ(adds_at_cancel, c.cancel_at);
        EXPECT_FALSE(wb->_loading_overlay->isVisible());
        EXPECT_TRUE(wb->loading_mode().isEmpty());
        EXPECT_FALSE(wb->_dirty);
        // The import's folder is gone and a Save writes nothing of it.
        EXPECT_EQ(staged_songs(), before);
        wb->_save_to_library();
        EXPECT_TRUE(wb->wait_for_writes(20000));
        QCoreApplication::processEvents();
        EXPECT_EQ(staged_songs(), before);
        wb.reset();
    }
}

// Every file under the Library's staging folder, by its path there, with its bytes.
std::map<QString, QByteArray> staged_files(const QString &staging) {
    std::map<QString, QByteArray> out;
    QDirIterator it(staging, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        QFile f(file);
        out[QDir(staging).relativeFilePath(file)] = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("?");
    }
    return out;
}

// Cancelled, or loaded whole and then discarded, an import or a reopen that
// the user edited (a light cue) while it loaded leaves nothing of its song
// on disk: no recovery file of the half song, no folder of its own, and the
// songs that were on disk before (the one reopened, the one held before)
// exactly as they were.
TEST_F(StemIngestFlowTest, ACancelledOrDiscardedLoadLeavesNothingOfItsSongOnDisk) {
    struct Case {
        const char *name;
        bool reopen;
        int edit_at;    // the cue is added once this many stems are in
        bool due;       // the cue's recovery write comes due before the load ends
        int cancel_at;  // 0: not cancelled, loaded whole and then discarded
    };
    const Case cases[] = {
        {"import, cue after two stems, its write due, cancelled after three", false, 2, true, 3},
        {"import, cue after two stems, cancelled after three", false, 2, false, 3},
        {"import, cue after two stems, its write due, cancelled after the last", false, 2, true, 6},
        {"reopen, cue after two stems, cancelled after three", true, 2, false, 3},
        {"reopen, cue after two stems, its write due, cancelled after three", true, 2, true, 3},
        {"import, cue after two stems, its write due, discarded", false, 2, true, 0},
        {"reopen, cue after two stems, its write due, discarded", true, 2, true, 0},
    };
    const QString staging = path(QStringLiteral("root/_StagingDB"));
    int run = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++run;
        QDir(path(QStringLiteral("root"))).removeRecursively();
        ASSERT_NO_FATAL_FAILURE(test::open_fake_workbench(wb, engine, timers));
        wb->guides->recorder = [](auto &&...) { return false; };
        wb->show();
        const auto saved_import = [&](const std::function<void()> &start) -> QString {
            QSignalSpy loaded(wb.get(), &WorkbenchWidget::tracks_finalised);
            start();
            EXPECT_TRUE(loaded.wait(20000));
            QSignalSpy saved(wb.get(), &WorkbenchWidget::song_saved);
            wb->_save_to_library();
            EXPECT_TRUE(saved.wait(20000));
            return wb->current_song ? wb->current_song->staging_dir.value_or(QString()) : QString();
        };
        // B (six stems) when it is reopened, then A, open as the load starts.
        QString b;
        if (c.reopen) {
            b = saved_import([&] { staged_import(-1, [] {}, QStringLiteral("B%1").arg(run)); });
            ASSERT_FALSE(b.isEmpty());
        }
        const QString a = saved_import([&] {
            wb->ingest_files({wav(QStringLiteral("A%1/Drums.wav").arg(run), 300),
                              wav(QStringLiteral("A%1/Bass.wav").arg(run), 300)});
        });
        ASSERT_FALSE(a.isEmpty());
        ASSERT_TRUE(wb->wait_for_writes(20000));
        const std::map<QString, QByteArray> before = staged_files(staging);
        const QStringList songs_before = staged_songs();

        adds = 0;
        bool cancelled = false;
        engine->on_add_track = [&](const QString &) {
            ++adds;
            if (adds == c.edit_at)
                QMetaObject::invokeMethod(wb.get(), [&] {
                    wb->marker_edits->_on_add_marker_from_context(QStringLiteral("100"), QStringLiteral("light"));
                    if (c.due) timers->advance_ms(WorkbenchWidget::AUTOSAVE_DELAY_MS * 2);
                }, Qt::QueuedConnection);
            if (adds == c.cancel_at)
                QMetaObject::invokeMethod(wb.get(), [&] {
                    cancelled = true;
                    cancel_load_task();
                }, Qt::QueuedConnection);
        };
        QSignalSpy finalised(wb.get(), &WorkbenchWidget::tracks_finalised);
        if (c.reopen) {
            wb->load_project(b);
        } else {
            QStringList files;
            for (const char *name : {"Click", "Bass", "Drums", "Keys", "Vocals", "Guitar"})
                files << wav(QStringLiteral("New%1/%2.wav").arg(run).arg(QLatin1String(name)), 10);
            wb->ingest_files(files);
        }
        if (c.cancel_at > 0) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return cancelled; }, 20000));
            // A, the song held before, is reopened.
            ASSERT_TRUE(finalised.wait(20000));
            ASSERT_TRUE(wb->current_song);
            EXPECT_EQ(QDir::cleanPath(*wb->current_song->staging_dir), QDir::cleanPath(a));
        } else {
            ASSERT_TRUE(finalised.wait(20000));
            ASSERT_GE(adds, c.edit_at);
            timers->advance_ms(WorkbenchWidget::AUTOSAVE_DELAY_MS * 2);
            ASSERT_TRUE(wb->_dirty);
            // Another song is opened and the unsaved one discarded.
            answer = QMessageBox::Discard;
            const size_t asked = boxes.size();
            engine->on_add_track = nullptr;
            wb->load_project(a);
            ASSERT_TRUE(finalised.wait(20000));
            ASSERT_EQ(boxes.size(), asked + 1);
            EXPECT_EQ(boxes.back().title, "Unsaved Changes");
            answer = QMessageBox::Yes;
        }
        EXPECT_FALSE(wb->_dirty);
        ASSERT_TRUE(wb->wait_for_writes(20000));
        ASSERT_TRUE(wb->wait_for_background(20000));
        QCoreApplication::processEvents();
        EXPECT_EQ(staged_songs(), songs_before);
        std::map<QString, QByteArray> after = staged_files(staging);
        // A discarded recovery file is kept aside, as when a recovery is declined.
        std::erase_if(after, [](const auto &f) { return f.first.contains(QLatin1String("/Backups/discarded.")); });
        for (const auto &[file, bytes] : after) {
            const auto was = before.find(file);
            EXPECT_TRUE(was != before.end() && was->second == bytes) << "written: " << file.toStdString();
        }
        for (const auto &[file, bytes] : before) EXPECT_TRUE(after.count(file)) << "removed: " << file.toStdString();
        wb.reset();
    }
}

// An import's count is read by a job that may wait for a thread: cancelled
// meanwhile, the import's folder stays gone once the job gets its turn.
TEST_F(StemIngestFlowTest, ACountJobStillQueuedAtACancelMakesNoFolderAgain) {
    struct Hold {
        std::atomic<bool> go{false};
        std::atomic<int> holding{0};
    };
    auto hold = std::make_shared<Hold>();
    const auto release = qScopeGuard([hold] { hold->go = true; });
    const int threads = QThread::idealThreadCount();
    for (int i = 0; i < threads; ++i)
        wb->run_background([hold] {
            ++hold->holding;
            while (!hold->go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    ASSERT_TRUE(QTest::qWaitFor([&] { return hold->holding.load() == threads; }, 5000)) << "the pool is held";
    const QStringList before = staged_songs();
    staged_import(-1, [] {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return adds == 6; }, 20000));
    QTest::qWait(200);  // the last stem's turn and the count job queued behind the held threads
    ASSERT_EQ(wb->loading_mode(), QStringLiteral("ingest")) << "the import ended without its count";
    ASSERT_TRUE(wb->current_song && wb->current_song->staging_dir);
    const QString folder = *wb->current_song->staging_dir;
    ASSERT_TRUE(QFileInfo::exists(folder));
    cancel_load_task();
    EXPECT_FALSE(QFileInfo::exists(folder));
    hold->go = true;
    ASSERT_TRUE(wb->wait_for_background(20000));
    QCoreApplication::processEvents();
    EXPECT_FALSE(QFileInfo::exists(folder)) << "the queued job made the song's folder again";
    EXPECT_EQ(staged_songs(), before);
    EXPECT_FALSE(wb->current_song);
}

// An import looks for its song among the Library's projects in the index
// the Library holds: the window's thread neither reads the library file nor
// checks the song folders, and a match is still offered.
TEST_F(StemIngestFlowTest, AnImportLooksForItsSongInTheIndexTheLibraryHolds) {
    const QString staging = path(QStringLiteral("root/_StagingDB"));
    const QString known = staging + QStringLiteral("/Known__0001");
    ASSERT_TRUE(QDir().mkpath(known));
    SongModel song(QStringLiteral("Known"));
    song.tracks.emplace_back(wav(QStringLiteral("root/_StagingDB/Known__0001/Bass.wav"), 100), QStringLiteral("Bass.wav"),
                             TrackRole::BASS, 0);
    ASSERT_TRUE(StateManager::save_project_state(song, known, 0));
    auto held = std::make_shared<LibraryIndex>(staging);
    held->load();
    held->sync_with_staging();
    ASSERT_TRUE(held->save());
    ASSERT_EQ(held->find_projects_for_song(QStringLiteral("Known"), QString()).size(), 1u);
    wb->library_projects = [held](const QString &title, const QString &artist) {
        return std::optional(held->find_projects_for_song(title, artist));
    };
    struct Case {
        const char *folder;  // the stems' folder, which names the song
        bool offered;        // the Library's project of the song is offered
    };
    for (const Case c : {Case{"Known", true}, Case{"Fresh", false}}) {
        SCOPED_TRACE(c.folder);
        bool asked = false;
        if (c.offered)
            dialog_handlers.push_back([&](QDialog &d) {
                asked = d.objectName() == QLatin1String("projectChoiceDialog");
                d.reject();  // Cancel: nothing is imported
            });
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        test::gui_file_watch().start(staging);
        wb->ingest_files({wav(QStringLiteral("%1/Drums.wav").arg(QLatin1String(c.folder)), 100),
                          wav(QStringLiteral("%1/Keys.wav").arg(QLatin1String(c.folder)), 100)});
        // The held match is confirmed off the window's thread, then offered.
        ASSERT_TRUE(QTest::qWaitFor([&] { return asked || !done.isEmpty(); }, 20000));
        const QStringList looked_up = test::gui_file_watch().stop();
        EXPECT_EQ(asked, c.offered);
        for (const QString &file : looked_up) {
            EXPECT_FALSE(file.endsWith(QLatin1String("library.json"))) << file.toStdString();
            EXPECT_FALSE(file.startsWith(known)) << file.toStdString();
        }
    }
}

// The index the Library holds can be behind the disk: a held match whose
// folder is gone is not offered (the stems come in as a new song), and a song
// the held index misses (saved by another launch) is offered as the disk
// lookup finds it.
TEST_F(StemIngestFlowTest, AnImportConfirmsTheLibrarysHeldIndexOnDisk) {
    const QString staging = path(QStringLiteral("root/_StagingDB"));
    const auto save_song = [&](const QString &title, const QString &folder_name) {
        const QString folder = staging + "/" + folder_name;
        EXPECT_TRUE(QDir().mkpath(folder));
        SongModel song(title);
        song.project_name = folder_name;
        song.tracks.emplace_back(wav(QStringLiteral("root/_StagingDB/%1/Bass.wav").arg(folder_name), 100),
                                 QStringLiteral("Bass.wav"), TrackRole::BASS, 0);
        EXPECT_TRUE(StateManager::save_project_state(song, folder, 0));
        return folder;
    };
    save_song(QStringLiteral("Kept"), QStringLiteral("Kept__0001"));
    const QString gone = save_song(QStringLiteral("Gone"), QStringLiteral("Gone__0002"));
    auto held = std::make_shared<LibraryIndex>(staging);
    held->load();
    held->sync_with_staging();
    ASSERT_TRUE(held->save());
    ASSERT_TRUE(QDir(gone).removeRecursively());
    save_song(QStringLiteral("Elsewhere"), QStringLiteral("Elsewhere__0003"));  // by another launch
    ASSERT_EQ(held->find_projects_for_song(QStringLiteral("Gone"), QString()).size(), 1u);
    ASSERT_TRUE(held->find_projects_for_song(QStringLiteral("Elsewhere"), QString()).empty());
    wb->library_projects = [held](const QString &title, const QString &artist) {
        return std::optional(held->find_projects_for_song(title, artist));
    };
    struct Case {
        const char *song;     // the stems' folder, which names the song
        const char *offered;  // the project offered, or none: imported as a new song
    };
    const Case cases[] = {
        {"Kept", "Kept__0001"},
        {"Gone", nullptr},
        {"Elsewhere", "Elsewhere__0003"},
        {"Fresh", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.song);
        QStringList rows;
        if (c.offered)
            dialog_handlers.push_back([&](QDialog &d) {
                if (auto *list = d.findChild<QListWidget *>(QStringLiteral("projectChoiceList")))
                    for (int i = 0; i < list->count(); ++i) rows << list->item(i)->text();
                d.reject();
            });
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        const size_t boxes_before = boxes.size();
        wb->ingest_files({wav(QStringLiteral("in/%1/Drums.wav").arg(QLatin1String(c.song)), 100),
                          wav(QStringLiteral("in/%1/Keys.wav").arg(QLatin1String(c.song)), 100)});
        if (c.offered) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !rows.isEmpty(); }, 20000));
            EXPECT_EQ(rows, QStringList{QLatin1String(c.offered)});
        } else {
            ASSERT_TRUE(done.wait(20000));
            ASSERT_TRUE(wb->current_song);
            EXPECT_EQ(wb->current_song->title, QLatin1String(c.song));
            EXPECT_EQ(wb->current_song->tracks.size(), 2u);
        }
        for (size_t i = boxes_before; i < boxes.size(); ++i)
            EXPECT_NE(boxes[i].title, "Project State Missing") << boxes[i].text.toStdString();
    }
}

// Save asked for at any point of a staged import waits for the import to
// finish, then writes the whole song: every stem and the intro cues read
// from its click.
TEST_F(StemIngestFlowTest, ASaveAskedForDuringAnImportSavesTheWholeSongOnceItIsIn) {
    for (const int save_at : {0, 2, 6}) {
        SCOPED_TRACE(save_at);
        adds = 0;
        QSignalSpy saved(wb.get(), &WorkbenchWidget::song_saved);
        QSignalSpy finalised(wb.get(), &WorkbenchWidget::tracks_finalised);
        staged_import(save_at, [&] { wb->_save_to_library(); }, QStringLiteral("Six%1").arg(save_at));
        ASSERT_TRUE(saved.wait(30000));
        EXPECT_EQ(finalised.count(), 1) << "saved before the import was in";
        const QString folder = *wb->current_song->staging_dir;
        const std::optional<LoadedProject> state = StateManager::load_project_state(folder);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->song.tracks.size(), 6u);
        EXPECT_TRUE(state->song.intro_markers_placed);
        EXPECT_FALSE(wb->_dirty);
        QTest::qWait(50);
        EXPECT_EQ(saved.count(), 1);
    }
}

} // namespace
} // namespace qv
