// Renders every stylesheet look, the splash card, the overlays and every icon
// offscreen into PNGs under the build folder, for a person to look at; the
// assertions probe the rendered pixels: the theme colour where a control must
// be, the amber/teal rules, nothing drawn outside a control's box.
#include "gui/theme/icons.h"
#include "support/build_paths.h"
#include "gui/theme/splash.h"
#include "gui/theme/stylesheet.h"
#include "gui/theme/theme.h"
#include "gui/widgets/loading_overlay.h"
#include "gui/widgets/window_frame.h"
#include "support/pixels.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace qv {
namespace {

// Creates the output folder on each call, because QImage::save does not make missing directories.
// The result of mkpath is not checked here; a failure surfaces at the caller's assertion on save.
QString out_path(const QString &name) {
    const QString dir = qv::test::binary_path("/gallery");
    QDir().mkpath(dir);
    return dir + "/" + name;
}

// The theme lives on the application object, so it outlasts a single test. The fixture brackets
// each test with a save and a restore, which keeps the look from leaking into other tests of the
// same binary.
class GalleryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Palette and font are read before apply_theme; read afterwards, the saved values could
        // already be the theme's own.
        saved_palette_ = QApplication::palette();
        saved_font_ = QApplication::font();
        apply_theme(*qApp);
    }
    void TearDown() override {
        // The style sheet is reset to empty, not to an earlier value; palette and font come back
        // from the saved copies.
        qApp->setStyleSheet(QString());
        QApplication::setPalette(saved_palette_);
        QApplication::setFont(saved_font_);
    }

private:
    QPalette saved_palette_;
    QFont saved_font_;
};

// Builds a button whose "class" property the style sheet can select on. The property is set before
// the button is first shown, so no repolish is needed. A null look leaves it unset, which shows
// the plain QPushButton style. The button has no parent until a layout takes it.
QPushButton *button(const QString &text, const char *look, bool checked = false) {
    auto *b = new QPushButton(text);
    if (look) b->setProperty("class", look);
    if (checked) {
        // Checkable comes first: setChecked has no effect on a button that is not checkable.
        b->setCheckable(true);
        b->setChecked(true);
    }
    return b;
}

// Same scheme as button(), but the look is required: the property is set without a null check.
QLabel *label(const QString &text, const char *look) {
    auto *l = new QLabel(text);
    l->setProperty("class", look);
    return l;
}

