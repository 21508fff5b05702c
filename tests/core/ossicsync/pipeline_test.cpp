#include "core/audio/audio_codec.h"
#include "core/net/credits.h"
#include "core/net/llm_client.h"
#include "core/ossicsync/pipeline.h"
#include "example_song.h"
#include "fakes/account_fixture.h"
#include "fakes/fake_speech_services.h"
#include "support/multipart_parse.h"
#include "support/wav_synth.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>

using namespace qv;
using namespace qv::test;
using nlohmann::json;

namespace {

const QString kTitle = "Midnight Rain";
const QString kArtist = "The Example Band";

// Lyrics provider whose answer a test sets through its public fields. It fails only by throwing;
// the error text in the returned pair is always empty.
class FakeLyricsProvider : public LyricsProvider {
public:
    bool is_available() override { return true; }
    bool is_enabled() override { return enabled; }
    std::pair<std::optional<GeniusResult>, std::optional<std::string>> fetch_sections(
        const nlohmann::ordered_json &info) override {
        // Stored before the throw, so the song info can be inspected even when the call fails.
        seen = info;
        if (throws) throw std::runtime_error("provider went away");
        return {result, std::nullopt};
    }
    bool enabled = true;
    bool throws = false;
    std::optional<GeniusResult> result;
    nlohmann::ordered_json seen;
};

// The song with headers, as a lyrics provider has it.
GeniusResult provider_song() {
    GeniusResult g;
    QStringList lines;
    const QStringList headers = {"[Verse 1: Ann]", "[Hook]", "[Verse 2]", "[Hook]"};
    // Each section covers two consecutive lines of kSong, so the song must have at least eight.
    for (int s = 0; s < 4; ++s) {
        if (s) lines << "";
        // The brackets are cut off the name, and the index is taken after the blank separator but
        // before the header is added, so it points at the header line itself: 0, 4, 8 and 12.
        g.sections.push_back({headers[s].mid(1, headers[s].size() - 2).toStdString(), int(lines.size())});
        lines << headers[s] << kSong[2 * s] << kSong[2 * s + 1];
    }
    g.lyrics = lines.join('\n').toStdString();
    return g;
}

// The same song without headers, with a blank line after every second line, so the four blocks can
// still be told apart.
QString plain_song() {
    QStringList out;
    for (int i = 0; i < kSong.size(); ++i) {
        if (i && i % 2 == 0) out << "";
        out << kSong[i];
    }
    return out.join('\n');
}

// The fake service takes seconds while TranscriptionResult holds milliseconds, hence the division
// by 1000.0; an integer divisor would drop the fractions.
std::vector<FakeWord> to_fake(const TranscriptionResult &t) {
    std::vector<FakeWord> out;
    for (const auto &w : t.words) out.push_back({w.text, w.start_ms / 1000.0, w.end_ms / 1000.0});
    return out;
}

// Writes each marker as name@milliseconds, for example "Verse@13000", so that one list comparison
// checks names, times and order together.
QStringList marker_text(const std::vector<ojson> &markers) {
    QStringList out;
    for (const auto &m : markers)
        out << QStringLiteral("%1@%2").arg(QString::fromStdString(m["name"].get<std::string>())).arg(m["timestamp_ms"].get<int64_t>());
    return out;
}

using Report = std::tuple<int, int, QString, QString>;

} // namespace

// Fixture for complete runs: a signed-in account with credit, a running LRCLIB fake without
// records, a stem on disk and a transcription of the example song.
class PipelineTest : public AccountFixture {
protected:
    void SetUp() override {
        // The base fixture comes first because the calls below use its fake service and its path()
        // helper.
        AccountFixture::SetUp();
        ASSERT_TRUE(lrclib.start());
        sign_in_with();
        fake.set_balance(1000);
        stem = path("song/vocals.wav");
        QDir().mkpath(path("song"));
        // A plain tone is enough for a stem, since the words come from the canned answer and not
        // from the audio.
        ASSERT_TRUE(write_wav(stem, make_tone(200, 2000)));
        // The song is heard 3 s later than its reference times, so a line at 10 s in the lyrics is
        // expected at 13 s in the results. That shift proves that the times come from the audio.
        fake.set_stt_answer(stt_answer(to_fake(heard_song(3000))));
    }

