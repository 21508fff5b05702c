/*
 * Runs CloudSeparator through whole jobs against a scripted local service: upload, status polls,
 * result download and unpacking into stem files. The fixture's three routes answer from
 * start_answer and from the statuses and results queues, and record uploads and call counts under
 * one mutex. Tests script those replies, run a song, then compare the stems on disk, the progress
 * or the error with the number of calls made. The separator waits through an injected sleep that
 * moves a fake clock, so timeouts and retries pass without real waiting.
 */
#include "core/audio/audio_codec.h"
#include "core/net/credits.h"
#include "core/separation/cloud_separator.h"
#include "core/util/clock.h"
#include "fakes/account_fixture.h"
#include "fakes/fake_package_index.h"
#include "support/multipart_parse.h"
#include "support/wav_synth.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <deque>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

using Progress = std::vector<std::pair<double, QString>>;

// The error key is sent even when empty, which is how the job error without text is produced: the
// separator then reports "unknown error".
HttpResponse status_json(const char *status, double progress = 0, const char *stage = "", const char *error = "") {
    return HttpResponse::json(200, QByteArray::fromStdString(nlohmann::json{{"status", status},
                                                                            {"progress", progress},
                                                                            {"stage", stage},
                                                                            {"error", error}}
                                                                 .dump()));
}

// The balance travels in a header beside the archive, and the separator stores it as the cached
// balance. The first test sends 77 so that it differs from the default 42.
HttpResponse zip_answer(const std::vector<ArtefactFile> &entries, qint64 balance = 42) {
    HttpResponse r = HttpResponse::text(200, FakePackageIndex::make_zip(entries), "application/zip");
    r.headers.append({"X-Credits-Balance", QByteArray::number(balance)});
    return r;
}

// The detail text here ends up in the error message, while the 425 reply below has no such field
// and yields a message with the status code alone.
HttpResponse unavailable() { return HttpResponse::json(503, R"({"detail": "GPU pool busy"})"); }
HttpResponse not_ready() { return HttpResponse::json(425, R"({"status": "finishing"})"); }

class CloudSeparatorTest : public AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        // The clock is process-wide, so TearDown has to put it back. It moves only when the
        // injected sleep advances it.
        set_clock(clock);
        sign_in_with();
        fake.server().route("POST", "/ai/v1/separate", [this](const HttpRequest &r) {
            // The handlers touch the same queues and counters as the test body, so both sides take
            // this lock.
            std::lock_guard l(mutex);
            uploads.push_back(r);
            return start_answer;
        });
        // The job id contains a space, which cannot stand unescaped in an HTTP request line, so
        // reaching this route also shows that the id is encoded when the URL is built.
        fake.server().route("GET", "/ai/v1/separate/job 1/status", [this](const HttpRequest &) {
            std::lock_guard l(mutex);
            ++status_calls;
            // An empty queue means the job is done, so a test that scripts no statuses succeeds
            // after one poll, and a script need not end with a done reply.
            if (statuses.empty()) return status_json("done", 1.0);
            HttpResponse r = statuses.front();
            statuses.pop_front();
            return r;
        });
        fake.server().route("GET", "/ai/v1/separate/job 1/result", [this](const HttpRequest &) {
            std::lock_guard l(mutex);
            ++result_calls;
            // The default result holds a single vocals stem, enough for a run to succeed when the
            // test is about something else.
            if (results.empty()) return zip_answer({{"vocals.mp3", "V", false}});
            HttpResponse r = results.front();
            results.pop_front();
            return r;
        });
        ASSERT_TRUE(out.isValid());
    }
    void TearDown() override {
        set_clock(nullptr);
        AccountFixture::TearDown();
    }

    CloudSeparator separator() {
        CloudSeparator::Timing t;
        t.sleep = [this](int ms) {
            // By default the clock moves by the time the separator asked to wait. A sleep_step_ms
            // of zero or more replaces that step, which lets a test reach the deadline in a few
            // polls.
            clock->advance_ms(sleep_step_ms >= 0 ? sleep_step_ms : ms);
            ++sleeps;
        };
        return CloudSeparator(CloudSeparator::DEFAULT_MODEL, t);
    }
    Result<SeparationResult> run(const QString &audio, Progress *progress = nullptr) {
        // Every run in a test writes to the same stems folder. Tests that check for leftover files
        // call separate() themselves with a folder for each case.
        return separator().separate(audio, out.path() + "/stems", [&](double f, const QString &text) {
            if (progress) progress->push_back({f, text});
        });
    }
    QString stereo_song() {
        const QString p = path("song.wav");
        EXPECT_TRUE(write_wav(p, make_tone(440, 300, 44100, 2)));
        return p;
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::mutex mutex;
    HttpResponse start_answer = HttpResponse::json(200, R"({"job_id": "job 1"})");
    std::deque<HttpResponse> statuses;
    std::deque<HttpResponse> results;
    std::vector<HttpRequest> uploads;
    int status_calls = 0;
    int result_calls = 0;
    int sleeps = 0;
    // A negative value means that each wait lasts as long as the separator asked for.
    int sleep_step_ms = -1;
    QTemporaryDir out;
};

} // namespace

