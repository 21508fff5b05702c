/*
 * Covers the precompute.json format and the runner that fills it from two background jobs,
 * categorisation and lyric sync. The runner tests replace both jobs with lambdas, start them on
 * the fixture's song folder, call wait_and_save and read the file back. The threads live in a
 * PrecomputeThreads object outside the runner, so a job can finish and save after its runner is
 * gone. That is why the threads must be idle before the temporary folder is torn down.
 */
#include "core/ai/precompute_runner.h"
#include "support/temp_env.h"

#include <QDir>
#include <QThread>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace qv;
using namespace qv::test;
using namespace std::chrono_literals;

namespace {

// A gate a fake job waits at until the test opens it.
class Gate {
public:
    // The flag changes under the mutex, so a waiter cannot test it, miss the notification and then
    // sleep for good. The inner block releases the lock before the notify, so a woken thread need
    // not wait for it.
    void open() {
        {
            std::lock_guard l(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // The predicate lets a caller through at once if the gate is already open, and sends it back
    // to sleep after a spurious wakeup. Nothing sets open_ back to false, so a gate serves for one
    // event.
    void pass() {
        std::unique_lock l(m_);
        cv_.wait(l, [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

const char *kGolden = R"({
  "version": 1,
  "synced_lyrics": {
    "lines": [
      {
        "text": "Caf\u00e9 au lait",
        "timestamp_ms": 1500.0
      }
    ]
  },
  "section_markers": [
    {
      "name": "Verse",
      "timestamp_ms": 1500
    }
  ],
  "lyric_sync_confidence": "",
  "lyric_sync_notes": "",
  "lyric_sync_status": "success",
  "lyric_sync_error": "",
  "categorizations": [
    {
      "filename": "Gu\u00eftare.mp3",
      "role": "Guitar",
      "confidence": "high",
      "reasoning": "gtr"
    }
  ],
  "categorization_status": "success",
  "categorization_error": ""
})";

// The keys are given in the order kGolden lists them, and confidence and reasoning hold the same
// fixed values.
ojson categorization(const char *file, const char *role) {
    return ojson{{"filename", file}, {"role", role}, {"confidence", "high"}, {"reasoning", "gtr"}};
}

class PrecomputeTest : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        song = path("Song - Artist");
        QDir().mkpath(song);
        // The fake jobs do not decode this; it only has to exist, because a lyric sync does not
        // start on a missing file.
        vocal = write_file("Song - Artist/Vocals.mp3", "not really audio");
    }
    void TearDown() override {
        // A job still running could write into the song folder, so this waits up to ten seconds
        // first. On a timeout the assertion returns from here and the base teardown is skipped.
        ASSERT_TRUE(threads.wait_idle(10s));
        TempEnvTest::TearDown();
    }
    // Fill in jobs before calling this, as they are handed over here. An empty key leaves that
    // service without credentials, and the duration starts at 0.
    std::unique_ptr<PrecomputeRunner> runner(const QString &llm_key = "sk-llm", const QString &stt_key = "stt") {
        auto r = std::make_unique<PrecomputeRunner>(song, "Song", "Artist", 0, llm_key, "some/model", stt_key,
                                                    std::nullopt, false, std::nullopt, &threads);
        r->set_jobs(jobs);
        return r;
    }
    // Reads from disk, so a later call sees what a job has saved in the meantime.
    std::optional<PrecomputeResult> file() const { return load_precompute(song); }

    // Runners get a pointer to this, so it has to outlive them. As a fixture member it lasts
    // beyond the test body.
    PrecomputeThreads threads;
    PrecomputeRunner::Jobs jobs;
    QString song;
    QString vocal;
};

} // namespace

TEST_F(PrecomputeTest, FileIsPlainAsciiInItsKeyOrderAndReadsBack) {
    PrecomputeResult r;
    // This timestamp is a double and the marker's below is an integer, so the file shows 1500.0
    // for one and 1500 for the other.
    r.synced_lyrics = ojson{{"lines", ojson::array({ojson{{"text", "Café au lait"}, {"timestamp_ms", 1500.0}}})}};
    r.section_markers = std::vector<ojson>{ojson{{"name", "Verse"}, {"timestamp_ms", 1500}}};
    r.lyric_sync_status = "success";
    r.categorizations = std::vector<ojson>{categorization("Guïtare.mp3", "Guitar")};
    r.categorization_status = "success";
    ASSERT_TRUE(save_precompute(r, song).ok());
    EXPECT_EQ(read_all(song + "/precompute.json"), QByteArray(kGolden));
    // Hidden files are listed too, so a leftover dot file would show. The sort is case-sensitive,
    // which puts the capital V before p.
    EXPECT_EQ(QDir(song).entryList(QDir::Files | QDir::Hidden, QDir::Name), (QStringList{"Vocals.mp3", "precompute.json"}))
        << "no temporary or backup file is left";

    const auto back = file();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->to_dict(), r.to_dict());
    EXPECT_EQ(QString::fromStdString((*back->categorizations)[0]["filename"]), "Guïtare.mp3");
}

TEST_F(PrecomputeTest, DamagedOrPartialFilesReadLeniently) {
    EXPECT_FALSE(file()) << "no file";
    write_file("Song - Artist/precompute.json", QByteArray(kGolden).left(200));
    EXPECT_FALSE(file()) << "a truncated file reads as absent";
    // Valid JSON, but an array where an object is needed, so it also counts as absent.
    write_file("Song - Artist/precompute.json", "[1, 2]");
    EXPECT_FALSE(file());
    // A version of 7 does not stop the read, the missing categorization_status falls back to its
    // default, and an explicit null reads as no value.
    write_file("Song - Artist/precompute.json", R"({"version": 7, "lyric_sync_status": "running", "categorizations": null})");
    const auto partial = file();
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->categorization_status, "not_attempted");
    EXPECT_EQ(partial->lyric_sync_status, "running");
    EXPECT_FALSE(partial->categorizations);
    EXPECT_FALSE(partial->synced_lyrics);
}

TEST_F(PrecomputeTest, JobsWithoutCredentialsOrInputsNeverStart) {
    int calls = 0;
    jobs.categorize = [&](const QStringList &, const QString &, const QString &) -> Result<std::vector<ojson>> {
        ++calls;
        return std::vector<ojson>{};
    };
    jobs.lyric_sync = [&](const PrecomputeLyricRequest &, const std::function<bool()> &) -> Result<LyricSyncOutcome> {
        ++calls;
        return LyricSyncOutcome{};
    };
    // The inputs are good here and only the keys are missing; the second runner has it the other
    // way round, so each refusal has a single cause.
    auto no_keys = runner("", "");
    no_keys->start_categorization({"Drums.mp3"});
    no_keys->start_lyric_sync(vocal);
    no_keys->wait_and_save(0ms);
    auto no_inputs = runner();
    no_inputs->start_categorization({});
    no_inputs->start_lyric_sync(song + "/missing.mp3");
    no_inputs->start_lyric_sync("");
    no_inputs->wait_and_save(0ms);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(QFileInfo::exists(song + "/precompute.json")) << "nothing attempted, nothing written";
}

TEST_F(PrecomputeTest, OutcomesOfBothJobsReachTheFile) {
    QStringList thread_names;
    // The two jobs run on threads of their own and may overlap, so the shared list needs a lock.
    std::mutex names_mutex;
    jobs.categorize = [&](const QStringList &names, const QString &key, const QString &model) -> Result<std::vector<ojson>> {
        std::lock_guard l(names_mutex);
        thread_names << QThread::currentThread()->objectName();
        EXPECT_EQ(key, "sk-llm");
        EXPECT_EQ(model, "some/model");
        return std::vector<ojson>{categorization(qPrintable(names[0]), "Drums")};
    };
    jobs.lyric_sync = [&](const PrecomputeLyricRequest &req, const std::function<bool()> &) -> Result<LyricSyncOutcome> {
        std::lock_guard l(names_mutex);
        thread_names << QThread::currentThread()->objectName();
        EXPECT_EQ(req.duration_seconds, 215) << "the duration set before the start counts";
        EXPECT_EQ(req.elevenlabs_key, "stt");
        return fail("Pipeline produced no synced lyrics");
    };
    auto r = runner();
    r->start_categorization({"Drums.mp3"});
    // Comes before the lyric sync starts, so its request carries 215 and not the 0 the runner was
    // built with.
    r->set_duration_seconds(215);
    r->start_lyric_sync(vocal);
    r->wait_and_save(10s);
    const auto saved = file();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->categorization_status, "success");
    ASSERT_TRUE(saved->categorizations);
    EXPECT_EQ((*saved->categorizations)[0], categorization("Drums.mp3", "Drums"));
    EXPECT_EQ(saved->lyric_sync_status, "error");
    EXPECT_EQ(saved->lyric_sync_error, "Pipeline produced no synced lyrics");
    EXPECT_FALSE(saved->synced_lyrics);
    // Either job may get there first, so the names are sorted before they are compared.
    thread_names.sort();
    EXPECT_EQ(thread_names, (QStringList{"precompute-categorize", "precompute-lyrics"}));

