// The "Chart Applied" window: its cards, the actions each gap offers, the
// cut-off item list, plain text from the chart, and how it looks.
#include "gui/charts/chart_report_dialog.h"

#include "gui/gui_test_kit.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace qv::test {
namespace {

// Builds chart gaps by hand and checks the window that reports them, from its static text helpers
// up to a rendered picture. The gap helper derives title and detail from the kind, so a test
// states just what it varies: kind, severity, remedy and items. Most tests construct the dialog
// directly, while one goes through show_chart_report, where a handler queued beforehand presses
// the button. The picture test relies on the order of its gaps, as it expects card colours by
// index.
ChartGap gap(const QString &kind, const QString &severity, const QString &remedy = {}, QStringList items = {}) {
    ChartGap g;
    g.kind = kind;
    g.title = QStringLiteral("Title of ") + kind;
    g.detail = QStringLiteral("Detail of ") + kind;
    g.remedy = remedy;
    g.severity = severity;
    g.items = std::move(items);
    return g;
}

QStringList label_texts(QWidget *w) {
    QStringList out;
    for (QLabel *l : w->findChildren<QLabel *>()) out << l->text();
    return out;
}

class ChartReportTest : public GuiTest {};

TEST_F(ChartReportTest, EachGapKindOffersItsOwnAction) {
    // The kind and the remedy decide together. Unmatched tracks get a button when the remedy
    // mentions adding a click, in whatever letter case, while the same words on altered stems or
    // guide audio give an empty label, meaning no action.
    const struct {
        QString kind, remedy, label;
    } cases[] = {
        {GAP_LYRICS_TEXT, {}, "Open Lyrics\u2026"},
        {GAP_LYRICS_RESYNCED, {}, "Sync Lyrics"},
        {GAP_UNMATCHED_TRACKS, "Use ADD CLICK in the action bar to make one.", "Add Click"},
        {GAP_UNMATCHED_TRACKS, "These tracks can't be regenerated.", ""},
        {GAP_ALTERED_STEMS, "Add click", ""},
        {GAP_GUIDE_AUDIO, "Add click", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind.toStdString() + " / " + c.remedy.toStdString());
        EXPECT_EQ(ChartReportDialog::action_label(gap(c.kind, SEVERITY_ACTION, c.remedy)), c.label);
    }
}

TEST_F(ChartReportTest, AnActionEmitsItsSignalAndClosesTheWindow) {
    const struct {
        QString kind, remedy;
        int lyrics, sync, click;
    } cases[] = {
        {GAP_LYRICS_TEXT, {}, 1, 0, 0},
        {GAP_LYRICS_RESYNCED, {}, 0, 1, 0},
        {GAP_UNMATCHED_TRACKS, "Add Click", 0, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind.toStdString());
        // A fresh dialog for each case keeps the signal counts apart, so the two zeros in a row
        // prove that the other signals stayed silent.
        ChartReportDialog d(QStringLiteral("Song"), {gap(c.kind, SEVERITY_INFO, c.remedy)}, QString());
        QSignalSpy lyrics(&d, &ChartReportDialog::open_lyrics), sync(&d, &ChartReportDialog::sync_lyrics),
            click_spy(&d, &ChartReportDialog::add_click);
        d.show();
        ASSERT_EQ(d.action_buttons.size(), 1);
        click(d.action_buttons[0]);
        EXPECT_EQ(lyrics.count(), c.lyrics);
        EXPECT_EQ(sync.count(), c.sync);
        EXPECT_EQ(click_spy.count(), c.click);
        EXPECT_FALSE(d.isVisible());
        EXPECT_EQ(d.result(), QDialog::Accepted);
    }
}

TEST_F(ChartReportTest, LongItemListsShowEightAndCountTheRest) {
    QStringList ten;
    for (int i = 1; i <= 10; ++i) ten << QStringLiteral("Track %1.wav").arg(i);
    EXPECT_EQ(ChartReportDialog::items_text(ten),
              "Track 1.wav, Track 2.wav, Track 3.wav, Track 4.wav, Track 5.wav, Track 6.wav, Track 7.wav, "
              "Track 8.wav (+2 more)");
    // Eight is the boundary: eight names are joined by seven commas and get no suffix, while ten
    // names leave 10 - 8 = 2 for the "+2 more" above.
    EXPECT_EQ(ChartReportDialog::items_text(ten.mid(0, 8)).count(","), 7);
    EXPECT_FALSE(ChartReportDialog::items_text(ten.mid(0, 8)).contains("more"));
    EXPECT_EQ(ChartReportDialog::items_text({"One"}), "One");
}

TEST_F(ChartReportTest, TheIntroductionFollowsTheGapsAndChartTextStaysPlain) {
    // With an empty song name the loaded line falls back to the word Chart, and a list holding
    // just an info gap gets the milder introduction.
    ChartReportDialog info(QString(), {gap(GAP_LYRICS_RESYNCED, SEVERITY_INFO)}, QString());
    EXPECT_TRUE(label_texts(&info).contains("A few things worth knowing:"));
    EXPECT_TRUE(label_texts(&info).contains("\u201C" "Chart" "\u201D is loaded."));
    // One action gap is enough to switch the introduction, even though the second gap is only
    // informational.
    ChartReportDialog action(QStringLiteral("<b>Loud</b>"),
                             {gap(GAP_UNMATCHED_TRACKS, SEVERITY_ACTION, {}, {"<i>x</i>.wav"}),
                              gap(GAP_ALTERED_STEMS, SEVERITY_INFO)},
                             QStringLiteral("2 of 3 tracks matched"));
    const QStringList texts = label_texts(&action);
    EXPECT_TRUE(texts.contains("Some of this chart's work can't travel with it - here's what you may want to grab "
                               "yourself:"));
    EXPECT_TRUE(texts.contains("\u201C<b>Loud</b>\u201D is loaded."));
    EXPECT_TRUE(texts.contains("2 of 3 tracks matched"));
    EXPECT_TRUE(texts.contains("<i>x</i>.wav"));
    // QLabel's default format guesses rich text from tags, and text() returns the raw string
    // either way, so the checks above would pass even if the tags were rendered. The format has to
    // be checked by itself.
    for (QLabel *l : action.findChildren<QLabel *>()) EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
    EXPECT_EQ(action.windowTitle(), "Chart Applied");
    EXPECT_EQ(action.cards.size(), 2);
}

TEST_F(ChartReportTest, ShowingNoGapsShowsNothingAndTheButtonsReachTheActions) {
    int clicks = 0;
    ChartReportActions actions;
    actions.add_click = [&] { ++clicks; };
    EXPECT_EQ(show_chart_report("Song", {}, QString(), actions), nullptr);
    // Has to be queued before the call below, because the count is already checked when
    // show_chart_report returns. The cast is unchecked, so the next dialog to open must be the
    // report.
    dialog_handlers.push_back([](QDialog &d) {
        auto &report = static_cast<ChartReportDialog &>(d);
        ASSERT_EQ(report.action_buttons.size(), 1);
        report.action_buttons[0]->click();
    });
    const auto shown = show_chart_report("Song", {gap(GAP_UNMATCHED_TRACKS, SEVERITY_ACTION, "Add Click")},
                                         QString(), actions);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(clicks, 1);
}

TEST_F(ChartReportTest, LooksOfTheReport) {
    QStringList ten;
    for (int i = 1; i <= 10; ++i) ten << QStringLiteral("Stem %1.wav").arg(i);
    ChartGap unmatched = gap(GAP_UNMATCHED_TRACKS, SEVERITY_ACTION, "Add a click with Add Click.", ten);
    unmatched.title = QStringLiteral("10 tracks had no match in your folder");
    ChartGap lyrics = gap(GAP_LYRICS_TEXT, SEVERITY_ACTION, "Open the Lyrics Studio to paste or fetch the words.");
    lyrics.title = QStringLiteral("Lyric text didn't come with the chart");
    ChartGap resynced = gap(GAP_LYRICS_RESYNCED, SEVERITY_INFO);
    resynced.title = QStringLiteral("Lyrics were re-timed from LRCLIB");
    // The order matters to the loop below: cards 0 and 1 come from action gaps, card 2 from the
    // info gap.
    ChartReportDialog d(QStringLiteral("Bohemian Rhapsody"), {unmatched, lyrics, resynced},
                        QStringLiteral("3 of 13 tracks matched."));
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    QApplication::processEvents();
    const QImage img = grab_window(&d, QStringLiteral("chart_report_dialog.png"));
    EXPECT_GE(d.width(), ChartReportDialog::MIN_WIDTH);
    // Action cards have an amber left edge, the info card a tertiary one.
    ASSERT_EQ(d.cards.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QWidget *card = d.cards[i];
        if (!card->visibleRegion().boundingRect().isValid()) continue;  // scrolled out of view
        const QRect box(card->mapTo(&d, QPoint(0, 0)), card->size());
        // A strip three pixels wide down the card's left side, cut at the window's bottom and
        // shortened by 6 pixels at each end. A card at y 100 that is 80 high gives a strip from
        // 106 with height 68, or 204 pixels, of which more than 68 must match.
        const QRect edge(box.left(), box.top() + 6, 3, std::min(box.height(), d.height() - box.top()) - 12);
        const QColor want(i < 2 ? Colors::BRAND_AMBER : Colors::TEXT_TERTIARY);
        EXPECT_GT(count_near(img, edge, want, 30), edge.height()) << "card " << i;
    }
    // The dialog's theme background, and "Got it" inside the window.
    EXPECT_GT(count_near(img, QRect(0, 0, img.width(), 3), QColor(Colors::BG_DARK), 8), img.width() * 2);
    const QRect got_it(d.got_it_btn->mapTo(&d, QPoint(0, 0)), d.got_it_btn->size());
    EXPECT_TRUE(d.rect().contains(got_it));
    EXPECT_TRUE(clipped_controls(&d).isEmpty()) << clipped_controls(&d).join("; ").toStdString();
}

} // namespace
} // namespace qv::test