TEST_F(CloudSeparatorTest, StereoSongGoesUpUnchangedAndStemsComeBackByName) {
    const QString song = stereo_song();
    // The reported 1.4 is out of range and must reach the caller as 1.0. That reply also has no
    // stage text, so the default "Separating stems…" is shown.
    statuses = {status_json("queued"), status_json("running", 0.4, "Demucs pass 1 of 2"), status_json("running", 1.4),
                status_json("done", 1.0)};
    // The entries cover the naming rules: the folder is dropped and the stem name lowercased but
    // its suffix kept (stems/Vocals.MP3 becomes vocals.MP3), a name without a suffix gets .mp3,
    // and a name that is no stem is skipped.
    results = {zip_answer({{"stems/Vocals.MP3", "vocal bytes", false},
                           {"drums.wav", "drum bytes", false},
                           {"readme.txt", "ignored", false},
                           {"bass", "bass bytes", false}},
                          77)};
    Progress progress;
    const auto r = run(song, &progress);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();

    ASSERT_EQ(uploads.size(), 1u);
    const ParsedMultipart form = parse_multipart(uploads[0].header("content-type"), uploads[0].body);
    ASSERT_TRUE(form.ok && form.file);
    EXPECT_EQ(form.file->name, "file");
    EXPECT_EQ(form.file->file_name, "song.wav");
    EXPECT_EQ(form.file->content_type, "audio/mpeg");
    EXPECT_EQ(form.file->data, read_all(song));
    EXPECT_EQ(form.fields.value("model"), "htdemucs");
    EXPECT_EQ(form.fields.value("stems"), "vocals,drums,bass,guitar,piano,other");
    EXPECT_EQ(form.fields.value("format"), "mp3");
    EXPECT_TRUE(uploads[0].header("authorization").startsWith("Bearer "));

    // The fraction is not steadily rising: it goes from 1.0 at the last running poll back to 0.97
    // for the download. The done reply itself reports nothing, which is why five steps and a final
    // "Done" make up the list.
    const Progress expected = {{0.0, "Uploading your song…"},     {0.0, "Waiting for a cloud GPU…"},
                               {0.4, "Demucs pass 1 of 2"},       {1.0, "Separating stems…"},
                               {0.97, "Downloading stems…"},      {1.0, "Done"}};
    EXPECT_EQ(progress, expected);

    const QString dir = out.path() + "/stems";
    EXPECT_EQ(r->stems, (std::map<QString, QString>{{"vocals", dir + "/vocals.MP3"},
                                                    {"drums", dir + "/drums.wav"},
                                                    {"bass", dir + "/bass.mp3"}}));
    EXPECT_EQ(read_all(dir + "/vocals.MP3"), "vocal bytes");
    EXPECT_EQ(read_all(dir + "/bass.mp3"), "bass bytes");
    EXPECT_FALSE(QFileInfo::exists(dir + "/readme.txt"));
    EXPECT_EQ(r->backend, "cloud");
    EXPECT_EQ(r->model, "htdemucs");
    EXPECT_EQ(cached_balance(), 77);
}

