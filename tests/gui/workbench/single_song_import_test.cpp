#include "core/app/shortcuts.h"
#include "core/audio/audio_codec.h"
#include "core/separation/import_choice.h"
#include "core/separation/split_folder.h"
#include "fakes/fake_playback_engine.h"
#include "gui/dialogs/separation_dialog.h"
#include "gui/gui_test_kit.h"
#include "gui/theme/log_capture.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/fake_workbench.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/file_dialogs.h"
#include "core/audio/resample.h"
#include "gui/workbench/workbench_import.h"
#include "gui/workbench/workbench_guides.h"
#include "gui/workbench/workbench_widget.h"
#include "gui/workbench/transport_bar.h"
#include "gui/widgets/song_details_section.h"
#include "core/store/state_manager.h"
#include "support/temp_env.h"
#include "support/wav_synth.h"
#include "core/util/thread_event.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QCheckBox>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDragEnterEvent>
#include <QMap>
#include <QMessageBox>
#include <QMimeData>
#include <QTest>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace qv {
namespace {

using test::FakePlaybackEngine;

// Writes six WAVs of the input's length (or fewer, or fails), reporting the
// scripted progress; waits for the test's go before it returns.
class FakeSeparator : public Separator {
public:
    struct Script {
        std::vector<double> progress = {0.2, 0.7};
        QStringList stems = STEMS_6;
        int rate = 44100;  // of the stems written
        QString error;
        std::mutex mutex;
        std::condition_variable cv;
        bool gated = false;
        bool go = false;
        std::set<int> let_through;  // runs let go on their own, counted from 0
        int runs = 0, ended = 0;
        bool stops = true;  // a stop asked for once let go ends the run before it writes
        QString last_out;
        void release() {
            std::lock_guard l(mutex);
            go = true;
            cv.notify_all();
        }
        void let_run(int run) {
            std::lock_guard l(mutex);
            let_through.insert(run);
            cv.notify_all();
        }
        bool wait_ended(int count) {
            std::unique_lock l(mutex);
            return cv.wait_for(l, std::chrono::seconds(30), [&] { return ended >= count; });
        }
    };
    explicit FakeSeparator(std::shared_ptr<Script> s) : Separator("fake", "six"), s_(std::move(s)) {}
    SeparatorAvailability available() const override { return {true, {}}; }
    Result<SeparationResult> separate(const QString &audio_path, const QString &out_dir, const SeparationProgress &cb,
                                      const std::atomic<bool> *stop) override {
        const auto end = qScopeGuard([this] {
            std::lock_guard l(s_->mutex);
            ++s_->ended;
            s_->cv.notify_all();
        });
        for (double p : s_->progress)
            if (cb) cb(p, "Separating");
        {
            std::unique_lock l(s_->mutex);
            const int run = s_->runs++;
            s_->last_out = out_dir;
            s_->cv.wait(l, [&] { return !s_->gated || s_->go || s_->let_through.count(run); });
        }
        if (!s_->error.isEmpty()) return fail(s_->error);
        if (s_->stops && stop && *stop) return fail(SEPARATION_STOPPED);
        Result<AudioSegment> in = decode_audio_file(audio_path);
        if (!in) return fail(in.error());
        const qint64 ms = in->frame_count() * 1000 / in->frame_rate();
        QDir().mkpath(out_dir);
        SeparationResult r;
        r.backend = "fake";
        for (const QString &stem : s_->stems) {
            const QString f = QDir(out_dir).filePath(stem + ".wav");
            test::write_wav(f, test::make_tone(100.0 + 50.0 * double(r.stems.size()), int(ms), s_->rate));
            r.stems[stem] = f;
        }
        return r;
    }

private:
    std::shared_ptr<Script> s_;
};

class SingleSongImportTest : public test::IngestWorkbenchTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(IngestWorkbenchTest::SetUp());
        imports = wb->imports;
        ASSERT_NE(imports, nullptr);
        imports->engine_installed = [] { return true; };
        imports->separator_source = [this](const QString &mode) {
            modes << mode;
            return SeparatorChoice{std::make_unique<FakeSeparator>(script), {}};
        };
    }
    void TearDown() override {
        script->release();
        wait_separation();
        wb.reset();
        set_file_chooser(nullptr);
        IngestWorkbenchTest::TearDown();
    }
    // A stereo file: clicks on the left, a tone on the right.
    QString click_music(const QString &rel, int ms) {
        const QString p = path(rel);
        QDir().mkpath(QFileInfo(p).absolutePath());
        std::vector<int> times;
        for (int t = 0; t < ms; t += 500) times.push_back(t);
        const test::SynthAudio left = test::make_clicks(times, ms, 44100);
        const test::SynthAudio right = test::make_tone(330, ms, 44100, 1, 0.3f);
        test::SynthAudio both;
        both.channels = 2;
        for (int i = 0; i < left.frames(); ++i) {
            both.samples.push_back(left.samples[size_t(i)]);
            both.samples.push_back(right.samples[size_t(i)]);
        }
        EXPECT_TRUE(test::write_wav(p, both));
        return p;
    }
    void choose(const std::function<void(SeparationChoiceDialog &)> &pick) {
        dialog_handlers.push_back([pick](QDialog &d) {
            auto &dialog = static_cast<SeparationChoiceDialog &>(d);
            pick(dialog);
            dialog.import_button()->click();
        });
    }
    void wait_finalised(QSignalSpy &spy, int count) {
        QDeadlineTimer deadline(30000);
        while (spy.count() < count && !deadline.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 20);
        QApplication::processEvents();  // the separation starts on the next turn
    }
    void wait_separation() {
        QDeadlineTimer deadline(30000);
        while (wb && imports->_separation_worker && !deadline.hasExpired())
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        QApplication::processEvents();
    }
    QStringList lanes() const {
        QStringList out;
        for (const auto &t : wb->canvas->state()._tracks) out << t->name;
        return out;
    }
    QStringList song_tracks() const {
        QStringList out;
        for (const TrackModel &t : wb->current_song->tracks) out << t.filename;
        return out;
    }

    std::shared_ptr<FakeSeparator::Script> script = std::make_shared<FakeSeparator::Script>();
    WorkbenchImport *imports = nullptr;
    QStringList modes;
};

