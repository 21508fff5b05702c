// The title and artist sanitiser: rule pass, record forms, search variations
// and the model pass through a scripted request function.
#include "core/naming/track_sanitizer.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// One row of the rule pass table: the raw input, then the expected display and search forms. The
// originals need no columns of their own, because the result must return the input unchanged.
struct RuleCase {
    const char *title;
    const char *artist;
    const char *title_display;
    const char *artist_display;
    // Search forms drop more than display forms do: "Song (Radio Edit) - Custom Backing Track" is
    // displayed whole but searched as "Song".
    const char *title_search;
    const char *artist_search;
    bool is_live;
    // Expected source_movie, empty when the title and artist name no film.
    const char *movie;
};

TEST(TrackSanitizerTest, RulePassTable) {
    // Rows pair inputs that look alike but must part ways. "My Song - Frozen (Band Name)" yields
    // the film "Frozen" and takes its artist from the brackets, replacing "Whoever", while "Hello
    // - Acoustic (Jo Ray)" stays whole because "Acoustic" is a version word. "Song (Live at the
    // Arena)" shortens to "Song (Live)" for display and "Song" for search, and sets is_live.
    const RuleCase cases[] = {
        {"Song (Live at the Arena)", "Band", "Song (Live)", "Band", "Song", "Band", true, ""},
        {"Song - Live", "Band", "Song (Live)", "Band", "Song", "Band", true, ""},
        {"Song [Live]", "Band", "Song (Live)", "Band", "Song", "Band", true, ""},
        {"Song (feat. Someone) (Remastered 2011)", "Band",
         "Song (feat. Someone) (Remastered 2011)", "Band", "Song (feat. Someone)", "Band", false,
         ""},
        {"My Song - Frozen (Band Name)", "Whoever", "My Song", "Band Name", "My Song", "Band Name",
         false, "Frozen"},
        {"My Song - Frozen 2 (2019 film) (Band Name)", "X", "My Song", "Band Name", "My Song",
         "Band Name", false, "Frozen 2"},
        {"Let It Go", "Barbie (2023 film) (Band Name)", "Let It Go", "Band Name", "Let It Go",
         "Band Name", false, "Barbie"},
        {"Shallow", "Coco (Some Singer)", "Shallow", "Some Singer", "Shallow", "Some Singer", false,
         "Coco"},
        {"Fly - Skyline Dreams (Jo Ray)", "Cast", "Fly", "Jo Ray", "Fly", "Jo Ray", false,
         "Skyline Dreams"},
        {"Hello", "Name (이름)", "Hello", "Name", "Hello", "Name", false, ""},
        {"Café", "Beyoncé", "Cafe", "Beyonce", "Cafe", "Beyonce", false, ""},
        {"Dynamite", "방탄소년단", "Dynamite", "BTS", "Dynamite", "BTS", false, ""},
        {"Song", "A & B feat. C", "Song", "A & B feat. C", "Song", "A, B, C", false, ""},
        {"Song (Official Video) - ", "Band", "Song (Official Video)", "Band", "Song", "Band", false,
         ""},
        {"It\u2019s Over\u2026", "Band", "It's Over...", "Band", "It's Over...", "Band", false, ""},
        {"Song (Radio Edit) - Custom Backing Track", "Band",
         "Song (Radio Edit) - Custom Backing Track", "Band", "Song", "Band", false, ""},
        // A parenthesised word that only contains "live" is no live marker.
        {"Song (Oliver 1999 Remaster)", "Band", "Song (Oliver 1999 Remaster)", "Band", "Song",
         "Band", false, ""},
        {"Song (Deliverance 2011)", "Band", "Song (Deliverance 2011)", "Band",
         "Song (Deliverance 2011)", "Band", false, ""},
        {"Song (Live 2011)", "Band", "Song (Live)", "Band", "Song", "Band", true, ""},
        // A version tail is not a film.
        {"Hello - Radio Edit (2011 Remaster)", "Adele", "Hello - Radio Edit (2011 Remaster)",
         "Adele", "Hello - Radio Edit", "Adele", false, ""},
        {"Hello - Acoustic (Jo Ray)", "Adele", "Hello - Acoustic (Jo Ray)", "Adele",
         "Hello - Acoustic (Jo Ray)", "Adele", false, ""},
        {"Hello - Acoustic Version (Jo Ray)", "Adele", "Hello - Acoustic Version (Jo Ray)", "Adele",
         "Hello - Acoustic Version (Jo Ray)", "Adele", false, ""},
        {"Hello - Skyline (Remastered)", "Adele", "Hello - Skyline (Remastered)", "Adele",
         "Hello - Skyline", "Adele", false, ""},
        // ... but a film or cast credit that merely holds a version word is one.
        {"Song - Wicked (Original Broadway Cast Recording)", "Cast", "Song",
         "Original Broadway Cast Recording", "Song", "Original Broadway Cast Recording", false,
         "Wicked"},
        // Non-Latin text keeps a usable search form.
        {"Группа крови", "Кино", "Группа крови", "Кино", "Группа крови", "Кино", false, ""},
        {"夜に駆ける", "YOASOBI", "夜に駆ける", "YOASOBI", "夜に駆ける", "YOASOBI", false, ""},
        {"Song ñ 夜", "Band", "Song n 夜", "Band", "Song n", "Band", false, ""},
    };
    const TrackSanitizer s;
    // No model is involved here, so one sanitizer serves all rows and each result depends on its
    // row alone.
    for (const RuleCase &c : cases) {
        const SanitizedTrackInfo r = s.sanitize(QString::fromUtf8(c.title), QString::fromUtf8(c.artist));
        // Adds the raw title to failure messages, since the checks below share the same lines for
        // every row.
        SCOPED_TRACE(c.title);
        // The originals keep accents and curly quotes even where the display form turns them into
        // plain letters, as with "Café" and "Cafe".
        EXPECT_EQ(r.title_original, QString::fromUtf8(c.title));
        EXPECT_EQ(r.artist_original, QString::fromUtf8(c.artist));
        EXPECT_EQ(r.title_display, QString::fromUtf8(c.title_display));
        EXPECT_EQ(r.artist_display, QString::fromUtf8(c.artist_display));
        // Mixed text loses its non-Latin part in the search form: "Song ñ 夜" is searched as "Song
        // n". A title with no Latin text, such as "夜に駆ける", is kept whole so that the search is not
        // empty.
        EXPECT_EQ(r.title_search, QString::fromUtf8(c.title_search));
        EXPECT_EQ(r.artist_search, QString::fromUtf8(c.artist_search));
        EXPECT_EQ(r.is_live, c.is_live);
        EXPECT_EQ(r.source_movie, QString::fromUtf8(c.movie));
        EXPECT_EQ(r.sanitization_method, "programmatic");
        // The rule pass leaves source_show empty for all of these rows; the model pass below can
        // fill it.
        EXPECT_EQ(r.source_show, "");
    }
}

