/*
 * Checks the message boxes that stand between a user and a job that costs credits. The fixture
 * replaces the function that runs a box and the one that opens the purchase page, so nothing
 * blocks on screen and no browser starts. A test sets the button to press, calls show_blocked() or
 * confirm_spend(), then reads back the boxes and addresses recorded. The sign-in state and the
 * cached balance decide whether a box appears and what it says, so they are set before the call.
 */
#include "fakes/account_fixture.h"
#include "gui/dialogs/credits_dialogs.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QSettings>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

struct ShownBox {
    QString title, text;
    QStringList buttons;
};

} // namespace

// Boxes are answered through the runner seam: it records what was shown and
// clicks the button a test names.
class CreditDialogsTest : public AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        // Button texts are compared without '&', which Qt uses to mark the shortcut letter. If no
        // button matches the answer, the box is still recorded but nothing is clicked.
        set_message_box_runner([this](QMessageBox &box) {
            ShownBox seen{box.windowTitle(), box.text(), {}};
            QAbstractButton *target = nullptr;
            for (QAbstractButton *b : box.buttons()) {
                seen.buttons << b->text().remove('&');
                if (b->text().remove('&') == answer) target = b;
            }
            shown.push_back(seen);
            if (target) target->click();
        });
        set_buy_credits_opener([this](const QString &url) {
            opened.push_back(url);
            return true;
        });
    }
    void TearDown() override {
        // Both replacements capture the fixture, so they are removed before it goes away.
        set_message_box_runner(nullptr);
        set_buy_credits_opener(nullptr);
        AccountFixture::TearDown();
    }

    QString answer;
    std::vector<ShownBox> shown;
    std::vector<QString> opened;
};

TEST_F(CreditDialogsTest, BlockedPlanOffersTopUpOnlyForMissingCredits) {
    // The job needs 8 credits and 3 are left, so buying more would help and the box offers it.
    JobPlan plan = plan_job("Auto-syncing these lyrics", false, true, true, 8, 3);
    answer = "Buy credits…";
    show_blocked(nullptr, plan);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Not enough credits");
    EXPECT_EQ(shown[0].text, plan.reason);
    EXPECT_EQ(shown[0].buttons, (QStringList{"Buy credits…", "Cancel"}));
    EXPECT_EQ(opened, std::vector<QString>{fake.base_url() + "/account"});

    answer = "Cancel";
    show_blocked(nullptr, plan);
    EXPECT_EQ(opened.size(), 1u);

    // Buying credits solves none of these, so each box has a plain OK. The last plan has an
    // unknown code and falls back to the general title.
    const std::pair<JobPlan, QString> others[] = {
        {plan_job("Sorting", false, false, false), "Sign in to use AI"},
        {plan_job("Sorting", false, false, true), "No API key saved"},
        {JobPlan{"something_else", "Why not.", 0, std::nullopt}, "Can't run this yet"},
    };
    for (const auto &[p, title] : others) {
        shown.clear();
        answer = "OK";
        show_blocked(nullptr, p);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, title);
        EXPECT_EQ(shown[0].buttons, QStringList{"OK"});
    }
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(CreditDialogsTest, ConfirmSpendAsksWithTheCostLine) {
    // No balance is cached yet, so the cost line gives the price alone.
    sign_in_with();
    answer = "Yes";
    EXPECT_TRUE(confirm_spend(nullptr, "Syncing", 8, "Sync lyrics", "Sync these lyrics now?"));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Sync lyrics");
    EXPECT_EQ(shown[0].text, "Sync these lyrics now?\n\nAbout 8 credits.");

    // A known balance is added to the line, and a cost of 1 takes the singular "credit".
    QSettings().setValue(CREDITS_BALANCE_CACHE_SETTING, 20);
    answer = "No";
    EXPECT_FALSE(confirm_spend(nullptr, "Syncing", 1, "Sync lyrics", "Sync?"));
    EXPECT_EQ(shown.back().text, "Sync?\n\nAbout 1 credit - you have 20.");
}

TEST_F(CreditDialogsTest, ConfirmSpendStopsBlockedJobsAndSkipsFreeOnes) {
    sign_in_with();
    // With 3 credits against a cost of 8, the blocked box takes the place of the question, and the
    // result is false.
    QSettings().setValue(CREDITS_BALANCE_CACHE_SETTING, 3);
    answer = "Cancel";
    EXPECT_FALSE(confirm_spend(nullptr, "Syncing", 8, "Sync lyrics", "Sync?"));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Not enough credits");

    shown.clear();
    // The last argument takes the job off the meter, so the same cost and balance now pass without
    // a box.
    EXPECT_TRUE(confirm_spend(nullptr, "Syncing", 8, "Sync lyrics", "Sync?", false));  // off the meter
    // Advanced mode with the credits switch off has the same effect for a speaking job, though the
    // cached balance is still 3.
    set_advanced_mode(true);
    QSettings().setValue(ELEVENLABS_USE_CREDITS_SETTING, false);
    EXPECT_TRUE(confirm_spend(nullptr, "Speaking", 8, "Speak", "Speak?"));
    EXPECT_TRUE(shown.empty());
}