// What splits the program was killed in leave under _Separated, by folder.
struct KilledSplit {
    const char *folder;
    bool marked;  // made for a split no song took yet
    QStringList files;
    QStringList kept;
};
const KilledSplit KILLED_SPLITS[] = {
    {"Empty", true, {}, {}},  // killed before it wrote
    {"Stems", true, {"drums.wav", "bass.wav.part", "other.mp3"}, {}},
    {"Pair", true, {"Click.wav", "Music.wav.part", ".click_split.json"}, {}},
    // A user's files beside them stay, and so does their folder.
    {"Shared", true, {"drums.wav", "notes.txt", "drums.wav.keep"}, {"notes.txt", "drums.wav.keep"}},
    // No mark: a folder a song took.
    {"Taken", false, {"drums.wav", "Click.wav"}, {"drums.wav", "Click.wav"}},
};

void leave_killed_splits(const QString &root) {
    for (const KilledSplit &k : KILLED_SPLITS) {
        const QDir dir(root + "/" + k.folder);
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        QStringList files = k.files;
        if (k.marked) files << SPLIT_FOLDER_MARK;
        for (const QString &f : files) {
            QFile out(dir.filePath(f));
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write("x");
        }
    }
}

void expect_killed_splits_cleared(const QString &root) {
    for (const KilledSplit &k : KILLED_SPLITS) {
        SCOPED_TRACE(k.folder);
        const QDir dir(root + "/" + k.folder);
        if (k.kept.isEmpty() && k.marked) {
            EXPECT_FALSE(dir.exists());
            continue;
        }
        QStringList left = dir.entryList(QDir::Files | QDir::Hidden), kept = k.kept;
        left.sort();
        kept.sort();
        EXPECT_EQ(left.join(", ").toStdString(), kept.join(", ").toStdString());
    }
}

TEST(SeparationOutputFolder, ASafeNameAlreadyTakenGetsANumber) {
    QTemporaryDir tmp;
    const QString root = tmp.path() + "/_Separated";
    // Reserved: made at once, so the next pick of that name gets the next number.
    const auto reserve = [&root](const QString &file) {
        const Result<QString> made = reserve_separation_output_folder(root, file);
        EXPECT_TRUE(made) << made.error().toStdString();
        EXPECT_TRUE(made && QFileInfo(*made).isDir());
        return made.value_or(QString());
    };
    EXPECT_EQ(reserve("/x/My Song!.mp3"), root + "/My Song");
    EXPECT_EQ(reserve("/x/???.wav"), root + "/Song");
    QDir().mkpath(root + "/My Song 2");
    EXPECT_EQ(reserve("/y/My Song.flac"), root + "/My Song 3");
    EXPECT_EQ(reserve("/z/My Song.wav"), root + "/My Song 4");
    QFile taken(root + "/Song 2");
    ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    EXPECT_EQ(reserve("/x/???.wav"), root + "/Song 3");
}

// The next split into the place of one the program was killed in takes away
// what that split wrote there, and nothing of the user's; a split of this run
// keeps its folder.
TEST(SeparationOutputFolder, TheNextSplitIntoItsPlaceClearsASplitThatNeverFinished) {
    QTemporaryDir tmp;
    const QString root = tmp.path() + "/_Separated";
    leave_killed_splits(root);
    for (const KilledSplit &k : KILLED_SPLITS) {
        SCOPED_TRACE(k.folder);
        const Result<QString> made = reserve_separation_output_folder(root, QStringLiteral("/in/%1.wav").arg(k.folder));
        ASSERT_TRUE(made) << made.error().toStdString();
        EXPECT_EQ(*made, root + "/" + k.folder + (k.kept.isEmpty() && k.marked ? "" : " 2"));
        EXPECT_EQ(QDir(*made).entryList(QDir::Files | QDir::Hidden), QStringList{SPLIT_FOLDER_MARK});
        for (const QString &f : k.kept) EXPECT_TRUE(QFileInfo::exists(root + "/" + k.folder + "/" + f)) << f.toStdString();
        EXPECT_TRUE(remove_split_folder_if_empty(*made));
    }
    // A split of this run, marked while it runs, stays.
    const Result<QString> running = reserve_separation_output_folder(root, "/in/Running.wav");
    ASSERT_TRUE(running);
    remove_unfinished_splits(root);
    EXPECT_EQ(reserve_separation_output_folder(root, "/in2/Running.wav").value_or(QString()), root + "/Running 2");
    EXPECT_TRUE(QFileInfo(*running + "/" + SPLIT_FOLDER_MARK).isFile());
}

// The workbench opening at the next start takes away what splits the
// program was killed in left, and nothing of the user's.
class KilledSplitTest : public SingleSongImportTest {
protected:
    void before_open() override { leave_killed_splits(path("root/_Separated")); }
};

TEST_F(KilledSplitTest, TheNextStartClearsTheSplitsThatNeverFinished) {
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents();
        ASSERT_TRUE(wb->wait_for_background(20000));
    }
    expect_killed_splits_cleared(path("root/_Separated"));
}

