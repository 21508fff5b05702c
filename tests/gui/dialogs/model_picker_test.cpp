/*
 * Exercises the model picker dialog: its shortlist, search, sorting, segments, row contents,
 * painted look and the fetch that fills it. Most tests inject a function returning a fixed
 * catalogue, while the last two run the real fetch against local servers. Fetches run on a worker
 * thread owned by the fixture, and their results reach the dialog through the event loop, so a
 * test must wait for loading to end before it reads rows. The helpers look rows up by model id and
 * read them in the order shown. The theme test changes application-wide state and has to put it
 * back.
 */
#include "gui/dialogs/model_picker.h"
#include "support/build_paths.h"

#include "core/net/account_client.h"
#include "core/net/llm_client.h"
#include "fakes/fake_openrouter.h"
#include "gui/theme/stylesheet.h"
#include "gui/theme/theme.h"
#include "support/loopback_http_server.h"
#include "support/pixels.h"
#include "support/temp_env.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSemaphore>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

using namespace qv;
using namespace qv::test;

namespace {

// Makes a catalogue entry from the few values the tests care about. Prices are per token, and a
// missing price or benchmark means unknown, which is different from zero.
ModelInfo model(const QString &id, std::optional<double> prompt, std::optional<double> completion, int64_t requests,
                std::optional<double> bench = std::nullopt, const char *source = "aa", double latency = 0,
                QStringList outputs = {"text"}) {
    ModelInfo m;
    m.id = id;
    // Takes the part of the id after the slash in capitals, so "paid/pricey" is named "PRICEY".
    m.name = id.section('/', 1).toUpper();
    m.prompt_price = prompt;
    m.completion_price = completion;
    // The same count serves as total and weekly figure, so popularity order is the same whichever
    // of the two is used.
    m.request_count = requests;
    m.weekly_request_count = requests;
    m.benchmark = bench;
    // A source is set only along with a score, so a model without a benchmark carries no source
    // either.
    if (bench) m.benchmark_source = QString::fromLatin1(source);
    m.latency_ms = latency;
    m.output_modalities = outputs;
    return m;
}

// Free models, one of them too weak and one that paints images; paid ones
// from a few cents to the top of the price scale, one of unknown price.
ModelList catalogue() {
    // Within the free and the paid group the request counts fall from top to bottom, so sorting by
    // popularity keeps the order written here. There are four free text models, one free image
    // model and ten paid ones, and the counts expected in the tests follow from that.
    return {
        model("free/painter", 0, 0, 990, std::nullopt, "aa", 0, {"image"}),
        model("free/weak", 0, 0, 950, 0.1),
        model("free/popular", 0, 0, 900, 0.6),
        model("free/second", 0, 0, 800),
        model("free/third", 0, 0, 700),
        model("paid/cheap", 1e-7, 1e-7, 600, 0.8, "aa", 250),
        model("paid/mid", 1e-6, 2e-6, 500, 0.7, "openrouter", 600),
        model("paid/pricey", 1e-5, 3e-5, 400, 0.9, "aa", 900),
        model("paid/half", 1e-5, 1e-5, 350),
        model("paid/nobench", 2e-7, 2e-7, 300),
        model("paid/weak", 5e-8, 5e-8, 250, 0.2),
        model("paid/a1", 3e-7, 3e-7, 200, 0.75),
        model("paid/a2", 4e-7, 4e-7, 150, 0.72),
        model("paid/a3", 5e-7, 5e-7, 100, 0.85),
        model("paid/unknown", std::nullopt, std::nullopt, 50),
    };
}

// Lists the ids in the order of the rows on show, so comparing it checks filtering and sorting at
// once.
QStringList ids(const ModelPickerDialog &d) {
    QStringList out;
    for (const ModelRow *r : d.rows()) out << r->model_id();
    return out;
}

// Gives a null pointer when the model is filtered out, so a caller has to be sure that the row is
// on show before using the result.
ModelRow *row_of(const ModelPickerDialog &d, const QString &id) {
    for (ModelRow *r : d.rows())
        if (r->model_id() == id) return r;
    return nullptr;
}

// Collects the texts in the order in which the labels sit among the row's children, which the
// exact comparison for "paid/pricey" depends on.
QStringList label_texts(const ModelRow *row) {
    QStringList out;
    for (const QLabel *l : row->findChildren<QLabel *>()) out << l->text();
    return out;
}

// The closing words shared by the status lines that describe a loaded list. Kept in one place so
// that the tests spell out only the part that varies.
QString hint() { return QStringLiteral(". Click one, then \"Use selected\"."); }

} // namespace