TEST(TrackSanitizerTest, ShortArtistForm) {
    // The limit is 25 characters, and a name of exactly 25 passes unchanged. Longer names are cut
    // at a separator and end in "etc."; without one, the first 22 characters plus "..." make 25
    // again.
    const std::pair<const char *, const char *> cases[] = {
        {"", ""},
        {"Exactly Twenty-Five Chars", "Exactly Twenty-Five Chars"},
        {"Alpha Beta Gamma & Delta Epsil", "Alpha Beta Gamma etc."},
        {"Alphabetagammadeltaepsilonzeta", "Alphabetagammadeltaeps..."},
        {"One, Two & Three Four Five Six", "One, Two etc."},  // " & " is tried before ", "
        {"Somebody Long featuring Someone", "Somebody Long etc."},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(short_artist(QString::fromUtf8(in)), out) << in;
}

TEST(TrackSanitizerTest, MapFormHasTwelveKeysAndFillsOnRead) {
    // This input makes several fields differ from their originals, so a key that was lost or
    // swapped would show in the round trip below.
    const SanitizedTrackInfo r = TrackSanitizer().sanitize("Song (Live at X)", "A & B");
    const ojson d = r.to_dict();
    std::vector<std::string> keys;
    // Keys are collected in iteration order, so the comparison fixes their order as well as their
    // names.
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "title_original", "artist_original", "title_display", "artist_display",
                        "artist_display_short", "title_search", "artist_search", "is_live",
                        "source_movie", "source_show", "sanitization_method", "confidence"}));
    const SanitizedTrackInfo back = SanitizedTrackInfo::from_dict(d);
    // Comparing the two maps covers all twelve fields, including any that from_dict would
    // otherwise quietly fill with a default.
    EXPECT_EQ(back.to_dict(), d);

    // An empty title_display is treated like a missing one. Both title forms then come from
    // title_original, and the short artist is worked out from the 31-character name, cut at " & ".
    const auto sparse = SanitizedTrackInfo::from_dict(
        ojson{{"title_original", "Raw Title"}, {"artist_original", "Some Very Long Artist & Friends"},
              {"title_display", ""}});
    EXPECT_EQ(sparse.title_display, "Raw Title");
    EXPECT_EQ(sparse.title_search, "Raw Title");
    EXPECT_EQ(sparse.artist_display_short, "Some Very Long Artist etc.");
    EXPECT_EQ(sparse.artist_search, "Some Very Long Artist & Friends");
    EXPECT_FALSE(sparse.is_live);
    EXPECT_EQ(sparse.sanitization_method, "programmatic");
    // Absent keys without a source field get fixed defaults: not live, "programmatic" and "high".
    EXPECT_EQ(sparse.confidence, "high");
}

