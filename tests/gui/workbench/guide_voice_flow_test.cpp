/*
 * Runs a real WorkbenchWidget on a fake playback engine, a fake account service and an in-memory
 * secret store to check how guide markers get their spoken audio and how that audio reaches the
 * engine. A test fills the marker list, calls a WorkbenchGuides method or emits a canvas signal,
 * and lets worker results in with wait_idle() before it reads markers, engine clips, boxes and
 * toasts. Under one project root lie a cache for standard cues, a self_record folder inside it and
 * the song's raw_guides folder, so the path a marker ends up with shows which source was chosen.
 * Sync runs, decodes and speech requests are counted, because doing work twice or billing without
 * need would be as wrong as a misplaced clip.
 */
#include "core/app/shortcuts.h"
#include "core/audio/audio_codec.h"
#include "core/guidevoice/guide_voice.h"
#include "core/guidevoice/guide_voices.h"
#include "core/model/guide_marker.h"
#include "core/net/account_client.h"
#include "core/net/credits.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_playback_engine.h"
#include "fakes/gui_decode_counter.h"
#include "fakes/memory_secret_store.h"
#include "gui/gui_test_kit.h"
#include "gui/timeline/canvas_fixture.h"
#include "gui/timeline/marker_selection.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/workbench_guides.h"
#include "gui/workbench/workbench_markers.h"
#include "gui/workbench/workbench_widget.h"
#include "gui/workers/guide_sync_worker.h"
#include "gui/workers/tts_worker.h"
#include "support/wav_synth.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace qv {
namespace {

namespace gv = guide_voice;

// A song bound on the fake engine, a project root with its cue stores, the
// fake account service and an in-memory credential store.
class GuideVoiceFlowTest : public test::GuiTest {
protected:
    // The order matters: the account service must be running before make_client() asks for its
    // address, and the counting codec is installed before the workbench is created. The song and
    // its markers come last, on a finished workbench.
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
        ASSERT_TRUE(fake.start());
        set_account_client(make_client());
        // The real codec is kept for two uses: the counter wraps it, so cues are still decoded,
        // and TearDown puts it back for whatever test runs next.
        real_codec = audio_codec();
        codec = std::make_shared<test::GuiDecodeCounter>(real_codec);
        set_audio_codec(codec);
        WorkbenchDeps deps;
        deps.engines = test::fake_engine_candidates();
        deps.timers = timers;
        deps.clock = clock;
        Result<WorkbenchWidget *> made = WorkbenchWidget::create(nullptr, deps);
        ASSERT_TRUE(made);
        wb.reset(*made);
        // The workbench holds its engine under a more general type. The cast gives the tests the
        // fake's clip list and call log, and fails the setup if another engine was chosen.
        engine = dynamic_cast<test::FakePlaybackEngine *>(wb->mixer);
        ASSERT_NE(engine, nullptr);
        guides = wb->guides;
        ASSERT_NE(guides, nullptr);
        // Set after the workbench is built, so no guide pack is installed.
        QSettings().setValue("project_root", path("root"));
        // These folders are spelled out by hand instead of being asked of the code under test, so
        // a wrong folder there shows up as a path mismatch in a test.
        tts_store = path("root/_GlobalCache");
        self_store = tts_store + "/self_record";
        QDir().mkpath(self_store);
        raw = path("root/_StagingDB/Song__1/raw_guides");
        // Stands in for the recorder dialog. It notes what it was opened for and returns true only
        // when it has saved a cue. The file goes into the store it was handed, not into
        // self_store, so a caller passing the wrong folder is noticed by the path the marker gets.
        guides->recorder = [this](const QString &store, const QString &, const QString &focus, const QStringList &,
                                  bool marker_waiting) {
            recorder_calls << focus;
            recorder_waiting << marker_waiting;
            if (!record_on_open.isEmpty()) {
                cue_file(store + "/" + record_on_open, 600);
                return true;
            }
            return false;
        };
        guides->preview_player = [this](const QString &file) {
            previewed << file;
            return true;
        };
        SongModel song(QStringLiteral("Song"));
        // The staging folder is what ties raw to this song: custom cues are expected in its
        // raw_guides subfolder, which is not created until a cue is written.
        song.staging_dir = path("root/_StagingDB/Song__1");
        QDir().mkpath(*song.staging_dir);
        TrackModel t("Drums.wav", "Drums.wav", TrackRole::DRUMS, 0);
        t.id = "Drums";
        song.tracks.push_back(t);
        // Twenty seconds of audio, 882000 frames, so that the marker times used below, 12000 ms at
        // the latest, lie within the song.
        wb->canvas->add_track(t.id, t.filename, test::frames_of_silence(44100 * 20));
        wb->current_song = song;
        wb->resize(1280, 800);
    }
    // Workers are drained while the workbench still exists to receive their results. Shared state,
    // meaning codec, client and shortcuts, is put back after it is gone. GoogleTest runs TearDown
    // even when an assertion stopped SetUp early, so wb may be null here.
    void TearDown() override {
        wait_idle();
        if (wb) {
            wb->shutdown();
            EXPECT_TRUE(wb->wait_for_background(20000));
        }
        wb.reset();
        set_audio_codec(real_codec);
        set_account_client(nullptr);
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }

    // Each call builds a new client over the same appdata folder, so a test changes the signed-in
    // state by altering what is stored and then installing another client.
    std::shared_ptr<AccountClient> make_client() {
        AccountClient::Deps d;
        d.api_url = fake.base_url();
        d.session_dir = path("appdata");
        return std::make_shared<AccountClient>(d);
    }
    // Signs in without a login dialog: the refresh token goes to the secret store, the access
    // token to the session file, and keyring is set to true to match that split. The client is
    // replaced last, once both are in place.
    void sign_in() {
        store->put("refresh_token", fake.issue_refresh());
        write_file("appdata/session.json",
                   QByteArray::fromStdString(nlohmann::json{{"access", fake.issue_access().toStdString()},
                                                            {"keyring", true}}
                                                 .dump()));
        set_account_client(make_client());
    }
    void set_mode(const char *mode) { QSettings().setValue(gv::GUIDE_VOICE_MODE_SETTING, mode); }

    // A decodable cue `ms` long (WAV data; the decoder goes by content).
    QString cue_file(const QString &file, int ms, double freq = 440) {
        // SetUp does not create raw_guides, so the cue's folder is made here before the file is
        // written.
        QDir().mkpath(QFileInfo(file).absolutePath());
        EXPECT_TRUE(test::write_wav(file, test::make_tone(freq, ms, 44100)));
        return file;
    }
    // Returns the bytes of a tone as a voice service would deliver them. write_wav() needs a path,
    // so the tone goes through a temporary file; the result is kept by length and later calls for
    // the same length reuse it.
    static QByteArray spoken(int ms) {
        static std::map<int, QByteArray> made;
        if (auto it = made.find(ms); it != made.end()) return it->second;
        QTemporaryDir dir;
        const QString f = dir.filePath("s.wav");
        test::write_wav(f, test::make_tone(300, ms, 44100));
        QFile in(f);
        in.open(QIODevice::ReadOnly);
        return made[ms] = in.readAll();
    }
    // Builds a marker in the form the workbench stores. Left without a file it still has a
    // duration of 1000, a value that tests use to recognise a marker no job has touched.
    ojson guide(const QString &text, qint64 ms, const char *alignment, const QString &file = {}, qint64 dur = 1000) {
        return {{"text", text.toStdString()}, {"time_ms", ms}, {"duration", dur}, {"alignment", alignment},
                {"type", "guide"}, {"file", file.toStdString()}};
    }
    // The workbench and the canvas must be given the same list, and the padding before zero is
    // worked out again because it can depend on where the markers are. This does not start a sync;
    // tests do that themselves.
    void set_markers(std::vector<ojson> list) {
        wb->markers = std::move(list);
        wb->canvas->set_markers(wb->markers);
        wb->recalc_negative_time();
    }
    // Lets queued results in until no sync or TTS job is left (bounded).
    void wait_idle() {
        // On expiry the loop just ends without a failure of its own, and the assertions after the
        // call then show what is missing.
        QDeadlineTimer deadline(60000);
        // Both kinds of work are checked on each turn because one can start the other: a finished
        // speech job leads to a sync, and a finished sync can start its follow-up run.
        while (wb && (guides->_guide_sync_worker || !guides->_tts_workers.isEmpty()) && !deadline.hasExpired())
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        // One more pass delivers what was queued while the last job ended, and lets in queued
        // calls when no job was running at all.
        QApplication::processEvents();
    }
    // Titles in the order the boxes appeared. Comparing the whole list with a single title
    // therefore also proves that no other box was shown.
    QStringList box_titles() const {
        QStringList out;
        for (const auto &b : boxes) out << b.title;
        return out;
    }
    // The reference points into the live list and goes stale when set_markers() replaces it, so
    // tests call m() again instead of keeping the result.
    const ojson &m(int i) const { return wb->markers[size_t(i)]; }