class ModelPickerTest : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        workers = std::make_unique<WorkerThread>(QStringLiteral("TestModelLists"));
    }
    void TearDown() override {
        // The worker is shut down before the account client is taken away and the temporary
        // environment goes, so no fetch is left running that could still use them.
        workers->shutdown();
        set_account_client(nullptr);
        TempEnvTest::TearDown();
    }

    // Options for the full picker with the network replaced by a function. The dialog borrows the
    // worker thread, and the fixture keeps it alive beyond any one dialog.
    ModelPickerOptions rich(ModelsFetchWorker::FetchFn fetch = [] { return ModelsResult(catalogue()); }) {
        ModelPickerOptions o;
        o.workers = workers.get();
        o.fetch = std::move(fetch);
        return o;
    }
    static void wait_loaded(const ModelPickerDialog &d) {
        // Keeps the event loop running while it waits, which is needed for the result from the
        // worker thread to be delivered. A timeout after 20 seconds fails the test but leaves only
        // this helper.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !d.is_fetching(); }, 20000));
    }

    std::unique_ptr<WorkerThread> workers;
};

TEST_F(ModelPickerTest, OpensOnTheShortlistWithTheCurrentModelHighlighted) {
    ModelPickerDialog d("free/second", nullptr, rich());
    EXPECT_EQ(d.windowTitle(), "Choose OpenRouter Model");
    // The constructor has already started a fetch. No result can have arrived yet, because the
    // event loop does not run until wait_loaded().
    EXPECT_FALSE(d.refresh_button()->isEnabled());
    EXPECT_EQ(d.status_label()->text(), "Loading models from OpenRouter…");
    wait_loaded(d);

    EXPECT_TRUE(d.refresh_button()->isEnabled());
    EXPECT_EQ(d.refresh_button()->toolTip(), "Reload models from OpenRouter");
    EXPECT_TRUE(d.recommended_box()->isChecked());
    EXPECT_FALSE(d.show_all_box()->isEnabled());
    EXPECT_FALSE(d.free_button()->isEnabled());
    EXPECT_FALSE(d.paid_button()->isEnabled());
    EXPECT_FALSE(d.sort_selector()->isEnabled());

    // Of the four free text models the weak one, with a score of 0.1, and the third by popularity
    // are left out. Two free and five paid rows make the 7 in the status text.
    EXPECT_EQ(d.headers(), (QStringList{"Free (2)", "Paid (5)"}));
    const QStringList shown = ids(d);
    ASSERT_EQ(shown.size(), 7);
    EXPECT_EQ(shown.mid(0, 2), (QStringList{"free/popular", "free/second"}));
    for (const QString &id : shown.mid(2)) EXPECT_TRUE(id.startsWith("paid/")) << id.toStdString();
    EXPECT_FALSE(shown.contains("paid/nobench"));  // paid models with benchmarks exist: unbenchmarked ones stay off
    EXPECT_EQ(d.status_label()->text(), "Recommended: 7 models by value vs popularity · live data" + hint());

    EXPECT_TRUE(row_of(d, "free/second")->is_selected());
    EXPECT_FALSE(row_of(d, "free/popular")->is_selected());
    // The button stays disabled as long as the selection is still the model the dialog was opened
    // with. Clicking another row enables it, as a later test shows.
    EXPECT_FALSE(d.use_button()->isEnabled());
    EXPECT_EQ(d.selected_model_id(), "free/second");
}

