// The language-model passes of the sanitiser and of the name guess through
// the real chat-completions client against the fake account service.
#include "core/naming/song_naming.h"
#include "core/naming/track_sanitizer.h"
#include "core/net/account_test_support.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Supplies the fake service and the client that the tests share; a test without sign_in_with runs
// signed out.
class ModelPassesTest : public test::AccountFixture {};

TEST_F(ModelPassesTest, SanitizerTakesAGoodAnswerFromTheActiveProvider) {
    sign_in_with();
    // The reply is chosen to differ from what was asked about, such as the shorter live title, so
    // the checks below can tell that the model's answer was used.
    fake.set_chat_reply(QString::fromUtf8(
        R"j({"title_display": "Morning Light (Live)", "artist_display": "Sole & Marco Vance",
             "title_search": "Morning Light", "artist_search": "SOLE, Marco Vance",
             "is_live": true, "source_movie": "", "confidence": "medium"})j"));
    // No API root of its own: the active provider's (the account's AI proxy) is used.
    TrackSanitizer sanitizer(client->cached_access_token());
    const auto r = sanitizer.sanitize("Morning Light (Seoul Festival 2023)",
                                      QString::fromUtf8("Solé (솔레) & Marco Vance"), true);
    EXPECT_EQ(r.sanitization_method, "llm");
    EXPECT_EQ(r.title_display, "Morning Light (Live)");
    EXPECT_EQ(r.artist_search, "SOLE, Marco Vance");
    // The reply has no short artist name, yet the result carries one, equal to the display name
    // here.
    EXPECT_EQ(r.artist_display_short, "Sole & Marco Vance");
    EXPECT_TRUE(r.is_live);
    EXPECT_EQ(r.confidence, "medium");

    const auto bodies = fake.chat_bodies();
    // Exactly one request went out; asserting the count first also guards the indexing below.
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["model"], TrackSanitizer::DEFAULT_MODEL);
    EXPECT_EQ(bodies[0]["response_format"]["type"], "json_schema");
    EXPECT_EQ(bodies[0]["response_format"]["json_schema"]["name"], "SanitizedTrackInfo");
    // The sanitiser sends neither a temperature nor a token limit, unlike the name guess further
    // down, which sets both.
    EXPECT_FALSE(bodies[0].contains("temperature"));
    EXPECT_FALSE(bodies[0].contains("max_tokens"));
    ASSERT_EQ(bodies[0]["messages"].size(), 1u);
    // The prompt is built from the names as given, not from an already cleaned form.
    EXPECT_EQ(QString::fromStdString(bodies[0]["messages"][0]["content"].get<std::string>()),
              TrackSanitizer::llm_prompt("Morning Light (Seoul Festival 2023)",
                                         QString::fromUtf8("Solé (솔레) & Marco Vance")));
}

TEST_F(ModelPassesTest, SanitizerKeepsTheRuleResultOnAMalformedAnswerOrAnError) {
    sign_in_with();
    TrackSanitizer sanitizer(client->cached_access_token(), "m", fake.ai_base_url());
    // The rule pass alone is the reference: when the model pass fails, the result must equal it in
    // every written field, including the method.
    const auto rule = sanitizer.rule_pass("Song - Live", "A & B");

    // Plain prose instead of JSON is an answer that arrives but cannot be used.
    fake.set_chat_reply("Sure! Here is the JSON you asked for.");
    EXPECT_EQ(sanitizer.sanitize("Song - Live", "A & B", true).to_dict(), rule.to_dict());

    // Here the request itself fails with a server error, and the caller still gets the rule
    // result.
    fake.queue_chat_response(test::HttpResponse::json(500, R"({"error":{"message":"boom"}})"));
    EXPECT_EQ(sanitizer.sanitize("Song - Live", "A & B", true).to_dict(), rule.to_dict());
    // One request per call, so neither the bad answer nor the error led to a second try.
    EXPECT_EQ(fake.chat_bodies().size(), 2u);
}

TEST_F(ModelPassesTest, NoKeyMeansNoRequest) {
    // The access key is empty, so the result comes from the rules even though a service address is
    // given.
    const auto r = TrackSanitizer({}, "m", fake.ai_base_url()).sanitize("Song - Live", "Band", true);
    EXPECT_EQ(r.sanitization_method, "programmatic");
    // Signed out: the account provider is not ready, so the name guess asks nothing.
    EXPECT_FALSE(llm_available());
    EXPECT_FALSE(llm_guess("Stems", {"Song - Band - Guitar.wav"}));
    // Checked last, so it covers both the sanitiser and the name guess.
    EXPECT_TRUE(fake.chat_bodies().empty());
}

TEST_F(ModelPassesTest, NameGuessUsesTheActiveProvider) {
    sign_in_with();
    ASSERT_TRUE(llm_available());
    fake.set_chat_reply(R"({"title": "Creep", "artist": "Radiohead"})");
    // The file names hold only the title, so the artist can only come from the model's reply.
    const auto guess = llm_guess("Stems", {"Creep - Guitar.wav", "Creep - Bass.wav"});
    ASSERT_TRUE(guess);
    EXPECT_EQ(guess->first, "Creep");
    EXPECT_EQ(guess->second, "Radiohead");

    const auto bodies = fake.chat_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    // The guess asks for temperature 0 and a short answer of at most 200 tokens.
    EXPECT_EQ(bodies[0]["temperature"], 0.0);
    EXPECT_EQ(bodies[0]["max_tokens"], 200);
    // The bare schema object, not wrapped in a name and schema pair.
    EXPECT_EQ(bodies[0]["response_format"]["json_schema"], llm_schema());

    // An unreadable answer gives no guess at all, and the caller must be ready for that even when
    // signed in.
    fake.set_chat_reply("not json");
    EXPECT_FALSE(llm_guess("Stems", {"Creep - Guitar.wav"}));
}

} // namespace
} // namespace qv