    // Options that lead the pipeline to the fakes. No openrouter_key is set, so a test that wants
    // the language model has to add one. The callbacks capture the fixture, so the options must
    // not outlive it.
    PipelineOptions options() {
        PipelineOptions o;
        // Equal to the duration that add_song_record gives its record.
        o.duration_seconds = 50;
        o.elevenlabs_key = elevenlabs_worker_key();
        o.services.lrclib_api_root = lrclib.api_root();
        // Read when the pipeline asks, not when the options are made, so a test can set or change
        // the provider afterwards. It is null by default, which gives the five-step run.
        o.services.lyrics_provider = [this] { return provider; };
        o.progress_callback = [this](int step, int total, const QString &name, const QString &status) {
            // Tuple order is step, total, name, status; the tests read it back by index with
            // std::get.
            reports.emplace_back(step, total, name, status);
        };
        return o;
    }

    // Registers the example song on the LRCLIB fake. With synced false the record has only plain
    // text, so line times have to come from the transcription.
    void add_song_record(bool synced = true) {
        lrclib.add_record(FakeLrclibService::record(1, kTitle, kArtist, 50, plain_song(),
                                                    synced ? std::optional<QString>(song_lrc()) : std::nullopt));
    }

    std::vector<QString> statuses() const {
        std::vector<QString> out;
        for (const auto &r : reports) out.push_back(std::get<3>(r));
        return out;
    }
    // Looks for the report anywhere in the list, so it checks neither the order nor the total;
    // tests that care about the total read it from the tuples.
    bool reported(int step, const QString &name, const QString &status) const {
        for (const auto &[s, t, n, st] : reports)
            if (s == step && n == name && st == status) return true;
        return false;
    }

    FakeLrclibService lrclib;
    std::shared_ptr<FakeLyricsProvider> provider;
    std::vector<Report> reports;
    QString stem;
};