TEST_F(ModelPickerTest, ControlsAreUsableByWhatTheListShows) {
    ModelPickerDialog d("", nullptr, rich());
    wait_loaded(d);
    // Each row sets the three inputs and lists which controls may then be used. A search leaves
    // only sorting, the shortlist leaves only its own box, and "show all" turns the free and paid
    // segments off because both kinds are listed together.
    const struct {
        QString search;
        bool recommended, show_all;
        bool recommended_usable, show_all_usable, sort_usable, segments_usable;
    } cases[] = {
        {"", true, false, true, false, false, false},
        {"pa", true, false, false, false, true, false},
        {"", false, false, true, true, true, true},
        {"", false, true, true, true, true, false},
        {"   ", false, true, true, true, true, false},  // blanks are no search
        {"pa", false, false, false, false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QStringLiteral("'%1' %2 %3").arg(c.search).arg(c.recommended).arg(c.show_all).toStdString());
        d.search_field()->setText(c.search);
        // Setting a check box from code works even while it is disabled, so each case reaches its
        // state whatever the case before it left behind.
        d.recommended_box()->setChecked(c.recommended);
        d.show_all_box()->setChecked(c.show_all);
        EXPECT_EQ(d.recommended_box()->isEnabled(), c.recommended_usable);
        EXPECT_EQ(d.show_all_box()->isEnabled(), c.show_all_usable);
        EXPECT_EQ(d.sort_selector()->isEnabled(), c.sort_usable);
        EXPECT_EQ(d.free_button()->isEnabled(), c.segments_usable);
        EXPECT_EQ(d.paid_button()->isEnabled(), c.segments_usable);
    }
}

TEST_F(ModelPickerTest, SearchOverridesTheShortlistAndNeverShowsNonTextModels) {
    ModelPickerDialog d("", nullptr, rich());
    wait_loaded(d);
    // The search text is trimmed and compared without regard to case, and the status quotes it as
    // "free/". The shortlist box is still ticked, yet the weak and the third model appear, so the
    // search looks through the whole text catalogue.
    d.search_field()->setText("  FREE/ ");
    EXPECT_EQ(ids(d), (QStringList{"free/weak", "free/popular", "free/second", "free/third"}));
    EXPECT_TRUE(d.headers().isEmpty());
    EXPECT_EQ(d.status_label()->text(), "4 models matching \"free/\" · sorted by Most popular" + hint());

    d.sort_selector()->setCurrentIndex(d.sort_selector()->findData("benchmark_high"));
    // The scores 0.6 and 0.1 come first. The two models without a benchmark follow, the more
    // requested one ahead.
    EXPECT_EQ(ids(d), (QStringList{"free/popular", "free/weak", "free/second", "free/third"}));
    EXPECT_EQ(d.status_label()->text(), "4 models matching \"free/\" · sorted by Benchmark (intelligence)" + hint());

    // This model matches the search by name but has only image output, so the list stays empty.
    d.search_field()->setText("painter");
    EXPECT_TRUE(ids(d).isEmpty());

    // The box was never unticked, so clearing the search is enough to bring the shortlist and its
    // two headers back.
    d.search_field()->clear();
    EXPECT_EQ(d.headers(), (QStringList{"Free (2)", "Paid (5)"}));
}

