// The song editors at their default sizes, under the application theme:
// grabbed to PNGs for a person to look at, with the theme colours probed
// where the controls must be and every control checked for room.
#include "core/export/export_targets.h"
#include "core/model/stereo_mix_defaults.h"
#include "gui/dialogs/add_click_dialog.h"
#include "gui/dialogs/align_click_dialog.h"
#include "gui/dialogs/export_format_dialog.h"
#include "gui/dialogs/name_review_dialog.h"
#include "gui/dialogs/st4_details_dialog.h"
#include "gui/dialogs/stereo_mix_dialog.h"
#include "gui/dialogs/tempo_dialog.h"
#include "gui/gui_test_kit.h"
#include "gui/theme/theme.h"
#include "gui/widgets/channel_strip.h"
#include "gui/widgets/inspector_panel.h"
#include "gui/widgets/song_details_section.h"
#include "gui/widgets/zoom_scrollbar.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QVBoxLayout>

namespace qv {
namespace {

// Each test builds a window, passes it to shown() for an image and hands both to the colour
// probes. in() gives a child's box in window coordinates, and the probes use that box directly on
// the image. A picture taken before a scroll, resize or edit therefore no longer fits the
// geometry, and the window has to go through shown() again first.
class SongEditorsLooksTest : public test::GuiTest {
protected:
    // The target source is set through a static method, so one installed by a test would outlive
    // it. GoogleTest runs TearDown after a failed ASSERT too, so clearing it here covers a test
    // that stopped early.
    void TearDown() override {
        ExportFormatDialog::set_target_source(nullptr);
        GuiTest::TearDown();
    }

    // Shows the window at its own size, grabs it and checks that no control is cut off.
    static QImage shown(QWidget &window, const QString &png) {
        window.show();
        // GoogleTest's ASSERT macros cannot be used in a function that returns a value, so a
        // window that is not exposed in time is recorded as a failure and the grab still goes on.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        const QImage img = test::grab_window(&window, png);
        // Comparing with an empty list, instead of testing for emptiness, makes a failure print
        // the entries; the PNG name tells which grab they belong to.
        EXPECT_EQ(test::clipped_controls(&window), QStringList()) << png.toStdString();
        return img;
    }
    // mapTo needs `window` to be a parent of `w`, directly or further up. The size is the widget's
    // own, so a child scrolled out of view still gets its full box, which may lie outside the
    // visible part.
    static QRect in(QWidget *w, QWidget *window) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); }
    // Share of `area` drawn in `colour`.
    static double share(const QImage &img, const QRect &area, const char *colour, int tolerance = 12) {
        // Parts of the area off the image are dropped and do not count as misses: a box 10 px wide
        // with 4 columns outside is measured over the remaining 6.
        const QRect r = area.intersected(img.rect());
        // Avoids dividing by zero. An area entirely off the image gives 0.0, which fails a
        // "greater than" check but passes a "less than" one.
        if (r.isEmpty()) return 0.0;
        return double(test::count_near(img, r, QColor(colour), tolerance)) / (r.width() * r.height());
    }
    // Searches children at any depth for the style property `class` with the value "primary".
    // isVisible() is false until the window has been shown, so call this after shown(); it returns
    // null when nothing matches.
    static QPushButton *primary_button(QWidget &window) {
        for (auto *b : window.findChildren<QPushButton *>())
            if (b->property("class").toString() == "primary" && b->isVisible()) return b;
        return nullptr;
    }
    // A primary button is filled with the accent colour.
    static void expect_primary(const QImage &img, QWidget &window) {
        // A failed ASSERT returns from this helper alone; the calling test carries on with its
        // next line.
        QPushButton *b = primary_button(window);
        ASSERT_NE(b, nullptr) << window.windowTitle().toStdString();
        ASSERT_TRUE(b->isEnabled());
        // Trimming 3 px from each side keeps the button's edge out of the count. Half the area is
        // enough, because the caption covers part of the fill.
        EXPECT_GT(share(img, in(b, &window).adjusted(3, 3, -3, -3), Colors::ACCENT_PRIMARY), 0.5)
            << b->text().toStdString();
    }
    // Text drawn in `colour` inside the label's box.
    static void expect_text_colour(const QImage &img, QLabel *label, QWidget &window, const char *colour) {
        ASSERT_TRUE(label->isVisible());
        // Glyph strokes fill little of the label's box and their edges blend into the background,
        // so this counts pixels instead of taking a share, and allows a tolerance of 40 where
        // share() uses 12.
        EXPECT_GT(test::count_near(img, in(label, &window), QColor(colour), 40), 10) << label->text().toStdString();
    }