TEST_F(SingleSongImportTest, ADroppedMp3OpensTheDialogAndOpenAsOneTrackTitlesTheSongAfterTheFile) {
    const QString mp3 = path("in/Night Drive.mp3");
    QDir().mkpath(path("in"));
    ASSERT_TRUE(test::write_wav(path("in/tone.wav"), test::make_tone(440, 2000, 44100)));
    Result<AudioSegment> tone = decode_audio_file(path("in/tone.wav"));
    ASSERT_TRUE(tone);
    ASSERT_TRUE(audio_codec()->encode(*tone, mp3, EncodeOptions{}));
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    bool looked = false;
    dialog_handlers.push_back([&](QDialog &d) {
        auto &dialog = static_cast<SeparationChoiceDialog &>(d);
        QApplication::processEvents();
        // The dialog at its default size, as the user first sees it.
        const QImage img = test::grab_window(&dialog, "single_song_import_dialog.png");
        EXPECT_TRUE(test::clipped_controls(&dialog).isEmpty()) << test::clipped_controls(&dialog).join("; ").toStdString();
        const QRect import_box(dialog.import_button()->mapTo(&dialog, QPoint(0, 0)), dialog.import_button()->size());
        EXPECT_GT(test::count_near(img, import_box, QColor(Colors::ACCENT_PRIMARY), 40),
                  import_box.width() * import_box.height() / 3);
        EXPECT_TRUE(test::near_colour(img.pixelColor(2, img.height() - 2), QColor(Colors::BG_DARK), 16) ||
                    test::near_colour(img.pixelColor(2, img.height() - 2), QColor(Colors::SURFACE), 16));
        looked = true;
        dialog.open_option()->click();
        dialog.import_button()->click();
    });
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(mp3)});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(wb.get(), &enter);
    QDropEvent ev(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(wb.get(), &ev);
    EXPECT_TRUE(looked);
    wait_finalised(done, 1);
    ASSERT_TRUE(wb->current_song);
    EXPECT_EQ(wb->current_song->title, "Night Drive");
    EXPECT_EQ(wb->current_song->tracks.size(), 1u);
    EXPECT_FALSE(imports->_separation_worker);
    EXPECT_TRUE(modes.isEmpty());
}

// Click and music, the music split further: Click.wav and Music.wav load
// (Click first); the stems replace Music where it sat, Click stays.
TEST_F(SingleSongImportTest, AClickMusicSplitThenStemsReplacesOnlyTheMusicInTime) {
    const QString src = click_music("in/Song.wav", 3000);
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    script->gated = true;
    choose([](SeparationChoiceDialog &d) {
        d.click_option()->click();
        d.also_split_box()->setChecked(true);
    });
    wb->separate_song(src);
    wait_finalised(done, 1);
    ASSERT_TRUE(wb->current_song);
    EXPECT_EQ(wb->current_song->title, "Song");
    EXPECT_EQ(song_tracks(), (QStringList{"Click.wav", "Music.wav"}));
    const QString out = path("root/_Separated/Song");
    EXPECT_TRUE(QFileInfo::exists(out + "/Click.wav"));
    EXPECT_TRUE(QFileInfo::exists(out + "/Music.wav"));
    // Six placeholders while the separation runs.
    ASSERT_NE(imports->_separation_worker, nullptr);
    EXPECT_EQ(lanes(), (QStringList{"Click", "Music", "Vocals", "Drums", "Bass", "Guitar", "Piano", "Other"}));
    // The music was moved by hand meanwhile, under a pre-roll.
    // By id: the song's track list is rebuilt when the stems come in.
    const QString music_id = wb->current_song->tracks[1].id;
    wb->current_song->tracks[1].initial_offset_ms = 250;
    for (const auto &lane : wb->canvas->state()._tracks)
        if (lane->track_id == music_id) lane->offset_samples = 250 * 441 / 10;
    wb->calculated_negative_padding = 1500;
    // The click tools are refreshed when the stems come in: a stale state shows it.
    wb->action_bar->btn_align_click->setVisible(false);
    {
        // A call by name that reaches nothing is a fault Qt only logs.
        test::LogCapture qt_log("default");
        script->release();
        wait_separation();
        EXPECT_EQ(qt_log.count_containing("invokeMethod"), 0) << qt_log.messages().join('\n').toStdString();
    }
    EXPECT_FALSE(wb->action_bar->btn_align_click->isHidden());
    EXPECT_EQ(song_tracks(), (QStringList{"Click.wav", "Vocals", "Drums", "Bass", "Guitar", "Piano", "Other"}));
    EXPECT_EQ(lanes(), (QStringList{"Click", "Vocals", "Drums", "Bass", "Guitar", "Piano", "Other"}));
    for (size_t i = 1; i < wb->current_song->tracks.size(); ++i) {
        const TrackModel &t = wb->current_song->tracks[i];
        EXPECT_EQ(t.initial_offset_ms, 250) << t.filename.toStdString();
        EXPECT_DOUBLE_EQ(engine->offsets.value(t.id), 1750.0) << t.filename.toStdString();
        EXPECT_EQ(wb->canvas->state()._tracks[i]->offset_samples, 250 * 441 / 10);
        EXPECT_TRUE(t.filepath.startsWith(out + "/")) << t.filepath.toStdString();
    }
    EXPECT_EQ(wb->current_song->tracks[2].role, TrackRole::DRUMS);
    // The separated stems follow the song pitch by their roles: vocals do, drums do not.
    EXPECT_TRUE(engine->calls().contains("set_track_pitch_follow " + wb->current_song->tracks[1].id + " 1"));
    EXPECT_TRUE(engine->calls().contains("set_track_pitch_follow " + wb->current_song->tracks[2].id + " 0"));
    EXPECT_FALSE(wb->_loaded_audio.contains(music_id));
    EXPECT_TRUE(toasts().contains("Stems ready | Split into 6 stems - now a full multitrack project. Guides you "
                                  "placed are kept."));
    EXPECT_TRUE(wb->autosave_pending());
    // Click, music and stems are the song's: a start that clears splits keeps them.
    ASSERT_TRUE(wb->wait_for_background(20000));
    remove_unfinished_splits(path("root/_Separated"));
    for (const TrackModel &t : wb->current_song->tracks) EXPECT_TRUE(QFileInfo::exists(t.filepath)) << t.filepath.toStdString();
}