TEST_F(ModelPickerTest, SegmentsSplitFreeFromPaidUnlessShowAll) {
    ModelPickerDialog d("", nullptr, rich());
    wait_loaded(d);
    d.recommended_box()->setChecked(false);
    // With the shortlist off the free segment is the one on show, ordered by 950, 900, 800 and 700
    // requests.
    EXPECT_EQ(ids(d), (QStringList{"free/weak", "free/popular", "free/second", "free/third"}));
    EXPECT_EQ(d.status_label()->text(), "4 models · sorted by Most popular · live data" + hint());

    QTest::mouseClick(d.paid_button(), Qt::LeftButton);
    QTest::mouseClick(d.paid_button(), Qt::LeftButton);  // a second click keeps it
    EXPECT_EQ(d.segment(), "paid");
    EXPECT_TRUE(d.paid_button()->isChecked());
    EXPECT_FALSE(d.free_button()->isChecked());
    const QStringList paid = ids(d);
    // All ten paid models are here, including the one with unknown prices: unknown does not count
    // as free.
    EXPECT_EQ(paid.size(), 10);
    for (const QString &id : paid) EXPECT_TRUE(id.startsWith("paid/")) << id.toStdString();

    d.sort_selector()->setCurrentIndex(d.sort_selector()->findData("price_low"));
    // Prompt and completion price together are 1e-7, 2e-7 and 4e-7 for these three. The model of
    // unknown price goes to the end and is not treated as costing nothing.
    EXPECT_EQ(ids(d).mid(0, 3), (QStringList{"paid/weak", "paid/cheap", "paid/nobench"}));
    EXPECT_EQ(ids(d).last(), "paid/unknown");

    d.show_all_box()->setChecked(true);
    // Four free and ten paid models. The fifteenth entry of the catalogue is the image model,
    // which stays out even here.
    EXPECT_EQ(ids(d).size(), 14);
    EXPECT_FALSE(ids(d).contains("free/painter"));
    EXPECT_FALSE(d.free_button()->isEnabled());
    EXPECT_FALSE(d.paid_button()->isEnabled());
}

TEST_F(ModelPickerTest, RowsShowScoresLatencyPriceAndARelativeCostBar) {
    ModelPickerDialog d("", nullptr, rich());
    wait_loaded(d);
    d.recommended_box()->setChecked(false);
    QTest::mouseClick(d.paid_button(), Qt::LeftButton);

    const ModelRow *pricey = row_of(d, "paid/pricey");
    ASSERT_TRUE(pricey && pricey->cost_bar());
    // Prices are shown per million tokens: 1e-5 * 1000000 gives $10.00 and 3e-5 gives $30.00. A
    // score of 0.9 from "aa" reads "AA 90", while the source "openrouter" gives the form "BM 70%"
    // checked below.
    EXPECT_EQ(label_texts(pricey), (QStringList{"PRICEY", "paid/pricey", "AA 90", "900ms", "$10.00/$30.00"}));
    EXPECT_GE(pricey->cost_bar()->fraction(), 1.0);
    EXPECT_EQ(pricey->cost_bar()->toolTip(), "Among the most expensive models (top of price scale)");
    EXPECT_EQ(row_of(d, "paid/half")->cost_bar()->toolTip(), "Relative price: 50% of the price scale");
    EXPECT_TRUE(label_texts(row_of(d, "paid/mid")).contains("BM 70%"));
    EXPECT_TRUE(label_texts(row_of(d, "paid/unknown")).contains("unknown"));

    QTest::mouseClick(d.free_button(), Qt::LeftButton);
    // Looked up after the switch of segment because the list now shows other rows; the paid row
    // found earlier is not used any more.
    const ModelRow *free = row_of(d, "free/popular");
    ASSERT_TRUE(free);
    EXPECT_TRUE(label_texts(free).contains("Free"));
    EXPECT_EQ(free->cost_bar()->fraction(), 0.0);
    EXPECT_EQ(free->cost_bar()->toolTip(), "Relative price: 0% of the price scale");
}

TEST(CostBar, ColourRunsGreenAmberRed) {
    EXPECT_EQ(CostBar::fill_colour(0).name(), "#22c55e");
    EXPECT_EQ(CostBar::fill_colour(0.5).name(), "#f59e0b");
    EXPECT_EQ(CostBar::fill_colour(1).name(), "#ef4444");
    // A quarter of the way lies halfway between green (34, 197, 94) and amber (245, 158, 11). The
    // exact middle is 139.5, 177.5 and 52.5, and the fractions are cut off.
    EXPECT_EQ(CostBar::fill_colour(0.25), QColor(139, 177, 52));
    // Values above 1 are held at the red end, which matters because a row's fraction may exceed 1.
    EXPECT_EQ(CostBar::fill_colour(7).name(), "#ef4444");
}

