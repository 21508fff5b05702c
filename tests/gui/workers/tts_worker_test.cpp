/*
 * Runs the speech worker on its own thread and checks the MP3 it leaves, the finished() report and
 * the error text. Most tests replace the speech step with a function that writes to the path it is
 * handed; the worker then puts that audio in place of the old cue, or drops it and keeps the old
 * one. run() starts a worker and waits for it, and folder() lists what remains, so a leftover temp
 * file shows. The last test orders two workers with semaphores instead of sleeps.
 */
#include "gui/workers/tts_worker.h"

#include "core/audio/audio_codec.h"
#include "core/net/credits.h"
#include "core/util/path_lock.h"
#include "fakes/account_fixture.h"
#include "support/wav_synth.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace qv;
using namespace qv::test;

namespace {

// An MP3 of a tone `ms` long, as the voice service would send it.
QByteArray spoken_mp3(int ms) {
    // Kept per length so that a tone is encoded once and later calls return the very same bytes,
    // which lets tests compare a written file with spoken_mp3(ms).
    static std::map<int, QByteArray> made;
    if (auto it = made.find(ms); it != made.end()) return it->second;
    QTemporaryDir dir;
    const SynthAudio tone = make_tone(330, ms, 44100);
    const QString file = dir.filePath("cue.mp3");
    EXPECT_TRUE(encode_audio_file(AudioSegment::from_float_interleaved(tone.samples, 44100, 1, 2), file,
                                  {AudioFileFormat::Mp3, "192k"})
                    .ok());
    return made[ms] = read_all(file);
}

bool put(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

struct Outcome {
    QString path;
    // A failed run reports 0, so -1 remains only when no report came.
    qint64 duration_ms = -1;
    bool ok = false;
    int reports = 0;
};

// Runs the worker to its end and collects what finished() said.
Outcome run(TTSWorker &worker) {
    Outcome out;
    // Without a context object the slot runs directly in the thread that emits, so no event loop
    // is needed; wait() ends before out is read. A second report would overwrite the first but
    // raise the count to 2.
    QObject::connect(&worker, &TTSWorker::finished, [&](const QString &p, qint64 ms, bool ok) {
        out = {p, ms, ok, out.reports + 1};
    });
    worker.start();
    EXPECT_TRUE(worker.wait(60000));
    return out;
}

} // namespace

class TtsWorkerTest : public AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        QDir().mkpath(path("raw_guides"));
        out = path("raw_guides/guide_Verse_1500.mp3");
    }
    QStringList folder() const { return QDir(path("raw_guides")).entryList(QDir::Files); }

    QString out;
};

TEST_F(TtsWorkerTest, SpokenCueReplacesTheOldOneAndReportsItsLengthOnTheGuiThread) {
    ASSERT_TRUE(put(out, "an older cue"));
    TTSWorker worker("own-key", "Verse", out, "eleven_multilingual_v2", "voice-9", 1.2);
    TTSJob seen;
    QString wrote_to;
    worker.set_speech([&](const TTSJob &job, const QString &write_to) -> Status {
        seen = job;
        wrote_to = write_to;
        put(write_to, spoken_mp3(400));
        return {};
    });
    QThread *delivered_on = nullptr;
    QObject receiver;
    int delivered = 0;
    // receiver lives in the test's thread, so this call stays queued until processEvents() below
    // and shows where a window's slot would run.
    QObject::connect(&worker, &TTSWorker::finished, &receiver, [&] {
        delivered_on = QThread::currentThread();
        ++delivered;
    });

    const Outcome o = run(worker);
    EXPECT_EQ(o.reports, 1);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.path, out);
    // MP3 stores whole frames, so the decoded length need not be exactly 400 ms; 340 to 460 ms
    // passes.
    EXPECT_NEAR(double(o.duration_ms), 400.0, 60.0);
    EXPECT_EQ(worker.error(), "");
    EXPECT_EQ(read_all(out), spoken_mp3(400));
    EXPECT_EQ(folder(), QStringList{"guide_Verse_1500.mp3"}) << "no temp file left";
    EXPECT_NE(wrote_to, out) << "speech goes to a temp file first";
    EXPECT_EQ(seen.text, "Verse");
    EXPECT_EQ(seen.api_key, "own-key");
    EXPECT_EQ(seen.model_id, "eleven_multilingual_v2");
    EXPECT_EQ(seen.voice_id, "voice-9");
    EXPECT_DOUBLE_EQ(seen.speed, 1.2);

    QCoreApplication::processEvents();
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(delivered_on, QCoreApplication::instance()->thread());
}

