/*
 * Checks how stored settings and sign-in state resolve to an AI provider, and how chat_completion
 * builds its request, retries, reads plain and streamed answers and words its failures. The
 * account tests share one pattern: script the fixture's fake server, make the call, then inspect
 * the result and the requests the server recorded. Queued replies are used up first, and after
 * them the fake answers from its standing reply and balance. Recorded requests pile up until
 * clear_requests(), so a test that counts them again clears them first. Own-key calls go to a
 * recording client or a raw streaming server instead.
 */
#include "fakes/account_fixture.h"
#include "core/net/credits.h"
#include "core/net/llm_client.h"
#include "core/app/log_capture.h"
#include "support/threaded_tcp_server.h"

#include <QSettings>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;
using nlohmann::json;

namespace {

const json kMessages = json::array({{{"role", "system"}, {"content", "Be brief."}},
                                    {{"role", "user"}, {"content", "Hi"}}});

// Records calls and answers them from a script, for addresses the tests cannot reach.
class RecordingHttp : public IHttpClient {
public:
    // The call is recorded before it is answered, so a call given a failing answer still counts.
    // The same answer goes out each time until the test assigns another.
    HttpResult send(const HttpCall &call) override {
        calls.push_back(call);
        return answer;
    }
    std::vector<HttpCall> calls;
    // Starts as a success holding an empty reply, so a test can fill in status and body through
    // the arrow operator, or replace the whole value with fail(...) to play a transport error.
    HttpResult answer = HttpReply{};
};

// The body need not be JSON: some tests pass plain text to reach the client's handling of
// unparsable errors.
HttpResponse error_response(int status, const QByteArray &body) { return HttpResponse::json(status, body); }

} // namespace

class LlmRegistryTest : public AccountFixture {};

// Signing in changes the key alone: provider, addresses and model are already filled in while
// signed out, so is_ready() turns on the session.
TEST_F(LlmRegistryTest, SimpleModeUsesTheAccountProxy) {
    LLMConfig c = active_llm();
    EXPECT_EQ(c.provider_id, QUIVOLT_ID);
    EXPECT_EQ(c.base_url, fake.ai_base_url());
    EXPECT_EQ(c.chat_url, fake.ai_base_url() + "/chat/completions");
    EXPECT_EQ(c.model, "deepseek/deepseek-v4-flash");
    EXPECT_FALSE(c.is_ready());  // signed out: no key
    EXPECT_TRUE(llm_on_credits_meter());

    store->put("refresh_token", fake.issue_refresh());
    write_session({{"keyring", true}});  // signed in, no access token cached
    set_account_client(client = make_client(fake.base_url()));
    c = active_llm();
    // The key is a placeholder for the session, not a token. This lets the config count as ready
    // with no access token fetched yet; chat_completion puts a real one on the request.
    EXPECT_EQ(c.api_key, SESSION_MARKER);
    EXPECT_TRUE(c.is_ready());
}