    // Members are destroyed in reverse order, so the secret store and the account service,
    // declared ahead of wb, outlive the workbench that uses them.
    test::ScopedMemorySecretStore store;
    test::FakeAccountService fake;
    std::shared_ptr<IAudioCodec> real_codec;
    std::shared_ptr<test::GuiDecodeCounter> codec;
    std::unique_ptr<WorkbenchWidget> wb;
    // These two are plain pointers taken from the workbench in SetUp; they must not be used once
    // wb has been reset.
    test::FakePlaybackEngine *engine = nullptr;
    WorkbenchGuides *guides = nullptr;
    QString tts_store, self_store, raw;
    QStringList recorder_calls, previewed;
    QList<bool> recorder_waiting;
    QString record_on_open;  // the recorder saves this cue file when set
};

// ------------------------------------------------------------------ sync --

TEST_F(GuideVoiceFlowTest, SyncPlacesClipsAtTheEngineRateAndRunsOnceMoreForAnyNumberOfLateCalls) {
    // A rate other than the canvas's 44.1 kHz keeps the two scales apart: 8500 ms is 408000 engine
    // frames but 374850 canvas samples, so using the wrong rate cannot pass unnoticed.
    engine->rate = 48000;
    const QString chorus = cue_file(tts_store + "/guide_Chorus.mp3", 1500);
    // The light marker takes index 0, so Chorus must get the clip id "1": ids are positions in the
    // whole marker list, not a count of guides. The third marker names a file that does not exist
    // and must yield no clip.
    set_markers({ojson{{"text", "Light"}, {"time_ms", 0}, {"type", "light"}, {"alignment", "start"}},
                 guide("Chorus", 10000, "end", chorus, 1500), guide("Gone", 3000, "start", path("nowhere.mp3"))});
    // The offsets expected below are bare song times. Padding before zero could shift them, so its
    // absence is made certain first.
    ASSERT_DOUBLE_EQ(wb->calculated_negative_padding, 0.0);
    wb->_sync_guide_regions();
    ASSERT_NE(guides->_guide_sync_worker, nullptr);
    EXPECT_TRUE(engine->guide_clips.empty());  // silent until the run completes
    // These calls arrive while the first run is still going. They are remembered as one request,
    // so the counter stays at 1 here and reaches 2, not 4, once everything has settled.
    for (int i = 0; i < 3; ++i) wb->_sync_guide_regions();
    EXPECT_EQ(guides->sync_runs, 1);
    wait_idle();
    EXPECT_EQ(guides->sync_runs, 2);  // exactly one follow-up
    ASSERT_EQ(engine->guide_clips.size(), 1u);
    const GuideClip &clip = engine->guide_clips.front();
    EXPECT_EQ(clip.clip_id, "1");
    // The marker is end-aligned, so the clip starts at the marker's time less its length: 10000 -
    // 1500 = 8500 ms.
    EXPECT_EQ(clip.offset_frames, 8500 * 48);  // 8.5 s at 48 kHz
    // The cue was written at 44.1 kHz and is converted to the engine's rate, which may cost a
    // frame or so; 1500 ms should come to 72000 frames.
    EXPECT_NEAR(double(clip.length_frames), 1500.0 * 48, 2.0);
    EXPECT_EQ(guides->_guide_clip_base_offsets.value("1"), 8500);
    ASSERT_EQ(wb->canvas->get_guide_regions().size(), 1u);
    EXPECT_EQ(wb->canvas->get_guide_regions()[0].start_sample, 8500 * 441 / 10);  // the canvas's 44.1 kHz
    EXPECT_EQ(wb->canvas->get_guide_regions()[0].marker_index, 1);
    // Four calls led to two runs and two clears, so a call that is merely remembered does not wipe
    // the clips again.
    EXPECT_EQ(engine->calls_starting("clear_guide_clips").size(), 2);
}

// The files are looked for by the worker: the GUI thread only sees whether
// any guide names one.
TEST_F(GuideVoiceFlowTest, WithoutAnyCueFileTheClipsAreClearedAndTheLaneEmpties) {
    const QString chorus = cue_file(tts_store + "/guide_Chorus.mp3", 500);
    set_markers({guide("Chorus", 2000, "end", chorus)});
    wb->_sync_guide_regions();
    wait_idle();
    ASSERT_EQ(engine->guide_clips.size(), 1u);
    ASSERT_EQ(wb->canvas->get_guide_regions().size(), 1u);
    // The marker still names the file after it is gone. The sync can therefore not tell beforehand
    // that there is nothing to place, and a second worker does run.
    QFile::remove(chorus);
    wb->_sync_guide_regions();
    // Checked before wait_idle() on purpose: the old clips go with the call itself, so a removed
    // cue does not keep sounding until the worker is done.
    EXPECT_TRUE(engine->guide_clips.empty());
    wait_idle();
    EXPECT_EQ(guides->sync_runs, 2);
    EXPECT_TRUE(engine->guide_clips.empty());
    EXPECT_TRUE(wb->canvas->get_guide_regions().empty());
    // Without a guide naming a file no worker starts.
    set_markers({guide("Chorus", 2000, "end", QString())});
    wb->_sync_guide_regions();
    EXPECT_EQ(guides->_guide_sync_worker, nullptr);
    EXPECT_EQ(guides->sync_runs, 2);
}

// The song is cleared while the worker is still reading its cue. When the result comes in there is
// no song for it, so it must leave neither clips nor base offsets behind, and the worker pointer
// must still be released.
TEST_F(GuideVoiceFlowTest, AResultForASongThatWentIsDropped) {
    const QString chorus = cue_file(tts_store + "/guide_Chorus.mp3", 500);
    set_markers({guide("Chorus", 2000, "end", chorus)});
    wb->_sync_guide_regions();
    wb->_clear();
    wait_idle();
    EXPECT_TRUE(engine->guide_clips.empty());
    EXPECT_TRUE(guides->_guide_clip_base_offsets.isEmpty());
    EXPECT_EQ(guides->_guide_sync_worker, nullptr);
}

