/*
 * Checks the texts and decisions behind the import choice: whether the cloud button is enabled and
 * why, how the local engine and a detected click are described, and which backend a choice needs.
 * The functions are called directly with plain values, row by row.
 */
#include "core/separation/import_choice.h"
#include "core/separation/separator.h"

#include <gtest/gtest.h>

using namespace qv;

// The checks run in a fixed order: sign-in, then length, then credits. The first row fails all
// three and shows only the sign-in text.
TEST(ImportChoice, CloudButtonSaysWhyItCanOrCannotRun) {
    const std::optional<qint64> none;
    const struct {
        bool signed_in;
        double duration_s;
        int cap;
        std::optional<qint64> est, balance;
        QString detail;
        bool enabled;
    } cases[] = {
        {false, 1300, 1200, 12, 5, "sign in (Settings → Account) to use credits", false},
        {true, 1260, 1200, 12, 50, "song is 21.0 min - over the 20-minute cloud cap", false},
        // Just over the cap reads over it: minutes rounded up.
        {true, 1201, 1200, none, none, "song is 20.1 min - over the 20-minute cloud cap", false},
        {true, 95, 90, none, none, "song is 1.6 min - over the 1-minute cloud cap", false},
        {true, 1200, 1200, none, none, "fast GPU, uses Quivolt AI credits", true},
        {true, 0, 60, none, none, "fast GPU, uses Quivolt AI credits", true},
        {true, 300, 1200, 12, 5, "about 12 credits - you have 5", false},
        {true, 300, 1200, 1, 0, "about 1 credit - you have 0", false},
        {true, 300, 1200, 1, 40, "fast GPU, about 1 credit - you have 40", true},
        {true, 300, 1200, 12, none, "fast GPU, about 12 credits", true},
        {true, 300, 1200, none, 40, "fast GPU, uses Quivolt AI credits", true},
    };
    for (const auto &c : cases) {
        const CloudBackendState s = cloud_backend_state(c.signed_in, c.duration_s, c.cap, c.est, c.balance);
        EXPECT_EQ(s.detail, c.detail);
        EXPECT_EQ(s.enabled, c.enabled) << c.detail.toStdString();
    }
}

TEST(ImportChoice, LocalDetailAndClickSentence) {
    EXPECT_EQ(local_backend_detail(true, "~1 GB"), "engine installed - free, offline");
    EXPECT_EQ(local_backend_detail(false, "~3 GB"), "one-time ~3 GB engine download, then free");
    EXPECT_EQ(click_hint_sentence("right", 0.6), " A click was detected in the right channel (likely).");
    // At 0.75 the "(likely)" is dropped, while 0.6 keeps it. Without a channel there is no
    // sentence, however high the confidence.
    EXPECT_EQ(click_hint_sentence("left", 0.75), " A click was detected in the left channel.");
    EXPECT_EQ(click_hint_sentence("", 0.9), "");
}

// Only a choice that splits stems names a backend to store or install.
TEST(ImportChoice, OnlyStemSplitsNameABackend) {
    // also_split matters only for CLICK_SPLIT, which then takes its backend from mode. The two
    // stem modes name themselves even when it is false, and OPEN_ONLY names none even when it is
    // true.
    const struct {
        QString choice;
        bool also_split;
        QString mode;
        std::optional<QString> backend;
    } cases[] = {
        {MODE_LOCAL, false, MODE_LOCAL, QString(MODE_LOCAL)},
        {MODE_CLOUD, true, MODE_CLOUD, QString(MODE_CLOUD)},
        {CLICK_SPLIT, true, MODE_CLOUD, QString(MODE_CLOUD)},
        {CLICK_SPLIT, false, MODE_CLOUD, std::nullopt},
        {OPEN_ONLY, true, MODE_LOCAL, std::nullopt},
        {"", false, MODE_LOCAL, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(import_stem_backend(c.choice, c.also_split, c.mode), c.backend) << c.choice.toStdString();
}