TEST_F(CloudSeparatorTest, MonoSongIsUpmixedToAStereoFlacOfItsOwn) {
    const QString song = path("mono.wav");
    ASSERT_TRUE(write_wav(song, make_tone(220, 400, 44100, 1)));
    Progress progress;
    ASSERT_TRUE(run(song, &progress).ok());
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress[0], (std::pair<double, QString>{0.0, "Uploading your song…"}));
    EXPECT_EQ(progress[1], (std::pair<double, QString>{0.0, "Preparing audio (mono → stereo)…"}));

    const ParsedMultipart form = parse_multipart(uploads.at(0).header("content-type"), uploads.at(0).body);
    ASSERT_TRUE(form.file);
    EXPECT_EQ(form.file->file_name, "mono.flac");
    EXPECT_EQ(form.file->content_type, "audio/flac");
    // These four bytes open every FLAC stream, so the data itself was converted and not just
    // renamed from mono.wav to mono.flac.
    ASSERT_TRUE(form.file->data.startsWith("fLaC"));
    const QString sent = write_file("sent.flac", form.file->data);
    const auto decoded = decode_audio_file(sent);
    ASSERT_TRUE(decoded.ok()) << decoded.error().toStdString();
    EXPECT_EQ(decoded->channels(), 2);
    // FLAC is lossless, so the two channels can be compared exactly: the mono signal was copied to
    // both sides.
    EXPECT_EQ(decoded->channel(0), decoded->channel(1));
    // The process id in the pattern limits the check to files of this run, so another test process
    // using the same temp folder cannot make it fail.
    const QString pattern = QString("quivolt_upmix_%1_*").arg(QCoreApplication::applicationPid());
    EXPECT_TRUE(QDir(QDir::tempPath()).entryList({pattern}, QDir::Files).isEmpty()) << "the upmix file is removed";

    // A six-channel source cannot be upmixed and goes up as it is.
    const QString surround = path("surround.wav");
    ASSERT_TRUE(write_wav(surround, make_tone(220, 200, 44100, 6)));
    // uploads grows with each job, so it is emptied to make at(0) the surround upload.
    uploads.clear();
    ASSERT_TRUE(run(surround).ok());
    const ParsedMultipart six = parse_multipart(uploads.at(0).header("content-type"), uploads.at(0).body);
    EXPECT_EQ(six.file->data, read_all(surround));
    EXPECT_EQ(six.file->content_type, "audio/mpeg");
}