// The stored paths come from another machine, so the lookup has to go by file name. A standard cue
// such as Verse is found in the shared cache, a custom one in the song's raw_guides folder.
TEST_F(GuideVoiceFlowTest, StalePathsAreFoundAgainInTheSongAndTheCache) {
    const QString verse = cue_file(tts_store + "/guide_Verse.mp3", 300);
    const QString big = cue_file(raw + "/guide_BigFinish_12000.mp3", 300);
    set_markers({guide("Verse", 1000, "end", "/other/machine/_GlobalCache/guide_Verse.mp3"),
                 guide("Big Finish!", 12000, "end", "/other/raw_guides/guide_BigFinish_12000.mp3"),
                 guide("Lost", 3000, "end", "/other/guide_Lost_3000.mp3")});
    guides->_resolve_guide_marker_paths();
    EXPECT_EQ(json_str(m(0), "file"), verse);
    EXPECT_EQ(json_str(m(1), "file"), big);
    EXPECT_EQ(json_str(m(2), "file"), "/other/guide_Lost_3000.mp3");  // kept as it was
    // The song keeps its own guide markers beside the workbench's list; the resolved path has to
    // reach both or a save would use the old one.
    EXPECT_EQ(wb->current_song->guide_markers[0].file, verse);
}

// ----------------------------------------------------------- active voice --

TEST_F(GuideVoiceFlowTest, AFallbackCueIsFlaggedUntilRecordedThenDecodedOnceInTheUsersVoice) {
    // In self-record mode with just a generated cue at hand, the marker plays that cue and is
    // flagged. The recording made later must take over the file, clear the flag and correct the
    // duration from 700 to 600 ms.
    set_mode(gv::MODE_SELF_RECORD);
    const QString tts_verse = cue_file(tts_store + "/guide_Verse.mp3", 700);
    // The stored path differs only by its separators and dot segments.
    const QString stored = tts_store + "/./" + "../_GlobalCache//guide_Verse.mp3";
    set_markers({guide("Verse", 5000, "end", stored, 700)});
    // The two results are separate: the first tells whether the audio of a marker changed, the
    // second whether a fallback flag did. Here the path leads to the same file, so just the flag
    // is new.
    const auto [audio, flags] = guides->_resolve_guides_to_active_voice();
    EXPECT_FALSE(audio);
    EXPECT_TRUE(flags);
    EXPECT_TRUE(json_bool(m(0), "_fallback"));
    EXPECT_EQ(codec->decodes(tts_verse), 0);  // same file, duration known: not decoded again

    record_on_open = "guide_Verse.mp3";
    guides->_open_guide_recorder("Verse");
    EXPECT_EQ(recorder_calls, QStringList{"Verse"});
    const QString mine = self_store + "/guide_Verse.mp3";
    EXPECT_EQ(json_str(m(0), "file"), mine);
    EXPECT_FALSE(json_bool(m(0), "_fallback"));
    EXPECT_NEAR(double(json_int(m(0), "duration")), 600.0, 2.0);
    EXPECT_EQ(codec->decodes(mine), 1);
    // File, flag and duration are part of the song's markers, so the change must be queued for
    // saving.
    EXPECT_TRUE(wb->autosave_pending());
    // Nothing changed: a second rewire decodes nothing.
    guides->_rewire_guide_marker_audio();
    EXPECT_EQ(codec->decodes(mine), 1);
}

// A stored cue is read once for the markers that play it, and read again
// once its file is replaced.
TEST_F(GuideVoiceFlowTest, AStoredCueIsReadOnceUntilItsFileChanges) {
    set_mode(gv::MODE_SELF_RECORD);
    // Written where the code under test looks for a recording of "2", by its own path functions,
    // so the markers made below find a voice and are placed.
    const QString two = cue_file(gv::cue_path("2", gv::self_record_dir()), 600);
    ASSERT_TRUE(wb->marker_edits->_create_marker_internal("2", 1000));
    ASSERT_TRUE(wb->marker_edits->_create_marker_internal("2", 3000));
    EXPECT_EQ(codec->decodes(two), 1);
    // Same path, longer audio: a cache that went by the path alone would still answer 600 ms for
    // the third marker.
    cue_file(two, 900);
    ASSERT_TRUE(wb->marker_edits->_create_marker_internal("2", 5000));
    EXPECT_EQ(codec->decodes(two), 2);
    QList<qint64> lengths;
    for (const ojson &marker : wb->markers) lengths << json_int(marker, "duration");
    ASSERT_EQ(lengths.size(), 3);
    // Replacing the file does not reach back: the markers made before it keep the 600 ms they were
    // given, and the one made afterwards gets 900.
    EXPECT_NEAR(double(lengths[0]), 600.0, 2.0);
    EXPECT_EQ(lengths[1], lengths[0]);
    EXPECT_NEAR(double(lengths[2]), 900.0, 2.0);
}

TEST_F(GuideVoiceFlowTest, AGeneratedCustomCuePlaysInBothModesAndIsFlaggedInSelfRecord) {
    // A generated custom cue is named after its text without spaces and punctuation, followed by
    // the marker's time in ms: "Big Finish!" at 12000 becomes guide_BigFinish_12000.mp3.
    const QString big = cue_file(raw + "/guide_BigFinish_12000.mp3", 400);
    struct Case { const char *mode; bool fallback; };
    // The marker is set anew without a file for each mode, so the cue has to be found by text and
    // time both times. The same file counts as proper audio in one mode and as a stopgap in the
    // other.
    for (const Case &c : {Case{gv::MODE_ELEVENLABS, false}, Case{gv::MODE_SELF_RECORD, true}}) {
        set_mode(c.mode);
        set_markers({guide("Big Finish!", 12000, "end")});
        guides->_resolve_guides_to_active_voice();
        EXPECT_EQ(json_str(m(0), "file"), big) << c.mode;
        EXPECT_EQ(json_bool(m(0), "_fallback"), c.fallback) << c.mode;
        EXPECT_EQ(guides->_cue_missing_from_active_store(m(0)), c.fallback) << c.mode;
    }
    // A recording of the same text is what self-record mode plays.
    const QString rec = cue_file(self_store + "/guide_BigFinish_rec.mp3", 400);
    guides->_resolve_guides_to_active_voice();
    EXPECT_EQ(json_str(m(0), "file"), rec);
    EXPECT_FALSE(json_bool(m(0), "_fallback"));
}

// Opening a song must not confront the user with a dialog. The fallback cues are placed and
// playable, a toast tells how many there are, and questions are kept for the moment the user
// changes the mode.
TEST_F(GuideVoiceFlowTest, ATextToSpeechSongOpenedInSelfRecordOnlyToastsAndShowsPinkMarkers) {
    set_mode(gv::MODE_SELF_RECORD);
    cue_file(self_store + "/guide_1.mp3", 300);  // the voice is set up
    const QString verse = cue_file(tts_store + "/guide_Verse.mp3", 500);
    const QString chorus = cue_file(tts_store + "/guide_Chorus.mp3", 500);
    // The song as a load finalises it: markers from the saved song, then the
    // voice reconcile on the next turn.
    wb->current_song->guide_markers = {GuideMarker::from_dict(guide("Verse", 3000, "end", verse, 500)),
                                       GuideMarker::from_dict(guide("Chorus", 6000, "end", chorus, 500))};
    wb->_finalize_project_load();
    // No job may be running yet at this point; the wait also lets in the reconcile that the load
    // queued for the next turn.
    wait_idle();
    // Both markers sound although neither is in the user's voice: a fallback is flagged, not
    // muted.
    EXPECT_EQ(engine->guide_clips.size(), 2u);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(recorder_calls.isEmpty());
    EXPECT_TRUE(toasts().contains("Some cues use the ElevenLabs fallback | 2 cue(s) aren't in your voice yet (shown "
                                  "pink). Right-click a marker \u2192 Change to Recording."))
        << toasts().join('\n').toStdString();
    EXPECT_TRUE(json_bool(m(0), "_fallback"));
    EXPECT_TRUE(json_bool(m(1), "_fallback"));
    // The same switch made in Settings asks, listing the texts in order.
    guides->on_guide_voice_mode_changed(gv::MODE_SELF_RECORD);
    ASSERT_EQ(box_titles(), QStringList{"Record Your Guide Cues"});
    EXPECT_EQ(boxes[0].text, "2 cue(s) in this song aren't recorded in your voice yet.");
    // Chorus is opened first although Verse comes earlier in the song, 3000 ms against 6000, so
    // the texts are in alphabetical order and not in song order.
    EXPECT_EQ(recorder_calls, QStringList{"Chorus"});  // "Record Now…" is the default and first button
}

