/*
 * Sends a short audio file through the transcription engine to local fakes, one for the route with
 * the user's own key and one for the signed-in credits route, and checks both what was sent and
 * what came back. The fixture prepares the answers and the file; a test then signs in or not,
 * queues a fault or not, calls transcribe_file and reads the recorded requests. Being signed in
 * decides the route, so it has to be settled before the call.
 */
#include "core/app/secrets.h"
#include "core/net/credits.h"
#include "core/ossicsync/stt_engine.h"
#include "../app/log_capture.h"
#include "fakes/account_fixture.h"
#include "fakes/fake_speech_services.h"
#include "support/multipart_parse.h"
#include "support/wav_synth.h"

#include <QSettings>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

const std::vector<FakeWord> kWords = {{"Hello", 0.5, 0.9}, {"bright", 1.0, 1.4}, {"world", 1.5, 2.0}};

} // namespace

class SttEngineTest : public AccountFixture {
protected:
    // The base set-up comes first because the credits fake and the paths depend on it. A failed
    // assertion here keeps the test body from running, so no test goes on without its server or
    // its audio file.
    void SetUp() override {
        AccountFixture::SetUp();
        ASSERT_TRUE(eleven.start());
        eleven.set_answer(stt_answer(kWords, /*with_audio_event=*/true));
        fake.set_stt_answer(stt_answer(kWords));
        // A WAV under an ".mp3" name, as a re-exported stem often is.
        wav = path("stems/lead vocal.mp3");
        QDir().mkpath(path("stems"));
        // 1500 is the length in milliseconds; the credits route has to announce it as 1.5 seconds.
        ASSERT_TRUE(write_wav(wav, make_tone(220, 1500)));
    }

    STTEngine own_key_engine(const QString &key = "own-key") { return STTEngine(key, eleven.base_url()); }

    FakeElevenLabsService eleven;
    QString wav;
};

TEST_F(SttEngineTest, OwnKeyRouteSendsTheFileWithItsRealTypeAndKeepsOnlyWords) {
    std::vector<QString> statuses;
    // Has to exist before the call, or the later check that the key stays out of the log would
    // have nothing to look at.
    LogCapture logs;
    const auto r = own_key_engine().transcribe_file(wav, std::nullopt, [&](const QString &s) { statuses.push_back(s); });
    ASSERT_TRUE(r.ok()) << r.error().toStdString();

    ASSERT_EQ(eleven.stt_requests().size(), 1u);
    const HttpRequest req = eleven.stt_requests().front();
    EXPECT_EQ(req.header("xi-api-key"), "own-key");
    const ParsedMultipart form = parse_multipart(req.header("Content-Type"), req.body);
    ASSERT_TRUE(form.ok);
    EXPECT_EQ(form.fields.value("model_id"), "scribe_v2");
    EXPECT_EQ(form.fields.value("timestamps_granularity"), "word");
    // Audio events are switched off in the request, yet the fake answers with one, so the filter
    // on the answer is tested by itself.
    EXPECT_EQ(form.fields.value("tag_audio_events"), "false");
    EXPECT_FALSE(form.fields.contains("language_code"));
    ASSERT_TRUE(form.file);
    EXPECT_EQ(form.file->name, "file");
    EXPECT_EQ(form.file->file_name, "lead vocal.mp3");
    // The name alone would give audio/mpeg, so a WAV type here shows that the bytes were looked at
    // first.
    EXPECT_TRUE(form.file->content_type == "audio/x-wav" || form.file->content_type == "audio/wav")
        << form.file->content_type.toStdString();
    EXPECT_EQ(form.file->data, read_all(wav));  // streamed from disk, byte for byte

    // Spacing and the audio event are gone; seconds became ms.
    ASSERT_EQ(r->words.size(), 3u);
    EXPECT_EQ(r->words[1].text, "bright");
    EXPECT_DOUBLE_EQ(r->words[1].start_ms, 1000.0);
    EXPECT_DOUBLE_EQ(r->words[2].end_ms, 2000.0);
    EXPECT_EQ(r->text, "Hello bright world");
    EXPECT_EQ(r->language_code, "en");
    EXPECT_DOUBLE_EQ(r->language_probability, 0.98);
    EXPECT_EQ(statuses, (std::vector<QString>{"Uploading audio for transcription...",
                                              "Transcribing audio (this may take a moment)...",
                                              "Processing transcription results..."}));
    EXPECT_FALSE(logs.text().contains("own-key"));
    EXPECT_EQ(get_words_as_text_with_times(*r).split('\n').at(1), "[1.00s - 1.40s] bright");
}

TEST_F(SttEngineTest, CreditsRouteWinsOverAStoredKeyAndSendsTheLength) {
    sign_in_with();
    ASSERT_TRUE(credits_ai_enabled());
    // This file costs 2 credits, so the cached balance checked at the end has gone from 50 to 48.
    fake.set_balance(50);
    const auto r = own_key_engine("stored-own-key").transcribe_file(wav, QString("de"));
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_TRUE(eleven.stt_requests().empty());
    ASSERT_EQ(fake.stt_requests().size(), 1u);
    const HttpRequest req = fake.stt_requests().front();
    EXPECT_TRUE(req.header("Authorization").startsWith("Bearer "));
    // The stored key must not reach the proxy, even though the engine was built with it.
    EXPECT_TRUE(req.header("xi-api-key").isEmpty());
    EXPECT_EQ(req.header("X-Audio-Seconds"), "1.5");
    const ParsedMultipart form = parse_multipart(req.header("Content-Type"), req.body);
    ASSERT_TRUE(form.ok && form.file);
    EXPECT_EQ(form.fields.value("language_code"), "de");
    EXPECT_EQ(form.file->data, read_all(wav));
    EXPECT_EQ(r->words.size(), 3u);
    EXPECT_EQ(cached_balance(), 48);
}