    // Four tracks with fixed ids, so a test can name a track by id, as the align dialog's test
    // does with "ci" and "dr". Bass is the one muted track.
    static SongModel song() {
        SongModel s("Song");
        const std::tuple<const char *, TrackRole, const char *, bool> list[] = {
            {"drums_01.wav", TrackRole::DRUMS, "dr", false},
            {"Bass.wav", TrackRole::BASS, "ba", true},
            {"Count In.wav", TrackRole::OTHER, "ci", false},
            {"LEAD VOX.wav", TrackRole::VOCALS, "vx", false}};
        for (const auto &[file, role, id, muted] : list) {
            TrackModel t(QString("/s/") + file, file, role, 0);
            t.id = id;
            t.mute = muted;
            s.tracks.push_back(t);
        }
        return s;
    }
};

TEST_F(SongEditorsLooksTest, ChannelStrip) {
    // Mute and solo are both on, so one grab shows both button colours. The pan of 0.22 and the
    // first two EQ gains, 3 and -6, come back below as the texts R22, +3 and -6.
    ChannelStripPopover strip("drums_01.wav", -3.5, 0.22, true, true, nullptr, std::vector<double>{3, -6, 0, 12}, true);
    const QImage img = shown(strip, "channel_strip.png");
    EXPECT_EQ(strip.width(), 260);
    // Dark frame, the mute and solo colours on the buttons that are on.
    EXPECT_GT(share(img, QRect(4, strip.height() / 2, 6, 6), Colors::BG_DARK), 0.9);
    EXPECT_GT(share(img, in(strip.mute_button(), &strip).adjusted(3, 3, -3, -3), Colors::BTN_MUTE_ACTIVE), 0.5);
    EXPECT_GT(share(img, in(strip.solo_button(), &strip).adjusted(3, 3, -3, -3), Colors::BTN_SOLO_ACTIVE), 0.5);
    // The counter-check: a button without the mute state may show at most a trace of the mute
    // colour, so the probe above cannot pass just because the buttons share one fill.
    EXPECT_LT(share(img, in(strip.reset_button(), &strip).adjusted(3, 3, -3, -3), Colors::BTN_MUTE_ACTIVE), 0.05);
    // The four EQ faders side by side inside the strip, none cut off.
    for (int band = 0; band < 4; ++band) {
        const QRect r = in(strip.eq_slider(band), &strip);
        EXPECT_TRUE(strip.rect().contains(r)) << band;
        EXPECT_EQ(r.height(), 90);
        // QRect::right() is the last column inside the box, so neighbours may touch but not
        // overlap: a fader at x 10 that is 20 px wide ends at 29, and the next may start at 30.
        if (band) { EXPECT_GT(r.left(), in(strip.eq_slider(band - 1), &strip).right()); }
    }
    EXPECT_EQ(strip.pan_label()->text(), "R22");
    EXPECT_EQ(strip.eq_text(0)->text(), "+3");
    EXPECT_EQ(strip.eq_text(1)->text(), "-6");
}