// Twelve texts need eleven separators, and the ellipsis follows the twelfth directly without a
// comma. A list within the limit is joined as it is, with no ellipsis.
TEST(GuideVoiceTexts, TheRecordListShowsTwelveTextsThenAnEllipsis) {
    QStringList fifteen;
    for (int i = 0; i < 15; ++i) fifteen << QStringLiteral("Cue%1").arg(i, 2, 10, QLatin1Char('0'));
    const QString list = record_missing_list(fifteen);
    EXPECT_TRUE(list.startsWith("Cue00, Cue01"));
    EXPECT_TRUE(list.endsWith("Cue11\u2026"));
    EXPECT_EQ(list.count(", "), 11);
    EXPECT_EQ(record_missing_list({"A", "B"}), "A, B");
}

TEST_F(GuideVoiceFlowTest, OnLoadAVoiceFillsItsGapsOnlyWhenThatNeedsNoQuestion) {
    // The two halves differ in who pays. With credits a missing cue costs the user something, so
    // loading leaves the marker silent; with an own key the same gap is filled at once.
    sign_in();
    set_mode(gv::MODE_ELEVENLABS);
    fake.set_tts_audio(spoken(300));
    set_markers({guide("Big Finish", 4000, "end")});
    // Credits: the job would be billed, so the load leaves it for the user.
    guides->reconcile_guide_voice();
    wait_idle();
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(fake.tts_requests().empty());
    EXPECT_EQ(json_str(m(0), "file"), "");
    // An own key costs no credits: filled in the background without a box.
    store->put("elevenlabs_key", "own-key");
    // The hook gets each worker before it speaks and replaces the network call by a function that
    // writes the audio itself. An empty Status means success, so the worker goes on as after a
    // real download.
    guides->prepare_tts = [](TTSWorker &w) {
        w.set_speech([](const TTSJob &, const QString &to) -> Status {
            QFile f(to);
            if (!f.open(QIODevice::WriteOnly)) return fail("cannot write");
            f.write(spoken(300));
            return {};
        });
    };
    guides->reconcile_guide_voice();
    wait_idle();
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(json_str(m(0), "file"), raw + "/guide_BigFinish_4000.mp3");
}

// ------------------------------------------------------------- spend gate --

TEST_F(GuideVoiceFlowTest, RegenerateAllRunsOneJobPerCueFilePricedOnDistinctTexts) {
    sign_in();
    set_mode(gv::MODE_ELEVENLABS);
    fake.set_tts_audio(spoken(400));
    // Ten markers share three texts, and a standard cue is one file per text whatever the marker's
    // time. That makes three jobs, a price for three characters, and a result that has to reach
    // all ten markers.
    std::vector<ojson> list;
    const char *texts[] = {"2", "3", "4", "2", "3", "4", "2", "3", "4", "2"};
    for (int i = 0; i < 10; ++i) list.push_back(guide(texts[i], 1000 * (i + 1), "peak"));
    set_markers(list);
    // The confirmation is answered by the test kit's default runner, which goes on with the
    // default button, so the jobs are already under way when the box is checked.
    emit wb->canvas->regenerate_guides_requested("all");
    ASSERT_EQ(box_titles(), QStringList{"Regenerate All Guides"});
    const qint64 cost = estimate_tts_credits(3, QStringLiteral("eleven_turbo_v2"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("This will regenerate 3 guide clip(s) using the current voice settings. "
                                            "Continue?\n\nAbout %1.")
                                 .arg(credits_phrase(cost)));
    wait_idle();
    EXPECT_EQ(fake.tts_requests().size(), 3u);
    // Each marker must carry the new file and length, including the seven that had no job of their
    // own.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(json_str(m(i), "file"), tts_store + "/guide_" + texts[i] + ".mp3") << i;
        EXPECT_NEAR(double(json_int(m(i), "duration")), 400.0, 30.0) << i;
        // A peak-aligned marker is placed by its loudest moment, so that has to be measured when
        // the audio is attached; without it a later move could not take the quick path.
        EXPECT_TRUE(m(i).contains("peak_offset_ms")) << i;
    }
}

TEST_F(GuideVoiceFlowTest, ASelfRecordUserAskingToRegenerateIsNeverBilled) {
    sign_in();
    set_mode(gv::MODE_SELF_RECORD);
    set_markers({guide("Big Finish", 4000, "end"), guide("Verse", 2000, "end")});
    emit wb->canvas->regenerate_guides_requested("all");
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(toasts().join('\n').contains("These cues are recorded, not generated"));
    EXPECT_EQ(recorder_calls, QStringList{"Big Finish"});
    EXPECT_EQ(recorder_waiting, QList<bool>{false});  // the markers exist: none waits on the cue
    wait_idle();
    EXPECT_TRUE(fake.tts_requests().empty());
}

// A cue the voice switch could not generate keeps its marker's old audio and
// is reported, never announced as ready.
TEST_F(GuideVoiceFlowTest, AVoiceSwitchThatFailsACueSaysSo) {
    store->put("elevenlabs_key", "own-key");
    set_mode(gv::MODE_ELEVENLABS);
    guides->prepare_tts = [](TTSWorker &w) {
        w.set_speech([](const TTSJob &job, const QString &to) -> Status {
            // Failing by text rather than by call order keeps the outcome the same whichever job
            // runs first.
            if (job.text == QLatin1String("Big Finish")) return fail("quota exceeded");
            QFile f(to);
            if (!f.open(QIODevice::WriteOnly)) return fail("cannot write");
            f.write(spoken(300));
            return {};
        });
    };
    set_markers({guide("Verse", 3000, "end"), guide("Big Finish", 5000, "end")});
    const std::string before = json_str(m(1), "file").toStdString();
    // The mode is already set; the call stands for the notice Settings gives after a change. With
    // an own key it asks nothing and starts both jobs.
    guides->on_guide_voice_mode_changed(gv::MODE_ELEVENLABS);
    wait_idle();
    const QString shown = toasts().join('\n');
    EXPECT_FALSE(shown.contains("Guide cues ready")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("Some cues weren't generated")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("1 cue(s) couldn't be generated: Big Finish.")) << shown.toStdString();
    EXPECT_EQ(json_str(m(0), "file"), tts_store + "/guide_Verse.mp3");
    EXPECT_EQ(json_str(m(1), "file").toStdString(), before);
}