TEST_F(SttEngineTest, ExpiredTokenIsRefreshedAndTheWholeBodySentAgain) {
    sign_in_with();
    fake.expire_access_tokens();
    const auto r = STTEngine().transcribe_file(wav);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    const auto reqs = fake.stt_requests();
    // The refused request is recorded too: the first carries the expired token, the second the
    // refreshed one.
    ASSERT_EQ(reqs.size(), 2u);
    const auto first = parse_multipart(reqs[0].header("Content-Type"), reqs[0].body);
    const auto second = parse_multipart(reqs[1].header("Content-Type"), reqs[1].body);
    ASSERT_TRUE(first.file && second.file);
    // The body is streamed from disk, so the resend has to begin again at the first byte; a source
    // left at its end would send an empty or cut file.
    EXPECT_EQ(second.file->data, first.file->data);
    EXPECT_EQ(second.file->data, read_all(wav));
}

TEST_F(SttEngineTest, AFileWithoutAMeasurableLengthGoesWithoutTheLengthHeader) {
    sign_in_with();
    const QString junk = write_file("stems/noise.mp3", QByteArray(4096, '\x5a'));
    const auto r = STTEngine().transcribe_file(junk);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    ASSERT_EQ(fake.stt_requests().size(), 1u);
    EXPECT_FALSE(fake.stt_requests().front().headers.contains("x-audio-seconds"));
    const auto form = parse_multipart(fake.stt_requests().front().header("Content-Type"), fake.stt_requests().front().body);
    ASSERT_TRUE(form.file);
    EXPECT_EQ(form.file->content_type, "audio/mpeg");  // bytes unknown: the name decides
}

// The order matters: signing in comes last, because a signed-in user takes the credits route even
// with a key, and the faults queued on the own-key fake would then never be met.
TEST_F(SttEngineTest, FailuresAreTextsFitForTheUser) {
    // Signed out without a key: nothing is sent.
    auto r = STTEngine().transcribe_file(wav);
    EXPECT_EQ(r.error(), elevenlabs_unconfigured_msg());
    EXPECT_TRUE(eleven.stt_requests().empty());

    r = own_key_engine().transcribe_file(path("nowhere.wav"));
    EXPECT_EQ(r.error(), "Audio file not found: " + path("nowhere.wav"));

    // An empty error stands for a message of which only the opening is compared.
    struct Case {
        HttpResponse response;
        QString error;
    };
    // The text shown is taken from detail, message or error in a JSON body, or is the raw body
    // when that is plain text. A detail that is an object is written out as JSON, hence the space
    // after the colon in the 422 row. The 402 row has a fixed message and ignores its detail, and
    // a 200 with an unreadable body still counts as a failure.
    const std::vector<Case> cases = {
        {HttpResponse::json(402, R"({"detail":"pay"})"), INSUFFICIENT_CREDITS_MSG},
        {HttpResponse::json(500, R"({"message":"boom"})"), "Transcription API error (500): boom"},
        {HttpResponse::json(422, R"({"detail":{"loc":["file"]}})"), R"(Transcription API error (422): {"loc": ["file"]})"},
        {HttpResponse::json(400, R"({"error":"bad audio"})"), "Transcription API error (400): bad audio"},
        {HttpResponse::text(503, "down for maintenance"), "Transcription API error (503): down for maintenance"},
        {HttpResponse::json(200, "not json"), ""},
    };
    for (const Case &c : cases) {
        eleven.queue_response(c.response);
        r = own_key_engine().transcribe_file(wav);
        ASSERT_FALSE(r.ok());
        if (c.error.isEmpty()) { EXPECT_TRUE(r.error().startsWith("Unexpected error during transcription: ")) << r.error().toStdString(); }
        else EXPECT_EQ(r.error(), c.error);
    }
    HttpResponse dropped;
    dropped.drop = true;
    eleven.queue_response(dropped);  // the HTTP stack resends once on a dropped connection
    // Both attempts have to fail: with one drop queued, the resend would get the standing answer
    // from SetUp and succeed.
    eleven.queue_response(dropped);
    r = own_key_engine().transcribe_file(wav);
    EXPECT_TRUE(r.error().startsWith("Network error during transcription: ")) << r.error().toStdString();

    // The proxy's 402 is the credits message too.
    sign_in_with();
    // A balance of 1 is below the 2 credits this file costs, so the proxy refuses.
    fake.set_balance(1);
    r = STTEngine().transcribe_file(wav);
    EXPECT_EQ(r.error(), INSUFFICIENT_CREDITS_MSG);
}

TEST_F(SttEngineTest, OwnKeyNeverTravelsInTheClear) {
    // The .invalid domain is reserved and never resolves, so the expected text can come only from
    // a check made before connecting.
    const auto r = STTEngine("own-key", "http://example.invalid").transcribe_file(wav);
    EXPECT_TRUE(r.error().startsWith("Refusing to send your ElevenLabs key")) << r.error().toStdString();
}