TEST_F(SongEditorsLooksTest, InspectorWithFiveSections) {
    InspectorPanel panel;
    for (const char *title : {"HeadRush", "MIDI", "Playback", "Voice / TTS"}) {
        auto *body = new QWidget;
        auto *layout = new QVBoxLayout(body);
        // With the margins at zero the body adds no indent of its own, and the section edges
        // measured below come from the panel.
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new QCheckBox(QStringLiteral("%1 option").arg(title)));
        layout->addWidget(new QLabel(QStringLiteral("Setting of %1").arg(title)));
        panel.add_section(title, body);
    }
    auto *details = new SongDetailsSection;
    // The `false` adds this section closed. The visibility check further down relies on that, and
    // so does the click that later opens it.
    panel.add_section("Song Details", details, false);
    panel.resize(InspectorPanel::DEFAULT_WIDTH, 620);
    QImage img = shown(panel, "inspector.png");
    EXPECT_EQ(panel.width(), 270);
    // Dark background with its 1 px border line on the left.
    EXPECT_GT(share(img, QRect(1, 200, 10, 200), Colors::BG_DARK), 0.9);
    // Column 0 is probed here and columns 1 to 10 above, which together hold the border to one
    // pixel. A second border column, if told apart from the background, would leave 1800 of 2000
    // pixels there, a share of 0.9, and the check asks for more than that.
    EXPECT_GT(share(img, QRect(0, 200, 1, 200), Colors::BORDER, 6), 0.9);
    // Sections stack inside the column, in order; the last one closed.
    int last_bottom = -1;
    // Starting from -1 lets the first section begin at row 0. After that each top must lie below
    // the previous bottom, which proves both the order and the absence of overlap.
    for (auto *section : panel.sections()) {
        const QRect r = in(section, &panel);
        EXPECT_GE(r.left(), InspectorPanel::CONTENT_LEFT_MARGIN);
        EXPECT_LE(r.right(), InspectorPanel::CONTENT_LEFT_MARGIN + InspectorPanel::CONTENT_MAX_WIDTH);
        EXPECT_GT(r.top(), last_bottom);
        last_bottom = r.bottom();
        // Header text drawn in the secondary text colour.
        EXPECT_GT(test::count_near(img, in(section->header(), &panel), QColor(Colors::TEXT_SECONDARY), 40), 10);
    }
    EXPECT_FALSE(details->isVisible());
    // Nothing drawn right of the column but the panel's background.
    const int column_right = InspectorPanel::CONTENT_LEFT_MARGIN + InspectorPanel::CONTENT_MAX_WIDTH;
    // Starts one pixel past the furthest right edge accepted for a section and ends at the panel's
    // last column, over rows 60 to 559.
    const QRect beyond(column_right + 1, 60, panel.width() - column_right - 1, 500);
    EXPECT_EQ(test::count_drawn(img, beyond, QColor(Colors::BG_DARK), 6), 0);

    // Opened, the song details form fits the narrow column.
    QTest::mouseClick(panel.sections().last()->header(), Qt::LeftButton);
    // The panel grows to 980 px for the opened form, and the picture is taken again because the
    // first one shows the section closed. The strip beside the column is then probed down to row
    // 959.
    panel.resize(InspectorPanel::DEFAULT_WIDTH, 980);
    img = shown(panel, "inspector_song_details.png");
    ASSERT_TRUE(details->isVisible());
    EXPECT_LE(in(details, &panel).right(), column_right);
    EXPECT_EQ(test::count_drawn(img, QRect(column_right + 1, 60, panel.width() - column_right - 1, 900),
                                QColor(Colors::BG_DARK), 6),
              0);
}

TEST_F(SongEditorsLooksTest, BothZoomScrollBars) {
    QWidget host;
    host.resize(460, 300);
    auto *horizontal = new ZoomScrollBar(Qt::Horizontal, &host);
    auto *vertical = new ZoomScrollBar(Qt::Vertical, &host);
    // Each bar stops 20 px short of the host's corner, so the two do not overlap as long as
    // neither is more than 20 px thick.
    horizontal->setGeometry(0, 300 - horizontal->sizeHint().height(), 440, horizontal->sizeHint().height());
    vertical->setGeometry(460 - vertical->sizeHint().width(), 0, vertical->sizeHint().width(), 280);
    for (auto *bar : {horizontal, vertical}) {
        // The range is set before the value because a Qt slider clamps its value to the current
        // range, which is 0 to 99 by default. A value of 300 in 0 to 1000 keeps the handle off
        // both ends, which leaves track on either side for the check outside the handle.
        bar->setRange(0, 1000);
        bar->setPageStep(250);
        bar->setValue(300);
    }
    host.setStyleSheet(QStringLiteral("background: %1;").arg(Colors::BG_DARKEST));
    const QImage img = shown(host, "zoom_scrollbars.png");
    for (auto *bar : {horizontal, vertical}) {
        const bool across = bar->orientation() == Qt::Horizontal;
        SCOPED_TRACE(across ? "horizontal" : "vertical");
        // The handle's rectangle is in the bar's coordinates. The bar is a direct child of the
        // host, so adding its position gives image coordinates.
        const QRect handle = bar->_handle_rect().translated(bar->pos());
        // At 30 px the probed strips stay apart: with a handle from 0 to 29 the ends are 0 to 5
        // and 24 to 29, and the middle is 12 to 16. A shorter handle could mix them up, so the
        // test stops here.
        ASSERT_GE(across ? handle.width() : handle.height(), 30);
        // Two tick lines at each end in the accent colour (dimmed when idle).
        const QRect near_end = across ? QRect(handle.left(), handle.top(), 6, handle.height())
                                      : QRect(handle.left(), handle.top(), handle.width(), 6);
        // right() is inclusive, so going back 5 yields a strip of 6: a handle ending at 129 is
        // probed from 124 to 129.
        const QRect far_end = across ? QRect(handle.right() - 5, handle.top(), 6, handle.height())
                                     : QRect(handle.left(), handle.bottom() - 5, handle.width(), 6);
        // Compares hue because a dimmed accent is far from the pure colour in RGB. QColor gives
        // greys a hue of -1, so the first test drops them. The saturation must exceed a third of
        // the accent's, in whole numbers: an accent at 210 needs more than 70.
        auto accentish = [](const QColor &c) {
            const QColor a(Colors::ACCENT_PRIMARY);
            // Dimmed accent over the handle: the accent's hue, more than half its strength.
            return c.hue() >= 0 && std::abs(c.hue() - a.hue()) < 20 && c.saturation() > a.saturation() / 3;
        };
        EXPECT_GT(test::count_pixels(img, near_end, accentish), 2);
        EXPECT_GT(test::count_pixels(img, far_end, accentish), 2);
        // No grip paint outside the handle.
        const QRect whole = QRect(bar->pos(), bar->size());
        // Scans the whole bar, last row and column included, and skips the handle, so a tick drawn
        // even one pixel beyond the handle is counted.
        int outside = 0;
        for (int y = whole.top(); y <= whole.bottom(); ++y)
            for (int x = whole.left(); x <= whole.right(); ++x)
                if (!handle.contains(x, y) && accentish(img.pixelColor(x, y))) ++outside;
        EXPECT_EQ(outside, 0);
        // The middle of the handle carries no grip.
        const QRect middle = across ? QRect(handle.center().x() - 2, handle.top(), 5, handle.height())
                                    : QRect(handle.left(), handle.center().y() - 2, handle.width(), 5);
        EXPECT_EQ(test::count_pixels(img, middle, accentish), 0);
    }
}