TEST_F(LlmRegistryTest, AdvancedModeResolvesProviderKeyAndModel) {
    set_advanced_mode(true);
    // With advanced mode on, an empty id, "quivolt" and an unknown id all fall back to OpenRouter,
    // so a leftover setting cannot select the account proxy.
    for (const char *id : {"", "quivolt", "not-a-provider"}) {
        QSettings().setValue("llm_provider", id);
        EXPECT_EQ(active_provider_id(), OPENROUTER_ID) << id;
    }
    // The spaces are deliberate: the stored id has to be trimmed before it is looked up.
    QSettings().setValue("llm_provider", " nanogpt ");
    ASSERT_TRUE(set_secret("nanogpt_key", "nano-key").ok());
    LLMConfig c = active_llm();
    EXPECT_EQ(c.provider_id, NANOGPT_ID);
    EXPECT_EQ(c.api_key, "nano-key");
    // No nanogpt_model is stored yet, so this is the provider's default. Storing one below
    // overrides it; settings and secrets are both named after the provider id.
    EXPECT_EQ(c.model, "gpt-4o-mini");
    EXPECT_FALSE(llm_on_credits_meter());
    QSettings().setValue("nanogpt_model", "other/model");
    EXPECT_EQ(active_model(), "other/model");

    QSettings().setValue("llm_provider", "custom");
    // The trailing slash must not be doubled when the chat path is appended.
    QSettings().setValue("llm_custom_base_url", "http://127.0.0.1:9/v1/");
    QSettings().setValue("llm_custom_name", "My box");
    c = active_llm();
    EXPECT_EQ(c.provider_name, "My box");
    EXPECT_EQ(c.chat_url, "http://127.0.0.1:9/v1/chat/completions");
    EXPECT_FALSE(c.is_ready());  // custom has no default model

    std::vector<QString> ids;
    for (const auto &p : byok_providers()) ids.push_back(p.id);
    // The order is part of the check, and the account's own provider must not be listed among
    // those that take a user's key.
    EXPECT_EQ(ids, (std::vector<QString>{"openrouter", "nanogpt", "custom"}));
    EXPECT_EQ(get_provider("").id, OPENROUTER_ID);
    EXPECT_EQ(get_provider("openrouter").key_name(), "openrouter_key");
}

// An empty root stays empty instead of becoming a bare path, and an address that already ends in
// the chat path does not get it twice, so applying chat_url to its own result changes nothing.
TEST(LlmChatUrl, NormalisesApiRoots) {
    const std::pair<QString, QString> cases[] = {
        {"", ""},
        {"https://x.test/v1", "https://x.test/v1/chat/completions"},
        {"https://x.test/v1/", "https://x.test/v1/chat/completions"},
        {"https://x.test/v1/chat/completions/", "https://x.test/v1/chat/completions"},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(chat_url(in), out) << in.toStdString();
}

class ChatClientTest : public AccountFixture {
protected:
    // The base address is what makes a call an account call: with it, chat_completion uses the
    // session and the key argument does not matter, which is why tests pass "", "ignored" or the
    // marker. With no base address the call goes to OpenRouter and needs a key.
    ChatOptions proxy() {
        ChatOptions o;
        o.base_url = fake.ai_base_url();
        return o;
    }
    static json schema() { return {{"name", "roles"}, {"schema", {{"type", "object"}}}, {"strict", true}}; }
};

// A non-empty key must not stand in for a session: the call fails before anything reaches the
// server.
TEST_F(ChatClientTest, SignedOutAccountCallAsksToSignInWithoutARequest) {
    const ChatResult r = chat_completion("ignored", "m", kMessages, proxy());
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Sign in to your Quivolt account (Settings → Account) to use Quivolt AI, or pick another "
                       "provider in Settings → AI.");
    EXPECT_TRUE(fake.server().requests().empty());
}

TEST_F(ChatClientTest, AccountCallSendsAFreshTokenAndUpdatesTheBalance) {
    store->put("refresh_token", fake.issue_refresh());
    write_session({{"keyring", true}});  // signed in, no access token cached
    fake.set_balance(10);
    fake.set_chat_reply("All good");
    const ChatResult r = chat_completion(SESSION_MARKER, "m", kMessages, proxy());
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(*r, "All good");
    const auto calls = fake.server().requests_to("/ai/v1/chat/completions");
    ASSERT_EQ(calls.size(), 1u);
    // The marker given as the key must not go out as it is; the request has to carry a token the
    // fake accepts, obtained through the stored refresh token.
    EXPECT_TRUE(fake.authorized(calls[0]));
    // The balance was 10 and one call was answered, so the cached figure must have moved to 9
    // without the test asking for an update.
    EXPECT_EQ(cached_balance(), 9);
}

