/*
 * Checks how song titles and artists are drawn from text, file names and a language model, and how
 * they become project and folder names. Most tests call plain functions and compare the returned
 * pair or string. The last test replaces the callbacks in the shared model backend, so it saves
 * that backend first and puts it back at the end.
 */
#include "core/naming/song_naming.h"

#include <gtest/gtest.h>

using namespace qv;

namespace {
QString u(const char *s) { return QString::fromUtf8(s); }
}

TEST(SongNaming, SplitTitleArtist) {
    struct Case { const char *text; QString order; const char *title, *artist; };
    const Case cases[] = {
        {"Song \xe2\x80\x93 Band", ORDER_TITLE_ARTIST, "Song", "Band"},         // en dash
        {"Song\xe2\x80\x94" "Band", ORDER_TITLE_ARTIST, "Song\xe2\x80\x94" "Band", ""},  // em dash
        {"Only A Title", ORDER_TITLE_ARTIST, "Only A Title", ""},
        {"A - B - C", ORDER_TITLE_ARTIST, "A - B", "C"},
        {"A - B - C", ORDER_ARTIST_TITLE, "B - C", "A"},
        {"  ", ORDER_TITLE_ARTIST, "", ""},
        {"X \xe2\x80\x93 Y - Z", ORDER_TITLE_ARTIST, "X \xe2\x80\x93 Y", "Z"},  // plain separator present
    };
    for (const auto &c : cases) {
        const auto [t, a] = split_title_artist(u(c.text), c.order);
        EXPECT_EQ(t, u(c.title)) << c.text;
        EXPECT_EQ(a, u(c.artist)) << c.text;
    }
}

TEST(SongNaming, Guesses) {
    // Both stems share "My Band - My Song". The default order reads the left part as the title;
    // ORDER_ARTIST_TITLE swaps the pair.
    const QStringList stems{"My Band - My Song (Bass custom backing track).mp3",
                            "My Band - My Song (Drums custom backing track).mp3"};
    EXPECT_EQ(guess_from_names("Stems", stems), (TitleArtist{"My Band", "My Song"}));
    EXPECT_EQ(guess_from_names("Stems", stems, ORDER_ARTIST_TITLE),
              (TitleArtist{"My Song", "My Band"}));
    EXPECT_EQ(guess_from_names("Tracks", {"x.wav"}), (TitleArtist{"x", ""}));
    EXPECT_EQ(guess_from_names("", {}), (TitleArtist{"", ""}));
    // A weak prefix falls back to a meaningful container name.
    EXPECT_EQ(guess_from_names("Hello - Adele [Karaoke]", {"a.wav", "b.wav"}),
              (TitleArtist{"Hello", "Adele"}));
    EXPECT_EQ(guess_from_names("", {"Tune (stems).WAV"}), (TitleArtist{"Tune", ""}));
}

TEST(SongNaming, PrefixAndExtensions) {
    EXPECT_EQ(common_name_prefix({"My Band - My Song (Bass).mp3", "My Band - My Song (Drums).mp3"}),
              "My Band - My Song");
    // The raw common text is "Song B", but the prefix is cut back to a whole word.
    EXPECT_EQ(common_name_prefix({"Song Bass.wav", "Song Beat.wav"}), "Song");
    EXPECT_EQ(common_name_prefix({"Alpha.wav", "Beta.wav"}), "");
    // An empty name is skipped, otherwise it would shorten the prefix to nothing.
    EXPECT_EQ(common_name_prefix({"", "Solo Take.flac"}), "Solo Take");
    EXPECT_EQ(strip_extension("a.b.MP3"), "a.b");
    // An ending counts as an extension only if recognised, so ".5" stays; a name that is nothing
    // but ".mp3" is kept too.
    EXPECT_EQ(strip_extension("Take.5"), "Take.5");
    EXPECT_EQ(strip_extension(".mp3"), ".mp3");
    EXPECT_TRUE(is_generic_container(" Backing Tracks "));
    EXPECT_FALSE(is_generic_container("Backing Trackz"));
}

TEST(SongNaming, ProjectAndFolderNames) {
    EXPECT_EQ(project_name("", ""), "Untitled");
    EXPECT_EQ(project_name("  Song  ", "   "), "Song");
    EXPECT_EQ(project_name("Song", "Band"), "Song - Band");
    EXPECT_EQ(folder_name("Song: Part 1/2?", ""), "Song_ Part 1_2_");
    // Names no file system can hold as they are.
    EXPECT_EQ(folder_name(".", ""), "Untitled");
    EXPECT_EQ(folder_name("..", ""), "Untitled");
    EXPECT_EQ(folder_name("Song.", ""), "Song");
    // Windows reserves device names whatever their case and even with an extension, hence
    // "_nul.txt". "Console" merely begins with one and is left alone.
    EXPECT_EQ(folder_name("CON", ""), "_CON");
    EXPECT_EQ(folder_name("nul.txt", ""), "_nul.txt");
    EXPECT_EQ(folder_name("Console", ""), "Console");
}

TEST(SongNaming, LanguageModelGuessThroughBackend) {
    auto &backend = llm_guess_backend();
    // The backend is reached by reference, so changes outlive this test unless undone.
    const LlmGuessBackend saved = backend;
    int calls = 0;
    QString sent;
    QString reply;
    backend.ready = [] { return true; };
    backend.complete = [&](const QString &msg, const ojson &schema, double temp, int max_tokens,
                           double timeout) -> Result<QString> {
        ++calls;
        sent = msg;
        EXPECT_EQ(schema["additionalProperties"], false);
        EXPECT_EQ(temp, 0.0);
        EXPECT_EQ(max_tokens, 200);
        EXPECT_EQ(timeout, 30.0);
        // Captured by reference, so each new value of reply below answers the next call.
        return reply;
    };
    reply = R"({"title":" Hello ","artist":"Adele"})";
    // The title is trimmed and the empty file name gets no line in the prompt.
    EXPECT_EQ(llm_guess("/dl/x", {"a.mp3", ""}), (TitleArtist{"Hello", "Adele"}));
    EXPECT_TRUE(sent.contains("Location: /dl/x\nFiles:\n- a.mp3\n\nThe name may"));
    reply = R"({"title":"","artist":"Adele"})";
    // An artist without a title is no usable guess.
    EXPECT_FALSE(llm_guess("", {"a.mp3"}));
    EXPECT_TRUE(sent.contains("Location: (unknown)"));
    reply = "not json";
    EXPECT_FALSE(llm_guess("", {"a.mp3"}));
    EXPECT_EQ(calls, 3);

    backend.ready = [] { return false; };
    EXPECT_FALSE(llm_guess("", {"a.mp3"}));
    EXPECT_EQ(calls, 3);  // nothing sent without a provider
    // The callbacks refer to locals of this test and must not stay installed after it returns.
    backend = saved;
}