// None of the three dialogs is resized, so each width checked is the one the dialog opens with.
TEST_F(SongEditorsLooksTest, ClickAndTempoDialogs) {
    AddClickTrackDialog add(nullptr, 96.0);
    QImage img = shown(add, "add_click.png");
    EXPECT_GE(add.width(), 380);
    expect_primary(img, add);
    expect_text_colour(img, add.info_label(), add, Colors::TEXT_TERTIARY);

    // Copied out of the temporary model into a local that lives until the end of the test, so it
    // outlasts the dialog built from it.
    const auto tracks = song().tracks;
    AlignClickDialog align(tracks, {"ci"}, "dr");
    img = shown(align, "align_click.png");
    EXPECT_GE(align.width(), 420);
    expect_text_colour(img, align.hint_label(), align, Colors::TEXT_TERTIARY);
    EXPECT_LE(align.move_list()->height(), 190);
    expect_primary(img, align);

    DetectTempoDialog tempo(119.6);
    img = shown(tempo, "detect_tempo.png");
    EXPECT_GE(tempo.width(), 360);
    for (QPushButton *b : {tempo.halve_button(), tempo.double_button()}) {
        EXPECT_EQ(b->height(), 28);
        EXPECT_LE(b->width(), 38);
        // The caption takes up more of a button this small, so 0.4 is asked instead of 0.5. At
        // most 32 by 22 px remain after trimming, 704 pixels, of which 282 must match.
        EXPECT_GT(share(img, in(b, &tempo).adjusted(3, 3, -3, -3), Colors::BG_MID), 0.4) << b->text().toStdString();
    }
    expect_text_colour(img, tempo.headline(), tempo, Colors::TEXT_PRIMARY);
    expect_primary(img, tempo);
}

TEST_F(SongEditorsLooksTest, ExportAsAndNameDialogs) {
    // Installed before the dialog is built, so it is in place whenever the dialog asks for its
    // targets. TearDown removes it.
    ExportFormatDialog::set_target_source([] { return builtin_targets(); });
    ExportFormatDialog format;
    QImage img = shown(format, "export_as.png");
    EXPECT_GE(format.width(), 460);
    expect_text_colour(img, format.summary_label(), format, Colors::TEXT_TERTIARY);
    expect_primary(img, format);

    // One record with title, artist and stems, one left as constructed and one with a title alone,
    // so the table has to lay out full and sparse rows together.
    std::vector<SongInfo> songs(3);
    songs[0].title = "Yesterday Once More";
    songs[0].artist = "The Band";
    songs[0].stem_urls = {"a", "b"};
    songs[2].title = "Third";
    NameReviewDialog review(songs);
    img = shown(review, "name_review.png");
    EXPECT_GE(review.width(), 480);
    expect_primary(img, review);
    // The three columns fill the table's width; Stems keeps its 64 px.
    QTableWidget *table = review.table();
    EXPECT_EQ(table->columnWidth(2), 64);
    // Two pixels of slack for rounding: with a viewport of 456 px the first two columns must add
    // up to at least 390.
    EXPECT_GE(table->columnWidth(0) + table->columnWidth(1) + 64, table->viewport()->width() - 2);

    TitleArtistDialog rename("Song - Band", "", ORDER_TITLE_ARTIST, QString(""));
    img = shown(rename, "rename_song.png");
    EXPECT_GE(rename.width(), 380);
    expect_primary(img, rename);
    EXPECT_TRUE(rename.project_edit()->isVisible());
}

