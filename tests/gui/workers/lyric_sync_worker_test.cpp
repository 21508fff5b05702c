/*
 * Runs the lyric sync worker on its own thread and checks how each run ends, using either a
 * replaced pipeline or the real one against local fake services. A test makes a worker from a
 * request, attaches an Ends record with watch, and then starts the run, so that no signal is
 * missed. The signals are queued for the GUI thread, and the record fills only when events are
 * processed after the wait. The tests cover the inputs fixed at construction, the end signal for
 * each outcome, a complete song, cancels before and during a run, and a run without a vocal file.
 */
#include "gui/workers/lyric_sync_worker.h"

#include "core/net/account_client.h"
#include "core/ossicsync/example_song.h"
#include "fakes/fake_speech_services.h"
#include "support/temp_env.h"
#include "support/wav_synth.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace qv;
using namespace qv::test;

namespace {

const QString kTitle = "Midnight Rain";
const QString kArtist = "The Example Band";

// What a run ended with, as seen on the GUI thread.
struct Ends {
    int finished = 0, errors = 0, cancelled = 0;
    QString error;
    SyncedLyrics lyrics;
    std::vector<LyricSection> sections;
    // Sampled inside the end handler, at the moment a receiver of the signal would read the
    // results.
    bool results_ready_at_end = false;
    // Starts true and is and-ed with each report, so a single report on the wrong thread leaves it
    // false for good.
    bool on_gui_thread = true;
    std::vector<QString> statuses;
    // A test that expects one kind of end also checks this sum, which reveals a second end signal
    // of another kind.
    int total() const { return finished + errors + cancelled; }
};

void watch(LyricSyncWorker &w, Ends &e) {
    // Each handler holds its own copy of this lambda, but the copies refer to the caller's worker
    // and record. Both must stay alive until the queued signals have been delivered, long after
    // watch has returned.
    auto end = [&w, &e] {
        e.results_ready_at_end = w.transcription_result().has_value();
        e.on_gui_thread &= QThread::currentThread() == qApp->thread();
    };
    // With qApp as the context, Qt runs the handlers on the GUI thread although the worker emits
    // from its own, so the record needs no lock.
    QObject::connect(&w, &LyricSyncWorker::finished_signal, qApp,
                     [&e, end](const SyncedLyrics &l, const std::vector<LyricSection> &s) {
                         ++e.finished;
                         e.lyrics = l;
                         e.sections = s;
                         end();
                     });
    QObject::connect(&w, &LyricSyncWorker::error_signal, qApp, [&e, end](const QString &m) {
        ++e.errors;
        e.error = m;
        end();
    });
    QObject::connect(&w, &LyricSyncWorker::cancelled_signal, qApp, [&e, end] {
        ++e.cancelled;
        end();
    });
    QObject::connect(&w, &LyricSyncWorker::progress_updated, qApp,
                     [&e](int, int, const QString &, const QString &status) {
                         e.statuses.push_back(status);
                         e.on_gui_thread &= QThread::currentThread() == qApp->thread();
                     });
}

// Runs the worker to its end and lets every queued signal arrive.
void run_to_end(LyricSyncWorker &w) {
    w.start();
    // A timeout leaves only this helper, and the calling test still goes on to its own checks.
    ASSERT_TRUE(w.wait(60000));
    QCoreApplication::processEvents();
}

// Builds a complete, successful result. The failing cases take it and remove the synced lyrics, so
// the transcription is still there to be kept. The marker at 1500 ms is expected back as the
// section {"Verse", 1500}.
PipelineResult with_lyrics() {
    PipelineResult r;
    r.transcription = TranscriptionResult{"hello there", {{"hello", 0, 300}, {"there", 400, 700}}, "en", 1.0};
    SyncedLyrics lyrics;
    lyrics.lines.push_back({"hello there", 0.0, QString("Verse"), std::nullopt});
    r.synced_lyrics = lyrics;
    r.section_markers = {ojson{{"name", "Verse"}, {"timestamp_ms", 1500}}};
    return r;
}

} // namespace