TEST_F(TtsWorkerTest, FailedRunsKeepTheEarlierCueAndLeaveNoFileBehind) {
    // 500 characters, of which the error text may carry the first 160: all 'a', so a 'b' would
    // show that the cut came from the wrong end.
    const QString long_text = QString(340, 'a') + QString(160, 'b');
    struct Case {
        const char *name;
        TTSWorker::Speech speech;
        QString error;
    };
    const std::vector<Case> cases = {
        {"no audio", [](const TTSJob &, const QString &) -> Status { return {}; },
         "The voice service returned no audio."},
        {"undecodable",
         [](const TTSJob &, const QString &to) -> Status {
             // Not empty, so it gets past the no-audio case and must fail at decoding.
             put(to, QByteArray(4096, 'x'));
             return {};
         },
         "The generated audio file couldn't be read."},
        {"engine fault",
         [](const TTSJob &, const QString &to) -> Status {
             // Writing before failing leaves a partial file that the worker has to remove.
             put(to, "half an mp3");
             return fail("Your ElevenLabs quota is used up.");
         },
         "Your ElevenLabs quota is used up."},
        {"exception",
         [&](const TTSJob &, const QString &to) -> Status {
             put(to, "half an mp3");
             throw std::runtime_error(long_text.toStdString());
         },
         "The voice service failed: " + long_text.left(160)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(put(out, "the earlier cue"));
        TTSWorker worker("key", "Verse", out);
        worker.set_speech(c.speech);
        const Outcome o = run(worker);
        EXPECT_EQ(o.reports, 1);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.duration_ms, 0);
        EXPECT_EQ(o.path, out);
        EXPECT_EQ(worker.error(), c.error);
        EXPECT_EQ(read_all(out), "the earlier cue");
        EXPECT_EQ(folder(), QStringList{"guide_Verse_1500.mp3"});
    }
}

TEST_F(TtsWorkerTest, NoKeyAndNoCreditsGiveTheUnconfiguredText) {
    TTSWorker worker("", "Verse", out);  // the real engine, signed out
    const Outcome o = run(worker);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.duration_ms, 0);
    EXPECT_EQ(worker.error(), elevenlabs_unconfigured_msg());
    EXPECT_TRUE(folder().isEmpty());
    EXPECT_TRUE(fake.tts_requests().empty());
}

TEST_F(TtsWorkerTest, WorkersOfOneCueTakeTurnsAndTheLaterAudioStays) {
    QSemaphore first_speaking, second_waiting;
    std::vector<QString> order;
    std::mutex order_mutex;
    auto speech = [&](const char *who, int ms, bool hold) {
        // who, ms and hold are captured by value because they end with the outer call; the rest
        // are test locals that outlive both workers.
        return [&, who, ms, hold](const TTSJob &, const QString &to) -> Status {
            {
                std::lock_guard l(order_mutex);
                order.push_back(who);
            }
            if (hold) {
                first_speaking.release();
                second_waiting.acquire();  // until the second worker queues for the cue
            }
            put(to, spoken_mp3(ms));
            return {};
        };
    };
    // Called when a worker has to wait for the cue's lock. The first worker thus goes on only once
    // the second is queued behind it, so the overlap is certain.
    ScopedPathLockWaitHook hook([&](const QString &) { second_waiting.release(); });
    TTSWorker first("key", "Verse", out), second("key", "Verse", out);
    first.set_speech(speech("first", 300, true));
    second.set_speech(speech("second", 600, false));
    QSignalSpy first_done(&first, &TTSWorker::finished), second_done(&second, &TTSWorker::finished);

    first.start();
    // Returns once the first worker is inside its speech step, so the second cannot take the cue
    // before it.
    first_speaking.acquire();
    second.start();
    ASSERT_TRUE(first.wait(60000));
    ASSERT_TRUE(second.wait(60000));

    EXPECT_EQ(order, (std::vector<QString>{"first", "second"}));
    ASSERT_EQ(first_done.count(), 1);
    ASSERT_EQ(second_done.count(), 1);
    EXPECT_TRUE(first_done[0][2].toBool());
    EXPECT_TRUE(second_done[0][2].toBool());
    // The 300 ms audio is written first and the 600 ms audio last, so the later one must be what
    // remains.
    EXPECT_EQ(read_all(out), spoken_mp3(600));
    EXPECT_EQ(folder(), QStringList{"guide_Verse_1500.mp3"});
}