TEST_F(GalleryTest, StylesheetLooks) {
    QWidget root;
    root.setObjectName("root");
    root.setAttribute(Qt::WA_StyledBackground, true);
    // The id selector keeps this background on the root. A bare QWidget rule would cascade into
    // the children and paint over the looks being shown.
    root.setStyleSheet(QStringLiteral("QWidget#root { background-color: %1; }").arg(Colors::BG_DARK));
    auto *grid = new QGridLayout(&root);
    grid->setContentsMargins(16, 16, 16, 16);
    grid->setSpacing(10);

    int row = 0;
    // Puts the caption in column 0 and the widgets from column 1 on, then moves to the next row,
    // so calls must follow the wanted order from top to bottom. The grid belongs to root, so the
    // widgets become root's children and are deleted with it.
    auto add_row = [&](const QString &caption, const QList<QWidget *> &widgets) {
        grid->addWidget(label(caption, "caption"), row, 0);
        int col = 1;
        for (QWidget *w : widgets) grid->addWidget(w, row, col++);
        ++row;
    };
    // This pointer and the one for the primary button are kept because both are grabbed on their
    // own for the pixel checks below.
    QPushButton *checked_plain = button("Checked", nullptr, true);
    QPushButton *primary = button("Primary", "primary");
    auto *disabled = button("Disabled", nullptr);
    disabled->setEnabled(false);
    add_row("push buttons", {button("Default", nullptr), button("Ghost", "ghost"), primary,
                             button("Danger", "danger"), checked_plain, disabled});
    auto *icon_btn = button(QString(), "icon");
    icon_btn->setIcon(icons::icon("settings"));
    auto *transport = button(QString(), "transport");
    transport->setIcon(icons::icon("play", Colors::TEXT_PRIMARY, 20));
    add_row("special buttons", {icon_btn, transport, button("M", "mute"), button("M", "mute", true),
                                button("S", "solo"), button("S", "solo", true)});
    add_row("labels", {label("Title", "title"), label("Subtitle", "subtitle"), label("Caption", "caption"),
                       label("mono 120.00", "mono"), label("Section header", "section-header")});
    add_row("display", {label("01:23.456", "time-display"), label("Quivolt", "display"),
                        label("Display sub", "display-sub")});
    auto *card = new QFrame;
    card->setProperty("class", "card");
    // An empty frame has no content to give it a size, so the card, the panel and the divider get
    // explicit sizes to be visible in the sheet.
    card->setMinimumSize(120, 40);
    auto *panel = new QFrame;
    panel->setProperty("class", "panel");
    panel->setMinimumSize(120, 40);
    auto *divider = new QFrame;
    divider->setProperty("class", "divider");
    divider->setMinimumWidth(120);
    divider->setFixedHeight(1);
    auto *marker_on = new QRadioButton("Guide");
    marker_on->setProperty("class", "marker-type");
    // Both chips end up as children of root and so form one exclusive radio group: checking this
    // one leaves the other to show the unchecked look.
    marker_on->setChecked(true);
    auto *marker_off = new QRadioButton("Pedal");
    marker_off->setProperty("class", "marker-type");
    add_row("frames, chips", {card, panel, divider, marker_on, marker_off});
    auto *check = new QCheckBox("Checked");
    check->setChecked(true);
    auto *uncheck = new QCheckBox("Unchecked");
    auto *radio = new QRadioButton("Radio");
    radio->setChecked(true);
    auto *spin = new QSpinBox;
    spin->setValue(42);
    auto *combo = new QComboBox;
    combo->addItems({"Grouped", "Separated"});
    auto *edit = new QLineEdit;
    edit->setPlaceholderText("Search songs");
    // Separate groups keep the two radio buttons independent.
    auto *radio_box = new QWidget;
    (new QVBoxLayout(radio_box))->addWidget(radio);
    add_row("inputs", {check, uncheck, radio_box, spin, combo, edit});
    auto *slider = new QSlider(Qt::Horizontal);
    slider->setValue(60);
    slider->setMinimumWidth(120);
    auto *progress = new QProgressBar;
    progress->setValue(45);
    progress->setTextVisible(false);
    auto *tool = new QToolButton;
    tool->setText("Tool");
    auto *tool_on = new QToolButton;
    tool_on->setText("Snap");
    tool_on->setCheckable(true);
    tool_on->setChecked(true);
    auto *vslider = new QSlider(Qt::Vertical);
    vslider->setRange(-12, 12);
    // The value is off centre on purpose of display: 4 is 16 steps above -12 in a range of 24, so
    // the handle stands two thirds of the way up with groove on both sides.
    vslider->setValue(4);
    vslider->setFixedHeight(60);
    add_row("sliders, tools", {slider, progress, tool, tool_on, vslider});
    auto *list = new QListWidget;
    list->addItems({"Verse", "Chorus", "Bridge"});
    list->setCurrentRow(1);
    list->setFixedHeight(110);
    auto *table = new QTableWidget(3, 2);
    table->setHorizontalHeaderLabels({"Song", "Bpm"});
    // The first row is checked and the third is selected further down, so the check mark and the
    // selection highlight appear on different rows.
    for (int r = 0; r < 3; ++r) {
        auto *item = new QTableWidgetItem(QStringLiteral("Song %1").arg(r + 1));
        item->setCheckState(r == 0 ? Qt::Checked : Qt::Unchecked);
        table->setItem(r, 0, item);
        table->setItem(r, 1, new QTableWidgetItem(QString::number(120 + r)));
    }
    table->selectRow(2);
    table->setFixedHeight(150);
    auto *tabs = new QTabWidget;
    tabs->addTab(new QWidget, "Workbench");
    tabs->addTab(new QWidget, "Library");
    tabs->setFixedSize(220, 80);
    auto *group = new QGroupBox("Group");
    (new QVBoxLayout(group))->addWidget(new QLabel("Inside a group box"));
    add_row("views", {list, table, tabs, group});

    root.resize(1100, 720);
    root.show();
    // Waiting for exposure lets the layout and the style settle before the grab, since the probes
    // below depend on final sizes.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
    const QImage img = root.grab().toImage();
    ASSERT_TRUE(img.save(out_path("stylesheet_looks.png")));

    // A primary button is teal with dark text; a checked button shows the
    // teal tint and border; nothing interactive is amber.
    const QImage primary_img = primary->grab().toImage();
    // A sixth of the width at half height lies left of the centred caption, on the flat fill; a 90
    // pixel wide button is read at x = 15. QColor::name returns lower-case hex, hence toUpper
    // before comparing with the constant.
    EXPECT_EQ(primary_img.pixelColor(primary_img.width() / 6, primary_img.height() / 2).name().toUpper(),
              QString(Colors::ACCENT_PRIMARY));
    const QImage checked_img = checked_plain->grab().toImage();
    // The middle of row 0 is on the top border and away from the corners, where rounding would
    // blend in the background.
    const QColor border = checked_img.pixelColor(checked_img.width() / 2, 0);
    EXPECT_GT(border.green(), 150);
    EXPECT_LT(border.red(), 60);
    // Compares squared RGB distance, which avoids a square root. The limit is 900, exclusive: a
    // difference of 17 in all three channels gives 867 and matches, 18 gives 972 and does not.
    const auto near = [](const QColor &a, const QColor &b) {
        const int dr = a.red() - b.red(), dg = a.green() - b.green(), db = a.blue() - b.blue();
        return dr * dr + dg * dg + db * db < 30 * 30;
    };
    const QColor brand_amber(Colors::BRAND_AMBER), brand_amber_deep(Colors::BRAND_AMBER_DEEP);
    int amber = 0;
    // Scans the whole sheet, so a control added to the rows above is covered without a new check.
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            amber += (near(c, brand_amber) || near(c, brand_amber_deep)) ? 1 : 0;
        }
    EXPECT_EQ(amber, 0) << "amber marks identity only, never a control";
}