TEST_F(SingleSongImportTest, ShownProgressNeverMovesBack) {
    const QString src = click_music("in/Song.wav", 2000);
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    script->gated = true;
    script->progress = {};
    choose([](SeparationChoiceDialog &d) { d.stems_option()->click(); });
    wb->separate_song(src);
    wait_finalised(done, 1);
    ASSERT_EQ(imports->_separation_lane_ids.size(), 6);
    const QString vocals = imports->_separation_lane_ids.value("vocals");
    const TrackData *lane = nullptr;
    for (const auto &l : wb->canvas->state()._tracks)
        if (l->track_id == vocals) lane = l.get();
    ASSERT_NE(lane, nullptr);
    const std::vector<std::pair<double, double>> steps = {{0.3, 0.3}, {0.1, 0.3}, {0.6, 0.6}, {0.59, 0.6}, {1.0, 1.0}};
    for (const auto &[reported, shown] : steps) {
        imports->_on_separation_progress(wb->song_token(), reported, "Separating");
        EXPECT_DOUBLE_EQ(lane->loading_progress, shown) << reported;
    }
}

TEST_F(SingleSongImportTest, AFailedSeparationRemovesThePlaceholdersAndKeepsTheFullTrack) {
    const QString src = click_music("in/Song.wav", 2000);
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    script->error = "the model crashed";
    choose([](SeparationChoiceDialog &d) { d.stems_option()->click(); });
    wb->separate_song(src);
    wait_finalised(done, 1);
    wait_separation();
    EXPECT_EQ(song_tracks(), QStringList{"Song.wav"});
    EXPECT_EQ(lanes(), QStringList{"Song"});
    EXPECT_TRUE(imports->_separation_lane_ids.isEmpty());
    EXPECT_TRUE(toasts().contains("Separation failed | the model crashed  The full track is still loaded."));
}

// Stems the rate converter refuses never come in as silence: their lanes go,
// the full track stays, and the notice names each of them.
TEST_F(SingleSongImportTest, SeparatedStemsTheConverterRefusesAreNamedAndNotLoaded) {
    const QString src = click_music("in/Song.wav", 2000);
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    script->gated = true;
    script->rate = 48000;
    script->stems = {"vocals", "drums"};
    choose([](SeparationChoiceDialog &d) { d.stems_option()->click(); });
    wb->separate_song(src);
    wait_finalised(done, 1);
    const std::vector<QString> before = engine->track_ids();
    {
        const ScopedResamplerFailure broken(QStringLiteral("no memory for the filter"));
        script->release();
        wait_separation();
    }
    EXPECT_EQ(song_tracks(), QStringList{"Song.wav"});
    EXPECT_EQ(lanes(), QStringList{"Song"});
    EXPECT_EQ(engine->track_ids(), before);
    EXPECT_TRUE(toasts().contains("Separation failed | Could not convert Vocals to 44100 Hz: no memory for the filter\n"
                                  "Could not convert Drums to 44100 Hz: no memory for the filter  The full track is "
                                  "still loaded."))
        << toasts().join('\n').toStdString();
}

// A stem the separator did not write: its lane goes, the rest come in.
TEST_F(SingleSongImportTest, APlaceholderWithoutItsStemIsRemoved) {
    const QString src = click_music("in/Song.wav", 2000);
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    script->stems = {"vocals", "drums", "bass", "guitar", "other"};
    choose([](SeparationChoiceDialog &d) { d.stems_option()->click(); });
    wb->separate_song(src);
    wait_finalised(done, 1);
    wait_separation();
    EXPECT_EQ(lanes(), (QStringList{"Vocals", "Drums", "Bass", "Guitar", "Other"}));
    EXPECT_TRUE(toasts().contains("Stems ready | Split into 5 stems - now a full multitrack project. Guides you "
                                  "placed are kept."));
}

// A second import of a file with the same name writes into its own folder:
// the first project's Click.wav and stems stay as they were. Its stems,
// done after another song is bound, are not written.
TEST_F(SingleSongImportTest, ASameNamedSecondImportGetsItsOwnFolderAndALateResultIsDropped) {
    const QString first = click_music("a/Song.wav", 2000);
    const QString second = click_music("b/Song.wav", 2500);
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    choose([](SeparationChoiceDialog &d) { d.click_option()->click(); });
    wb->separate_song(first);
    wait_finalised(done, 1);
    const QString click1 = path("root/_Separated/Song/Click.wav");
    ASSERT_TRUE(QFileInfo::exists(click1));
    const QByteArray before = [&] { QFile f(click1); f.open(QIODevice::ReadOnly); return f.readAll(); }();

    script->gated = true;
    choose([](SeparationChoiceDialog &d) {
        d.click_option()->click();
        d.also_split_box()->setChecked(true);
    });
    wb->separate_song(second);
    wait_finalised(done, 2);
    EXPECT_TRUE(QFileInfo::exists(path("root/_Separated/Song 2/Click.wav")));
    const QByteArray after = [&] { QFile f(click1); f.open(QIODevice::ReadOnly); return f.readAll(); }();
    EXPECT_EQ(before, after);
    // Another song is bound before the stems arrive: they never reach the disk.
    ASSERT_NE(imports->_separation_worker, nullptr);
    wb->_clear();
    script->release();
    ASSERT_TRUE(script->wait_ended(1));
    ASSERT_TRUE(wb->wait_for_background(20000));
    QApplication::processEvents();
    EXPECT_TRUE(wb->current_song->tracks.empty());
    EXPECT_FALSE(QFileInfo::exists(path("root/_Separated/Song 2/vocals.wav")));
    EXPECT_TRUE(QFileInfo::exists(path("root/_Separated/Song 2/Click.wav")));
    EXPECT_FALSE(toasts().join("\n").contains("Stems ready"));
}