// The picker on the paid list, sorted by price, drawn with the theme: the
// top-priced row's bar full and red, the half-priced one half amber, a
// cheap one an 8 px green dot, the selected row's border in the accent.
TEST_F(ModelPickerTest, PickerLooksRightWithTheTheme) {
    // The theme applies to the whole application, so palette and font are remembered here and
    // restored at the end for the tests that follow in the same process.
    const QPalette palette = QApplication::palette();
    const QFont font = QApplication::font();
    apply_theme(*qApp);
    {
        // Lives in a block of its own so that the dialog is destroyed before the theme is taken
        // off again.
        ModelPickerDialog d("paid/mid", nullptr, rich());
        wait_loaded(d);
        d.recommended_box()->setChecked(false);
        QTest::mouseClick(d.paid_button(), Qt::LeftButton);
        d.sort_selector()->setCurrentIndex(d.sort_selector()->findData("price_high"));
        // Tall enough for the ten paid rows, because a row scrolled out of view would not be in
        // the grabbed image.
        d.resize(720, 1000);
        d.show();
        QApplication::processEvents();
        const QImage shot = d.grab().toImage();
        const QString dir = qv::test::binary_path("/gallery");
        QDir().mkpath(dir);
        // Saved before any colour is probed, so the picture is there to look at when one of the
        // checks below fails.
        ASSERT_TRUE(shot.save(dir + "/model_picker.png"));
        const double dpr = shot.devicePixelRatio();

        // Turns a bar's place in the dialog into image pixels. On a screen with a ratio of 2, a
        // bar at x = 100 starts at pixel 200 of the grab.
        auto bar_rect = [&](const QString &id) {
            const CostBar *bar = row_of(d, id)->cost_bar();
            const QPoint at = bar->mapTo(&d, QPoint(0, 0));
            return QRect(QPoint(int(at.x() * dpr), int(at.y() * dpr)), bar->size() * dpr);
        };
        // Offsets are given in logical pixels from the corner of the bar and scaled here, so the
        // probes hit the same spot at any pixel ratio.
        auto pixel = [&](const QRect &r, int x, int y) { return shot.pixelColor(r.x() + int(x * dpr), r.y() + int(y * dpr)); };
        const QColor bg(Colors::BG_LIGHT);

        const QRect top = bar_rect("paid/pricey");
        EXPECT_TRUE(near_colour(pixel(top, 62, 4), QColor("#EF4444"))) << pixel(top, 62, 4).name().toStdString();
        // A full bar: red from end to end (the rounded ends blend into the row).
        EXPECT_GE(count_near(shot, top, QColor("#EF4444"), 30), top.width() * top.height() * 7 / 10);

        const QRect half = bar_rect("paid/half");
        // At 50 percent the fill has to cover x = 20 and to have ended before x = 55, where the
        // row background shows through.
        EXPECT_TRUE(near_colour(pixel(half, 20, 4), QColor("#F59E0B"))) << pixel(half, 20, 4).name().toStdString();
        EXPECT_TRUE(near_colour(pixel(half, 55, 4), bg)) << pixel(half, 55, 4).name().toStdString();

        const QRect cheap = bar_rect("paid/cheap");
        // The probe at (4, 4) is the middle of the 8 px dot and x = 20 lies well past it. The dot
        // keeps a very cheap model's bar from looking empty.
        EXPECT_TRUE(near_colour(pixel(cheap, 4, 4), QColor("#22C55E"), 40)) << pixel(cheap, 4, 4).name().toStdString();
        EXPECT_TRUE(near_colour(pixel(cheap, 20, 4), bg)) << pixel(cheap, 20, 4).name().toStdString();

        const ModelRow *selected = row_of(d, "paid/mid");
        // The left edge at half height is probed, away from the corners, so the colour read there
        // is that of the border.
        const QPoint edge = selected->mapTo(&d, QPoint(0, selected->height() / 2));
        const QColor border = shot.pixelColor(int(edge.x() * dpr), int(edge.y() * dpr));
        EXPECT_TRUE(near_colour(border, QColor(Colors::ACCENT_PRIMARY))) << border.name().toStdString();
        const ModelRow *other = row_of(d, "paid/half");
        const QPoint other_edge = other->mapTo(&d, QPoint(0, other->height() / 2));
        EXPECT_FALSE(near_colour(shot.pixelColor(int(other_edge.x() * dpr), int(other_edge.y() * dpr)),
                                 QColor(Colors::ACCENT_PRIMARY)));
    }
    // Done after the dialog is gone. The style sheet is set back to none, palette and font to the
    // values remembered above.
    qApp->setStyleSheet(QString());
    QApplication::setPalette(palette);
    QApplication::setFont(font);
}

