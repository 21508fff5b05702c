/*
 * Checks three helpers behind the workbench's lyrics: the layout of transcribed words as
 * timestamped phrases, the title and artist used for a lookup, and the reason lyric sync can't
 * run. Each test walks a table of cases and traces the row that fails. The first two pass
 * everything in as arguments, while the last has to write settings and secrets before each call,
 * as the function takes none.
 */
#include "core/app/secrets.h"
#include "core/net/credits.h"
#include "core/net/llm_client.h"
#include "fakes/memory_secret_store.h"
#include "gui/workbench/workbench_lyrics.h"
#include "support/temp_env.h"

#include <QSettings>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Times are in milliseconds. The text is the same whatever the list, so a result showing it came
// from the fallback and not from joined words.
TranscriptionResult words(const std::vector<std::tuple<const char *, double, double>> &list) {
    TranscriptionResult t;
    t.text = QStringLiteral("plain text");
    for (const auto &[text, start, end] : list) t.words.push_back({QString::fromLatin1(text), start, end});
    return t;
}

TEST(TranscriptionPhrasesTest, GapsAndLongRunsOpenNewPhrases) {
    std::vector<std::tuple<const char *, double, double>> thirteen;
    // Starts are 100 ms apart and words last 90, so the 10 ms gaps can't split them and only the
    // count can. The thirteenth starts at 1000 + 12 * 100 = 2200, the second phrase's stamp.
    for (int i = 0; i < 13; ++i) thirteen.emplace_back("w", 1000.0 + i * 100, 1000.0 + i * 100 + 90);
    struct Case {
        const char *name;
        TranscriptionResult in;
        QString out;
    };
    // A gap runs from one word's end to the next one's start: 300 to 700 is 400 ms and splits, 100
    // to 400 is exactly 300 and joins.
    const Case cases[] = {
        {"gap over 300 ms", words({{"a", 0, 100}, {"b", 150, 300}, {"c", 700, 800}}), "[0ms] a b\n[700ms] c"},
        {"gap of exactly 300 ms joins", words({{"a", 0, 100}, {"b", 400, 500}}), "[0ms] a b"},
        {"twelve words at most", words(thirteen),
         "[1000ms] w w w w w w w w w w w w\n[2200ms] w"},
        {"start rounds to whole ms", words({{"x", 12.6, 20}}), "[13ms] x"},
        {"no words: the plain text", words({}), "plain text"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_transcription_phrases(c.in), c.out);
    }
}

TEST(LookupTitleTest, ATitleWithoutArtistIsSplitAtItsFirstDash) {
    struct Case {
        const char *title, *artist, *out_title, *out_artist;
    };
    // Only a dash with spaces around it splits, and a given artist leaves the title whole.
    const Case cases[] = {
        {"Song - Band", "", "Song", "Band"},
        {"  Song  -  The - Band ", "", "Song", "The - Band"},
        {"Song - Band", "Artist", "Song - Band", "Artist"},
        {"Song-Band", "", "Song-Band", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        const auto [title, artist] = lookup_title_artist(QString::fromLatin1(c.title), QString::fromLatin1(c.artist));
        EXPECT_EQ(title, c.out_title);
        EXPECT_EQ(artist, c.out_artist);
    }
}

class LyricSyncAvailabilityTest : public test::TempEnvTest {};

TEST_F(LyricSyncAvailabilityTest, ReasonsComeInOrderEachWithWhereToFixIt) {
    test::ScopedMemorySecretStore secrets;
    set_advanced_mode(true);
    // The provider must match the key the loop writes, or the llm_key column would not decide the
    // outcome.
    QSettings().setValue(QStringLiteral("llm_provider"), QString::fromLatin1(OPENROUTER_ID));
    struct Case {
        bool enabled;
        const char *speech_key, *llm_key;
        bool available;
        QString reason;
    };
    const Case cases[] = {
        {false, "", "", false, "Auto-sync is turned off.\nTurn it on in Settings > Lyrics."},
        {false, "el", "or", false, "Auto-sync is turned off.\nTurn it on in Settings > Lyrics."},
        {true, "", "or", false, "Auto-sync needs a voice/transcription key.\nSet it up in Settings > Guide Voice."},
        {true, "el", "", false, "Auto-sync needs an AI provider key.\nSet it up in Settings > AI."},
        {true, "el", "or", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.enabled << " '" << c.speech_key << "' '" << c.llm_key << "'");
        // All three inputs are written again for each row, so none carries over from the row
        // before.
        QSettings().setValue(QStringLiteral("enable_lyric_sync"), c.enabled);
        ASSERT_TRUE(set_secret(QStringLiteral("elevenlabs_key"), QString::fromLatin1(c.speech_key)));
        ASSERT_TRUE(set_secret(QStringLiteral("openrouter_key"), QString::fromLatin1(c.llm_key)));
        const auto [available, reason] = lyric_sync_availability();
        EXPECT_EQ(available, c.available);
        EXPECT_EQ(reason, c.reason);
    }
}

} // namespace
} // namespace qv
