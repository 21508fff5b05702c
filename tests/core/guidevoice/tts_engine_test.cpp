/*
 * Runs the speech engine against two local HTTP fakes, one for the account's credits proxy and one
 * for ElevenLabs, and checks the requests, the cue file, the log and the error text. A call goes
 * either through the proxy on credits or to ElevenLabs with the caller's own key. The answer is
 * decoded, resampled if its rate differs from the target, and only then put in place as the cue.
 * The proxy fake sends 22050 Hz and the other 44100 Hz, so just the credits route has to resample.
 */
#include "core/app/secrets.h"
#include "core/audio/audio_codec.h"
#include "core/guidevoice/tts_engine.h"
#include "core/net/credits.h"
#include "core/util/atomic_file.h"
#include "../app/log_capture.h"
#include "fakes/account_fixture.h"
#include "fakes/fake_speech_services.h"
#include "support/wav_synth.h"

#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

// A short spoken-length tone as the service would send it, at `rate`.
QByteArray service_mp3(int rate) {
    // Encoding runs once per rate and process. The bytes are read into the map before the
    // temporary directory, and the file in it, go away on return.
    static std::map<int, QByteArray> made;
    if (auto it = made.find(rate); it != made.end()) return it->second;
    QTemporaryDir dir;
    const SynthAudio tone = make_tone(440, 400, rate);
    const AudioSegment seg = AudioSegment::from_float_interleaved(tone.samples, rate, 1, 2);
    const QString file = dir.filePath("answer.mp3");
    EXPECT_TRUE(encode_audio_file(seg, file, {AudioFileFormat::Mp3, "64k"}).ok());
    return made[rate] = read_all(file);
}

const QString kAuthorise =
    "Your Quivolt account couldn't authorise this request - sign in again in Settings → Account.";

} // namespace

class TtsEngineTest : public AccountFixture {
protected:
    // The base comes first because it prepares the account fake used below. A fatal failure here
    // makes gtest skip the test body, so no test runs against a service that didn't start.
    void SetUp() override {
        AccountFixture::SetUp();
        ASSERT_TRUE(eleven.start());
        eleven.set_tts_audio(service_mp3(44100));
        fake.set_tts_audio(service_mp3(22050));
        QDir().mkpath(path("cues"));
        out = path("cues/guide_Verse.mp3");
    }

    TTSEngine own_key_engine(const QString &key = "own-key") { return TTSEngine(key, eleven.base_url()); }

    static nlohmann::json body_of(const HttpRequest &r) { return nlohmann::json::parse(r.body.toStdString()); }
    // Compared with the sent body as a whole, so a missing or additional field fails too; the
    // order of keys doesn't matter.
    static nlohmann::json expected_body(const char *text, const char *model, double speed) {
        return {{"text", text},
                {"model_id", model},
                {"language_code", "en"},
                {"voice_settings", {{"stability", 0.5}, {"similarity_boost", 0.75}, {"speed", speed}}}};
    }

    FakeElevenLabsService eleven;
    QString out;
};

TEST_F(TtsEngineTest, SignedOutWithoutKeyMakesNoRequest) {
    LogCapture logs;
    TTSEngine engine;
    // With the credits choice left at its default and nobody signed in, neither route is usable,
    // and the engine must find that out before it sends anything.
    const Status r = engine.generate_guide_cue("Verse", out);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(engine.last_error(), elevenlabs_unconfigured_msg());
    EXPECT_EQ(r.error(), engine.last_error());
    EXPECT_TRUE(logs.text().contains("TTS unavailable: Sign in")) << logs.text().toStdString();
    EXPECT_TRUE(fake.tts_requests().empty());
    EXPECT_TRUE(eleven.tts_requests().empty());
    EXPECT_FALSE(QFileInfo::exists(out));

    // The credits marker a worker hands over is no key either.
    TTSEngine marker(CREDITS_MARKER, eleven.base_url());
    // The marker stands where a key would, with the ElevenLabs fake as target, so an engine that
    // took it for a key would show up there with a request.
    EXPECT_FALSE(marker.generate_guide_cue("Verse", out).ok());
    EXPECT_EQ(marker.last_error(), elevenlabs_unconfigured_msg());
    EXPECT_TRUE(eleven.tts_requests().empty());
}