// Uses real speech to check the full path from audio upload to timed lines, and is skipped where
// the speech program is missing.
TEST_F(PipelineTest, SpokenVocalStemGivesTheExpectedLyricsAndMarkers) {
    if (QStandardPaths::findExecutable("espeak-ng").isEmpty()) GTEST_SKIP() << "espeak-ng is not installed";
    // Each lyric line spoken at its reference time + 3 s; the canned
    // transcription spreads the line's words over its speech.
    AudioSegment voice = AudioSegment::silent(52000, 22050, 1, 2);
    std::vector<FakeWord> words;
    for (int i = 0; i < kSong.size(); ++i) {
        const QString clip = path(QStringLiteral("song/line%1.wav").arg(i));
        QProcess espeak;
        espeak.start("espeak-ng", {"-w", clip, kSong[i]});
        ASSERT_TRUE(espeak.waitForFinished(30000));
        ASSERT_EQ(espeak.exitCode(), 0) << espeak.readAllStandardError().toStdString();
        const auto spoken = read_wav_file(clip);
        ASSERT_TRUE(spoken.ok()) << spoken.error().toStdString();
        const int at = song_line_ms(i) + 3000;
        voice = voice.overlay(*spoken, at);
        const QStringList w = kSong[i].split(' ');
        // Each word gets an equal share of the line and fills 80% of it, which leaves a gap before
        // the next. A five-word line spoken in 2 s has a step of 0.4 s, so its second word runs
        // from 0.4 to 0.72 s after the line starts.
        const double step = spoken->duration_seconds() / w.size();
        for (int k = 0; k < w.size(); ++k) words.push_back({w[k], at / 1000.0 + k * step, at / 1000.0 + (k + 0.8) * step});
    }
    // Replaces the tone from SetUp, as the next line replaces its canned transcription.
    ASSERT_TRUE(write_wav_file(voice, stem).ok());
    fake.set_stt_answer(stt_answer(words));
    add_song_record();

    const PipelineResult res = run_pipeline(stem, kTitle, kArtist, options());
    ASSERT_FALSE(res.error) << res.error->toStdString();

    // The stem went to the metered proxy as WAV, with its real length.
    ASSERT_EQ(fake.stt_requests().size(), 1u);
    const HttpRequest req = fake.stt_requests().front();
    // The header carries the length in seconds with exactly one decimal, so the expected value is
    // formatted the same way.
    EXPECT_EQ(req.header("X-Audio-Seconds"), QByteArray::number(voice.duration_seconds(), 'f', 1));
    const auto form = parse_multipart(req.header("Content-Type"), req.body);
    ASSERT_TRUE(form.file);
    EXPECT_TRUE(form.file->content_type.endsWith("wav")) << form.file->content_type.toStdString();
    // The bytes must equal the file on disk: a WAV stem is uploaded without being encoded again.
    EXPECT_EQ(form.file->data, read_all(stem));

    ASSERT_TRUE(res.sync_result && res.synced_lyrics);
    EXPECT_EQ(res.sync_result->to_lrc(),
              "[00:13.00] Walking through the midnight rain\n[00:17.00] Searching for a distant flame\n"
              "[00:23.00] Golden morning light is calling\n[00:27.00] Gentle voices never falling\n"
              "[00:33.00] Silver rivers running deep\n[00:37.00] Carry secrets we could keep\n"
              "[00:43.00] Golden morning light is calling\n[00:47.00] Gentle voices never falling");
    // Without a provider the names come from the lyrics themselves: the couplet sung twice is the
    // chorus, the others are verses.
    EXPECT_EQ(marker_text(res.section_markers), (QStringList{"Verse@13000", "Chorus@23000", "Verse@33000", "Chorus@43000"}));
    EXPECT_EQ(res.synced_lyrics->section_break_indices, (std::vector<int>{2, 4, 6}));
    EXPECT_TRUE(res.synced_lyrics->source_lrclib && res.synced_lyrics->source_transcription);
    EXPECT_FALSE(res.synced_lyrics->source_genius);
    EXPECT_EQ(res.synced_lyrics->raw_transcription, res.transcription->text);
    EXPECT_EQ(res.synced_lyrics->lines[2].section, "Chorus");
    EXPECT_EQ(res.sync_result->confidence, "high");
    // The section sync supplied the result, so the alignment path never ran. It leaves neither
    // details here nor a phase time below.
    EXPECT_TRUE(res.sync_result->alignment_details.empty());
    EXPECT_EQ(res.lrclib_result->id, 1);
    for (const char *phase : {"stt", "lrclib", "section_sync", "total"}) EXPECT_TRUE(res.phase_times.count(phase)) << phase;
    EXPECT_FALSE(res.phase_times.count("alignment"));

    // Five steps without a lyrics provider; the lyrics are looked up first.
    EXPECT_TRUE(reported(1, "Fetching Lyrics", "Searching LRCLIB for lyrics..."));
    EXPECT_TRUE(reported(1, "Fetching Lyrics", "Found lyrics"));
    EXPECT_TRUE(reported(2, "Transcribing", "Transcribing vocal track..."));
    EXPECT_TRUE(reported(2, "Transcribing", "Uploading audio for transcription..."));
    // The eight lines have 5, 5, 5, 4, 4, 5, 5 and 4 words, 37 in all.
    EXPECT_TRUE(reported(2, "Transcribing", "Transcribed 37 words"));
    EXPECT_TRUE(reported(3, "Aligning", "Aligning sections to audio..."));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(std::get<0>(reports.back()), 5);
    EXPECT_EQ(std::get<2>(reports.back()), "Complete");
    EXPECT_TRUE(std::get<3>(reports.back()).startsWith("Synced 8 lines in "));
    for (const auto &r : reports) EXPECT_EQ(std::get<1>(r), 5);
}

