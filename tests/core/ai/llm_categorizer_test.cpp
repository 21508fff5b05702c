/*
 * Runs the categorizer against a loopback HTTP server that answers like a chat completions
 * service. The fixture's route stores each request and returns whatever reply the test has set, so
 * a test first sets the reply, then calls categorize_tracks, and afterwards looks at both the
 * records and the request that was sent. The checks cover defaults for incomplete records, errors
 * returned as texts, and the exact prompt and schema. The prompt test needs no server.
 */
#include "core/ai/llm_categorizer.h"
#include "core/model/track_role.h"
#include "fakes/fake_account_service.h"
#include "support/loopback_http_server.h"
#include "support/temp_env.h"

#include <deque>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;
using nlohmann::json;

namespace {

class CategorizerTest : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        // The handler reads the reply at the time of the request, so a test can change it between
        // calls without registering the route again.
        server.route("POST", "/v1/chat/completions", [this](const HttpRequest &r) {
            // The lock keeps overlapping handler calls from changing the request list at the same
            // time.
            std::lock_guard l(mutex);
            requests.push_back(r);
            return reply;
        });
        ASSERT_TRUE(server.start());
    }
    // Builds a new categorizer per call. The base address ends in "/v1", to which the categorizer
    // adds "/chat/completions", giving the route registered above.
    LLMCategorizer categorizer(const QString &key = "sk-test") const {
        return LLMCategorizer(key, "some/model", server.base_url() + "/v1");
    }
    // The content is dumped to a string first, because a chat reply carries the model's JSON as
    // text inside the message.
    void answer_with(const json &content) { reply = FakeAccountService::chat_json(QString::fromStdString(content.dump())); }

    LoopbackHttpServer server;
    std::mutex mutex;
    // An empty object is the starting reply, so a test that sets none gets a readable answer
    // without tracks.
    HttpResponse reply = FakeAccountService::chat_json("{}");
    std::vector<HttpRequest> requests;
};

} // namespace

TEST_F(CategorizerTest, RepliesBecomeRecordsWithTheirDefaults) {
    // The four records differ in what they lack: one is complete, one has an unknown role, one has
    // a lower-case role and no confidence or reasoning, and one has no file name.
    answer_with({{"tracks",
                  {{{"filename", "Gtr 2.mp3"}, {"role", "Guitar 2"}, {"confidence", "high"}, {"reasoning", "numbered"}},
                   {{"filename", "lead.mp3"}, {"role", "Lead Vocals"}, {"confidence", "low"}, {"reasoning", "x"}},
                   {{"filename", "gtr.mp3"}, {"role", "guitar"}},
                   {{"role", "Bass"}, {"confidence", "sure"}}}}});
    const auto r = categorizer().categorize_tracks({"Gtr 2.mp3", "lead.mp3", "gtr.mp3"});
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    // The reply decides the number of records: three names were sent and four records come back,
    // since the list is not matched against the request.
    ASSERT_EQ(r->size(), 4u);
    // Comparing the dumped text also fixes the order of the keys, which is not alphabetical.
    EXPECT_EQ((*r)[0].to_dict().dump(), R"({"filename":"Gtr 2.mp3","role":"Guitar 2","confidence":"high","reasoning":"numbered"})");
    EXPECT_EQ((*r)[1].role, "Other") << "a role outside the list";
    EXPECT_EQ((*r)[2].role, "Other") << "roles are matched with their case";
    EXPECT_EQ((*r)[2].confidence, "medium");
    EXPECT_EQ((*r)[2].reasoning, "");
    EXPECT_EQ((*r)[3].filename, "");
    // Roles are checked against the list but confidence is not, so a word outside high, medium and
    // low passes through unchanged.
    EXPECT_EQ((*r)[3].confidence, "sure") << "taken as it comes";

    ASSERT_EQ(requests.size(), 1u);
    const json body = json::parse(requests[0].body.toStdString());
    EXPECT_EQ(body["model"], "some/model");
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["role"], "user");
    EXPECT_EQ(QString::fromStdString(body["messages"][0]["content"]),
              categorizer_prompt({"Gtr 2.mp3", "lead.mp3", "gtr.mp3"}));
    EXPECT_EQ(body["response_format"]["type"], "json_schema");
    // The schema is dumped and parsed again as plain json, which sorts object keys. Both sides
    // then have the same key order and the comparison is about content; the exact order is checked
    // in the prompt test.
    EXPECT_EQ(body["response_format"]["json_schema"].dump(), json::parse(categorizer_response_schema().dump()).dump());
    // Neither setting is sent, which leaves both to the service's own defaults.
    EXPECT_FALSE(body.contains("temperature"));
    EXPECT_FALSE(body.contains("max_tokens"));
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");

    EXPECT_EQ(get_role_for_filename(*r, "Gtr 2.mp3"), "Guitar 2");
    // The records do contain "gtr.mp3", so a lookup that ignored case would return "Other" here
    // instead of nothing.
    EXPECT_EQ(get_role_for_filename(*r, "GTR.mp3"), std::nullopt) << "file names are compared with their case";
}