// A split picked while another runs, of a file named alike, and a song
// opened instead: each split writes a folder of its own, taken when it is
// picked, and one whose song went writes nothing, so the open song's stems
// hold its own recording whichever split ends last.
TEST_F(SingleSongImportTest, AStemSplitWritesOnlyItsOwnFolderAndNothingOnceItsSongWent) {
    const struct {
        const char *name;
        bool split_again;   // the song that comes next is a split of a file named alike
        bool library_held;  // the Library holds its index, so an import looks its song up off the window's thread
        bool stops = true;  // the separator ends a run it is told to stop; one that does not writes its stems
    } rows[] = {
        {"a second split of a file named alike", true, false},
        {"another song opened", false, false},
        {"a second split of a file named alike, the Library holding its index", true, true},
        {"another song opened, the separator not stopping", false, false, false},
    };
    int run = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        wb->library_projects = nullptr;
        if (r.library_held)
            wb->library_projects = [](const QString &, const QString &) {
                return std::optional<std::vector<SongEntry>>(std::vector<SongEntry>{});
            };
        const QString name = QStringLiteral("Take%1").arg(++run);
        const int first_run = script->runs;
        script->gated = true;
        script->stops = r.stops;
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        choose([](SeparationChoiceDialog &d) { d.stems_option()->click(); });
        wb->separate_song(click_music("in1/" + name + ".wav", 1500));
        wait_finalised(done, 1);
        ASSERT_NE(imports->_separation_worker, nullptr);
        if (r.split_again) {
            choose([](SeparationChoiceDialog &d) { d.stems_option()->click(); });
            wb->separate_song(click_music("in2/" + name + ".wav", 2000));
            wait_finalised(done, 2);
            script->let_run(first_run + 1);  // the open song's split ends first
            QDeadlineTimer deadline(30000);
            while (song_tracks().size() < 6 && !deadline.hasExpired())
                QApplication::processEvents(QEventLoop::AllEvents, 20);
            ASSERT_EQ(song_tracks(), (QStringList{"Vocals", "Drums", "Bass", "Guitar", "Piano", "Other"}));
        } else {
            const QString other = path("in3/" + name + "/Keys.wav");
            QDir().mkpath(QFileInfo(other).absolutePath());
            ASSERT_TRUE(test::write_wav(other, test::make_tone(330, 800, 44100)));
            wb->ingest_files({other});
            wait_finalised(done, 2);
        }
        QMap<QString, QByteArray> open;  // the open song's files as it took them
        for (const TrackModel &t : wb->current_song->tracks) open[t.filepath] = test::read_all(t.filepath);

        script->let_run(first_run);  // the first split ends after its song went
        ASSERT_TRUE(script->wait_ended(first_run + (r.split_again ? 2 : 1)));
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(wb->wait_for_background(20000));
            QApplication::processEvents();
        }
        // The first split's folder goes once its worker has let go of it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(path("root/_Separated/" + name)); }, 20000));
        for (auto it = open.cbegin(); it != open.cend(); ++it)
            EXPECT_EQ(test::read_all(it.key()), it.value()) << it.key().toStdString();
        if (r.split_again) {
            for (const QString &file : open.keys())
                EXPECT_TRUE(file.startsWith(path("root/_Separated/" + name + " 2/"))) << file.toStdString();
            // The stems the open song took are its own: a start that clears splits keeps them.
            remove_unfinished_splits(path("root/_Separated"));
            for (auto it = open.cbegin(); it != open.cend(); ++it)
                EXPECT_EQ(test::read_all(it.key()), it.value()) << it.key().toStdString();
        }
    }
}

// An import of a file split before takes the click and music that split
// wrote while the file and the pair are as they were then; a file changed
// since, a pair changed since or the other channel gets a pair of its own,
// and no pair is written over.
TEST_F(SingleSongImportTest, AClickSplitOfAFileSplitBeforeTakesItsPairWhileBothAreUnchanged) {
    enum class Change { None, Source, Pair, Channel };
    struct Case {
        const char *name;
        Change change;
        bool reused;
    };
    const Case cases[] = {
        {"the same file again: its pair", Change::None, true},
        {"the file rewritten since: a new pair", Change::Source, false},
        {"the pair changed since: a new pair", Change::Pair, false},
        {"the other channel: a new pair", Change::Channel, false},
    };
    int run = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QStringLiteral("Again%1").arg(++run);
        const QString src = click_music("in/" + name + ".wav", 2000);
        const QString first = path("root/_Separated/" + name);
        const QString second = first + " 2";
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        choose([](SeparationChoiceDialog &d) { d.click_option()->click(); });
        wb->separate_song(src);
        wait_finalised(done, 1);
        ASSERT_TRUE(QFileInfo::exists(first + "/Music.wav"));
        if (c.change == Change::Source) click_music("in/" + name + ".wav", 2500);
        if (c.change == Change::Pair)
            ASSERT_TRUE(test::write_wav(first + "/Music.wav", test::make_tone(220, 2000, 44100)));
        const QByteArray click_before = test::read_all(first + "/Click.wav"), music_before = test::read_all(first + "/Music.wav");
        choose([&c](SeparationChoiceDialog &d) {
            d.click_option()->click();
            d.channel_selector()->setCurrentIndex(c.change == Change::Channel ? 1 : 0);
        });
        wb->separate_song(src);
        wait_finalised(done, 2);
        ASSERT_EQ(song_tracks(), (QStringList{"Click.wav", "Music.wav"}));
        for (const TrackModel &t : wb->current_song->tracks)
            EXPECT_EQ(QFileInfo(t.filepath).absolutePath(), c.reused ? first : second);
        EXPECT_EQ(QFileInfo::exists(second), !c.reused);
        EXPECT_EQ(test::read_all(first + "/Click.wav"), click_before);
        EXPECT_EQ(test::read_all(first + "/Music.wav"), music_before);
    }
}

