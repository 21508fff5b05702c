/*
 * Checks how a separation backend is chosen from the wanted mode, the installed engine and the
 * signed-in account. The stored mode is tested first, since the choice falls back on it when no
 * mode is given. A table then runs the choice through combinations of these inputs, rebuilding the
 * engine folder, the session and the setting for each row so that no row depends on the one
 * before.
 */
#include "core/components/components.h"
#include "core/separation/separator.h"
#include "fakes/account_fixture.h"
#include "fakes/fake_package_index.h"

#include <QSettings>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

const QString kSignInReason =
    "Sign in to your Quivolt account (Settings → Account) to use cloud separation with credits.";
const QString kEngineReason =
    "On-device splitting needs the Demucs engine - a one-time download the app offers when you split a song. "
    "Cloud splitting works with no download.";

class SeparatorChoiceTest : public AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        clear_component_search_path();
    }
    void TearDown() override {
        clear_component_search_path();
        AccountFixture::TearDown();
    }
};

} // namespace

TEST(SeparationResultTest, OrderedPathsFollowTheStemListAndSkipAbsentStems) {
    SeparationResult r;
    r.stems = {{"drums", "/out/drums.wav"}, {"vocals", "/out/vocals.wav"}};
    EXPECT_EQ(r.ordered_paths(), (QStringList{"/out/vocals.wav", "/out/drums.wav"}));
    EXPECT_EQ(STEMS_6.join(","), "vocals,drums,bass,guitar,piano,other");
}

TEST_F(SeparatorChoiceTest, StoredModeIsLocalOrCloud) {
    EXPECT_EQ(separation_mode(), "local");
    // Matching is exact, so "Cloud" with a capital reads as local. "LOCAL" gives local too, but as
    // the fallback and not as a match.
    for (const char *stored : {"", "gpu", "LOCAL", "Cloud"}) {
        QSettings().setValue(SEPARATION_MODE_SETTING, stored);
        EXPECT_EQ(separation_mode(), "local") << stored;
        EXPECT_EQ(QSettings().value(SEPARATION_MODE_SETTING).toString(), stored) << "a stray value is not rewritten";
    }
    set_separation_mode("cloud");
    EXPECT_EQ(separation_mode(), "cloud");
    set_separation_mode("gpu");
    EXPECT_EQ(QSettings().value(SEPARATION_MODE_SETTING).toString(), "cloud") << "an unknown mode is not stored";
    set_separation_mode("local");
    EXPECT_EQ(separation_mode(), "local");
}

TEST_F(SeparatorChoiceTest, BackendChoiceFallsBackSilentlyAndNamesThePreferredReason) {
    struct Case {
        const char *mode;  // nullptr: the stored mode
        const char *stored;
        bool engine;
        bool signed_in;
        const char *backend;  // nullptr: none
        QString reason;
    };
    // The reason is empty whenever a backend is found, even the one not asked for. With neither
    // usable it speaks for the preferred one: cloud with no engine and no account gives the
    // sign-in text, local gives the engine text.
    const std::vector<Case> cases = {
        {"local", "", false, true, "cloud", ""},
        {"cloud", "", true, false, "local", ""},
        {"cloud", "", false, false, nullptr, kSignInReason},
        {"local", "", false, false, nullptr, kEngineReason},
        {"cloud", "", true, true, "cloud", ""},
        {"local", "", true, true, "local", ""},
        {nullptr, "cloud", true, true, "cloud", ""},
        {nullptr, "cloud", false, false, nullptr, kSignInReason},
        {nullptr, "", true, true, "local", ""},
        // An unknown word prefers the free engine, as the stored mode reads it.
        {"gpu", "", true, true, "local", ""},
        {"LOCAL", "", true, true, "local", ""},
        {"gpu", "", false, false, nullptr, kEngineReason},
        {"gpu", "", false, true, "cloud", ""},
    };
    for (const Case &c : cases) {
        const std::string label = std::string(c.mode ? c.mode : "(stored)") + " stored=" + c.stored +
                                  " engine=" + (c.engine ? "1" : "0") + " signed_in=" + (c.signed_in ? "1" : "0");
        // Starting each row without an engine makes the order of the rows irrelevant.
        QDir(ml_engine::engine_dir()).removeRecursively();
        if (c.engine) {
            ASSERT_TRUE(install_test_engine()) << label;
        }
        if (c.signed_in) {
            sign_in_with();
        } else {
            (void)store->remove("refresh_token");
            // Signing out takes three steps: the stored token, the session file, and a new client,
            // so that nothing an earlier row left in the old client object counts as a session.
            QFile::remove(client->session_path());
            set_account_client(client = make_client(fake.base_url()));
        }
        QSettings().setValue(SEPARATION_MODE_SETTING, c.stored);

        // An empty mode asks for the stored one, which is why the setting is written first.
        const SeparatorChoice choice = get_separator(c.mode ? c.mode : "");
        if (c.backend) {
            ASSERT_TRUE(choice.separator) << label << ": " << choice.reason.toStdString();
            EXPECT_EQ(choice.separator->backend(), c.backend) << label;
            EXPECT_EQ(choice.separator->model(), QString(c.backend) == "local" ? "htdemucs_6s" : "htdemucs") << label;
        } else {
            EXPECT_FALSE(choice.separator) << label;
        }
        EXPECT_EQ(choice.reason, c.reason) << label;
        // separation_available() takes no mode, so it is compared only in the rows that use the
        // stored one.
        if (!c.mode) {
            EXPECT_EQ(separation_available(), c.backend != nullptr) << label;
        }
    }
}