// Two questions have different reasons. The one at a mode switch is about cost and falls away with
// an own key; the one before regenerating everything is about replacing existing cues and stays,
// without a price.
TEST_F(GuideVoiceFlowTest, AnOwnKeySkipsTheSwitchQuestionButRegenerateAllStillAsksWithoutACost) {
    store->put("elevenlabs_key", "own-key");
    set_mode(gv::MODE_ELEVENLABS);
    int spoken_calls = 0;
    guides->prepare_tts = [&spoken_calls](TTSWorker &w) {
        // The hook runs once per job, so this counts jobs. It also checks that the job carries the
        // user's key and is marked as not using credits.
        ++spoken_calls;
        EXPECT_EQ(w.job().api_key, "own-key");
        EXPECT_EQ(w.job().use_credits, std::optional<bool>(false));
        w.set_speech([](const TTSJob &, const QString &to) -> Status {
            QFile f(to);
            if (!f.open(QIODevice::WriteOnly)) return fail("cannot write");
            f.write(spoken(300));
            return {};
        });
    };
    set_markers({guide("Verse", 3000, "end"), guide("Big Finish", 5000, "end")});
    guides->on_guide_voice_mode_changed(gv::MODE_ELEVENLABS);
    EXPECT_TRUE(boxes.empty());
    wait_idle();
    EXPECT_EQ(spoken_calls, 2);
    EXPECT_TRUE(toasts().join('\n').contains("Guide cues ready"));
    // Verse is a standard cue and goes to the shared cache; Big Finish belongs to the song, so its
    // file lies in raw_guides and carries the marker's time.
    EXPECT_EQ(json_str(m(0), "file"), tts_store + "/guide_Verse.mp3");
    EXPECT_EQ(json_str(m(1), "file"), raw + "/guide_BigFinish_5000.mp3");
    emit wb->canvas->regenerate_guides_requested("all");
    ASSERT_EQ(box_titles(), QStringList{"Regenerate All Guides"});
    EXPECT_EQ(boxes[0].text, "This will regenerate 2 guide clip(s) using the current voice settings. Continue?");
    // The confirmed regeneration is finished here because the hook holds spoken_calls by
    // reference, and that variable is gone by the time TearDown waits.
    wait_idle();
}

TEST_F(GuideVoiceFlowTest, AKnownBalanceBelowTheEstimateBlocksAndANeverFetchedOneDoesNot) {
    sign_in();
    set_mode(gv::MODE_ELEVENLABS);
    set_markers({guide("Big Finish", 4000, "end")});
    // A stored balance of zero is a known balance and blocks. Removing the setting further down
    // makes the balance unknown, which must let the spending through instead of counting as zero.
    QSettings().setValue(CREDITS_BALANCE_CACHE_SETTING, "0");
    EXPECT_FALSE(guides->_gate_guide_cue_spend(wb->markers, "Regenerate guide cues"));
    EXPECT_EQ(box_titles(), QStringList{"Not enough credits"});
    boxes.clear();
    QSettings().remove(CREDITS_BALANCE_CACHE_SETTING);
    EXPECT_TRUE(guides->_gate_guide_cue_spend(wb->markers, "Regenerate guide cues"));
    EXPECT_TRUE(boxes.empty());
    // Signed out without a key: the gate explains and blocks.
    set_account_client(nullptr);
    set_account_client(make_client());
    // Signing out is staged by hand: the token is overwritten, the session file removed, and a
    // client is then built on what is left. No own key was stored in this test either, so there is
    // no way left to generate.
    store->put("refresh_token", "");
    QFile::remove(path("appdata/session.json"));
    set_account_client(make_client());
    EXPECT_FALSE(guides->_gate_guide_cue_spend(wb->markers, "Regenerate guide cues"));
    EXPECT_TRUE(toasts().join('\n').contains("Guide voice not set up"));
}

TEST_F(GuideVoiceFlowTest, TrackGuidesArePricedPerCueFileTheJobsWrite) {
    sign_in();
    set_mode(gv::MODE_ELEVENLABS);
    // 100 credits a character, so every character shows in the price.
    QSettings().setValue(AI_PRICING_CACHE_SETTING,
                         R"({"version": 2, "tts": {"millicreditsPer1kChars": {"default": 100000000}}})");
    fake.set_tts_audio(spoken(300));
    // Voice and model fields left blank in Settings stand for the defaults.
    QSettings().setValue(gv::ELEVENLABS_MODEL_SETTING, "");
    // A single space has to count as blank as well, so the value must be trimmed before the
    // default voice is chosen.
    QSettings().setValue(gv::ELEVENLABS_VOICE_SETTING, " ");
    // One text at two times is two files and two jobs; the standard cue is not the song's.
    set_markers({guide("Big Finish", 4000, "end"), guide("Big Finish", 8000, "end"), guide("Verse", 2000, "end")});
    // Asking for the track's cues picks the song-specific ones. Verse is left out of the count,
    // the price and the jobs, and it still has no file at the end.
    emit wb->canvas->regenerate_guides_requested("track");
    ASSERT_EQ(box_titles(), QStringList{"Regenerate Track Guides"});
    // Custom cues are priced per file, not per distinct text: two files of the ten-character text
    // are 20 characters, which is 2000 credits at the rate set above.
    EXPECT_EQ(boxes[0].text, QStringLiteral("This will regenerate 2 song-specific guide clip(s) using the current "
                                            "voice settings. Continue?\n\nAbout %1.")
                                 .arg(credits_phrase(estimate_tts_credits(20, "eleven_turbo_v2"))));
    wait_idle();
    ASSERT_EQ(fake.tts_requests().size(), 2u);
    for (const test::HttpRequest &r : fake.tts_requests()) {
        // Both requests must name the default voice in the path and the default model in the body,
        // which shows that the blank settings were not sent as they were.
        EXPECT_TRUE(r.path.endsWith(QLatin1String("/") + QLatin1String(guide_voices::DEFAULT_VOICE_ID))) << r.path.toStdString();
        EXPECT_EQ(nlohmann::json::parse(r.body.toStdString()).value("model_id", ""), "eleven_turbo_v2");
    }
    EXPECT_EQ(json_str(m(0), "file"), raw + "/guide_BigFinish_4000.mp3");
    EXPECT_EQ(json_str(m(1), "file"), raw + "/guide_BigFinish_8000.mp3");
    EXPECT_EQ(json_str(m(2), "file"), "");
}

// After a drag the clips are moved by arithmetic from what the markers already hold, with no
// worker and no decoding. The run counter tells this quick path from a full sync.
TEST_F(GuideVoiceFlowTest, AMovedMarkerSlidesItsClipWithoutANewSync) {
    const QString chorus = cue_file(tts_store + "/guide_Chorus.mp3", 500);
    const QString three = cue_file(tts_store + "/guide_3.mp3", 400);
    ojson count = guide("3", 6000, "peak", three, 400);
    count["peak_offset_ms"] = 100.0;  // measured when its audio was attached
    set_markers({guide("Chorus", 4000, "end", chorus, 500), count});
    wb->_sync_guide_regions();
    wait_idle();
    ASSERT_EQ(engine->guide_clips.size(), 2u);
    // The time is written straight into the marker, as it stands after a move, so that
    // _resync_guides_after_move() is the sole step that can shift the clip.
    wb->markers[0]["time_ms"] = 5000;
    wb->_resync_guides_after_move();
    EXPECT_EQ(guides->sync_runs, 1);
    // The end-aligned clip starts at 5000 - 500 = 4500 ms, which is 198450 frames at 44.1 kHz. The
    // base offset below holds the same moment in ms.
    EXPECT_EQ(engine->guide_clips[0].offset_frames, 4500 * 441 / 10);
    EXPECT_EQ(guides->_guide_clip_base_offsets.value("0"), 4500);
    // A peak-aligned marker that lost its measured peak needs the full sync.
    wb->markers[1].erase("peak_offset_ms");
    wb->markers[1]["time_ms"] = 7000;
    wb->_resync_guides_after_move();
    // Counted before the wait: the call falls back to a full sync by itself, and the caller does
    // not have to ask for one.
    EXPECT_EQ(guides->sync_runs, 2);
    wait_idle();
    // The guide lane's mute reaches the engine.
    wb->canvas->state()._guide_track_muted = true;
    emit wb->canvas->guide_regions_changed();
    EXPECT_TRUE(engine->guide_muted);
}