TEST_F(ModelPickerTest, PlainProviderListKeepsTheProvidersOrder) {
    // The ids are in neither alphabetical nor price order, so any sorting by the picker would show
    // up in the comparison below.
    auto o = rich([] { return ModelsResult(ModelList{model("z/last", 0, 0, 0), model("a/first", 0, 0, 0),
                                                     model("m/mid", 1e-6, 1e-6, 0)}); });
    o.rich = false;
    o.provider_id = NANOGPT_ID;
    o.provider_name = "NanoGPT";
    ModelPickerDialog d("", nullptr, o);
    wait_loaded(d);
    EXPECT_EQ(ids(d), (QStringList{"z/last", "a/first", "m/mid"}));
    EXPECT_EQ(d.status_label()->text(), "3 models · 3 models" + hint());
    for (QWidget *w : std::initializer_list<QWidget *>{d.recommended_box(), d.free_button(), d.paid_button(),
                                                       d.show_all_box(), d.sort_selector(), d.sort_label(),
                                                       d.attribution_label()})
        EXPECT_TRUE(w->isHidden());
    EXPECT_EQ(row_of(d, "m/mid")->cost_bar(), nullptr);
    d.search_field()->setText("A/");
    EXPECT_EQ(ids(d), QStringList{"a/first"});
    EXPECT_EQ(d.status_label()->text(), "1 models matching \"a/\"" + hint());
}

TEST_F(ModelPickerTest, AFailedRefreshKeepsTheRowsAndSaysWhy) {
    // Counted atomically because the fetch function runs on the worker thread. The first call
    // succeeds, the second returns an error and any later one throws.
    std::atomic_int calls{0};
    ModelPickerDialog d("", nullptr, rich([&]() -> ModelsResult {
        switch (calls++) {
        case 0: return catalogue();
        case 1: return fail("Could not load models from https://example.test/models: HTTP 503");
        default: throw std::runtime_error("boom");
        }
    }));
    wait_loaded(d);
    const QStringList before = ids(d);
    ASSERT_FALSE(before.isEmpty());

    QTest::mouseClick(d.refresh_button(), Qt::LeftButton);
    // The click has to mark the dialog as fetching before it returns. Otherwise this wait would
    // end at once and the checks would see the old state.
    wait_loaded(d);
    EXPECT_EQ(ids(d), before);
    EXPECT_TRUE(d.refresh_button()->isEnabled());
    const QString status = d.status_label()->text();
    EXPECT_TRUE(status.contains("HTTP 503")) << status.toStdString();
    EXPECT_TRUE(status.contains("You can still type a model id manually in Settings.")) << status.toStdString();

    QTest::mouseClick(d.refresh_button(), Qt::LeftButton);
    wait_loaded(d);
    // An exception thrown inside the fetch is turned into a status message. It does not escape
    // from the worker thread, and the rows from the first load remain.
    EXPECT_TRUE(d.status_label()->text().contains("Unexpected error: boom"));
    EXPECT_EQ(ids(d), before);
}