// One unreadable track must not end the run: the missing file stands first in the list, and the
// two tracks after it are still transcribed.
TEST_F(PipelineTest, DuetTracksMergeAndAFailingTrackIsSkipped) {
    add_song_record();
    // Both readable tracks get this same answer, so the merged text is "Hold me" only if the
    // second copy of each word is dropped.
    fake.set_stt_answer(stt_answer({{"Hold", 1.0, 1.4}, {"me", 1.5, 1.7}}));
    const QString harmony = path("song/harmony.wav");
    ASSERT_TRUE(write_wav(harmony, make_tone(300, 2000)));
    const PipelineResult res = run_pipeline(QStringList{path("song/missing.wav"), stem, harmony}, kTitle, kArtist, options());
    EXPECT_EQ(res.transcriptions.size(), 2u);
    ASSERT_TRUE(res.transcription);
    EXPECT_EQ(res.transcription->text, "Hold me");
    EXPECT_EQ(res.transcription->words.size(), 2u);
    EXPECT_TRUE(reported(2, "Transcribing", "Transcribing 3 vocal tracks..."));
    // The number counts positions in the given list, so the failing track keeps its 1 and
    // harmony.wav is still 3 of 3.
    EXPECT_TRUE(reported(2, "Transcribing", "Transcribing track 1/3: missing.wav"));
    EXPECT_TRUE(reported(2, "Transcribing", "Transcribing track 3/3: harmony.wav"));
}

TEST(MergeTranscriptionsTest, TheSameWordOnTwoTracksAtOnceIsKeptOnce) {
    TranscriptionResult lead, harmony;
    lead.words = {{"Hold", 1000, 1400}, {"me", 1500, 1700}, {"now", 3000, 3000}};
    lead.language_code = "en";
    lead.language_probability = 0.7;
    // The last "me" is listed after "Now" although it starts earlier, so the merge has to order
    // words by start time instead of relying on the order within a track.
    harmony.words = {{"hold", 1100, 1500}, {"me", 1550, 1650}, {"tight", 1600, 1800}, {"Now", 3000, 3100},
                     {"me", 1690, 2000}};
    harmony.language_code = "fr";
    harmony.language_probability = 0.9;
    const TranscriptionResult m = merge_transcriptions({lead, harmony});
    // "hold" overlaps 300 of 400 ms, "me" all of its 100 ms; the late "me"
    // follows another word; a zero-length word is never merged away.
    EXPECT_EQ(m.text, "Hold me tight me now Now");
    // The language code is the first track's, even though the second track is more certain; the
    // probability is the higher of 0.7 and 0.9.
    EXPECT_EQ(m.language_code, "en");
    EXPECT_DOUBLE_EQ(m.language_probability, 0.9);
    // A single track keeps all its words, including both times "me" is sung.
    EXPECT_EQ(merge_transcriptions({harmony}).words.size(), 5u);
}

TEST_F(PipelineTest, StopsWithATextWhenNothingCanBeHeardOrFound) {
    // The lyrics have to be found, because they are looked up first and the run would otherwise
    // stop before it reaches the transcription.
    add_song_record();
    // Signed out with no own key: the client's text behind the pipeline's.
    ASSERT_TRUE(client->sign_out().ok());
    PipelineOptions signed_out = options();
    signed_out.elevenlabs_key.clear();
    auto res = run_pipeline(stem, kTitle, kArtist, signed_out);
    EXPECT_EQ(res.error, "Transcription failed: " + elevenlabs_unconfigured_msg());

    sign_in_with();
    fake.set_stt_answer(stt_answer({}));
    res = run_pipeline(stem, kTitle, kArtist, options());
    EXPECT_EQ(res.error, "Transcription returned no words from any vocal track");

    // Nothing on LRCLIB and no language-model key: no assisted search either,
    // and no transcription is paid for.
    FakeLrclibService empty;
    ASSERT_TRUE(empty.start());
    PipelineOptions nothing = options();
    nothing.services.lrclib_api_root = empty.api_root();
    // A usable transcription is in place, so the missing lyrics are the only possible reason for
    // the error.
    fake.set_stt_answer(stt_answer(to_fake(heard_song(0))));
    // The signed-in run above has already sent a request, so the check compares against this count
    // and not against zero.
    const auto transcribed_before = fake.stt_requests().size();
    res = run_pipeline(stem, kTitle, kArtist, nothing);
    EXPECT_EQ(res.error, "No lyrics found from any source (LRCLIB or Genius). Cannot synchronize without a lyrics reference.");
    EXPECT_FALSE(empty.server().requests().empty());
    EXPECT_TRUE(fake.chat_bodies().empty());
    EXPECT_EQ(fake.stt_requests().size(), transcribed_before);
    EXPECT_FALSE(res.transcription.has_value());
    EXPECT_FALSE(res.synced_lyrics);

    // An unreachable LRCLIB is said as such.
    PipelineOptions down = options();
    QTcpServer closed;
    // Port 0 lets the system choose a free port. Its number has to be read before close(), after
    // which serverPort() returns 0; connecting to the closed port is then refused.
    closed.listen(QHostAddress::LocalHost, 0);
    down.services.lrclib_api_root = QStringLiteral("http://127.0.0.1:%1/api").arg(closed.serverPort());
    closed.close();
    res = run_pipeline(stem, kTitle, kArtist, down);
    ASSERT_TRUE(res.error);
    EXPECT_TRUE(res.error->startsWith("Could not reach LRCLIB: Network error: ")) << res.error->toStdString();
    EXPECT_EQ(fake.stt_requests().size(), transcribed_before);
}