// Handles three scenes in turn: splash, overlay with mini indicator, and dialog title bar. Every
// image is saved before its pixels are checked, so a failed expectation still leaves a picture to
// look at.
TEST_F(GalleryTest, SplashOverlayAndTitleBar) {
    std::unique_ptr<SplashScreen> splash(make_splash());
    splash->showMessage(QString::fromUtf8("Loading plugins\u2026"));
    QImage card(splash->size(), QImage::Format_ARGB32_Premultiplied);
    // The fill is the reference colour for the corner check: pixels the splash leaves transparent
    // keep it.
    card.fill(QColor(Colors::BG_DARKEST));
    // DrawChildren without DrawWindowBackground keeps the widget's window background out of the
    // image; otherwise it could cover the fill behind the rounded corners.
    splash->render(&card, QPoint(), QRegion(), QWidget::DrawChildren);
    ASSERT_TRUE(card.save(out_path("splash.png")));
    {
        using test::count_drawn;
        using test::count_pixels;
        const QColor bg(Colors::BG_DARKEST);
        // The rounded card leaves its corners alone.
        for (const QPoint corner : {QPoint(0, 0), QPoint(card.width() - 4, 0), QPoint(0, card.height() - 4),
                                    QPoint(card.width() - 4, card.height() - 4)})
            EXPECT_EQ(count_drawn(card, QRect(corner, QSize(4, 4)), bg), 0) << corner.x() << "," << corner.y();
        // The amber pill sits centred under the wordmark, nothing amber beside it.
        const auto amber = [](const QColor &c) {
            return test::near_colour(c, QColor(Colors::BRAND_AMBER), 60) ||
                   test::near_colour(c, QColor(Colors::BRAND_AMBER_DEEP), 60);
        };
        // For a card 560 wide mid is 280: the pill is sought in x 248 to 311, and the strips that
        // must hold no amber are 0 to 239 and 320 to 559. The 8 pixels left out on either side
        // allow for soft edges.
        const int mid = card.width() / 2;
        EXPECT_GT(count_pixels(card, QRect(mid - 32, 170, 64, 40), amber), 150);
        EXPECT_EQ(count_pixels(card, QRect(0, 170, mid - 40, 40), amber), 0);
        EXPECT_EQ(count_pixels(card, QRect(mid + 40, 170, mid - 40, 40), amber), 0);
        // The status line is written in the muted text colour near the lower edge.
        EXPECT_GT(test::count_near(card, QRect(0, card.height() - 55, card.width(), 30),
                                   QColor(Colors::TEXT_SECONDARY), 40),
                  20);
    }

    QWidget host;
    host.setObjectName("host");
    host.setAttribute(Qt::WA_StyledBackground, true);
    host.setStyleSheet(QStringLiteral("QWidget#host { background-color: %1; }").arg(Colors::BG_DARK));
    host.resize(720, 480);
    // Gives the overlay some content to dim, so the saved picture shows what lies beneath.
    auto *beneath = new QLabel("Track lanes beneath the overlay", &host);
    beneath->setGeometry(20, 20, 400, 30);
    auto *overlay = new LoadingOverlay(&host);
    // The host has no layout, so the overlay is sized by hand to cover it.
    overlay->setGeometry(host.rect());
    // 3 of 8 is the source of the fill expected below, 0.375 of the bar; change both together.
    overlay->update_progress(3, 8, "Backing Vocals.wav", "Decoding and analysing");
    auto *mini = new MiniLoadingIndicator(&host);
    mini->move(host.width() - mini->width() - 12, 12);
    host.show();
    overlay->show();
    overlay->raise();
    mini->show();
    // Raised after the overlay, so the indicator ends on top; in the reverse order the overlay
    // would lie over it and its surface colour could not be measured.
    mini->raise();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    const QImage shot = host.grab().toImage();
    ASSERT_TRUE(shot.save(out_path("loading_overlay.png")));
    {
        // Looks the card up by object name, so renaming it in the overlay fails the assertion
        // below. This variable hides the splash image of the same name.
        const auto *card = overlay->findChild<QFrame *>("LoadingOverlayCard");
        ASSERT_TRUE(card);
        // The screenshot is in host coordinates, so the card's origin is mapped there first.
        const QRect box(card->mapTo(&host, QPoint(0, 0)), card->size());
        EXPECT_EQ(box.left() + box.width() / 2, host.width() / 2) << "the card is centred";
        // The card is the elevated surface, with the progress bar's teal fill at
        // three eighths of the bar.
        EXPECT_GT(test::count_near(shot, QRect(box.left() + 8, box.top() + 8, box.width() - 16, 12),
                                   QColor(Colors::SURFACE_ELEVATED), 6),
                  (box.width() - 16) * 12 * 9 / 10);
        // Finds the progress bar without knowing its position: the row of the card with the most
        // teal pixels is taken as the bar, and its count as the fill length. Of equal rows the
        // first wins.
        int best_row = -1, best = 0;
        for (int y = box.top(); y <= box.bottom(); ++y) {
            const int n = test::count_near(shot, QRect(box.left(), y, box.width(), 1),
                                           QColor(Colors::ACCENT_PRIMARY), 30);
            if (n > best) best = n, best_row = y;
        }
        // Also fails when no teal was found, because best_row is then still -1.
        ASSERT_GT(best_row, 0);
        const double fill = double(best) / double(box.width() - 64);  // the bar spans the card's inner width
        // The expected share is 3 / 8 = 0.375. A card 364 wide would have a 300 pixel bar with
        // about 112 teal pixels; the margin around that leaves room for rounding and soft ends.
        EXPECT_GT(fill, 0.3);
        EXPECT_LT(fill, 0.45);
        // Below the card only the dimmed host shows: nothing is drawn there.
        const QColor dim = shot.pixelColor(2, shot.height() - 2);
        EXPECT_EQ(test::count_drawn(shot, QRect(0, box.bottom() + 4, shot.width(), shot.height()), dim), 0);
        // The mini indicator is drawn inside its own box at the top right.
        const QRect mini_box = mini->geometry();
        EXPECT_GT(test::count_near(shot, mini_box, QColor(Colors::SURFACE_ELEVATED), 6),
                  mini_box.width() * mini_box.height() / 2);
        // Probes a 60 pixel high strip under the indicator and right of the card, up to the last
        // column, where the dimmed host should be the one thing visible.
        EXPECT_EQ(test::count_drawn(shot, QRect(box.right() + 4, mini_box.bottom() + 4,
                                                shot.width() - box.right() - 4, 60),
                                    dim),
                  0);
    }

    QDialog dialog;
    dialog.setWindowTitle("Settings");
    auto *layout = new QVBoxLayout(&dialog);
    // Without margins the title bar starts at the dialog's top left corner, which the app mark
    // check at the end relies on.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new DialogTitleBar(&dialog));
    auto *row = new QWidget;
    auto *row_layout = new QHBoxLayout(row);
    // The unknown kind must stay last: the loop below expects no glyph from the last button and a
    // drawn one from the others.
    for (const char *kind : {"min", "max", "restore", "close", "other"}) row_layout->addWidget(new CaptionButton(kind));
    layout->addWidget(row);
    dialog.resize(420, 120);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const QImage bar = dialog.grab().toImage();
    ASSERT_TRUE(bar.save(out_path("title_bar.png")));
    // Sampled near the bottom edge, below the button row, as the reference for "nothing drawn" in
    // the checks that follow.
    const QColor dialog_bg = bar.pixelColor(bar.width() / 2, bar.height() - 2);
    // Each caption button draws its glyph inside its own box (an unknown kind
    // draws none), and nothing is drawn between or below them.
    int previous_right = row->geometry().left();
    // The children come back in the order they were added, which is left to right; the gap check
    // needs that order.
    const auto buttons = row->findChildren<CaptionButton *>();
    ASSERT_EQ(buttons.size(), 5);
    for (auto *b : buttons) {
        const QRect box(b->mapTo(&dialog, QPoint(0, 0)), b->size());
        if (b != buttons.back()) { EXPECT_GT(test::count_drawn(bar, box, dialog_bg, 30), 4); }
        else EXPECT_EQ(test::count_drawn(bar, box, dialog_bg, 30), 0);
        // QRect::right() is the last pixel inside, so the gap starts one further. With a previous
        // right of 54 and a left edge of 61 it covers x 55 to 60, 6 pixels. For the first button
        // it begins at the row's left edge.
        EXPECT_EQ(test::count_drawn(bar, QRect(previous_right + 1, box.top(), box.left() - previous_right - 1,
                                               box.height()),
                                    dialog_bg, 30),
                  0);
        previous_right = box.right();
    }
    const QRect row_box(row->mapTo(&dialog, QPoint(0, 0)), row->size());
    EXPECT_EQ(test::count_drawn(bar, QRect(0, row_box.bottom() + 1, bar.width(), bar.height()), dialog_bg, 30), 0);
    // The title bar shows the amber app mark at its left.
    EXPECT_GT(test::count_near(bar, QRect(0, 0, 40, 36), QColor(Colors::BRAND_AMBER), 60), 4);
}