TEST_F(ModelPickerTest, AClickSelectsAndADoubleClickAccepts) {
    ModelPickerDialog d("free/second", nullptr, rich());
    wait_loaded(d);
    d.show();
    QTest::mouseClick(row_of(d, "free/popular"), Qt::LeftButton);
    EXPECT_EQ(d.selected_model_id(), "free/popular");
    EXPECT_TRUE(d.use_button()->isEnabled());
    EXPECT_TRUE(row_of(d, "free/popular")->is_selected());
    EXPECT_FALSE(row_of(d, "free/second")->is_selected());
    // Rejected is also the value a dialog starts with, so this says that a single click has not
    // accepted it.
    EXPECT_EQ(d.result(), QDialog::Rejected);

    QTest::mouseDClick(row_of(d, "paid/cheap"), Qt::LeftButton);
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(d.selected_model_id(), "paid/cheap");
}

// One fetch at a time, and a dialog closed while its fetch hangs is gone at
// once: the fetch ends later on the long-lived thread and reaches no one.
TEST_F(ModelPickerTest, OneFetchAtATimeAndClosingNeverWaitsForIt) {
    // Holds the fetch inside the worker until the test lets it go, which stands for a server that
    // does not answer. The counters tell a fetch that has begun from one that has finished.
    QSemaphore release;
    std::atomic_int started{0}, ended{0};
    // Created with new because the dialog has to be deleted in the middle of the test, while its
    // fetch is still blocked.
    auto *d = new ModelPickerDialog("", nullptr, rich([&]() -> ModelsResult {
        ++started;
        release.acquire();
        ++ended;
        return catalogue();
    }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return started == 1; }, 10000));
    // Two attempts at a second fetch, one by direct call and one by the button. Both have to be
    // ignored while the first is under way.
    d->fetch_models();
    QTest::mouseClick(d->refresh_button(), Qt::LeftButton);
    EXPECT_TRUE(d->is_fetching());
    // The dialog owns no thread of its own, so there is none whose end its destructor would have
    // to wait for.
    EXPECT_TRUE(d->findChildren<QThread *>().isEmpty());

    d->reject();
    delete d;
    // The fetch is still blocked at this point, which proves that closing and deleting did not
    // wait for it. It has to be released next, or the worker thread would stay stuck in acquire().
    EXPECT_EQ(ended, 0);
    release.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended == 1; }, 10000));
    QTest::qWait(50);  // let the queued result find no receiver
    // Still a single start: the refused attempts were dropped and not kept for later.
    EXPECT_EQ(started, 1);
}