TEST_F(GuideVoiceFlowTest, AMovedClipAndAFullSyncPlaceItOnTheSameWholeMillisecond) {
    // The loudest sample at frame 3550 of 44100 puts the peak 80.499 ms in, so
    // the clip's start lies just past a half millisecond.
    test::SynthAudio cue = test::make_tone(440, 400, 44100, 1, 0.2f);
    // The tone stays at 0.2, so this one sample is without doubt the loudest and the measured peak
    // falls exactly on it.
    cue.samples[3550] = 0.9f;
    const QString one = tts_store + "/guide_1.mp3";
    ASSERT_TRUE(test::write_wav(one, cue));
    ojson count = guide("1", 3000, "peak", one, 400);
    count["peak_offset_ms"] = 3550 * 1000.0 / 44100;
    set_markers({count});
    wb->_sync_guide_regions();
    wait_idle();
    ASSERT_EQ(engine->guide_clips.size(), 1u);
    // The quick path and the full sync each work out the position on their own. Rounding at
    // different points would make a clip jump by a millisecond when a sync follows a move, so both
    // are compared at each time.
    for (qint64 to : {5000, 7001, 120}) {
        SCOPED_TRACE(to);
        const int runs = guides->sync_runs;
        wb->markers[0]["time_ms"] = to;
        wb->_resync_guides_after_move();
        ASSERT_EQ(guides->sync_runs, runs);  // the fast path moved it
        const int64_t moved = engine->guide_clips[0].offset_frames;
        const double base = guides->_guide_clip_base_offsets.value("0");
        // The base keeps the peak's fraction; only the engine's offset is whole.
        EXPECT_DOUBLE_EQ(base, double(to) - 3550 * 1000.0 / 44100);
        // For 5000 the base is 4919.501 ms, which rounds to 4920 and gives 216972 frames. For 7001
        // it is 6921 ms, or 305216 frames after the tenth of a frame is dropped.
        EXPECT_EQ(moved, (to - 80) * 441 / 10);
        wb->_sync_guide_regions();
        wait_idle();
        ASSERT_EQ(engine->guide_clips.size(), 1u);
        EXPECT_EQ(engine->guide_clips[0].offset_frames, moved);
        // Compared exactly and not within a tolerance, so both paths have to arrive at the very
        // same number.
        EXPECT_EQ(guides->_guide_clip_base_offsets.value("0"), base);
    }
}