TEST_F(CloudSeparatorTest, PollAndResultRetriesHaveTheirLimits) {
    struct Case {
        const char *what;
        std::vector<HttpResponse> statuses;
        std::vector<HttpResponse> results;
        QString error;  // empty: success
        int status_calls;
        int result_calls;
    };
    // Five refusals in a row are tolerated and the sixth ends the job, for 503 on status and for
    // 425 on the result alike. These lists sit on either side of that limit.
    const std::vector<HttpResponse> five_503(5, unavailable());
    std::vector<HttpResponse> six_503(6, unavailable());
    std::vector<HttpResponse> five_425(5, not_ready());
    std::vector<HttpResponse> six_425(6, not_ready());
    // Takes the list by value, so five_503 and five_425 stay as they are while the row gets a copy
    // with one more reply.
    auto with = [](std::vector<HttpResponse> v, HttpResponse last) {
        v.push_back(std::move(last));
        return v;
    };
    // The call counts include the default replies. In the first row five 503s, one running and the
    // default done make 7 polls, then 1 download. Rows without statuses get done at once, hence 1
    // poll, and a job error or a sixth 503 ends before any download.
    const std::vector<Case> cases = {
        {"503 x5 then running", with(five_503, status_json("running", 0.5)), {}, "", 7, 1},
        {"503 x6", six_503, {}, "Separation failed (503): GPU pool busy", 6, 0},
        {"425 x5 then 200", {}, with(five_425, zip_answer({{"drums.mp3", "D", false}})), "", 1, 6},
        {"425 x6", {}, six_425, "Separation failed (425).", 1, 6},
        {"402 result", {}, {HttpResponse::json(402, "{}")}, INSUFFICIENT_CREDITS_MSG, 1, 1},
        {"job error", {status_json("error", 0, "", "out of GPU memory")}, {}, "Separation failed: out of GPU memory", 1, 0},
        {"job error without text", {status_json("error")}, {}, "Separation failed: unknown error", 1, 0},
        {"no stems", {}, {zip_answer({{"readme.txt", "x", false}})}, "The separation service returned no stems.", 1, 1},
        {"not a zip", {}, {HttpResponse::text(200, "not a zip")},
         "The separation service sent stems that are not a ZIP archive.", 1, 1},
        {"status not JSON", {HttpResponse::text(200, "<html>")}, {}, "", 1, 0},
    };
    const QString song = stereo_song();
    for (const Case &c : cases) {
        {
            // Replaces whatever the previous row left unused and resets the counters, so each
            // row's counts stand alone.
            std::lock_guard l(mutex);
            statuses.assign(c.statuses.begin(), c.statuses.end());
            results.assign(c.results.begin(), c.results.end());
            status_calls = result_calls = 0;
        }
        const auto r = run(song);
        // This row's error field is empty, which elsewhere means success, so it has to be told
        // apart by name. Only the start of the message is compared.
        if (std::string(c.what) == "status not JSON") {
            EXPECT_TRUE(r.error().startsWith("The separation service sent an unreadable status")) << r.error().toStdString();
        } else if (c.error.isEmpty()) {
            EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().toStdString();
        } else {
            EXPECT_EQ(r.error(), c.error) << c.what;
        }
        EXPECT_EQ(status_calls, c.status_calls) << c.what;
        EXPECT_EQ(result_calls, c.result_calls) << c.what;
    }
}

TEST_F(CloudSeparatorTest, StartFailuresEndTheJobBeforeAnyPoll) {
    struct Case {
        HttpResponse answer;
        QString error;
    };
    const QString song = stereo_song();
    // The rows fix where the message comes from: 402 ignores the body for a fixed sentence,
    // "message" is preferred to "error", and a body that is not JSON leaves just the status code.
    // A 200 reply with an empty or absent job_id also counts as a failure.
    for (const Case &c : {Case{HttpResponse::json(402, R"({"detail": "no credits"})"), INSUFFICIENT_CREDITS_MSG},
                          Case{HttpResponse::json(500, R"({"message": "down", "error": "later"})"),
                               "Separation failed (500): down"},
                          Case{HttpResponse::text(502, "bad gateway"), "Separation failed (502)."},
                          Case{HttpResponse::json(200, R"({"job_id": ""})"), "The separation service did not start a job."},
                          Case{HttpResponse::json(200, R"({"id": "x"})"), "The separation service did not start a job."}}) {
        start_answer = c.answer;
        status_calls = 0;
        EXPECT_EQ(run(song).error(), c.error);
        EXPECT_EQ(status_calls, 0) << c.error.toStdString();
    }
}

TEST_F(CloudSeparatorTest, AJobThatNeverFinishesTimesOut) {
    // More running replies than the job can use up, since an empty queue would answer done and end
    // the job successfully.
    statuses.assign(100, status_json("running", 0.1));
    // Each wait now moves the clock 100 s, so nine waits bring it to the 900 s deadline.
    sleep_step_ms = 100'000;
    EXPECT_EQ(run(stereo_song()).error(), "Separation timed out.");
    EXPECT_EQ(status_calls, 10) << "polls at 0, 100, ..., 900 s; the tenth is past the 900 s deadline";
}