class LyricSyncWorkerTest : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        AccountClient::Deps deps;  // signed out: speech-to-text uses the key given
        deps.api_url = "http://127.0.0.1:9";
        deps.session_dir = path("appdata");
        set_account_client(std::make_shared<AccountClient>(deps));
        // A fatal failure in SetUp keeps the test body from running, so no test meets a fake
        // service that did not start.
        ASSERT_TRUE(speech.start());
        ASSERT_TRUE(lrclib.start());
        stem = path("song/vocals.wav");
        // The folder has to exist before the tone can be written into it.
        QDir().mkpath(path("song"));
        ASSERT_TRUE(write_wav(stem, make_tone(200, 2000)));
    }
    void TearDown() override {
        // The account client is installed globally and was given a session folder inside the
        // temporary environment, so it is removed before the base class takes that environment
        // down.
        set_account_client(nullptr);
        TempEnvTest::TearDown();
    }

    // Title, artist and duration are the same as in the records the tests add to the LRCLIB fake.
    // A change here has to be made there as well, or the lookup may no longer match.
    LyricSyncRequest request() const {
        LyricSyncRequest r;
        r.vocal_track_path = stem;
        r.song_title = kTitle;
        r.artist_name = kArtist;
        r.duration_seconds = 50;
        r.elevenlabs_key = "own-key";
        return r;
    }
    // Points the pipeline at the two local fakes. The provider factory returns a null pointer, so
    // the lyrics have to come from the LRCLIB record.
    PipelineServices services() {
        PipelineServices s;
        s.elevenlabs_api_root = speech.base_url();
        s.lrclib_api_root = lrclib.api_root();
        s.lyrics_provider = [] { return std::shared_ptr<LyricsProvider>(); };
        return s;
    }

    FakeElevenLabsService speech;
    FakeLrclibService lrclib;
    QString stem;
};

TEST_F(LyricSyncWorkerTest, PathsAndNamesAreFixedWhenTheWorkerIsMade) {
    LyricSyncRequest r;
    r.vocal_track_path = "/a/lead.wav";
    // A list with entries wins over the single path: lead.wav is ignored, and the single-path
    // getter reports the first singer.
    r.vocal_track_paths = QStringList{"/a/singer1.wav", "/a/singer2.wav"};
    LyricSyncWorker duet(r);
    EXPECT_EQ(duet.vocal_track_paths(), (QStringList{"/a/singer1.wav", "/a/singer2.wav"}));
    EXPECT_EQ(duet.vocal_track_path(), "/a/singer1.wav");

    // A list that is present but empty counts as no list, so the worker falls back to the single
    // path.
    r.vocal_track_paths = QStringList{};
    LyricSyncWorker single(r);
    EXPECT_EQ(single.vocal_track_paths(), QStringList{"/a/lead.wav"});

    LyricSyncWorker none;
    EXPECT_TRUE(none.vocal_track_paths().isEmpty());
    EXPECT_EQ(none.vocal_track_path(), "");
    EXPECT_EQ(none.openrouter_model(), "google/gemini-2.5-flash");

    LyricSyncRequest named;
    named.song_title = "Song (Live at Wembley)";
    named.artist_name = "Band";
    named.sanitized_info = ojson{{"title_original", "Orig"}, {"title_display", "Shown"}, {"artist_display", "Who"}};
    // The worker is never started, so the names must be ready from construction. Info supplied
    // with the request is used as it stands.
    EXPECT_EQ(LyricSyncWorker(named).sanitized_info().title_display, "Shown");
    named.sanitized_info.reset();
    // Without supplied info the worker derives it from the title and artist by rule, and the
    // original title keeps its bracketed part.
    const SanitizedTrackInfo rules = LyricSyncWorker(named).sanitized_info();
    EXPECT_EQ(rules.sanitization_method, "programmatic");
    EXPECT_EQ(rules.title_original, "Song (Live at Wembley)");
}