// The quick path may run only when engine clips and markers match one to one and each position can
// be computed. Otherwise it has to hand over to the full sync, which rebuilds the clips from the
// markers.
TEST_F(GuideVoiceFlowTest, TheFastPathRefusesWhatItCannotPlaceAndTheFullSyncTakesOver) {
    const QString chorus = cue_file(tts_store + "/guide_Chorus.mp3", 500);
    ojson peak = guide("1", 6000, "peak", chorus, 500);
    peak["peak_offset_ms"] = 100.0;
    ojson lost_peak = peak;
    lost_peak.erase("peak_offset_ms");
    auto second = std::make_shared<FloatAudio>();
    second->channels = 2;
    // The samples are interleaved, two per frame, hence twice the rate for one second of stereo
    // silence.
    second->samples.assign(2 * 44100, 0.0f);  // one second
    const struct {
        const char *name;
        std::vector<ojson> markers;
        QStringList clip_ids;  // engine clips present when the fast path runs
        bool moved;
    } cases[] = {
        {"every clip claimed", {guide("Chorus", 4000, "end", chorus, 500), peak}, {"0", "1"}, true},
        {"a marker's clip is missing", {guide("Chorus", 4000, "end", chorus, 500), peak}, {"0"}, false},
        {"a peak-aligned marker lost its measured peak", {lost_peak}, {"0"}, false},
        {"a clip that no marker claims", {guide("Verse", 5000, "end")}, {"0"}, false},
        {"a clip left over from a marker that went", {guide("Chorus", 4000, "end", chorus, 500)}, {"0", "1"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_markers(c.markers);
        // The engine's clips are replaced by hand so that each case starts from exactly the ids it
        // lists, whatever the case before it left behind.
        engine->clear_guide_clips();
        for (const QString &id : c.clip_ids) engine->add_guide_clip_raw(id, second, 5000.0);
        // Read after the test's own clear above, so that one is not counted. From here on a clear
        // means the full sync took over, and no clear means the clips were just moved.
        const auto clears = engine->calls_starting("clear_guide_clips").size();
        wb->_resync_guides_after_move();
        EXPECT_EQ(engine->calls_starting("clear_guide_clips").size(), clears + (c.moved ? 0 : 1));
        wait_idle();
        // Whichever way it went, the engine holds exactly the markers' clips.
        QStringList ids;
        for (const GuideClip &clip : engine->guide_clips) ids << clip.clip_id;
        QStringList want;
        // A clip id is the marker's index, and a marker without a file has none. The loop yields
        // the ids in rising order, which is why just the engine's list needs sorting.
        for (size_t i = 0; i < c.markers.size(); ++i)
            if (!json_str(c.markers[i], "file").isEmpty()) want << QString::number(i);
        ids.sort();
        EXPECT_EQ(ids, want);
    }
}

TEST_F(GuideVoiceFlowTest, AGeneratedCueWhoseMarkerWentIsDroppedNotGivenToItsIndex) {
    sign_in();
    set_mode(gv::MODE_ELEVENLABS);
    fake.set_tts_audio(spoken(500));
    emit wb->canvas->add_marker_requested("Big Finish", "guide");
    ASSERT_EQ(wb->markers.size(), 1u);
    // No events have been processed since the request, so the job is certainly unfinished and the
    // marker can be taken away under it.
    ASSERT_FALSE(guides->_tts_workers.isEmpty());
    // Before the generation ends the marker goes and another takes its index.
    set_markers({guide("Bridge", 4000, "start")});
    wait_idle();
    EXPECT_EQ(json_str(m(0), "file"), "");
    // The 1000 is what guide() gives a new marker; the job's audio was 500 ms long, so nothing of
    // its result was written to Bridge, which now holds the same index.
    EXPECT_EQ(json_int(m(0), "duration"), 1000);
    EXPECT_TRUE(engine->guide_clips.empty());
}

TEST_F(GuideVoiceFlowTest, ANewCustomMarkerIsPlacedAndGetsItsGeneratedCue) {
    sign_in();
    set_mode(gv::MODE_ELEVENLABS);
    fake.set_tts_audio(spoken(500));
    // With a usable voice the marker appears at once and the audio follows. The user need not wait
    // for the service, at the price of a marker that is silent for a while.
    emit wb->canvas->add_marker_requested("Big Finish", "guide");
    ASSERT_EQ(wb->markers.size(), 1u);
    EXPECT_EQ(json_str(m(0), "file"), "");  // silent until the generation ends
    wait_idle();
    EXPECT_EQ(json_str(m(0), "file"), raw + "/guide_BigFinish_0.mp3");
    EXPECT_NEAR(double(json_int(m(0), "duration")), 500.0, 30.0);
    EXPECT_FALSE(json_bool(m(0), "_fallback"));
    // Attaching the finished cue must start a sync on its own; the test never asks for one.
    EXPECT_EQ(engine->guide_clips.size(), 1u);
    EXPECT_TRUE(wb->autosave_pending());
}

// Verse already has its file, so the single queued error is bound to hit the job for Big Finish. A
// failed cue must not undo the import: the marker stays where the chart put it.
TEST_F(GuideVoiceFlowTest, AChartsCuesThatFailAreReportedByNameWithTheFirstReason) {
    sign_in();
    set_mode(gv::MODE_ELEVENLABS);
    const QString verse = cue_file(tts_store + "/guide_Verse.mp3", 300);
    set_markers({guide("Verse", 2000, "end", verse, 300), guide("Big Finish", 9000, "end")});
    test::HttpResponse r;
    r.status = 500;
    r.body = "boom";
    fake.queue_tts_response(r);
    guides->_resolve_imported_guides();
    ASSERT_GE(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Generate this chart's guide cues?");
    EXPECT_TRUE(boxes[0].text.startsWith("1 cue(s) need audio: Big Finish\n\nAbout ")) << boxes[0].text.toStdString();
    wait_idle();
    // The second box comes after the jobs have ended, so it can report them all together, with the
    // first reason standing for the batch.
    ASSERT_EQ(box_titles(), (QStringList{"Generate this chart's guide cues?", "Some Cues Weren't Generated"}));
    EXPECT_TRUE(boxes[1].text.startsWith("1 cue(s) couldn't be generated: Big Finish.\n\nThe voice service returned "
                                         "an error (500).\n\nTheir markers are still placed"))
        << boxes[1].text.toStdString();
    EXPECT_EQ(json_str(m(1), "file"), "");  // still placed, still silent
    EXPECT_EQ(json_int(m(1), "time_ms"), 9000);
}

TEST_F(GuideVoiceFlowTest, WhileCutsArePreviewedACueInsideACutIsParkedAndTheRestCloseUp) {
    const QString cue = cue_file(tts_store + "/guide_Verse.mp3", 500);
    // The cut takes two seconds out of the song. The three markers lie inside it, exactly on its
    // end and after it, so both sides of the boundary are tried.
    SongCut cut;
    cut.start_ms = 3000;
    cut.end_ms = 5000;
    wb->current_song->song_cuts = {cut};
    set_markers({guide("Verse", 4000, "start", cue, 500), guide("Verse", 5000, "start", cue, 500),
                 guide("Verse", 8000, "start", cue, 500)});
    wb->_sync_guide_regions();
    wait_idle();
    ASSERT_EQ(engine->guide_clips.size(), 3u);
    // Set directly instead of through the cut preview, so that remap_clips_for_cuts() is tested
    // alone: it moves existing clips and needs no new sync.
    wb->_cuts_applied_to_mixer = true;
    guides->remap_clips_for_cuts();
    const auto at_ms = [&](int i) { return engine->guide_clips[size_t(i)].offset_frames * 1000 / 44100; };
    // A parked clip keeps its place in the list but is put at least a minute before the song's
    // start, so its 500 ms are over long before anything plays.
    EXPECT_LE(at_ms(0), -60000);  // starts inside the cut: never sounds
    // The cut's end is not part of the cut: 5000 less the 2000 removed is 3000, the seam itself.
    // The marker at 8000 moves by the same amount to 6000.
    EXPECT_EQ(at_ms(1), 3000);     // on the window's end: plays at the seam
    EXPECT_EQ(at_ms(2), 6000);
    // Leaving the preview puts every clip back at its base.
    wb->_cuts_applied_to_mixer = false;
    guides->remap_clips_for_cuts();
    // The first clip returns as well, so its base offset has to survive the parking; it could not
    // be worked out from the parked position.
    EXPECT_EQ(at_ms(0), 4000);
    EXPECT_EQ(at_ms(1), 5000);
    EXPECT_EQ(at_ms(2), 8000);
}

// ---------------------------------------------------------- faults, charts --

TEST_F(GuideVoiceFlowTest, AFailedOrGarbledRegenerationKeepsTheOldCueAndItsAudio) {
    sign_in();
    set_mode(gv::MODE_ELEVENLABS);
    const QString big = cue_file(raw + "/guide_BigFinish_4000.mp3", 500);
    QFile in(big);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    // The bytes of the existing cue are kept, since a check of length alone would miss a file that
    // was partly overwritten.
    const QByteArray old = in.readAll();
    set_markers({guide("Big Finish", 4000, "end", big, 500)});
    wb->_sync_guide_regions();
    wait_idle();
    ASSERT_EQ(engine->guide_clips.size(), 1u);
    struct Case { const char *what; std::function<void()> script; };
    // Each case is a function because the fake has to be set up just before its own regeneration:
    // a queued response is meant for the next request, while set_tts_audio() stays in force.
    const Case cases[] = {
        {"service error", [&] {
             test::HttpResponse r;
             r.status = 500;
             r.body = "boom";
             fake.queue_tts_response(r);
         }},
        {"garbage audio", [&] { fake.set_tts_audio("not audio at all"); }},
    };
    for (const Case &c : cases) {
        c.script();
        guides->_regenerate_single_guide(0);
        wait_idle();
        QFile now(big);
        ASSERT_TRUE(now.open(QIODevice::ReadOnly)) << c.what;
        EXPECT_EQ(now.readAll(), old) << c.what;
        EXPECT_EQ(json_str(m(0), "file"), big) << c.what;
        EXPECT_EQ(json_int(m(0), "duration"), 500) << c.what;
        EXPECT_EQ(engine->guide_clips.size(), 1u) << c.what;
    }
    // Two jobs for one cue: the file is whole afterwards.
    fake.set_tts_audio(spoken(450));
    guides->_regenerate_single_guide(0);
    // Started without waiting for the first, so both jobs aim at the same path at the same time.
    // Neither may leave a mixture of the two writes behind.
    guides->_regenerate_single_guide(0);
    wait_idle();
    Result<AudioSegment> after = decode_audio_file(big);
    ASSERT_TRUE(after);
    // The length of 450 ms instead of 500 shows that the new audio did replace the old cue this
    // time.
    EXPECT_NEAR(double(after->length_ms()), 450.0, 30.0);
}

TEST_F(GuideVoiceFlowTest, AChartWithEveryCuePresentShowsNothing) {
    set_mode(gv::MODE_ELEVENLABS);
    const QString verse = cue_file(tts_store + "/guide_Verse.mp3", 300);
    set_markers({guide("Verse", 2000, "end", verse, 300)});
    guides->_resolve_imported_guides();
    EXPECT_TRUE(boxes.empty());
    // The outcome is kept even when there is nothing to ask, so all cues being present can be told
    // apart from no check having been made.
    ASSERT_TRUE(guides->_last_guide_resolution);
    EXPECT_TRUE(guides->_last_guide_resolution->all_resolved());
}

// ------------------------------------------------------------ the new marker gate --

TEST_F(GuideVoiceFlowTest, ANewGuideMarkerWithoutAVoiceOffersTheSetupAndIsNotPlaced) {
    set_mode(gv::MODE_SELF_RECORD);
    // "Not Now": nothing placed.
    set_modal_runner([this](QMessageBox &box) {
        boxes.push_back({box.windowTitle(), box.text(), box.icon()});
        for (QAbstractButton *b : box.buttons())
            if (b->text() == "Not Now") b->click();
    });
    emit wb->canvas->add_marker_requested("Verse", "guide");
    EXPECT_TRUE(wb->markers.empty());
    ASSERT_EQ(box_titles(), QStringList{"Set Up Your Guide Voice"});
    EXPECT_EQ(boxes[0].text, "The cue \"Verse\" needs a voice before it can be placed.");
    // "Record My Voice…" records it: the marker is placed with the recording.
    set_modal_runner([](QMessageBox &box) { box.defaultButton()->click(); });
    record_on_open = "guide_Verse.mp3";
    emit wb->canvas->add_marker_requested("Verse", "guide");
    ASSERT_EQ(wb->markers.size(), 1u);
    // One entry for two attempts: declining the setup did not open the recorder.
    EXPECT_EQ(recorder_waiting, QList<bool>{true});  // the new marker waits on its cue
    EXPECT_EQ(json_str(m(0), "file"), self_store + "/guide_Verse.mp3");
    EXPECT_EQ(QSettings().value(gv::GUIDE_VOICE_MODE_SETTING).toString(), gv::MODE_SELF_RECORD);
    wait_idle();
    EXPECT_EQ(engine->guide_clips.size(), 1u);
    // A count-in placed by the program without audio is skipped with one notice.
    EXPECT_FALSE(wb->marker_edits->_create_marker_internal("4", 9000));
    EXPECT_FALSE(wb->marker_edits->_create_marker_internal("3", 8000));
    const QStringList skipped = toasts().filter("Guide cues need a voice first");
    ASSERT_EQ(skipped.size(), 1);
    EXPECT_TRUE(skipped[0].contains("Record your guide cues first")) << skipped[0].toStdString();
}

TEST_F(GuideVoiceFlowTest, PreviewPlaysTheCueOrSeeksToTheMarker) {
    const QString verse = cue_file(tts_store + "/guide_Verse.mp3", 300);
    set_markers({guide("Verse", 2000, "end", verse, 300), guide("Solo", 4000, "end")});
    // With several markers selected, those without audio are passed over: Solo comes first in the
    // list, yet just Verse is played. The single seek counted at the end shows that this call did
    // not seek.
    emit wb->canvas->marker_action_multi("preview", {1, 0});
    EXPECT_EQ(previewed, QStringList{verse});
    // Asked for alone, a marker without a cue has nothing to play, so the playhead is moved to it
    // instead.
    emit wb->canvas->marker_action("preview", 1);
    EXPECT_EQ(previewed.size(), 1);
    EXPECT_EQ(engine->calls_starting("seek").size(), 1);
}

// ------------------------------------------------------------------ looks --

TEST_F(GuideVoiceFlowTest, TheGuideLaneShowsClipsAndPinkFallbackMarkers) {
    set_mode(gv::MODE_SELF_RECORD);
    const QString verse = cue_file(tts_store + "/guide_Verse.mp3", 1200, 220);
    const QString one = cue_file(self_store + "/guide_1.mp3", 800, 330);
    set_markers({guide("Verse", 6000, "end", verse, 1200), guide("1", 9000, "start", one, 800)});
    // This sets the fallback flag on Verse, which has no recording. The canvas got its markers
    // before that, so it is given the list again below to draw the flagged one in pink.
    guides->_resolve_guides_to_active_voice();
    wb->canvas->set_markers(wb->markers);
    wb->_sync_guide_regions();
    wait_idle();
    ASSERT_EQ(wb->canvas->get_guide_regions().size(), 2u);
    wb->show();
    wb->_update_empty_overlay_visibility();
    QApplication::processEvents();
    // The clips' waveforms are drawn on the canvas's render thread: one paint
    // asks for them, the grab below shows them.
    wb->grab();
    // A reference to the canvas's own regions, not a copy, because the wait below has to see the
    // images appear in them.
    std::vector<GuideRegion> &regions = wb->canvas->get_guide_regions();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !regions[0]._cache_image.isNull() && !regions[1]._cache_image.isNull(); },
                                20000));
    const QImage img = test::grab_window(wb.get(), QStringLiteral("workbench_guide_lane.png"));
    // Gives a strip three pixels wide around a marker's line, in window coordinates. Thirty pixels
    // are left off at the top and bottom, so that what is drawn near the canvas edges does not
    // count.
    const auto column = [&](int i) {
        const QPoint at = wb->canvas->mapTo(wb.get(), QPoint(int(selection::_marker_x(wb->canvas->state(), i)), 0));
        return QRect(at.x() - 1, at.y() + 30, 3, wb->canvas->height() - 60);
    };
    // Half the strip's height is the least a marker's line must fill with its colour. Text or a
    // small symbol in the same colour could not reach that.
    const int tall = (wb->canvas->height() - 60) / 2;
    const QColor pink(0xFF, 0x5C, 0xB0);
    const QColor white(QString::fromLatin1(Colors::MARKER_GUIDE));
    EXPECT_GT(test::count_near(img, column(0), pink, 12), tall);   // the fallback
    // A few near-pink pixels are allowed, since smoothed edges may mix colours.
    EXPECT_LT(test::count_near(img, column(1), pink, 12), 10);     // in the user's voice
    EXPECT_GT(test::count_near(img, column(1), white, 12), tall);
    // The clips are drawn in the guide lane, not outside the canvas.
    const QRect lane(wb->canvas->mapTo(wb.get(), QPoint(0, wb->canvas->get_guide_track_y())),
                     QSize(wb->canvas->width(), wb->canvas->get_guide_track_height()));
    const GuideRegion &r = wb->canvas->get_guide_regions()[0];
    const QColor region_colour = r.color;
    EXPECT_GT(test::count_near(img, lane, region_colour, 40), 20);
    // The end-aligned Verse clip ends on its marker: just left of the line is
    // its waveform, just right of it the empty lane.
    const int x0 = column(0).x();
    // Both strips are 12 pixels wide and keep clear of the marker's line: one ends 5 pixels left
    // of the 3-pixel column, the other begins 6 pixels right of its left edge.
    const QRect before(x0 - 16, lane.top() + 12, 12, lane.height() - 24);
    const QRect after(x0 + 6, lane.top() + 12, 12, lane.height() - 24);
    EXPECT_GT(test::count_near(img, before, region_colour, 40), before.width() * before.height() / 2);
    EXPECT_LT(test::count_near(img, after, region_colour, 40), 5);
    EXPECT_TRUE(test::clipped_controls(wb.get()).isEmpty()) << test::clipped_controls(wb.get()).join(", ").toStdString();
}