// Cancelling is not an error: the result keeps what was already fetched and has neither lyrics nor
// an error text.
TEST_F(PipelineTest, ACancelledRunEndsWithoutLyricsOrError) {
    add_song_record();
    int checks = 0;
    PipelineOptions o = options();
    // The thresholds count calls to cancel_check, so adding or removing a check in the pipeline
    // moves the point at which these runs stop.
    o.cancel_check = [&] { return ++checks >= 3; };  // before the transcription
    PipelineResult res = run_pipeline(stem, kTitle, kArtist, o);
    EXPECT_FALSE(res.error);
    EXPECT_FALSE(res.synced_lyrics);
    EXPECT_FALSE(res.transcription);
    EXPECT_TRUE(res.lrclib_result);
    EXPECT_TRUE(fake.stt_requests().empty());

    checks = 0;
    o.cancel_check = [&] { return ++checks >= 4; };  // after the transcription
    res = run_pipeline(stem, kTitle, kArtist, o);
    EXPECT_FALSE(res.error || res.synced_lyrics);
    EXPECT_TRUE(res.transcription && res.lrclib_result);

    const auto requests = lrclib.server().requests().size();
    // Cancelled at the very first check, before the lyrics search, so the LRCLIB request count
    // must not move.
    o.cancel_check = [] { return true; };
    res = run_pipeline(stem, kTitle, kArtist, o);
    EXPECT_FALSE(res.error || res.transcription || res.lrclib_result);
    EXPECT_EQ(lrclib.server().requests().size(), requests);
    EXPECT_EQ(fake.stt_requests().size(), 1u);  // only the second run's
}

// An enabled provider adds the step "Lyric Sections" as number 2, which moves transcription to 3,
// alignment to 4 and the total to 6.
TEST_F(PipelineTest, ALyricsProviderNamesSectionsInSixSteps) {
    add_song_record(/*synced=*/false);
    provider = std::make_shared<FakeLyricsProvider>();
    provider->result = provider_song();
    PipelineResult res = run_pipeline(stem, kTitle, kArtist, options());
    ASSERT_FALSE(res.error) << res.error->toStdString();
    EXPECT_EQ(provider->seen["title_original"], kTitle.toStdString());
    // Plain LRCLIB words timed by their anchors; the chorus repeat has none of
    // its own and follows 1.5 s steps; the provider's headers name the blocks.
    EXPECT_EQ(marker_text(res.section_markers), (QStringList{"Verse@13000", "Hook@23000", "Verse@33000", "Hook@38500"}));
    EXPECT_TRUE(res.synced_lyrics->source_genius && res.synced_lyrics->source_lrclib);
    // This status ends in the single ellipsis character, unlike the others with three dots; the
    // comparison is exact.
    EXPECT_TRUE(reported(2, "Lyric Sections", "Fetching section markers…"));
    EXPECT_TRUE(reported(2, "Lyric Sections", "Found 4 section markers"));
    EXPECT_TRUE(reported(3, "Transcribing", "Transcribing vocal track..."));
    EXPECT_TRUE(reported(4, "Aligning", "Aligning sections to audio..."));
    EXPECT_EQ(std::get<0>(reports.back()), 6);
    EXPECT_EQ(std::get<1>(reports.back()), 6);
    EXPECT_TRUE(res.phase_times.count("genius"));

    // The provider's lyrics alone are enough.
    FakeLrclibService empty;
    ASSERT_TRUE(empty.start());
    PipelineOptions o = options();
    o.services.lrclib_api_root = empty.api_root();
    res = run_pipeline(stem, kTitle, kArtist, o);
    ASSERT_FALSE(res.error) << res.error->toStdString();
    EXPECT_FALSE(res.lrclib_result);
    EXPECT_TRUE(res.synced_lyrics->source_genius);
    EXPECT_FALSE(res.synced_lyrics->source_lrclib);
    // The provider's text has 15 lines; without its four headers and three blank lines, the eight
    // sung ones remain.
    EXPECT_EQ(res.synced_lyrics->lines.size(), 8u);

    // A provider that fails takes no part in the result; one not enabled takes no part at all.
    provider->throws = true;
    // The earlier runs reported "Found 4 section markers" too, so without this the check for its
    // absence would fail.
    reports.clear();
    res = run_pipeline(stem, kTitle, kArtist, options());
    EXPECT_FALSE(res.genius_result);
    EXPECT_FALSE(reported(2, "Lyric Sections", "Found 4 section markers"));
    provider->enabled = false;
    reports.clear();
    res = run_pipeline(stem, kTitle, kArtist, options());
    EXPECT_EQ(std::get<1>(reports.back()), 5);
}