    // Categorisation only, failing with the provider's text.
    jobs.categorize = [](const QStringList &, const QString &, const QString &) -> Result<std::vector<ojson>> {
        return fail("LLM API error (401): bad key");
    };
    auto failing = runner();
    failing->start_categorization({"Drums.mp3"});
    failing->wait_and_save(10s);
    EXPECT_EQ(file()->categorization_status, "error");
    EXPECT_EQ(file()->categorization_error, "LLM API error (401): bad key");
    EXPECT_FALSE(file()->categorizations);
    // The earlier run left "error" here in the same file; a new runner's save replaces that record
    // and does not merge with it.
    EXPECT_EQ(file()->lyric_sync_status, "not_attempted");
}

TEST_F(PrecomputeTest, AJobThatOutlivesItsWaitStillSavesItsOutcome) {
    Gate gate;
    jobs.lyric_sync = [&](const PrecomputeLyricRequest &, const std::function<bool()> &) -> Result<LyricSyncOutcome> {
        // Holds the job until the test opens the gate, so the zero wait below is sure to find it
        // running.
        gate.pass();
        return LyricSyncOutcome{ojson{{"lines", ojson::array()}}, {ojson{{"name", "Chorus"}, {"timestamp_ms", 9000}}}};
    };
    {
        auto r = runner();
        r->start_lyric_sync(vocal);
        r->wait_and_save(0ms);
        EXPECT_EQ(file()->lyric_sync_status, "running");
        EXPECT_FALSE(file()->synced_lyrics);
    }  // the download is over and its runner gone; the job goes on
    // Opened after the runner's scope has ended, so the outcome has to reach the file without the
    // runner object.
    gate.open();
    ASSERT_TRUE(threads.wait_idle(10s));
    const auto late = file();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->lyric_sync_status, "success");
    ASSERT_TRUE(late->section_markers);
    EXPECT_EQ((*late->section_markers)[0]["name"], "Chorus");
}