// Stopped by its caller while it waits for the job, or once the job is
// done: it ends there, and no stem of it is written.
TEST_F(CloudSeparatorTest, AStoppedJobEndsWithNoStemWritten) {
    for (const bool while_unpacking : {false, true}) {
        SCOPED_TRACE(while_unpacking ? "once the job is done" : "while the job runs");
        std::atomic<bool> stop{false};
        statuses = {status_json("running", 0.2), status_json("running", 0.5)};
        results = {zip_answer({{"vocals.mp3", "V", false}, {"drums.mp3", "D", false}})};
        const auto polls = [this] {
            std::lock_guard l(mutex);
            return status_calls;
        };
        // The counter is not reset between the two rounds, so polls are counted from this starting
        // value.
        const int polls_before = polls();
        const QString dir = out.path() + (while_unpacking ? "/unpacking" : "/polling");
        const auto r = separator().separate(stereo_song(), dir, [&](double, const QString &text) {
            // The callback raises the flag from inside the job. In the polling round the condition
            // first holds on the progress report after the first status reply, as the upload
            // reports still see no poll. In the other round it waits for the download text.
            if (while_unpacking ? text == QStringLiteral("Downloading stems…") : polls() - polls_before == 1)
                stop = true;
        }, &stop);
        EXPECT_EQ(r.error(), SEPARATION_STOPPED);
        EXPECT_TRUE(QDir(dir).entryList(QDir::Files).isEmpty());
        // A second running reply was queued, so a count of 1 shows that the job stopped before
        // polling again.
        if (!while_unpacking) EXPECT_EQ(polls() - polls_before, 1);
        statuses.clear();
        results.clear();
    }
}

// An archive that fails part way leaves none of the stems it held: not
// those written before the failure.
TEST_F(CloudSeparatorTest, AnArchiveThatFailsPartWayLeavesNoStemWritten) {
    // In both rows vocals.mp3 comes first and is sound, so a stem has been unpacked by the time
    // drums.mp3 fails.
    const struct {
        const char *name;
        bool damaged;  // the second entry's checksum does not match
        bool blocked;  // the second stem's name is taken by a folder
        const char *error;
    } rows[] = {
        {"damaged", true, false, "The stem archive entry drums.mp3 is damaged"},
        {"blocked", false, true, "Could not write"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QByteArray zip = FakePackageIndex::make_zip({{"vocals.mp3", "V", false}, {"drums.mp3", "D", false}});
        if (row.damaged) {
            // The CRC-32 of the second central directory record.
            const qsizetype second = zip.indexOf("PK\x01\x02", zip.indexOf("PK\x01\x02") + 1);
            ASSERT_GT(second, 0);
            // XOR with a nonzero value always changes the byte, so the stored checksum cannot
            // match by luck.
            zip[second + 16] = char(zip[second + 16] ^ 0x5a);
        }
        const QString dir = out.path() + "/" + row.name;
        // A folder of that name makes opening the stem file for writing fail.
        if (row.blocked) ASSERT_TRUE(QDir().mkpath(dir + "/drums.mp3"));
        results = {HttpResponse::text(200, zip, "application/zip")};
        const auto r = separator().separate(stereo_song(), dir, {});
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().contains(row.error)) << r.error().toStdString();
        // Only files are listed, so the blocking folder does not count. Joining the names makes a
        // failure show which stems were left behind.
        EXPECT_EQ(QDir(dir).entryList(QDir::Files).join(", ").toStdString(), "");
        // The cleanup must remove only what the job wrote: the folder that was there before has to
        // survive.
        EXPECT_EQ(QFileInfo(dir + "/drums.mp3").isDir(), row.blocked);
    }
}

TEST_F(CloudSeparatorTest, NeedsASignInAndAnExistingFile) {
    // Checked while still signed in, so the missing file is the only possible reason for the
    // error.
    EXPECT_EQ(run(path("missing.wav")).error(), "File not found: " + path("missing.wav"));
    (void)store->remove("refresh_token");
    QFile::remove(client->session_path());
    // The token and the session file are gone by now, so the new client starts signed out. It also
    // replaces the process-wide client, which the separator consults.
    set_account_client(client = make_client(fake.base_url()));
    const CloudSeparator cloud;
    EXPECT_FALSE(cloud.available().usable);
    // A job run anyway fails with the same sentence that available() gives, so the two cannot
    // drift apart.
    EXPECT_EQ(run(stereo_song()).error(), cloud.available().reason);
    EXPECT_TRUE(uploads.empty());
}