TEST_F(SingleSongImportTest, TheDialogOpensBeforeTheFileIsReadAndItsClickHintFillsInLater) {
    struct Case {
        const char *name;
        bool pick_first;  // the user picks an option before the hint comes
    };
    const Case cases[] = {{"hint presets the click option", false}, {"a pick made before it stays", true}};
    int run = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString src = click_music(QStringLiteral("in/Hint%1.wav").arg(++run), 3000);
        ThreadEvent release;
        std::atomic<bool> on_window_thread{true};
        imports->song_decoder = [&](const QString &p, const std::atomic<bool> &) -> AudioResult<AudioSegment> {
            on_window_thread = QThread::currentThread() == qApp->thread();
            if (!release.wait(std::chrono::seconds(20))) ADD_FAILURE() << "the read was never released";
            return decode_audio_file(p);
        };
        dialog_handlers.push_back([&](QDialog &d) {
            auto &dialog = static_cast<SeparationChoiceDialog &>(d);
            // Open while the file is still being read: no hint yet.
            EXPECT_FALSE(dialog.click_description()->text().contains("A click was detected"));
            EXPECT_TRUE(dialog.stems_option()->isChecked());
            if (c.pick_first) dialog.open_option()->click();
            release.set();
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return dialog.click_description()->text().contains("A click was detected in the left channel"); },
                20000));
            EXPECT_EQ(dialog.click_option()->isChecked(), !c.pick_first);
            EXPECT_EQ(dialog.open_option()->isChecked(), c.pick_first);
            EXPECT_EQ(dialog.click_channel(), "left");
            dialog.open_option()->click();
            dialog.import_button()->click();
        });
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        wb->separate_song(src);
        EXPECT_FALSE(on_window_thread);
        wait_finalised(done, 1);
        EXPECT_EQ(song_tracks(), QStringList{QStringLiteral("Hint%1.wav").arg(run)});
    }
}

// A click split is a task that always ends: left alone, or while another
// song file is picked and its dialog cancelled, it brings click and music
// in; a Cancel the task list accepts, early or after the split wrote its
// files but before the window took them, or a Cancel of the open song's
// Save question, leaves nothing behind. A file of the same name split
// meanwhile, and opened first, keeps its own folder: the late split neither
// writes over its stems nor takes them away on a Cancel; nor does it when
// the very same file is split again while the first can still be cancelled.
TEST_F(SingleSongImportTest, AClickSplitRunsAsATaskWhoseCancelLeavesNoSplitBehind) {
    enum class When { Never, WhileReading, AfterWriting, AtSaveQuestion };
    struct Case {
        const char *name;
        When cancel;
        bool second_pick;  // another file picked while the split runs, its dialog cancelled
        bool twin = false;  // a file of the same name split meanwhile, opened before this one is read
        bool mono = false;  // a file the split refuses, picked before its read told the dialog
        bool same_file = false;  // the twin is this very file, split again once this split wrote its pair
    };
    const Case cases[] = {
        {"left to finish: click and music come in", When::Never, false},
        {"cancelled: nothing comes in", When::WhileReading, false},
        {"another file picked meanwhile: the split goes on", When::Never, true},
        {"cancelled once written, before the window takes it", When::AfterWriting, false},
        {"the open song's Save question cancelled: the import does not happen", When::AtSaveQuestion, false},
        {"a same-named file split meanwhile: the song it opened keeps its stems", When::Never, false, true},
        {"a same-named file split meanwhile, this one cancelled once written: its stems stay", When::AfterWriting,
         false, true},
        {"a mono file: refused, its folder does not stay", When::Never, false, false, true},
        {"the same file split again before this one is taken, this one cancelled: the song it opened keeps its files",
         When::AfterWriting, false, true, false, true},
    };
    int run = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cancel == When::AtSaveQuestion) {
            ASSERT_TRUE(wb->current_song);  // the song the last case brought in, edited
            wb->_set_dirty(true);
            answer = QMessageBox::Cancel;
        }
        const auto answer_back = qScopeGuard([&] { answer = QMessageBox::Yes; });
        const QString name = QStringLiteral("Split%1").arg(++run);
        QString src = path("in/" + name + ".wav");
        if (c.mono) ASSERT_TRUE(test::write_wav(src, test::make_tone(330, 2000, 44100, 1)));
        else src = click_music("in/" + name + ".wav", 2000);
        ThreadEvent release;
        imports->song_decoder = [&](const QString &p, const std::atomic<bool> &) -> AudioResult<AudioSegment> {
            if (p == src && !release.wait(std::chrono::seconds(20))) ADD_FAILURE() << "the read was never released";
            return decode_audio_file(p);
        };
        choose([](SeparationChoiceDialog &d) { d.click_option()->click(); });
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        wb->separate_song(src);  // returns while the song is read
        QString task_id;
        for (const auto &t : get_task_manager().get_active_tasks())
            if (t->title == "Splitting click from music") task_id = t->id;
        ASSERT_FALSE(task_id.isEmpty());
        if (c.cancel == When::WhileReading) EXPECT_TRUE(get_task_manager().cancel_task(task_id));
        if (c.second_pick) {
            const QString other = click_music("in/Live Take " + name + ".wav", 1000);
            dialog_handlers.push_back([](QDialog &d) { d.reject(); });
            wb->separate_song(other);
        }
        QMap<QString, QByteArray> twin_stems;  // the open song's stems, as its split wrote them
        if (c.twin && !c.same_file) {
            choose([](SeparationChoiceDialog &d) { d.click_option()->click(); });
            wb->separate_song(click_music("in2/" + name + ".wav", 1500));
            wait_finalised(done, 1);
            ASSERT_EQ(song_tracks(), (QStringList{"Click.wav", "Music.wav"}));
            for (const TrackModel &t : wb->current_song->tracks) twin_stems[t.filepath] = test::read_all(t.filepath);
        }
        release.set();
        if (c.cancel == When::AfterWriting) {
            ASSERT_TRUE(wb->wait_for_background(20000));
            ASSERT_TRUE(QFileInfo::exists(path("root/_Separated/" + name + "/Music.wav")));
            if (c.same_file) {
                // Split again and read before the window takes the first pair.
                choose([](SeparationChoiceDialog &d) { d.click_option()->click(); });
                wb->separate_song(src);
                ASSERT_TRUE(wb->wait_for_background(20000));
            }
            EXPECT_TRUE(get_task_manager().cancel_task(task_id));
            if (c.same_file) {
                wait_finalised(done, 1);
                ASSERT_EQ(song_tracks(), (QStringList{"Click.wav", "Music.wav"}));
                for (const TrackModel &t : wb->current_song->tracks)
                    twin_stems[t.filepath] = test::read_all(t.filepath);
            }
        }
        if (c.twin) {
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(wb->wait_for_background(20000));
                QApplication::processEvents();
            }
            EXPECT_EQ(done.count(), 1);
            for (auto it = twin_stems.cbegin(); it != twin_stems.cend(); ++it) {
                EXPECT_FALSE(it.key().startsWith(path("root/_Separated/" + name + "/"))) << it.key().toStdString();
                EXPECT_EQ(test::read_all(it.key()), it.value()) << it.key().toStdString();
            }
            QStringList open;
            for (const TrackModel &t : wb->current_song->tracks) open << t.filepath;
            EXPECT_EQ(open, twin_stems.keys());
            EXPECT_EQ(QFileInfo::exists(path("root/_Separated/" + name)), c.cancel == When::Never);
        } else if (c.cancel != When::Never || c.mono) {
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(wb->wait_for_background(20000));
                QApplication::processEvents();
            }
            EXPECT_EQ(done.count(), 0);
            EXPECT_FALSE(QFileInfo::exists(path("root/_Separated/" + name)));
            if (c.cancel == When::AtSaveQuestion) {
                EXPECT_TRUE(boxes.back().text.contains("Save before opening another song?"));
                EXPECT_TRUE(wb->_dirty);
            }
            if (c.mono) EXPECT_EQ(boxes.back().title, QStringLiteral("Couldn't split the click track"));
        } else {
            wait_finalised(done, 1);
            EXPECT_EQ(song_tracks(), (QStringList{"Click.wav", "Music.wav"}));
            EXPECT_EQ(wb->current_song->title, name);
        }
        for (const auto &t : get_task_manager().get_active_tasks())
            EXPECT_NE(t->id, task_id) << "the split's task never ended";
    }
}

