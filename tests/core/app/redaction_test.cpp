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
        {"Authorization: Bearer eyJhbGciOi.eyJzdWIiOiIx.sig_part-9",
         "Authorization: Bearer <redacted>"},
        {"key sk-or-v1-0123456789abcdefABCDEF rejected", "key <redacted> rejected"},
        {R"({"refresh_token": "1//0gAbCdEf-ghij"})", R"({"refresh_token": "<redacted>"})"},
        {"login failed: password=hunter2 user=bob", "login failed: password=<redacted> user=bob"},
        {"api_key: 9f8e7d6c5b4a returned 401", "api_key: <redacted> returned 401"},
        {"opaque Zx9QmK2vLp8RtY4wNc7BhJ3dFs6GaE1u end", "opaque <redacted> end"},
        // Readable text stays.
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