TEST(TrackSanitizerTest, BaseTitle) {
    // Bracketed parts go, and the title is cut at a dash only if it has a space on both sides.
    // "Up-Town" and "Song -Tail" therefore survive, while "It Ends (45 edit) [Remix] - Radio"
    // shrinks to "It Ends".
    const std::pair<const char *, const char *> cases[] = {
        {"It Ends (45 edit) [Remix] - Radio", "It Ends"},
        {"Up-Town", "Up-Town"},
        {"Song -Tail", "Song -Tail"},
        {"(Intro) Song", "Song"},
        {"  ", ""},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(TrackSanitizer::get_base_title(in), out) << in;
}

TEST(TrackSanitizerTest, SearchVariationsInOrderWithoutDuplicates) {
    // Live marker, trailing part and two artists together make the title and artist forms differ,
    // so the list below shows several fallback steps at once.
    const SanitizedTrackInfo live =
        TrackSanitizer().sanitize("Song (Live at the Arena) - Encore", "A & B");
    using V = std::vector<std::pair<QString, QString>>;
    // The studio title equals the search title, so it adds no pair.
    EXPECT_EQ(live.title_search, "Song - Encore");
    // Order matters, as the likeliest pair comes first: the search title with all artists, with
    // the first artist, then with the display artist. The display title follows, and the base
    // title "Song" comes last.
    EXPECT_EQ(TrackSanitizer::get_search_variations(live),
              (V{{"Song - Encore", "A, B"},
                 {"Song - Encore", "A"},
                 {"Song - Encore", "A & B"},
                 {"Song - Encore (Live)", "A & B"},
                 {"Song", "A, B"},
                 {"Song", "A"}}));

    const SanitizedTrackInfo plain = TrackSanitizer().sanitize("Song", "Band");
    EXPECT_EQ(TrackSanitizer::get_search_variations(plain), (V{{"Song", "Band"}}));

    // Display forms that differ from the search forms in case only. Duplicates are found without
    // regard to case, and the first spelling is the one kept.
    SanitizedTrackInfo cased = plain;
    cased.title_display = "SONG";
    cased.artist_display = "BAND";
    EXPECT_EQ(TrackSanitizer::get_search_variations(cased), (V{{"Song", "Band"}}));
}

// Holds the arguments of one request, so the test can check them after sanitize returns.
struct ChatCall {
    QString key, model, base_url;
    ojson messages, schema;
    int timeout = 0;
};

TEST(TrackSanitizerTest, ModelPassTakesTheReplyAndFallsBackPerKey) {
    std::vector<ChatCall> calls;
    TrackSanitizer s("sk-test", "some/model", QStringLiteral("https://api.example/v1"));
    // Stands in for the network. It records the request and answers with only some of the keys,
    // which leaves the others to the fallback.
    s.set_chat_function([&](const QString &key, const QString &model, const ojson &messages,
                            const ojson &schema, const QString &base, int timeout) {
        calls.push_back({key, model, base, messages, schema, timeout});
        return SanitizerChatReply(
            QString::fromUtf8(R"j({"title_display": "Song (Live)", "artist_search": "SOLE, B",
                               "is_live": true, "source_show": "Big Show",
                               "confidence": "medium"})j"));
    });
    // The last argument asks for the model pass; the key given to the constructor is the other
    // condition.
    const auto r = s.sanitize("Song (Seoul Festival 2023)", "Solé (솔레) & B", true);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].key, "sk-test");
    EXPECT_EQ(calls[0].model, "some/model");
    EXPECT_EQ(calls[0].base_url, "https://api.example/v1");
    EXPECT_EQ(calls[0].timeout, 30);
    EXPECT_EQ(calls[0].schema, TrackSanitizer::llm_schema());
    ASSERT_EQ(calls[0].messages.size(), 1u);
    EXPECT_EQ(calls[0].messages[0]["role"], "user");
    const QString prompt = QString::fromStdString(calls[0].messages[0]["content"].get<std::string>());
    // The model sees the raw title and artist, with the Korean text still in place, not the output
    // of the rule pass.
    EXPECT_TRUE(prompt.contains("- Title: \"Song (Seoul Festival 2023)\"\n- Artist: \"Solé (솔레) & B\""));
    EXPECT_TRUE(prompt.startsWith("You are an expert at normalizing music track metadata"));
    EXPECT_TRUE(prompt.endsWith("\n\nProvide your response as JSON."));

    EXPECT_EQ(r.sanitization_method, "llm");
    EXPECT_EQ(r.title_display, "Song (Live)");
    EXPECT_EQ(r.artist_search, "SOLE, B");
    EXPECT_TRUE(r.is_live);
    EXPECT_EQ(r.source_show, "Big Show");
    EXPECT_EQ(r.confidence, "medium");
    // Missing keys fall back to the rule pass's values.
    const auto rule = s.rule_pass("Song (Seoul Festival 2023)", "Solé (솔레) & B");
    EXPECT_EQ(r.artist_display, rule.artist_display);
    EXPECT_EQ(r.title_search, rule.title_search);
    // The short form is derived from the final display artist, so the two cannot disagree.
    EXPECT_EQ(r.artist_display_short, short_artist(r.artist_display));
    EXPECT_EQ(r.title_original, "Song (Seoul Festival 2023)");
}