TEST_F(GuideVoiceFlowTest, TheVoiceSetupBoxAtItsDefaultSize) {
    // The box is built without being run, so it can be shown and measured here without blocking
    // the test.
    std::unique_ptr<QMessageBox> box = guides->build_voice_setup_box("Big Finish");
    box->show();
    QApplication::processEvents();
    const QImage img = test::grab_window(box.get(), QStringLiteral("guide_voice_setup_box.png"));
    EXPECT_TRUE(test::clipped_controls(box.get()).isEmpty()) << test::clipped_controls(box.get()).join(", ").toStdString();
    const QStringList want = {"Record My Voice\u2026", "Use ElevenLabs\u2026", "Not Now"};
    QStringList seen;
    // The order of the buttons is left open, since it can differ by platform. Each one has to lie
    // fully inside the box.
    for (QAbstractButton *b : box->buttons()) {
        seen << b->text();
        EXPECT_TRUE(box->rect().contains(QRect(b->mapTo(box.get(), QPoint(0, 0)), b->size()))) << b->text().toStdString();
    }
    for (const QString &w : want) EXPECT_TRUE(seen.contains(w)) << w.toStdString();
    EXPECT_EQ(box->defaultButton()->text(), want[0]);
    // Theme background across the box; the default button framed in the accent, the others not.
    const QColor bg = box->palette().color(QPalette::Window);
    // The corner patch holds 400 pixels, and 300 of them must match, which leaves room for a
    // border or a shadow.
    EXPECT_GT(test::count_near(img, QRect(2, 2, 20, 20), bg, 8), 300);
    const QColor accent(QString::fromLatin1(Colors::ACCENT_PRIMARY));
    const auto rect_of = [&](const QAbstractButton *b) { return QRect(b->mapTo(box.get(), QPoint(0, 0)), b->size()); };
    // The accent is looked for across the whole button; 40 matching pixels are enough for a thin
    // frame, so the button need not be filled with it.
    EXPECT_GT(test::count_near(img, rect_of(box->defaultButton()), accent, 40), 40);
    for (QAbstractButton *b : box->buttons())
        if (b != box->defaultButton()) {
            EXPECT_LT(test::count_near(img, rect_of(b), accent, 40), 5) << b->text().toStdString();
        }
}

} // namespace
} // namespace qv