// Draws a contact sheet of the icon folder and a second image with the brand artwork, then probes
// both.
TEST_F(GalleryTest, EveryIconAndTheBrandImages) {
    const QStringList names = [] {
        QStringList out;
        // The names come from the folder, so a new SVG joins the sheet without an edit here.
        // chopped(4) removes ".svg", and sorting by name keeps the sheet's order stable.
        for (const QString &f : QDir(icons::icon_dir()).entryList({"*.svg"}, QDir::Files, QDir::Name)) out << f.chopped(4);
        return out;
    }();
    const int cols = 8;
    const int cell_w = 150;
    const int cell_h = 64;
    // Rounds up so a partly filled last row gets its space: 84 names give (84 + 7) / 8 = 11 rows.
    const int rows = static_cast<int>((names.size() + cols - 1) / cols);
    QImage sheet(cols * cell_w, rows * cell_h, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(QColor(Colors::BG_DARK));
    QPainter p(&sheet);
    QFont small;
    // A size in pixels, not points, keeps the names inside their 16 pixel strip whatever the
    // screen's DPI.
    small.setPixelSize(10);
    p.setFont(small);
    for (int i = 0; i < names.size(); ++i) {
        // Cells fill row by row: index 10 lands in column 2 of row 1, at x = 300, y = 64. The
        // checking loop repeats this arithmetic and must stay in step with it.
        const int x = (i % cols) * cell_w;
        const int y = (i / cols) * cell_h;
        const QString &name = names[i];
        const bool brand = name == "app-icon" || name.startsWith("logo-");
        // The dark wordmark would hardly show on the dark sheet, so it gets a cream plate first.
        if (name == "logo-dark") p.fillRect(x + 4, y + 4, cell_w - 8, 36, QColor(Colors::BRAND_CREAM));
        if (name.startsWith("logo-")) {
            p.drawPixmap(x + 8, y + 8, icons::wordmark_pixmap(28, name == "logo-light", 1.0));
        } else {
            p.drawPixmap(x + 8, y + 6, icons::pixmap(name, Colors::TEXT_SECONDARY, 32, !brand));
            if (!brand) {
                // The four copies span x + 8 to 39, 48 to 79, 88 to 103 and 112 to 123 without
                // overlap. The teal one stands alone in its range, which lets the second loop look
                // for stray teal on both sides.
                p.drawPixmap(x + 48, y + 6, icons::pixmap(name, Colors::ACCENT_PRIMARY, 32));
                p.drawPixmap(x + 88, y + 14, icons::pixmap(name, Colors::TEXT_PRIMARY, 16));
                p.drawPixmap(x + 112, y + 16, icons::pixmap(name, Colors::TEXT_PRIMARY, 12));
            }
        }
        p.setPen(QColor(Colors::TEXT_TERTIARY));
        p.drawText(QRect(x + 4, y + 44, cell_w - 8, 16), Qt::AlignLeft, name);
    }
    // Painting is finished before the sheet is saved and read back.
    p.end();
    ASSERT_TRUE(sheet.save(out_path("icons.png")));
    // Every tinted icon shows its tint inside its own box and nowhere else in its cell.
    for (int i = 0; i < names.size(); ++i) {
        const QString &name = names[i];
        // Brand images are drawn in their own colours and have no teal copy to look for.
        if (name == "app-icon" || name.startsWith("logo-")) continue;
        SCOPED_TRACE(name.toStdString());
        const int x = (i % cols) * cell_w;
        const int y = (i / cols) * cell_h;
        const QColor teal(Colors::ACCENT_PRIMARY);
        EXPECT_GT(test::count_near(sheet, QRect(x + 48, y + 6, 32, 32), teal, 40), 0);
        // The two teal-free zones are x + 0 to 46 and x + 81 to the cell's end, at full cell
        // height. They leave a pixel free next to the teal copy and take in the other copies and
        // the name.
        EXPECT_EQ(test::count_near(sheet, QRect(x, y, 47, cell_h), teal, 40), 0);
        EXPECT_EQ(test::count_near(sheet, QRect(x + 81, y, cell_w - 81, cell_h), teal, 40), 0);
        EXPECT_GT(test::count_near(sheet, QRect(x + 8, y + 6, 32, 32), QColor(Colors::TEXT_SECONDARY), 40), 0);
    }

    QImage brand(900, 300, QImage::Format_ARGB32_Premultiplied);
    brand.fill(QColor(Colors::BG_DARK));
    QPainter bp(&brand);
    // The right half turns cream from x = 450, so each wordmark variant can stand on the
    // background it contrasts with.
    bp.fillRect(450, 0, 450, 300, QColor(Colors::BRAND_CREAM));
    bp.drawPixmap(20, 20, icons::wordmark_pixmap(96, true, 1.0));
    bp.drawPixmap(470, 20, icons::wordmark_pixmap(96, false, 1.0));
    // The icons start at x = 20, 52, 92, 140, 204 and 284, and the last ends before 412, so the
    // row stays on the dark half.
    int x = 20;
    for (int s : {16, 24, 32, 48, 64, 128}) {
        bp.drawPixmap(x, 150, icons::app_icon().pixmap(s, s));
        x += s + 16;
    }
    bp.end();
    ASSERT_TRUE(brand.save(out_path("brand.png")));
    // The wordmarks stand on their own backgrounds; each app icon fills its
    // square and the gaps between them stay empty.
    const QColor dark(Colors::BG_DARK), cream(Colors::BRAND_CREAM);
    EXPECT_GT(test::count_drawn(brand, QRect(20, 20, 410, 100), dark, 30), 500);
    EXPECT_GT(test::count_drawn(brand, QRect(470, 20, 410, 100), cream, 30), 500);
    // Goes back to the start and repeats the drawing loop's sizes and step, so both lists must
    // match.
    x = 20;
    for (int s : {16, 24, 32, 48, 64, 128}) {
        SCOPED_TRACE(s);
        // The threshold grows with the area: 32 pixels for the 16 pixel icon, 2048 for the 128
        // pixel one.
        EXPECT_GT(test::count_drawn(brand, QRect(x, 150, s, s), dark, 30), s * s / 8);
        // The gap probe is 14 of the 16 pixels wide, sparing one on either side. After the first
        // icon it covers x 37 to 50, and the next icon starts at 52. The tolerance is tighter than
        // above, so faint spill counts too.
        EXPECT_EQ(test::count_drawn(brand, QRect(x + s + 1, 140, 14, 150), dark, 6), 0);
        x += s + 16;
    }
}

} // namespace
} // namespace qv