TEST_F(SingleSongImportTest, NoProjectRootOrNoSeparatorStopsBeforeAnythingChanges) {
    const QString src = click_music("in/Song.wav", 1000);
    QSettings().remove("project_root");
    wb->separate_song(src);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Error");
    EXPECT_EQ(boxes[0].text, "Set Project Root in Settings first.");
    QSettings().setValue("project_root", path("root"));
    imports->separator_source = [](const QString &) { return SeparatorChoice{nullptr, "No engine and not signed in"}; };
    choose([](SeparationChoiceDialog &d) { d.stems_option()->click(); });
    wb->separate_song(src);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].title, "Stem splitting unavailable");
    EXPECT_EQ(boxes[1].text, "No engine and not signed in");
    EXPECT_FALSE(wb->current_song);
}

// Six placeholder lanes while the stems are made: each in its track colour
// inside the timeline frame.
TEST_F(SingleSongImportTest, SixPlaceholderLanesLook) {
    const QString src = click_music("in/Song.wav", 4000);
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    script->gated = true;
    choose([](SeparationChoiceDialog &d) { d.stems_option()->click(); });
    wb->separate_song(src);
    wait_finalised(done, 1);
    imports->_on_separation_progress(wb->song_token(), 0.4, "Separating");
    wb->show();
    wb->_zoom_fit_v();  // every lane in view
    QApplication::processEvents();
    // The full track's waveform comes from the canvas's peak thread.
    const TrackData *full = wb->canvas->state()._tracks.front().get();
    EXPECT_TRUE(QTest::qWaitFor([&] { return full->peaks != nullptr; }, 20000));
    wb->grab();
    QApplication::processEvents();
    const QImage img = test::grab_window(wb.get(), "workbench_separation_placeholders.png");
    const QRect frame(wb->timeline_frame->mapTo(wb.get(), QPoint(0, 0)), wb->timeline_frame->size());
    const QRect canvas(wb->canvas->mapTo(wb.get(), QPoint(0, 0)), wb->canvas->size());
    int seen = 0;
    for (int i = 0; i < 6; ++i) {
        const QColor colour(QString::fromLatin1(TRACK_COLORS[size_t((i + 1) % int(TRACK_COLORS.size()))]));
        if (test::count_near(img, canvas, colour, 30) > 20) ++seen;
        // Never drawn outside the timeline frame.
        const QRect below(0, frame.bottom() + 1, img.width(), img.height() - frame.bottom() - 1);
        EXPECT_LT(test::count_near(img, below, colour, 8), 5) << i;
    }
    EXPECT_EQ(seen, 6);
    wb->hide();
}