TEST_F(TtsEngineTest, CreditsRouteWinsOverAnOwnKeyAndResamplesTo44100) {
    sign_in_with();
    ASSERT_TRUE(set_secret("elevenlabs_key", "own-key").ok());
    fake.set_balance(10);
    LogCapture logs;
    TTSEngine engine = own_key_engine();
    ASSERT_TRUE(engine.generate_guide_cue("Verse", out, "eleven_multilingual_v2", "voice-1", 44100, 1.25).ok())
        << engine.last_error().toStdString();
    EXPECT_EQ(engine.last_error(), "");

    ASSERT_EQ(fake.tts_requests().size(), 1u);
    const HttpRequest req = fake.tts_requests().front();
    EXPECT_EQ(req.path, "/ai/v1/text-to-speech/voice-1");
    EXPECT_EQ(req.query.queryItemValue("output_format"), TTS_OUTPUT_FORMAT);
    EXPECT_TRUE(req.header("authorization").startsWith("Bearer "));
    EXPECT_EQ(body_of(req), expected_body("Verse", "eleven_multilingual_v2", 1.25));
    // The user's ElevenLabs key must not travel to the proxy, neither as a header nor inside the
    // body.
    EXPECT_FALSE(req.headers.contains("xi-api-key"));
    EXPECT_FALSE(req.body.contains("own-key"));
    EXPECT_TRUE(eleven.tts_requests().empty());
    EXPECT_EQ(cached_balance(), 9);  // the proxy's balance header is kept

    const auto cue = decode_audio_file(out);
    ASSERT_TRUE(cue.ok()) << cue.error().toStdString();
    EXPECT_EQ(cue->frame_rate(), 44100);
    // Rules out a file that is merely relabelled: 400 ms at 22050 Hz is 8820 frames, which would
    // last only 200 ms at 44100 Hz. The margin of 60 ms leaves room for the padding that MP3
    // encoding adds.
    EXPECT_NEAR(double(cue->length_ms()), 400.0, 60.0);
    EXPECT_TRUE(logs.text().contains("Resampling TTS from 22050 to 44100 Hz")) << logs.text().toStdString();
    EXPECT_FALSE(logs.text().contains("own-key"));
    EXPECT_TRUE(QDir(path("cues")).entryList(QDir::Files) == QStringList{"guide_Verse.mp3"});
}

TEST_F(TtsEngineTest, OwnKeyRouteWhenCreditsAreRefused) {
    sign_in_with();
    LogCapture logs;
    TTSEngine engine = own_key_engine();
    ASSERT_TRUE(engine.generate_guide_cue("Big Finish", out, TTS_DEFAULT_MODEL_ID, guide_voices::DEFAULT_VOICE_ID,
                                          44100, 1.0, /*use_credits=*/false)
                    .ok())
        << engine.last_error().toStdString();
    EXPECT_TRUE(fake.tts_requests().empty());
    ASSERT_EQ(eleven.tts_requests().size(), 1u);
    const HttpRequest req = eleven.tts_requests().front();
    EXPECT_EQ(req.path, QString("/v1/text-to-speech/") + guide_voices::DEFAULT_VOICE_ID);
    EXPECT_EQ(req.query.queryItemValue("output_format"), "mp3_44100_192");
    EXPECT_EQ(req.header("xi-api-key"), "own-key");
    EXPECT_FALSE(req.headers.contains("authorization"));
    EXPECT_EQ(body_of(req), expected_body("Big Finish", "eleven_turbo_v2", 1.0));

    const auto cue = decode_audio_file(out);
    ASSERT_TRUE(cue.ok());
    EXPECT_EQ(cue->frame_rate(), 44100);
    EXPECT_FALSE(logs.text().contains("Resampling"));  // already at the target rate
    EXPECT_FALSE(logs.text().contains("own-key"));
}