// The real fetch: a key goes only over https or to this computer, and the
// account's token only to the account service.
TEST_F(ModelPickerTest, KeysAndTheAccountTokenOnlyGoWhereTheyBelong) {
    LoopbackHttpServer provider, service;
    ASSERT_TRUE(provider.start());
    ASSERT_TRUE(service.start());
    const QByteArray list = R"({"data":[{"id":"b/model"},{"id":"a/model"}]})";
    // Both servers give the same answer on all paths, so the recorded requests, not the lists,
    // tell where a key was sent.
    for (LoopbackHttpServer *s : {&provider, &service})
        s->route_prefix("GET", "/", [list](const HttpRequest &) { return HttpResponse::json(200, list); });
    AccountClient::Deps deps;
    // The account client points at the second server. This is what makes AI_BASE_URL() lead there
    // in the last case, so it has to be installed before that.
    deps.api_url = service.base_url();
    deps.session_dir = path("appdata");
    set_account_client(std::make_shared<AccountClient>(deps));

    // No fetch function is set, so the picker does its own request with the key given here.
    auto plain = [&](const QString &provider_id, const QString &base) {
        ModelPickerOptions o;
        o.workers = workers.get();
        o.rich = false;
        o.provider_id = provider_id;
        o.base_url = base;
        o.api_key = "secret-token";
        return o;
    };

    {
        // Plain http is accepted because the server runs on this computer. The slash at the end of
        // the base address is not doubled: the request goes to /v1/models.
        ModelPickerDialog d("", nullptr, plain(CUSTOM_ID, provider.base_url() + "/v1/"));
        wait_loaded(d);
        EXPECT_EQ(ids(d), (QStringList{"a/model", "b/model"}));  // the list as fetched: sorted by id
        ASSERT_EQ(provider.requests().size(), 1u);
        EXPECT_EQ(provider.requests()[0].path, "/v1/models");
        EXPECT_EQ(provider.requests()[0].header("Authorization"), "Bearer secret-token");
    }
    {
        // The same key over plain http to another host is refused. The status names the rule and
        // not a failed connection, so the check comes before the network.
        ModelPickerDialog d("", nullptr, plain(CUSTOM_ID, "http://models.example.invalid/v1"));
        wait_loaded(d);
        EXPECT_TRUE(d.status_label()->text().contains(
            "Refusing to send the API key to models.example.invalid without https."));
    }
    // Forgets the request of the first case, so that the empty list expected next speaks for that
    // case alone.
    provider.clear_requests();
    {
        // A loopback address is good enough for a provider's key but not for the account's token,
        // since this server is not the account service. No request may reach it at all.
        ModelPickerDialog d("", nullptr, plain(QUIVOLT_ID, provider.base_url() + "/ai/v1"));
        wait_loaded(d);
        EXPECT_TRUE(d.status_label()->text().contains("Refusing to send your Quivolt session"));
        EXPECT_TRUE(provider.requests().empty());
        EXPECT_TRUE(ids(d).isEmpty());
    }
    {
        // The same provider id with the account service's own address: now the token is sent,
        // once, as a bearer header.
        ModelPickerDialog d("", nullptr, plain(QUIVOLT_ID, AI_BASE_URL()));
        wait_loaded(d);
        EXPECT_EQ(ids(d), (QStringList{"a/model", "b/model"}));  // the list as fetched: sorted by id
        ASSERT_EQ(service.requests().size(), 1u);
        EXPECT_EQ(service.requests()[0].path, "/ai/v1/models");
        EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer secret-token");
    }
}

TEST_F(ModelPickerTest, RichCatalogueFallsBackToThePublicListAndSaysSo) {
    FakeOpenRouter site;
    ASSERT_TRUE(site.start());
    // Only the popularity source is broken here. The public list set next still works, and the
    // picker has to make do with it.
    site.set_frontend("most-popular", HttpResponse::text(500, "down"));
    // Prices come as strings per token, as in "0.000001". One free and one paid model are enough
    // to see both groups filled from the fallback.
    site.set_public_list(FakeOpenRouter::json(
        200, {{"data",
               {{{"id", "x/free"}, {"name", "X Free"}, {"pricing", {{"prompt", "0"}, {"completion", "0"}}}},
                {{"id", "x/paid"}, {"name", "X Paid"}, {"pricing", {{"prompt", "0.000001"}, {"completion", "0.000002"}}}}}}}));
    ModelPickerOptions o;
    o.workers = workers.get();
    // Sends the real catalogue fetch to the fake site; with no fetch function set, the whole path
    // from request to rows is covered.
    o.sources = {site.site(), site.benchmarks_url()};
    ModelPickerDialog d("", nullptr, o);
    wait_loaded(d);
    EXPECT_EQ(ids(d), (QStringList{"x/free", "x/paid"}));
    // The shortlist still works without popularity or scores and shows both models. The closing
    // part of the status gives the reason where a full load would say "live data".
    EXPECT_EQ(d.status_label()->text(),
              "Recommended: 2 models by value vs popularity · popularity/benchmarks unavailable - basic catalogue" +
                  hint());
}