// The form sits in a scroll area and a grab shows just the part in view. Each probe is therefore
// preceded by a scroll to its widget and a new grab, and boxes are mapped after the scroll so that
// they match the picture.
TEST_F(SongEditorsLooksTest, SongDetailsDialog) {
    St4SongDetails details;
    details.key = "Am";
    details.tracks["drums_01.wav"].name = "Drums";
    St4DetailsDialog dialog(details, {"drums_01.wav", "Bass.wav", "Count In.wav"}, nullptr, 200.0, 128.0);
    QImage img = shown(dialog, "song_details.png");
    EXPECT_GE(dialog.width(), 620);
    EXPECT_GE(dialog.height(), 520);
    auto *scroll = dialog.findChild<QScrollArea *>();
    ASSERT_NE(scroll, nullptr);
    scroll->ensureWidgetVisible(dialog.metronome_hint());
    img = shown(dialog, "song_details_metronome.png");
    expect_text_colour(img, dialog.metronome_hint(), dialog, Colors::TEXT_TERTIARY);

    // The override rows at the bottom: every control inside its own cell.
    scroll->ensureWidgetVisible(dialog.overrides_table());
    img = shown(dialog, "song_details_overrides.png");
    QTableWidget *table = dialog.overrides_table();
    const QRect viewport = in(table->viewport(), &dialog);
    // Column 0 is skipped because it holds a plain table item, not a cell widget. Requiring each
    // box inside the viewport also means that no row may be scrolled out of the table.
    for (int row = 0; row < table->rowCount(); ++row)
        for (int column = 1; column < 4; ++column) {
            QWidget *cell = table->cellWidget(row, column);
            const QRect box = in(cell, &dialog);
            EXPECT_TRUE(viewport.contains(box)) << row << "," << column;
            EXPECT_LE(cell->width(), table->columnWidth(column));
            // Allows one pixel less than the minimum hint: a control that asks for 60 px may have
            // 59.
            EXPECT_GE(cell->width() + 1, cell->minimumSizeHint().width()) << row << "," << column;
        }
    // The right side is trimmed by 30 px against 4 on the others, which keeps whatever is drawn at
    // that end out of the share.
    EXPECT_GT(share(img, in(table->cellWidget(0, 3), &dialog).adjusted(4, 4, -30, -4), Colors::BG_MID, 6), 0.3);

    // An error shows in the error colour.
    dialog.start_edit()->setFocus();
    // "1:5" has a single digit for the seconds, which the MM:SS form refuses, so an error must
    // appear. Without one the next grab would have nothing to probe, hence the ASSERT.
    QTest::keyClicks(dialog.start_edit(), "1:5");
    ASSERT_FALSE(dialog.error_label()->text().isEmpty());
    img = shown(dialog, "song_details_error.png");
    expect_text_colour(img, dialog.error_label(), dialog, Colors::ERROR);
}

TEST_F(SongEditorsLooksTest, StereoMixDialogs) {
    const SongModel s = song();
    StereoMixDialog mixes(s, build_default_config(s), "/exports/Stereo Mixes");
    QImage img = shown(mixes, "stereo_mix.png");
    EXPECT_GE(mixes.width(), 640);
    expect_primary(img, mixes);
    // Every row's Left and Right box sits inside the grid, the grid inside the window.
    _MixTab *tab = mixes.tab(0);
    ASSERT_NE(tab, nullptr);
    const QRect grid = in(tab->grid(), &mixes);
    EXPECT_TRUE(mixes.rect().contains(grid));
    for (auto *box : tab->grid()->findChildren<QCheckBox *>()) {
        // A hidden box has no place on screen worth checking, so it is passed over.
        if (!box->isVisible()) continue;
        EXPECT_TRUE(grid.contains(in(box, &mixes))) << box->objectName().toStdString();
    }
    // The info column is drawn in the tertiary text colour.
    auto *info = qobject_cast<QLabel *>(tab->grid()->cellWidget(1, 1));
    ASSERT_NE(info, nullptr);
    expect_text_colour(img, info, mixes, Colors::TEXT_TERTIARY);

    BatchStereoMixDialog batch(3, "/exports/Stereo Mixes");
    img = shown(batch, "batch_stereo_mix.png");
    EXPECT_GE(batch.width(), 520);
    expect_primary(img, batch);
    expect_text_colour(img, batch.intro_label(), batch, Colors::TEXT_SECONDARY);
}

} // namespace
} // namespace qv