TEST_F(ChatClientTest, SchemaRejectionFallsBackToJsonObjectExactlyOnce) {
    sign_in_with();
    // Just one rejection is queued, so the second attempt gets the fake's normal reply.
    fake.queue_chat_response(error_response(400, R"({"error":{"message":"response_format json_schema unsupported"}})"));
    ChatOptions o = proxy();
    o.json_schema = schema();
    o.temperature = 0.2;
    o.max_tokens = 50;
    ChatResult r = chat_completion("", "m", kMessages, o);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    auto bodies = fake.chat_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    // The first attempt asks for the strict schema, the second for any JSON object. A caller that
    // set json_schema can therefore get an answer the service never checked against it.
    EXPECT_EQ(bodies[0]["response_format"], (json{{"type", "json_schema"}, {"json_schema", schema()}}));
    EXPECT_EQ(bodies[1]["response_format"], (json{{"type", "json_object"}}));
    // The parsed bodies sort their keys; the order on the wire is checked on the raw body.
    const QByteArray raw = fake.server().requests_to("/ai/v1/chat/completions")[0].body;
    EXPECT_LT(raw.indexOf("\"model\""), raw.indexOf("\"messages\""));
    EXPECT_LT(raw.indexOf("\"messages\""), raw.indexOf("\"response_format\""));
    EXPECT_LT(raw.indexOf("\"response_format\""), raw.indexOf("\"temperature\""));
    EXPECT_LT(raw.indexOf("\"temperature\""), raw.indexOf("\"max_tokens\""));
    // The response-healing plugin goes with OpenRouter calls, tested further down; a request to
    // the proxy must leave it out.
    EXPECT_EQ(raw.indexOf("\"plugins\""), -1);

    // A second rejection is not retried again.
    fake.server().clear_requests();
    // The two rejections differ in wording so that the error shows which one is reported: the
    // last.
    fake.queue_chat_response(error_response(400, R"({"error":{"message":"response_format bad"}})"));
    fake.queue_chat_response(error_response(400, R"({"error":{"message":"response_format still bad"}})"));
    r = chat_completion("", "m", kMessages, o);
    EXPECT_EQ(r.error(), "LLM API error (400): response_format still bad");
    EXPECT_EQ(fake.chat_bodies().size(), 2u);

    // An explicit response format is never replaced.
    fake.server().clear_requests();
    fake.queue_chat_response(error_response(400, R"({"error":{"message":"response_format bad"}})"));
    // json_schema is still set in the same options, so this also shows that an explicit
    // response_format wins over it. One request and the first error prove there was no fallback.
    o.response_format = json{{"type", "text"}};
    r = chat_completion("", "m", kMessages, o);
    EXPECT_EQ(r.error(), "LLM API error (400): response_format bad");
    bodies = fake.chat_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["response_format"], (json{{"type", "text"}}));
}