// Whichever way a song comes in, the Inspector shows its own details, not
// the ones of the song open before; and an edit of one field writes that
// field alone, so the song keeps its own speed, key and metronome.
TEST_F(SingleSongImportTest, EveryWayASongComesInShowsItsOwnDetailsAndAnEditWritesOnlyItsField) {
    St4SongDetails own;  // what the incoming song holds when it has details of its own
    own.speed = 1.1;
    own.key = "C";
    own.metronome_mode = 3;
    const auto saved_song = [this, own](const QString &name, bool with_recovery) {
        const QString folder = path("root/_StagingDB/" + name);
        EXPECT_TRUE(QDir().mkpath(folder));
        const QString stem = folder + "/Drums.wav";
        EXPECT_TRUE(test::write_wav(stem, test::make_tone(220, 1000, 44100)));
        SongModel song(name);
        song.tracks.emplace_back(stem, "Drums.wav", TrackRole::DRUMS, 0);
        St4SongDetails saved = own;
        if (with_recovery) saved.key = "G";  // the saved version; the recovery file holds `own`
        song.st4_details = saved;
        EXPECT_TRUE(StateManager::save_project_state(song, folder, 0));
        if (with_recovery) {
            song.st4_details = own;
            EXPECT_TRUE(StateManager::save_project_state(song, folder, 0, std::nullopt, 0,
                                                         StateManager::AUTOSAVE_FILENAME));
            QFile f(StateManager::autosave_path(folder));
            EXPECT_TRUE(f.open(QIODevice::ReadWrite));
            EXPECT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
        }
        return folder;
    };
    struct Case {
        const char *name;
        std::function<void(int run)> bring_in;  // brings song B in and waits until it is
        bool has_own;                           // B holds `own`; otherwise the defaults
    };
    const Case cases[] = {
        {"import",
         [this](int run) {
             QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
             QStringList files;
             for (const char *name : {"Bass.wav", "Keys.wav"}) {
                 files << path(QStringLiteral("in/B%1/%2").arg(run).arg(QLatin1String(name)));
                 QDir().mkpath(QFileInfo(files.back()).absolutePath());
                 ASSERT_TRUE(test::write_wav(files.back(), test::make_tone(330, 500, 44100)));
             }
             wb->ingest_files(files);
             wait_finalised(done, 1);
         },
         false},
        {"reopen",
         [&](int run) {
             QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
             wb->load_project(saved_song(QStringLiteral("Reopened%1").arg(run), false));
             wait_finalised(done, 1);
         },
         true},
        {"recovery",
         [&](int run) {
             QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
             wb->load_project(saved_song(QStringLiteral("Recovered%1").arg(run), true));
             wait_finalised(done, 1);
             ASSERT_FALSE(boxes.empty());
             EXPECT_EQ(boxes.back().title, "Recover Unsaved Changes");
         },
         true},
        {"separation",
         [this](int run) {
             QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
             choose([](SeparationChoiceDialog &d) { d.stems_option()->click(); });
             wb->separate_song(click_music(QStringLiteral("in/Split%1.wav").arg(run), 1000));
             wait_finalised(done, 1);
             wait_separation();
         },
         false},
    };
    SongDetailsSection *details = wb->song_details_section;
    int run = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++run;
        // Song A: 85 %, Am, metronome "On play", set in the Inspector and saved.
        {
            QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
            const QString a = path(QStringLiteral("in/A%1/Drums.wav").arg(run));
            const QString a2 = path(QStringLiteral("in/A%1/Vocals.wav").arg(run));
            QDir().mkpath(QFileInfo(a).absolutePath());
            ASSERT_TRUE(test::write_wav(a, test::make_tone(220, 500, 44100)));
            ASSERT_TRUE(test::write_wav(a2, test::make_tone(440, 500, 44100)));
            wb->ingest_files({a, a2});
            wait_finalised(done, 1);
        }
        details->speed_box()->setValue(85);
        details->key_edit()->setFocus();
        details->key_edit()->selectAll();
        QTest::keyClicks(details->key_edit(), "Am");
        QTest::keyClick(details->key_edit(), Qt::Key_Return);
        details->metronome_combo()->setFocus();
        QTest::keyClick(details->metronome_combo(), Qt::Key_Down);
        QTest::keyClick(details->metronome_combo(), Qt::Key_Down);
        const St4SongDetails a_details = wb->current_song->st4_details;
        ASSERT_DOUBLE_EQ(a_details.speed, 0.85);
        ASSERT_EQ(a_details.key, "Am");
        ASSERT_EQ(a_details.metronome_mode, 2);
        ASSERT_EQ(wb->transport->speed_spin->value(), 85);
        QSignalSpy saved(wb.get(), &WorkbenchWidget::song_saved);
        wb->_save_to_library();
        ASSERT_TRUE(saved.wait(20000));

        ASSERT_NO_FATAL_FAILURE(c.bring_in(run));
        ASSERT_TRUE(wb->current_song);
        const St4SongDetails expected = c.has_own ? own : St4SongDetails{};
        EXPECT_EQ(wb->current_song->st4_details.key, expected.key);
        EXPECT_EQ(details->speed_box()->value(), speed_percent(expected.speed));
        EXPECT_EQ(details->key_edit()->text(), expected.key);
        EXPECT_EQ(details->metronome_combo()->currentIndex(), expected.metronome_mode);
        EXPECT_EQ(wb->transport->speed_spin->value(), speed_percent(expected.speed));

        // One keyword typed: that field alone reaches B.
        details->keywords_edit()->setFocus();
        QTest::keyClicks(details->keywords_edit(), "encore");
        QTest::keyClick(details->keywords_edit(), Qt::Key_Return);
        const St4SongDetails &b = wb->current_song->st4_details;
        EXPECT_EQ(b.keywords, QStringList{"encore"});
        EXPECT_DOUBLE_EQ(b.speed, expected.speed);
        EXPECT_EQ(b.key, expected.key);
        EXPECT_EQ(b.metronome_mode, expected.metronome_mode);
        EXPECT_EQ(b.metronome_type, expected.metronome_type);
        EXPECT_EQ(wb->transport->speed_spin->value(), speed_percent(expected.speed));
        EXPECT_TRUE(wb->autosave_pending());
        // B saved, so the next case starts from a song with nothing unsaved.
        QSignalSpy b_saved(wb.get(), &WorkbenchWidget::song_saved);
        wb->_save_to_library();
        ASSERT_TRUE(b_saved.wait(20000));
    }
}

} // namespace
} // namespace qv