// The title as given matches no record, so the model is asked for search terms, and its titles are
// tried in order until one fits.
TEST_F(PipelineTest, TheModelFindsTheCanonicalTitleWhenTheSearchFindsNothing) {
    add_song_record();
    fake.queue_chat_response(FakeAccountService::chat_json(QString::fromStdString(
        json{{"canonical_title", "Midnight Rains"},
             {"alt_titles", {"", "Midnight Rain", "Rain"}},
             {"canonical_artist", kArtist.toStdString()},
             {"reasoning", "a ballad"}}
            .dump())));
    PipelineOptions o = options();
    // Having a key is what switches on the assisted search.
    o.openrouter_key = QString::fromLatin1(SESSION_MARKER);
    const PipelineResult res = run_pipeline(stem, "MR (shorter cut)", "TEB", o);
    ASSERT_FALSE(res.error) << res.error->toStdString();
    ASSERT_TRUE(res.lrclib_result);
    EXPECT_EQ(res.lrclib_result->id, 1);

    const auto bodies = fake.chat_bodies();
    // One request only, for the search terms: the record found has timed lines, so the model is
    // not needed for sections.
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["response_format"]["json_schema"]["name"], "SongSearchTerms");
    EXPECT_EQ(bodies[0]["response_format"]["json_schema"]["strict"], true);
    const QString prompt = QString::fromStdString(bodies[0]["messages"][0]["content"].get<std::string>());
    EXPECT_TRUE(prompt.contains("Song title as given: \"MR (shorter cut)\"\nArtist: \"TEB\"\nDuration: 50 seconds"));
    // The options name no model, so the default must be the one sent.
    EXPECT_EQ(bodies[0]["model"], PIPELINE_DEFAULT_MODEL);

    EXPECT_TRUE(reported(1, "Fetching Lyrics", "Using AI to identify song..."));
    EXPECT_TRUE(reported(1, "Fetching Lyrics", "Trying: 'Midnight Rains'..."));
    EXPECT_TRUE(reported(1, "Fetching Lyrics", "Trying: 'Midnight Rain'..."));
    // A record scoring 150 or more ends the search at once.
    EXPECT_FALSE(reported(1, "Fetching Lyrics", "Trying: 'Rain'..."));
    EXPECT_TRUE(reported(1, "Fetching Lyrics", "Found lyrics"));
}