TEST_F(TtsEngineTest, VoiceIdCannotLeaveItsPathSegment) {
    TTSEngine engine = own_key_engine();
    EXPECT_TRUE(engine.generate_guide_cue("Verse", out, TTS_DEFAULT_MODEL_ID, "../v1/x?y=1", 44100, 1.0, false).ok());
    ASSERT_EQ(eleven.tts_requests().size(), 1u);
    // The raw target is checked because a decoded path would hide whether the id was escaped.
    // Slashes become %2F, the question mark %3F and the equals sign %3D; the last ? starts the
    // real query.
    EXPECT_TRUE(eleven.tts_requests().front().target.startsWith("/v1/text-to-speech/..%2Fv1%2Fx%3Fy%3D1?"))
        << eleven.tts_requests().front().target.toStdString();
}

TEST_F(TtsEngineTest, ProxyRefusalsAreWordedForTheUser) {
    sign_in_with();
    struct Case {
        const char *name;
        std::vector<HttpResponse> answers;
        QString error;
        const char *logged;
    };
    // The 401 case queues two answers because the engine refreshes the session and tries again;
    // with one, the retry would get the fake's normal audio and succeed. The log shows b, from the
    // second answer. The other cases queue one, so a retry there would make them fail.
    const Case cases[] = {
        {"out of credits", {HttpResponse::json(402, R"({"error":"insufficient credits"})")}, INSUFFICIENT_CREDITS_MSG,
         "TTS failed: You're out of Quivolt AI credits"},
        {"forbidden", {HttpResponse::json(403, R"({"error":"banned"})")}, kAuthorise, "TTS proxy error (403): banned"},
        {"refused after a refresh",
         {HttpResponse::json(401, R"({"error":"a"})"), HttpResponse::json(401, R"({"error":"b"})")}, kAuthorise,
         "TTS proxy error (401): b"},
        {"server error", {HttpResponse::json(500, R"({"error":"x"})")}, "The voice service returned an error (500).",
         "TTS proxy error (500): x"},
        {"not JSON", {HttpResponse::text(503, "upstream down")}, "The voice service returned an error (503).",
         "TTS proxy error (503): upstream down"},
    };
    write_file("cues/guide_Verse.mp3", "earlier cue");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &a : c.answers) fake.queue_tts_response(a);
        LogCapture logs;
        TTSEngine engine;
        EXPECT_FALSE(engine.generate_guide_cue("Verse", out).ok());
        EXPECT_EQ(engine.last_error(), c.error);
        EXPECT_TRUE(logs.text().contains(c.logged)) << logs.text().toStdString();
        EXPECT_EQ(read_all(out), "earlier cue");
    }
}

