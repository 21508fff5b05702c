#include "core/app/redaction.h"
#include "support/temp_env.h"

using namespace qv;

namespace {

TEST(Redaction, SettingsRule) {
    const QString shape60(60, 'A');
    const QString path60 = "/mnt/media/" + QString(49, 'p');
    struct Case {
        const char *key;
        QVariant value;
        bool secret;
    };
    const Case cases[] = {
        {"openrouter_key", "short", true},
        {"ui/Access_Level", 3, true},
        {"some_setting", shape60, true},          // shape: long, no space or slash
        {"project_root", path60, false},          // a long path is not a token
        {"window_title", QString(60, 'a') + " b", false},
        {"midi_channel", "7", false},
        {"exactly_48", QString(48, 'z'), false},
    };
    for (const Case &c : cases) EXPECT_EQ(looks_secret(c.key, c.value), c.secret) << c.key;
    EXPECT_EQ(secret_markers().size(), 10);
}

class RedactTextTest : public qv::test::TempEnvTest {};

TEST_F(RedactTextTest, TokensInFreeText) {
    const std::pair<QString, QString> cases[] = {
        {"GET https://api.example.com/v1/x?access_token=abc123&page=2",
         "GET https://api.example.com/v1/x?access_token=<redacted>&page=2"},
        // A credential header hides its whole value, whatever the scheme; every cookie pair too.
        {"Authorization: Bearer eyJhbGciOi.eyJzdWIiOiIx.sig_part-9", "Authorization: <redacted>"},
        {"Authorization: Token 9f8e7d6c5b4a", "Authorization: <redacted>"},
        {"proxy-authorization: Basic dXNlcjpwYXNz", "proxy-authorization: <redacted>"},
        {"X-Api-Key: abcdefghijklmnop", "X-Api-Key: <redacted>"},
        {"x-goog-upload-token:abcdefgh\nnext", "x-goog-upload-token:<redacted>\nnext"},
        {"Cookie: SID=abc123xyz; HSID=AYQEVnDKrdst9", "Cookie: <redacted>"},
        {"Set-Cookie: SID=abc123xyz; Path=/; HttpOnly", "Set-Cookie: <redacted>"},
        {R"(headers {"Authorization: Token 9f8e7d6c5b4a", "Accept: */*"})",
         R"(headers {"Authorization: <redacted>", "Accept: */*"})"},
        {"authorization=Bearer%20abcdef123456", "authorization=<redacted>"},
        {"Bearer abcdef123456 sent", "Bearer <redacted> sent"},
        {"key sk-or-v1-0123456789abcdefABCDEF rejected", "key <redacted> rejected"},
        {R"({"refresh_token": "1//0gAbCdEf-ghij"})", R"({"refresh_token": "<redacted>"})"},
        {"login failed: password=hunter2 user=bob", "login failed: password=<redacted> user=bob"},
        {"api_key: 9f8e7d6c5b4a returned 401", "api_key: <redacted> returned 401"},
        {"opaque Zx9QmK2vLp8RtY4wNc7BhJ3dFs6GaE1u end", "opaque <redacted> end"},
        // A value runs to its closing quote, or to the end of its parameter.
        {"password=correct horse battery staple", "password=<redacted>"},
        {"retry with password=correct horse battery staple\nnext line", "retry with password=<redacted>\nnext line"},
        {"cookie: theme=dark; session=abc 123; lang=en", "cookie: <redacted>"},
        {"jar theme=dark; session=abc 123; lang=en", "jar theme=dark; session=<redacted>; lang=en"},
        {R"({"password":"Tr0ub4dor&3xyz"})", R"({"password":"<redacted>"})"},
        {R"({"password": "Tr0ub\"4dor, (&3) xyz", "user": "bob"})", R"({"password": "<redacted>", "user": "bob"})"},
        // JSON quoted inside a log line.
        {R"(body={\"password\":\"Tr0ub4dor&3xyz\"})", R"(body={\"password\":\"<redacted>\"})"},
        {R"(sent {\"api_key\": \"a b\", \"user\": \"bob\"})", R"(sent {\"api_key\": \"<redacted>\", \"user\": \"bob\"})"},
        {"set api_key='a b&c' ok", "set api_key='<redacted>' ok"},
        {"GET https://s.example/b?sv=2020&sig=Zx9%2BQmK2vLp8%3D&se=2030 200",
         "GET https://s.example/b?sv=2020&sig=<redacted>&se=2030 200"},
        {"PUT https://storage.example/o?X-Goog-Date=20240101&X-Goog-Signature=7a3f9c0e4b2d81f6a5c3e9d7b1f0a2c4 done",
         "PUT https://storage.example/o?X-Goog-Date=20240101&X-Goog-Signature=<redacted> done"},
        {"open \"https://x.example/cb?token=abc123\" in the browser",
         "open \"https://x.example/cb?token=<redacted>\" in the browser"},
        // The password of a URL's user part, and a few more key names.
        {"fetch https://bob:Hunter2Secret99@example.com/api failed", "fetch https://bob:<redacted>@example.com/api failed"},
        {"proxy socks5://me:p4ss@127.0.0.1:1080", "proxy socks5://me:<redacted>@127.0.0.1:1080"},
        {"get https://bob:p@ssw0rd@host/ ok", "get https://bob:<redacted>@host/ ok"},
        {"get https://bob:p@ss@host?x=1 and mail a@b.c", "get https://bob:<redacted>@host?x=1 and mail a@b.c"},
        {"pw: hunter2hunter2", "pw: <redacted>"},
        {"db_pw=letmein", "db_pw=<redacted>"},
        // Readable text stays.
        {"https://example.com:8080/path?page=2 ok", "https://example.com:8080/path?page=2 ok"},
        {"mailto:bob@example.com", "mailto:bob@example.com"},
        {"design=flat signal=-3dB pwm=40 sigma=0.2", "design=flat signal=-3dB pwm=40 sigma=0.2"},
        {"session: started", "session: started"},
        {"crumb: account.session_expired | refresh token rejected - signed out",
         "crumb: account.session_expired | refresh token rejected - signed out"},
        {"stem sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 ok",
         "stem sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 ok"},
        {"install 32f97216a2c1499d97ddf9f1f21735c8", "install 32f97216a2c1499d97ddf9f1f21735c8"},
        {"My_Song_Title_2024_Live_At_The_Arena_Remastered",
         "My_Song_Title_2024_Live_At_The_Arena_Remastered"},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(redact_text(in), out) << in.toStdString();
}

TEST_F(RedactTextTest, HomeFolderBecomesTilde) {
    const QString h = home();
    EXPECT_EQ(redact_text("open " + h + "/Music/a.wav failed"), "open ~/Music/a.wav failed");
    EXPECT_EQ(redact_text("cwd " + h), "cwd ~");
    // A sibling folder that merely starts with the same text is left alone.
    EXPECT_EQ(redact_text(h + "x/file"), h + "x/file");
}

TEST_F(RedactTextTest, JsonStringsOnly) {
    ojson doc = ojson::parse(R"({"cat":"net","msg":"GET /x?token=abc123","n":3,"list":["Bearer abcdef123456"]})");
    const ojson out = redact_json(doc);
    EXPECT_EQ(out["msg"], "GET /x?token=<redacted>");
    EXPECT_EQ(out["n"], 3);
    EXPECT_EQ(out["list"][0], "Bearer <redacted>");
    EXPECT_EQ(out.begin().key(), "cat") << "key order kept";
}

} // namespace