TEST_F(PrecomputeTest, DrainStopsTheLyricSyncAndKeepsTheFileAsSaved) {
    // Draining is final, as the refused start at the end shows, so this test uses its own threads.
    // Declared before the runner, they are also destroyed after it.
    PrecomputeThreads own;
    Gate started;
    // Loops until cancel() returns true, so drain can succeed only by raising the cancel request.
    jobs.lyric_sync = [&](const PrecomputeLyricRequest &, const std::function<bool()> &cancel) -> Result<LyricSyncOutcome> {
        started.open();
        while (!cancel()) QThread::yieldCurrentThread();
        return fail("cancelled");
    };
    PrecomputeRunner r(song, "Song", "Artist", 0, "sk-llm", "m", "stt", std::nullopt, false, std::nullopt, &own);
    r.set_jobs(jobs);
    r.start_lyric_sync(vocal);
    // Waits until the job is inside its function, so that drain stops a running job and not one
    // still to begin.
    started.pass();
    r.wait_and_save(0ms);
    EXPECT_TRUE(own.drain(10s));
    EXPECT_EQ(own.running(), 0);
    EXPECT_EQ(file()->lyric_sync_status, "running") << "a job stopped by the shutdown writes nothing";
    EXPECT_FALSE(own.start("late", [] {})) << "nothing starts once draining";
}

TEST(PrecomputeJobsTest, JobFunctionsCheckTheirInputs) {
    EXPECT_EQ(run_categorization_precompute({}, "key", "m").error(), "Missing filenames or API key");
    EXPECT_EQ(run_categorization_precompute({"a.mp3"}, "", "m").error(), "Missing filenames or API key");
    // The keys are filled in, so the missing file is what gets reported, with its path in the
    // message.
    EXPECT_EQ(run_lyric_sync_precompute("/no/such/vocals.mp3", "T", "A", 0, "k", "k", "m", std::nullopt, false,
                                        std::nullopt)
                  .error(),
              "Vocal track not found: /no/such/vocals.mp3");
}