TEST_F(TtsEngineTest, FaultsBecomeTheRightMessage) {
    const QString long_text(400, 'z');
    struct Case {
        const char *name;
        std::optional<HttpResponse> answer;  // none: the key check answers
        QString key;
        QString error;
    };
    // The cut to 160 characters covers the service's text but not the prefix: 24 characters of
    // status and label leave room for 136 of the 400 z. Quota is matched in capitals too, and a
    // 402 counts even when its body doesn't name a quota.
    const Case cases[] = {
        {"wrong key", std::nullopt, "wrong-key", "ElevenLabs rejected your API key (Settings → Guide Voice)."},
        {"quota in capitals", HttpResponse::json(400, R"({"detail":{"status":"QUOTA_EXCEEDED"}})"), "own-key",
         "Your ElevenLabs account is out of quota or has a payment issue."},
        {"payment", HttpResponse::text(402, "Payment Required"), "own-key",
         "Your ElevenLabs account is out of quota or has a payment issue."},
        {"other", HttpResponse::text(500, long_text.toUtf8()), "own-key",
         "The voice service failed: " + ("status_code: 500, body: " + long_text).left(160)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.answer) eleven.queue_response(*c.answer);
        LogCapture logs;
        TTSEngine engine = own_key_engine(c.key);
        EXPECT_FALSE(engine.generate_guide_cue("Verse", out, TTS_DEFAULT_MODEL_ID, "v", 44100, 1.0, false).ok());
        EXPECT_EQ(engine.last_error(), c.error);
        EXPECT_TRUE(logs.text().contains("Exception calling ElevenLabs: status_code:")) << logs.text().toStdString();
        EXPECT_FALSE(QFileInfo::exists(out));
    }
    // The rules on their own: first match wins.
    EXPECT_EQ(TTSEngine::fault_message("HTTP 401 quota"), "ElevenLabs rejected your API key (Settings → Guide Voice).");
    // The word is enough without a 401, and in the next check the number is enough without any
    // mention of payment.
    EXPECT_EQ(TTSEngine::fault_message("Unauthorized"), "ElevenLabs rejected your API key (Settings → Guide Voice).");
    EXPECT_EQ(TTSEngine::fault_message("error 402"), "Your ElevenLabs account is out of quota or has a payment issue.");
}

TEST_F(TtsEngineTest, ExpiredSessionOnTheCreditsRouteIsAServiceFailure) {
    TTSEngine engine;
    // Credits are demanded here, not left to the default as in the signed-out test, so the engine
    // takes that route and fails on the session instead of reporting that nothing is configured.
    EXPECT_FALSE(engine.generate_guide_cue("Verse", out, TTS_DEFAULT_MODEL_ID, "v", 44100, 1.0, true).ok());
    EXPECT_EQ(engine.last_error(), "The voice service failed: " + SESSION_EXPIRED_MSG);
    EXPECT_TRUE(fake.tts_requests().empty());
}

// A job that fails after the answer arrived never leaves a cue file that a
// later lookup would take for present, and keeps the cue that was there.
TEST_F(TtsEngineTest, FailedJobLeavesNoTruncatedCue) {
    sign_in_with();
    struct Case {
        const char *name;
        QByteArray audio;
        bool fail_rename;
    };
    // The third case sends good audio, so decoding succeeds and the failure comes from the rename
    // alone.
    const Case cases[] = {{"audio that does not decode", QByteArray(3000, '\x55'), false},
                          {"no audio at all", QByteArray(), false},
                          {"the final rename fails", service_mp3(22050), true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool earlier : {false, true}) {
            // The pass before may have left its earlier cue, which would spoil the run that
            // expects an empty directory.
            QFile::remove(out);
            if (earlier) write_file("cues/guide_Verse.mp3", "earlier cue");
            fake.set_tts_audio(c.audio);
            FileOps ops = default_file_ops();
            if (c.fail_rename)
                ops.rename = [](const QString &, const QString &, QString *error) {
                    if (error) *error = "disk gone";
                    return false;
                };
            // Installed after the earlier cue is written, so that the test's own setup is done
            // with the normal operations.
            ScopedFileOps scoped(ops);
            TTSEngine engine;
            EXPECT_FALSE(engine.generate_guide_cue("Verse", out).ok());
            EXPECT_TRUE(engine.last_error().startsWith("The voice service failed: ")) << engine.last_error().toStdString();
            // Comparing the listing also catches a temporary file left beside the cue, unless it
            // is hidden, as QDir::Files alone doesn't list those.
            EXPECT_EQ(QDir(path("cues")).entryList(QDir::Files), earlier ? QStringList{"guide_Verse.mp3"} : QStringList{});
            if (earlier) {
                EXPECT_EQ(read_all(out), "earlier cue");
            }
        }
    }
}