// Covers the fallback in both ways it can start: the section sync throws, or it returns an outcome
// without lines.
TEST_F(PipelineTest, WithoutSectionSyncLinesTheAlignmentPathTimesTheLyrics) {
    add_song_record(/*synced=*/false);
    // "distant" heard as "bottle": one low-confidence stretch for the model.
    TranscriptionResult heard = heard_song(3000);
    for (auto &w : heard.words)
        if (w.text == "distant") w.text = "bottle";
    fake.set_stt_answer(stt_answer(to_fake(heard)));
    // The order of the two queued answers matters: the unclear stretch is resolved first, then the
    // sections are named.
    fake.queue_chat_response(FakeAccountService::chat_json(
        R"({"mappings": [{"stt_word": "bottle", "canonical_word": "distant", "confidence": 0.9}]})"));
    fake.queue_chat_response(FakeAccountService::chat_json(
        R"({"sections": [{"line_index": 0, "section": "Verse"}, {"line_index": 2, "section": "Chorus"},
                         {"line_index": 4, "section": "Verse"}, {"line_index": 6, "section": "Chorus"}]})"));
    PipelineOptions o = options();
    o.openrouter_key = QString::fromLatin1(SESSION_MARKER);
    // The lambda takes any arguments, so it does not depend on the hook's parameters. Its return
    // type is spelled out because a body that only throws would be deduced as void.
    o.services.section_sync = [](auto &&...) -> SectionSyncOutcome { throw std::runtime_error("no lines today"); };
    PipelineResult res = run_pipeline(stem, kTitle, kArtist, o);
    ASSERT_FALSE(res.error) << res.error->toStdString();
    EXPECT_TRUE(reported(3, "Aligning", "Running sequence alignment (fallback)..."));
    EXPECT_TRUE(reported(4, "Reconciling", "Resolving 1 ambiguous regions via LLM..."));
    EXPECT_EQ(fake.chat_bodies().size(), 2u);
    EXPECT_EQ(res.sync_result->to_lrc().split('\n').at(5), "[00:37.00] Carry secrets we could keep");
    EXPECT_EQ(marker_text(res.section_markers), (QStringList{"Verse@13000", "Chorus@23000", "Verse@33000", "Chorus@43000"}));
    EXPECT_EQ(res.sync_result->confidence, "high");
    // Seven lines at 1 and one at 0.98 average 0.9975, which is shown rounded as 100%.
    EXPECT_EQ(res.sync_result->notes, "Average line confidence: 100%. 4 section markers.");
    EXPECT_FALSE(res.sync_result->alignment_details.empty());
    // Four of the five words in "Searching for a distant flame" match exactly and count 1;
    // "distant" counts the model's 0.9. That makes 4.9 / 5 = 0.98.
    EXPECT_NEAR(res.synced_lyrics->lines[1].confidence.value_or(0), (4 + 0.9) / 5, 1e-9);
    for (const char *phase : {"alignment", "reconciliation"}) EXPECT_TRUE(res.phase_times.count(phase)) << phase;

    // Without a key the sections come from repeated lines and nothing is asked.
    o.openrouter_key.clear();
    o.services.section_sync = [](auto &&...) { return SectionSyncOutcome{}; };
    reports.clear();
    res = run_pipeline(stem, kTitle, kArtist, o);
    ASSERT_FALSE(res.error);
    // The lines before the first repeated block are now called Intro, where the model had said
    // Verse; the times are the same, as they come from the alignment.
    EXPECT_EQ(marker_text(res.section_markers), (QStringList{"Intro@13000", "Chorus@23000", "Verse 1@33000", "Chorus@43000"}));
    // Still the two requests of the first run.
    EXPECT_EQ(fake.chat_bodies().size(), 2u);
    for (const auto &r : reports) EXPECT_NE(std::get<2>(r), "Reconciling");
}

// None of the heard words occurs in the song, yet the section sync still returns all eight lines.
// The result is marked low in confidence instead of passing to the alignment path.
TEST_F(PipelineTest, LyricsWithoutAnchorsStillTakeTheSectionSync) {
    add_song_record();
    fake.set_stt_answer(stt_answer({{"la", 1, 1.2}, {"la", 2, 2.2}, {"hmm", 3, 3.3}}));
    const PipelineResult res = run_pipeline(stem, kTitle, kArtist, options());
    ASSERT_FALSE(res.error);
    EXPECT_EQ(res.sync_result->confidence, "low");
    EXPECT_TRUE(res.sync_result->alignment_details.empty());
    EXPECT_FALSE(res.phase_times.count("alignment"));
    EXPECT_EQ(res.synced_lyrics->lines.size(), 8u);
}