TEST_F(ChatClientTest, AccountErrorsMapToSessionAndCreditTexts) {
    sign_in_with();
    // Expired token: one forced refresh, then the retry succeeds.
    fake.expire_access_tokens();
    ChatResult r = chat_completion("", "m", kMessages, proxy());
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    // Two requests for one call: the rejected one with the old token and the repeat with the new
    // one.
    EXPECT_EQ(fake.server().requests_to("/ai/v1/chat/completions").size(), 2u);

    fake.server().clear_requests();
    // Two 401s are needed: the first is spent on the forced refresh, and the second, coming after
    // it, is what ends the session. With just one queued, the repeat would succeed.
    fake.queue_chat_response(error_response(401, "{}"));
    fake.queue_chat_response(error_response(401, "{}"));
    r = chat_completion("", "m", kMessages, proxy());
    EXPECT_EQ(r.error(), "Your Quivolt session has expired. Please sign in again in Settings → Account.");
    EXPECT_EQ(fake.server().requests_to("/ai/v1/chat/completions").size(), 2u);

    // Nothing is queued here; the refusal comes from the fake's own empty balance.
    fake.set_balance(0);
    r = chat_completion("", "m", kMessages, proxy());
    EXPECT_EQ(r.error(), INSUFFICIENT_CREDITS_MSG);
    EXPECT_TRUE(INSUFFICIENT_CREDITS_MSG.startsWith("You're out of Quivolt AI credits - top up at "));

    // The message is taken from error.message where there is one. Otherwise the body is shown as
    // it came, as with {"error":"flat"}, where error is a string and has no message inside.
    const std::pair<QByteArray, QString> errors[] = {
        {R"({"error":{"message":"boom"}})", "LLM API error (500): boom"},
        {"plain failure text", "LLM API error (500): plain failure text"},
        {R"({"error":"flat"})", R"(LLM API error (500): {"error":"flat"})"},
    };
    for (const auto &[body, text] : errors) {
        fake.queue_chat_response(error_response(500, body));
        EXPECT_EQ(chat_completion("", "m", kMessages, proxy()).error(), text);
    }
    // Status 200 does not make an answer: a missing choice and an empty text are failures too,
    // each with its own wording.
    fake.queue_chat_response(HttpResponse::json(200, R"({"choices":[]})"));
    EXPECT_EQ(chat_completion("", "m", kMessages, proxy()).error(), "Empty choices in LLM response");
    fake.queue_chat_response(HttpResponse::json(200, R"({"choices":[{"message":{"content":""}}]})"));
    EXPECT_EQ(chat_completion("", "m", kMessages, proxy()).error(), "Empty response from LLM");
}

TEST_F(ChatClientTest, StreamsServerSentEventsToTheCallback) {
    sign_in_with();
    HttpResponse sse = HttpResponse::text(200, {}, "text/event-stream");
    // Covers what the line reader must cope with: comments, CRLF endings, "data:" with no space
    // after it, other fields, and data that is not JSON. The chunk ending in "da" and the next
    // starting with "ta: " form one line, so lines have to be joined across reads. Text after
    // [DONE] must be ignored.
    sse.chunks = {
        ": comment line\n\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n\r\n",
        "data: not json\n\n",
        "event: ping\n",
        "data:{\"choices\":[{\"delta\":{\"content\":\"lo, \"}}]}\n\nda",  // a line split across chunks
        "ta: {\"choices\":[{\"delta\":{\"content\":\"w\\u00f6rld\"}}]}\n\n",
        "data: {\"choices\":[{\"delta\":{}}]}\n\n",
        "data: {\"usage\":{}}\n\n",
        "data: [DONE]\n\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"after done\"}}]}\n\n",
    };
    fake.queue_chat_response(sse);
    std::vector<QString> pieces;
    ChatOptions o = proxy();
    o.token_callback = [&](const QString &p) { pieces.push_back(p); };
    ChatResult r = chat_completion("", "m", kMessages, o);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(*r, QString::fromUtf8("Hello, wörld"));
    // Three pieces from ten chunks: an empty delta and a usage record must not call the callback
    // with an empty string.
    EXPECT_EQ(pieces, (std::vector<QString>{"Hel", "lo, ", QString::fromUtf8("wörld")}));
    EXPECT_EQ(fake.chat_bodies().at(0)["stream"], true);

    // The streamed path has the schema fallback too.
    fake.server().clear_requests();
    // The callback appends to this same vector, so pieces of the first answer would otherwise mix
    // with the second.
    pieces.clear();
    fake.set_chat_reply("one two");
    fake.queue_chat_response(error_response(400, "json_schema is not supported"));
    o.json_schema = schema();
    r = chat_completion("", "m", kMessages, o);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(*r, "one two");
    // The rejected first attempt leaves no pieces behind, so the caller sees the text of the retry
    // alone.
    EXPECT_EQ(pieces, (std::vector<QString>{"one", " two"}));
    const auto bodies = fake.chat_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1]["response_format"], (json{{"type", "json_object"}}));
}