TEST(TrackSanitizerTest, UnusableModelRepliesKeepTheRuleResult) {
    // Four ways to be unusable: text that is no JSON, valid JSON that is no object, a blank reply
    // and a failed request.
    const SanitizerChatReply replies[] = {
        QStringLiteral("not json"),
        QStringLiteral("[1, 2]"),
        QStringLiteral("   "),
        fail(QStringLiteral("HTTP 500")),
    };
    for (const SanitizerChatReply &reply : replies) {
        TrackSanitizer s("sk-test");
        // The generic parameter pack accepts the whole request signature, since only the reply
        // matters here.
        s.set_chat_function([&](auto &&...) { return reply; });
        const auto r = s.sanitize("Song - Live", "Band", true);
        EXPECT_EQ(r.sanitization_method, "programmatic");
        // Whole maps are compared, so no field of a failed model pass can leak into the result.
        EXPECT_EQ(r.to_dict(), s.rule_pass("Song - Live", "Band").to_dict());
    }
}

TEST(TrackSanitizerTest, NoKeyOrNoFlagSendsNoRequest) {
    int calls = 0;
    // Counts requests. Its reply is a valid empty object, so the count, not a bad reply, shows
    // whether one was sent.
    auto count = [&](auto &&...) {
        ++calls;
        return SanitizerChatReply(QStringLiteral("{}"));
    };
    TrackSanitizer keyless;
    // A request function alone is not enough: without a key the flag has no effect.
    keyless.set_chat_function(count);
    EXPECT_EQ(keyless.sanitize("Song", "Band", true).sanitization_method, "programmatic");
    TrackSanitizer keyed("sk");
    keyed.set_chat_function(count);
    // The reverse case, where a key is present but the caller did not ask for the model.
    EXPECT_EQ(keyed.sanitize("Song", "Band", false).sanitization_method, "programmatic");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(sanitize_track("Song - Live", "Band", {}, true).title_display, "Song (Live)");
}

} // namespace
} // namespace qv