TEST_F(CategorizerTest, FailuresAreTextsAndAnEmptyListCostsNothing) {
    // No file names means success with no records, decided before a request is made.
    const auto none = categorizer().categorize_tracks({});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(categorizer("").categorize_tracks({"a.mp3"}).error(), "LLM API key not configured");
    // Covers both calls above: neither the empty list nor the missing key reached the server.
    EXPECT_TRUE(requests.empty());

    struct Case {
        HttpResponse reply;
        QString error_start;  // empty: success with no tracks
    };
    // The cases go from text that is not JSON, through JSON of the wrong shape, to an HTTP error.
    // A list at the top and a bare string as a track are both "unexpected", while an object
    // without "tracks" counts as a valid answer with no records.
    for (const Case &c : {Case{FakeAccountService::chat_json("not json at all"), "Failed to parse LLM response: "},
                          Case{FakeAccountService::chat_json("[1, 2]"), "Unexpected LLM response: "},
                          Case{FakeAccountService::chat_json(R"({"tracks": ["Bass.mp3"]})"), "Unexpected LLM response: "},
                          Case{FakeAccountService::chat_json(R"({"other": 1})"), ""},
                          Case{HttpResponse::json(500, R"({"error": {"message": "upstream down"}})"), "LLM API error (500"}}) {
        reply = c.reply;
        const auto r = categorizer().categorize_tracks({"Bass.mp3"});
        if (c.error_start.isEmpty()) {
            ASSERT_TRUE(r.ok()) << r.error().toStdString();
            EXPECT_TRUE(r->empty());
        } else {
            // Just the start is compared, since the rest holds details such as the parser's own
            // message.
            EXPECT_TRUE(r.error().startsWith(c.error_start)) << r.error().toStdString();
        }
    }
}

TEST(CategorizerPromptTest, PromptAndSchemaAreTheOnesSent) {
    // The whole text is compared, so a change to the wording of the prompt has to be made here as
    // well. The file names appear as given, one per line and in input order.
    EXPECT_EQ(categorizer_prompt({"Kick.wav", "BGV.mp3"}),
              "You are an expert audio engineer categorizing multi-track stems for a backing track system.\n"
              "\n"
              "Given these audio track filenames, categorize each into the most appropriate role:\n"
              "\n"
              "**Available Categories:**\n"
              "- **Click**: Metronome, count-ins, guide cues, tempo tracks\n"
              "- **Drums**: Kit drums (kick, snare, toms, cymbals, overheads, full kit)\n"
              "- **Percussion**: Shakers, tambourines, loops, electronic beats, hand percussion, auxiliary percussion\n"
              "- **Bass**: Bass guitar, synth bass, sub bass\n"
              "- **Guitar**: Electric guitar, acoustic guitar, lead guitar, guitar solos\n"
              "- **Guitar 2**: Second/rhythm guitar, acoustic 2 (use when there are clearly multiple guitar tracks)\n"
              "- **Keys**: Piano, organ, synth, rhodes, keyboard, electric piano\n"
              "- **Brass**: Horns, trumpet, trombone, saxophone, brass section\n"
              "- **Other**: Strings, pads, orchestra, ambient, sound effects, anything that doesn't fit above\n"
              "- **Vocals**: Lead vocals, main vocal, singer\n"
              "- **Backing Vocals**: Harmonies, background vocals, choir, BGVs\n"
              "\n"
              "**Track Filenames to Categorize:**\n"
              "- Kick.wav\n"
              "- BGV.mp3\n"
              "\n"
              "**Guidelines:**\n"
              "1. Look for keywords in the filename that indicate the instrument\n"
              "2. Consider common abbreviations (gtr=guitar, vox=vocals, bgv=backing vocals, perc=percussion, etc.)\n"
              "3. If a filename contains numbers like \"Guitar 2\" or \"Gtr 2\", use \"Guitar 2\" category\n"
              "4. For ambiguous files, use \"Other\" and note low confidence\n"
              "5. Click/guide tracks often contain words like \"click\", \"guide\", \"count\", \"tempo\"\n"
              "6. Backing tracks often have \"BGV\", \"harmony\", \"backing\" in the name\n"
              "\n"
              "Analyze each filename and provide the best categorization.");
    // The roles offered are the track roles' display values, in role order.
    ASSERT_EQ(VALID_ROLES.size(), qsizetype(ALL_ROLES.size()));
    // The sizes are compared first, because this loop runs over ALL_ROLES and would not notice an
    // extra entry at the end of VALID_ROLES.
    for (size_t i = 0; i < ALL_ROLES.size(); ++i) EXPECT_EQ(VALID_ROLES[qsizetype(i)], role_value(ALL_ROLES[i]));
    // The text fixes key order and the role list together, so adding a role also means extending
    // the "enum" here.
    EXPECT_EQ(categorizer_response_schema().dump(),
              R"({"name":"TrackCategorizations","schema":{"type":"object","properties":{"tracks":{"type":"array","items":{"type":"object","properties":{"filename":{"type":"string","description":"The original filename"},"role":{"type":"string","enum":["Click","Drums","Percussion","Bass","Guitar","Guitar 2","Keys","Brass","Other","Vocals","Backing Vocals"],"description":"The assigned category/role"},"confidence":{"type":"string","enum":["high","medium","low"],"description":"Confidence level in the categorization"},"reasoning":{"type":"string","description":"Brief explanation for the categorization"}},"required":["filename","role","confidence","reasoning"]}}},"required":["tracks"]}})");
}