TEST_F(ChatClientTest, OwnKeyProvidersGetTheKeyOnlyOverSafeAddresses) {
    // The test keeps its own pointer to the client it installs, to read the calls and change the
    // answer between them.
    auto http = std::make_shared<RecordingHttp>();
    http->answer->status = 200;
    http->answer->body = R"({"choices":[{"message":{"content":"ok"}}]})";
    set_http_client(http);

    // No base address: OpenRouter, with the response-healing plugin.
    ChatResult r = chat_completion("or-key", "m", kMessages);
    EXPECT_EQ(r.value_or(QString()), "ok");
    ASSERT_EQ(http->calls.size(), 1u);
    EXPECT_EQ(http->calls[0].url, "https://openrouter.ai/api/v1/chat/completions");
    EXPECT_EQ(json::parse(http->calls[0].body.toStdString())["plugins"],
              json::parse(R"([{"id":"response-healing"}])"));
    bool auth_ok = false;
    for (const auto &[k, v] : http->calls[0].headers) auth_ok |= (k == "Authorization" && v == "Bearer or-key");
    EXPECT_TRUE(auth_ok);

    // An empty key is refused locally for an own-key provider; the count of calls below covers
    // this case as well.
    EXPECT_EQ(chat_completion("", "m", kMessages).error(), "LLM API key not configured");
    ChatOptions plain;
    plain.base_url = "http://llm.example.test/v1";
    r = chat_completion("secret-key", "m", kMessages, plain);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.ok());
    // Still the one call from the start of the test, so the key never left for the plain http
    // address.
    EXPECT_EQ(http->calls.size(), 1u);  // nothing sent

    // The client tells a timeout from other transport failures and gives it a fixed text; the
    // others keep their own words behind "Network error: ".
    http->answer = fail(http_timeout_text(120'000));
    EXPECT_EQ(chat_completion("k", "m", kMessages).error(), "Request timed out. Please try again.");
    http->answer = fail("Connection refused");
    EXPECT_EQ(chat_completion("k", "m", kMessages).error(), "Network error: Connection refused");
    // Takes the recorder out again so that it does not go on answering calls after this test.
    set_http_client(nullptr);
}

// The cap holds whether the answer comes in step with the reader or floods
// in from a peer faster than it: the pieces up to the cap reach the callback,
// the call ends with the cap's text and the abandoned stream is logged once.
TEST_F(ChatClientTest, AStreamedAnswerOverItsCapEndsTheCall) {
    sign_in_with();
    const std::string piece(64 * 1024, 'x');
    // The extra brace level around delta makes choices an array of one object, the shape the
    // reader expects.
    const QByteArray event =
        "data: " + QByteArray::fromStdString(json{{"choices", {{{"delta", {{"content", piece}}}}}}}.dump()) + "\n\n";
    // The raw server gets ready-made bytes, so the chunk framing is done by hand: size in hex,
    // data, line end. The event has 65536 characters of text and 46 bytes around it, 65582 in all,
    // so the size line reads 1002e.
    const QByteArray chunk = QByteArray::number(event.size(), 16) + "\r\n" + event + "\r\n";
    EndlessHttpServer flood("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
                            chunk, true);
    for (const bool flooding : {false, true}) {
        SCOPED_TRACE(flooding ? "a peer flooding the reader" : "a scripted answer");
        ChatOptions o = proxy();
        QString key;
        if (flooding) {
            o.base_url = flood.url() + "v1";
            key = "k";
        } else {
            HttpResponse sse = HttpResponse::text(200, {}, "text/event-stream");
            // The <= sends one piece more than fits, so the script always passes the cap. With a
            // cap of 131072, for example, it would queue three pieces of 65536, 196608 characters
            // in all.
            for (qsizetype sent = 0; sent <= MAX_STREAMED_ANSWER_CHARS; sent += qsizetype(piece.size()))
                sse.chunks.push_back(event);
            fake.queue_chat_response(sse);
        }
        o.timeout_s = 20;  // far longer than the test: the cap must end the call
        qsizetype seen = 0;
        o.token_callback = [&](const QString &t) { seen += t.size(); };
        // Made anew for each round and before the call, so the count below covers this call's log
        // lines alone.
        LogCapture log;
        const ChatResult r = chat_completion(key, "m", kMessages, o);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(),
                  QStringLiteral("The AI service's streamed answer grew past %1 characters; the answer was abandoned.")
                      .arg(MAX_STREAMED_ANSWER_CHARS));
        EXPECT_EQ(seen, MAX_STREAMED_ANSWER_CHARS);  // every piece up to the cap, none past it
        EXPECT_EQ(log.lines().filter("stream abandoned").size(), 1) << log.text().left(2000).toStdString();
    }
}