// Whatever the pipeline does, exactly one end signal arrives, and the three
// results are in place when it does.
TEST_F(LyricSyncWorkerTest, EveryRunEndsWithExactlyOneSignal) {
    enum class Want { Finished, Error, Cancelled };
    const struct {
        const char *why;
        std::function<PipelineResult(const PipelineOptions &)> pipeline;
        bool cancel_first;
        Want want;
        QString error;
    } cases[] = {
        {"lyrics", [](const PipelineOptions &) { return with_lyrics(); }, false, Want::Finished, {}},
        {"a pipeline error",
         [](const PipelineOptions &) {
             PipelineResult r = with_lyrics();
             r.synced_lyrics.reset();
             r.error = "No lyrics found from any source";
             return r;
         },
         false, Want::Error, "No lyrics found from any source"},
        {"no lyrics",
         [](const PipelineOptions &) {
             // Neither lyrics nor an error text comes back, so the worker has to supply a message
             // of its own.
             PipelineResult r = with_lyrics();
             r.synced_lyrics.reset();
             return r;
         },
         false, Want::Error, "Pipeline produced no synced lyrics"},
        {"an exception", [](const PipelineOptions &) -> PipelineResult { throw std::runtime_error("disk on fire"); },
         false, Want::Error, "Unexpected error: disk on fire"},
        {"a cancel the pipeline noticed",
         [](const PipelineOptions &o) {
             PipelineResult r = with_lyrics();
             // The result now looks just like the "no lyrics" case. The requested cancel alone
             // must turn the end into cancelled instead of an error.
             if (o.cancel_check()) r.synced_lyrics.reset();
             return r;
         },
         true, Want::Cancelled, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        LyricSyncWorker w(request());
        // Takes the place of the real pipeline, so no service is called. The paths and names are
        // ignored, and only the options matter, for their cancel check.
        w.set_pipeline([&](const QStringList &, const QString &, const QString &, const PipelineOptions &o) {
            return c.pipeline(o);
        });
        Ends e;
        watch(w, e);
        // The cancel comes before the thread starts, so starting must not clear the request.
        if (c.cancel_first) w.cancel();
        run_to_end(w);
        EXPECT_EQ(e.total(), 1);
        EXPECT_TRUE(e.on_gui_thread);
        switch (c.want) {
        case Want::Finished:
            EXPECT_EQ(e.finished, 1);
            EXPECT_EQ(e.lyrics, *with_lyrics().synced_lyrics);
            EXPECT_EQ(e.sections, (std::vector<LyricSection>{{"Verse", 1500}}));
            break;
        case Want::Error:
            EXPECT_EQ(e.errors, 1);
            EXPECT_EQ(e.error, c.error);
            break;
        case Want::Cancelled: EXPECT_EQ(e.cancelled, 1); break;
        }
        // A pipeline that raised leaves the results empty; otherwise they are
        // set before the end signal.
        const bool raised = c.error.startsWith("Unexpected");
        // The flag comes from the expected message, so a further case that throws needs a text
        // with the same first word. In the other cases, errors and cancels included, the
        // transcription must be kept.
        EXPECT_EQ(e.results_ready_at_end, !raised);
        EXPECT_EQ(w.transcription_result().has_value(), !raised);
    }
}

TEST_F(LyricSyncWorkerTest, ASongSyncsThroughThePipelineAndReportsItsSteps) {
    std::vector<FakeWord> words;
    // The song data holds milliseconds and the speech answer carries seconds, so 1500 becomes 1.5.
    for (const auto &w : heard_song(3000).words) words.push_back({w.text, w.start_ms / 1000.0, w.end_ms / 1000.0});
    speech.set_answer(stt_answer(words));
    // The id 7 comes back in the worker's LRCLIB result, which shows that the lyrics were taken
    // from this record.
    lrclib.add_record(FakeLrclibService::record(7, kTitle, kArtist, 50, std::nullopt, song_lrc()));

    LyricSyncWorker w(request());
    w.set_services(services());
    Ends e;
    watch(w, e);
    run_to_end(w);
    ASSERT_EQ(e.finished, 1) << e.error.toStdString();
    EXPECT_EQ(e.total(), 1);
    EXPECT_TRUE(e.on_gui_thread);
    EXPECT_EQ(e.lyrics.lines.size(), 8u);
    EXPECT_EQ(e.lyrics.lines[0].text, "Walking through the midnight rain");
    EXPECT_EQ(e.sections, (std::vector<LyricSection>{{"Verse", 13000}, {"Chorus", 23000}, {"Verse", 33000}, {"Chorus", 43000}}));
    ASSERT_FALSE(e.statuses.empty());
    EXPECT_EQ(e.statuses.front(), "Searching LRCLIB for lyrics...");
    ASSERT_TRUE(w.lrclib_result());
    EXPECT_EQ(w.lrclib_result()->id, 7);
    ASSERT_TRUE(w.transcription_result());
    // No heard word may be lost between the speech answer and the stored transcription.
    EXPECT_EQ(w.transcription_result()->words.size(), words.size());
    EXPECT_FALSE(w.genius_result());
    ASSERT_EQ(speech.stt_requests().size(), 1u);
    // The account client is signed out, so the call must carry the key from the request.
    EXPECT_EQ(speech.stt_requests()[0].header("xi-api-key"), "own-key");
}

TEST_F(LyricSyncWorkerTest, ACancelBeforeTheFirstPhaseCallsNoService) {
    LyricSyncWorker w(request());
    w.set_services(services());
    Ends e;
    watch(w, e);
    w.cancel();
    run_to_end(w);
    EXPECT_EQ(e.cancelled, 1);
    EXPECT_EQ(e.total(), 1);
    // The servers count requests of any kind, so this also rules out a lyrics lookup that starts
    // before the cancel is checked.
    EXPECT_TRUE(speech.server().requests().empty());
    EXPECT_TRUE(lrclib.server().requests().empty());
}

// A cancel while the run is under way is noticed at the pipeline's next check.
TEST_F(LyricSyncWorkerTest, ACancelDuringTheRunEndsItAsCancelled) {
    lrclib.add_record(FakeLrclibService::record(7, kTitle, kArtist, 50, std::nullopt, song_lrc()));
    // The two semaphores hold the run at a known point. The worker releases in_phase when it
    // reaches transcription, then waits on go_on until the test has cancelled. Without them the
    // cancel could land before or after that step, and the result would depend on timing.
    QSemaphore in_phase, go_on;
    LyricSyncWorker w(request());
    w.set_pipeline([&](const QStringList &paths, const QString &t, const QString &a, const PipelineOptions &o) {
        PipelineOptions held = o;
        // The fakes go in through the options, since this test replaces the pipeline and does not
        // call set_services.
        held.services = services();
        // Wraps the worker's own callback and calls it first, so progress is still reported as
        // usual. The copy in inner keeps that callback apart from the one being replaced.
        held.progress_callback = [&, inner = o.progress_callback](int s, int n, const QString &name, const QString &st) {
            inner(s, n, name, st);
            // The step is recognised by its status text. If that wording changes, the worker never
            // pauses and the wait for in_phase fails after 30 seconds.
            if (st == "Transcribing vocal track...") {
                in_phase.release();
                go_on.acquire();
            }
        };
        return run_pipeline(paths, t, a, held);
    });
    Ends e;
    watch(w, e);
    w.start();
    ASSERT_TRUE(in_phase.tryAcquire(1, 30000));
    // The cancel has to come before the release, otherwise the worker could go on to transcribe
    // before it sees the request.
    w.cancel();
    go_on.release();
    ASSERT_TRUE(w.wait(60000));
    QCoreApplication::processEvents();
    EXPECT_EQ(e.cancelled, 1);
    EXPECT_EQ(e.total(), 1);
    // The status is reported ahead of the speech call, so a cancel noticed in between must leave
    // that service without a request.
    EXPECT_TRUE(speech.stt_requests().empty());
}

TEST_F(LyricSyncWorkerTest, WithoutAnyVocalFileTheRunFailsOnTranscription) {
    // Lyrics are available here, so the error can only come from the missing vocal file.
    lrclib.add_record(FakeLrclibService::record(7, kTitle, kArtist, 50, std::nullopt, song_lrc()));
    LyricSyncRequest r = request();
    // The request has no path list either, so the worker ends up with no vocal file at all. This
    // has to happen before the worker is made, because it takes its paths at construction.
    r.vocal_track_path.reset();
    LyricSyncWorker w(r);
    w.set_services(services());
    Ends e;
    watch(w, e);
    run_to_end(w);
    EXPECT_EQ(e.errors, 1);
    EXPECT_EQ(e.total(), 1);
    EXPECT_EQ(e.error, "Transcription returned no words from any vocal track");
}