// A stream that stops before its "[DONE]" is a cut-off answer, never the
// pieces that came: whether its HTTP body ended properly or the peer closed
// the connection mid-stream (which Qt may report as the body's end).
TEST_F(ChatClientTest, AStreamedAnswerWithoutItsEndMarkerIsCutOff) {
    sign_in_with();
    const QByteArray event = "data: {\"choices\":[{\"delta\":{\"content\":\"" + QByteArray(1000, 'x') + "\"}}]}\n\n";
    // Each event is 1000 characters plus 46 bytes around them, 1046 in all, so its size line reads
    // 416.
    const QByteArray chunk = QByteArray::number(event.size(), 16) + "\r\n" + event + "\r\n";
    // The repeated block holds neither a zero-size chunk nor a [DONE] event, so nothing in it
    // marks an end to the HTTP body or to the answer.
    EndlessHttpServer cut("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
                          chunk.repeated(64), true, {}, 2LL * 1024 * 1024);
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "connection closed mid-stream" : "body ended without the marker");
        ChatOptions o = proxy();
        QString key;
        if (closed) {
            o.base_url = cut.url() + "v1";
            key = "k";
        } else {
            HttpResponse sse = HttpResponse::text(200, {}, "text/event-stream");
            // The last chunk stops inside a JSON string with no newline, so a half line is still
            // waiting when the body ends. It must neither be parsed nor hide the missing marker.
            sse.chunks = {event, event, "data: {\"choices\":[{\"delta\":{\"content\":\"ab"};
            fake.queue_chat_response(sse);
        }
        o.timeout_s = 20;
        qsizetype seen = 0;
        o.token_callback = [&](const QString &t) { seen += t.size(); };
        const ChatResult r = chat_completion(key, "m", kMessages, o);
        // A success has no error text to read below, and continuing instead of asserting lets the
        // other case run too.
        if (r.ok()) {
            ADD_FAILURE() << "taken as whole after " << seen << " characters";
            continue;
        }
        // Qt reports a close mid-body as an error or as the body's end, by timing.
        EXPECT_TRUE(r.error().contains("cut off")) << r.error().toStdString();
        // Pieces reach the callback before the cut is known, so a caller that shows them as they
        // come has to be ready for the call to fail afterwards.
        EXPECT_GT(seen, 0);
    }
}

TEST_F(ChatClientTest, AStreamedLineOverTheCapEndsTheCall) {
    sign_in_with();
    HttpResponse sse = HttpResponse::text(200, {}, "text/event-stream");
    // The second chunk is six bytes over the limit by itself and has no newline, and the third
    // does not end the line either. The limit must therefore apply to a line still being
    // collected, not just to finished ones.
    sse.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n",
                  "data: " + QByteArray(MAX_SSE_LINE_BYTES, 'x'), "more without a newline"};
    fake.queue_chat_response(sse);
    ChatOptions o = proxy();
    // The callback does nothing but is still needed, since setting one is what asks for a streamed
    // answer.
    o.token_callback = [](const QString &) {};
    const ChatResult r = chat_completion("", "m", kMessages, o);
    ASSERT_FALSE(r.ok());
    // The limit is written out here, not built from MAX_SSE_LINE_BYTES, so a change to the
    // constant has to be repeated in this text.
    EXPECT_TRUE(r.error().contains("longer than 1048576 bytes")) << r.error().toStdString();
}
