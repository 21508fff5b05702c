/*
 * Exercises the bars around the timeline canvas in a shown workbench window and checks that
 * canvas, ruler, scrollbars, zoom bar and marker toolbar agree after each change. Changes enter
 * through a bar, a key, a wheel event or a direct call, and the results are read back from the
 * canvas state and from the other widgets. Delayed work runs on the fake timers, so a test has to
 * advance them before it reads a zoom that came through the zoom bar. The later tests size the
 * window, grab it as an image and check geometry, wrapping and painted colours. Choices kept in
 * QSettings are written before the workbench is opened or told to apply them.
 */
#include "gui/workbench/workbench_guides.h"
#include "gui/workbench/workbench_widget.h"

#include "core/app/shortcuts.h"
#include "core/store/undo_manager.h"
#include "fakes/fake_playback_engine.h"
#include "gui/gui_test_kit.h"
#include "gui/workbench/fake_workbench.h"
#include "gui/theme/theme.h"
#include "gui/timeline/canvas_menus.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/timeline/canvas_events.h"
#include "gui/widgets/inspector_panel.h"
#include "gui/widgets/zoom_scrollbar.h"
#include "gui/workbench/cut_trim_bars.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/widgets/flow_layout.h"
#include "gui/workbench/ruler_widget.h"
#include "gui/workbench/zoom_bar.h"
#include "support/wav_synth.h"

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QKeyEvent>
#include <QLayout>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QComboBox>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Shared set-up for the bar tests: the window is really on screen with its zoom bar enabled,
// because the tests compare widget geometry as well as state.
class WorkbenchBarsTest : public test::IngestWorkbenchTest {
protected:
    void before_open() override { QSettings().setValue(QStringLiteral("ui/show_zoom_bar"), true); }
    void SetUp() override {
        // A fatal failure inside the base SetUp returns only from that function. The wrapper stops
        // here as well, so wb is not used after a failed opening.
        ASSERT_NO_FATAL_FAILURE(IngestWorkbenchTest::SetUp());
        wb->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(wb.get()));
    }
    // The layout takes in the bars' new state before the window is sized
    // (the splitter passes a child's new minimum up one event later).
    void size_window(int width) {
        // Tries at most three times, since a resize is held to the window's current minimum size,
        // which may shrink only after more events. If the width is still refused the loop just
        // ends, so callers assert the size they got.
        for (int round = 0; round < 3 && wb->size() != QSize(width, 800); ++round) {
            QApplication::processEvents();
            wb->layout()->activate();
            wb->resize(width, 800);
        }
        // Delivers the events of the last resize, so that geometry read after this call belongs to
        // the new size.
        QApplication::processEvents();
    }
    // Fills the canvas with placeholder tracks, so no audio has to be imported. The default length
    // is 120 s at 44100 Hz, or 5,292,000 samples. Ids start at t0 on each call.
    void lanes(int n, int64_t samples = 44100 * 120) {
        for (int i = 0; i < n; ++i) wb->canvas->add_loading_track(QStringLiteral("t%1").arg(i), QStringLiteral("T%1").arg(i), samples);
        // The tracks went straight into the canvas, so the ruler is brought up to date by hand.
        wb->_sync_ruler();
    }
};

TEST_F(WorkbenchBarsTest, EveryBarIsWiredAndPlaced) {
    QStringList connected;
    // Flattens each connected row to "emitter.signal", so that a missing connection shows up by
    // name in the failure text.
    for (const WiringRow *row : wb->wiring().connected)
        connected << QStringLiteral("%1.%2").arg(QLatin1String(row->emitter), QLatin1String(row->signal));
    for (const char *row : {"ruler.seek_requested", "zoom_bar.zoom_changed", "zoom_bar.vertical_zoom_changed",
                            "canvas.zoom_changed", "canvas.scroll_changed", "canvas.scroll_y_changed",
                            "h_scrollbar.valueChanged", "v_scrollbar.zoom_range_requested", "h_scrollbar.zoom_fit_requested"})
        EXPECT_TRUE(connected.contains(QLatin1String(row))) << row;
    EXPECT_TRUE(wb->wiring().errors.isEmpty()) << wb->wiring().errors.join("; ").toStdString();
    QStringList titles;
    // Looks the title up backwards from the section widget. A section that is not in the map gives
    // an empty title, which makes the list comparison fail; the comparison also holds the order.
    for (CollapsibleSection *s : wb->inspector->sections()) titles << wb->_inspector_wrappers.key(s);
    EXPECT_EQ(titles, (QStringList{"HeadRush", "MIDI", "Playback", "Voice / TTS", "Song Details"}));
    // The ruler sits on the canvas's left edge, so an x on one is the same x on the other.
    EXPECT_EQ(in_wb(wb->ruler).left(), in_wb(wb->canvas).left());
    // Positions are compared in window coordinates, because the bars and the timeline frame need
    // not share a parent: marker bar above the frame, zoom bar below it.
    EXPECT_LT(in_wb(wb->marker_bar).bottom(), in_wb(wb->timeline_frame).top());
    EXPECT_GT(in_wb(wb->zoom_bar).top(), in_wb(wb->timeline_frame).bottom());
    QSettings().setValue(QStringLiteral("ui/show_zoom_bar"), false);
    wb->_apply_zoom_bar_setting();
    // isHidden reports the bar's own hidden flag, so the check does not depend on whether a parent
    // is showing.
    EXPECT_TRUE(wb->zoom_bar->isHidden());
}

TEST_F(WorkbenchBarsTest, TheCanvasStartsFromTheToolbarsRestoredChoices) {
    // The window from SetUp was opened before these settings were written, so it is dropped and a
    // second one is opened that can read them.
    wb.reset();
    QSettings().setValue(QStringLiteral("wb_show_other_markers"), true);
    QSettings().setValue(QStringLiteral("wb_editor_mode"), QStringLiteral("pedal"));
    QSettings().setValue(QStringLiteral("wb_editor_profile"), QStringLiteral("generic"));
    ASSERT_NO_FATAL_FAILURE(test::open_fake_workbench(wb, engine, timers));
    EXPECT_TRUE(wb->canvas->get_show_other_markers());
    // Canvas and toolbar are compared with each other rather than with the stored strings: what
    // matters is that both start from the same choice.
    EXPECT_EQ(wb->canvas->get_editor_mode(), wb->marker_bar->_editor_mode);
    EXPECT_EQ(wb->canvas->state()._active_device_profile, wb->marker_bar->_active_profile);
    EXPECT_EQ(wb->canvas->state()._available_modes.size(), wb->marker_bar->available_modes().size());

    // The Add Marker menu offers the song's own guide texts.
    wb->markers = {ojson{{"type", "guide"}, {"text", "Key change"}}, ojson{{"type", "pedal"}, {"text", "Boost"}},
                   ojson{{"type", "guide"}, {"text", "Verse"}}};
    QStringList offered;
    // Stands in for showing the menu, which would otherwise wait for a click. The search is
    // recursive, so entries in submenus are collected too, and returning nullptr means that
    // nothing was picked.
    set_menu_runner([&](QMenu &menu, const QPoint &) -> QAction * {
        for (QAction *a : menu.findChildren<QAction *>()) offered << a->text();
        return nullptr;
    });
    wb->marker_bar->set_editor_mode(QStringLiteral("guide"));
    wb->marker_bar->_show_marker_menu();
    // The runner holds a reference to the local list, so it must be removed before this test
    // returns.
    set_menu_runner(nullptr);
    EXPECT_TRUE(offered.contains("Key change"));
    EXPECT_FALSE(offered.contains("Boost"));
}

// Checks that quick slider moves are gathered into one zoom. Each new value has to restart the
// wait; otherwise a zoom would come in the middle of the burst.
TEST_F(WorkbenchBarsTest, ABurstOfZoomBarValuesZoomsTheCanvasOnceToTheLast) {
    lanes(2);
    QSignalSpy zoomed(wb->canvas, &TimelineCanvas::zoom_changed);
    // Ten values, 10 ms apart, take 100 ms. When the loop ends the last value, 39, is only 10 ms
    // old, so no zoom may have been reported yet.
    for (int p = 30; p < 40; ++p) {
        wb->zoom_bar->slider->setValue(p);
        timers->advance_ms(10);
    }
    EXPECT_EQ(zoomed.count(), 0);
    // Now 26 ms have passed since the last value, which is enough for the single zoom.
    timers->advance_ms(16);
    ASSERT_EQ(zoomed.count(), 1);
    EXPECT_DOUBLE_EQ(zoomed.at(0).at(0).toDouble(), ZoomBar::spp_at(39));
    EXPECT_DOUBLE_EQ(wb->ruler->samples_per_pixel(), ZoomBar::spp_at(39));
    // The canvas's report goes back to the bar without an echo.
    EXPECT_EQ(wb->zoom_bar->slider->value(), 39);
    // Had the canvas's report moved the slider as a user does, another delayed zoom would appear
    // in this time.
    timers->advance_ms(100);
    EXPECT_EQ(zoomed.count(), 1);

    // The ruler's vertical drag zooms the canvas straight away; the bar follows.
    emit wb->ruler->zoom_at_requested(1000.0, 500.0);
    EXPECT_DOUBLE_EQ(wb->canvas->state()._samples_per_pixel, 1000.0);
    EXPECT_EQ(wb->zoom_bar->slider->value(), 30);
    EXPECT_EQ(wb->zoom_bar->zoom_label->text(), "1000 spp");
}

// Covers the horizontal range request, where a span of samples is spread over the timeline's
// width, and both fits on tracks that need no vertical shrinking.
TEST_F(WorkbenchBarsTest, GripWindowsAndFits) {
    lanes(3);
    const int w = wb->_timeline_width();
    ASSERT_GT(w, 1);
    // Narrower than the width: the canvas stops at 1 sample per pixel.
    wb->_on_h_zoom_range(44100, 44100 + w / 4);
    // A quarter of the width in samples asks for 0.25 samples per pixel, which is raised to 1.
    EXPECT_DOUBLE_EQ(wb->canvas->state()._samples_per_pixel, 1.0);
    EXPECT_DOUBLE_EQ(wb->ruler->samples_per_pixel(), 1.0);
    // A window of 100 px worth at 500 spp, centred where asked.
    wb->_on_h_zoom_range(1'000'000, 1'000'000 + 500.0 * w);
    EXPECT_DOUBLE_EQ(wb->canvas->state()._samples_per_pixel, 500.0);
    // The left end of the requested range becomes the scroll position; one sample of rounding is
    // allowed.
    EXPECT_NEAR(double(wb->canvas->state()._scroll_x), 1'000'000, 1.0);
    EXPECT_EQ(wb->h_scrollbar->value(), int(wb->canvas->state()._scroll_x));

    wb->_zoom_fit_h();
    EXPECT_EQ(wb->canvas->state()._scroll_x, 0);
    // The whole length is spread over the width: at 1000 px, 5,292,000 samples would give 5292
    // samples per pixel.
    EXPECT_NEAR(wb->canvas->state()._samples_per_pixel, 44100.0 * 120 / w, 1.0);

    // Tracks all fit: the vertical fit changes no height.
    const int h0 = wb->canvas->state()._track_height;
    wb->_zoom_fit_v();
    EXPECT_EQ(wb->canvas->state()._track_height, h0);
    EXPECT_EQ(wb->canvas->state()._scroll_y, 0);
}

// When the height limit stops a vertical zoom short of the requested window, the middle of that
// window must still end up in the middle of the page.
TEST_F(WorkbenchBarsTest, AVerticalRangeAskingTooMuchStopsAt400KeepingTheCentre) {
    lanes(6);
    const auto page = wb->canvas->get_scroll_y_metrics().page;
    // Taken before the zoom, because the centre is later expressed as a fraction of this old
    // height.
    const int content = wb->canvas->content_height();
    // A 20 px window about the middle of the fourth lane asks for tracks far over 400 px.
    const int centre = wb->canvas->get_track_y(3) - wb->canvas->get_guide_track_height() + 40;
    wb->_on_v_zoom_range(centre - 10, centre + 10);
    EXPECT_EQ(wb->canvas->state()._track_height, 400);
    EXPECT_EQ(wb->zoom_bar->v_zoom_label->text(), "400px");
    const double frac = double(centre) / content;
    // Scales the centre to the new content and puts it half a page below the top. For example, a
    // centre halfway down a content that is now 2400 px high, with a 600 px page, gives 1200 - 300
    // = 900.
    const int expected = int(std::lround(frac * wb->canvas->content_height() - page / 2.0));
    // Near either end of the content the centre cannot be kept, so the expected value is held to
    // the scrollable range.
    EXPECT_EQ(wb->canvas->state()._scroll_y, std::clamp(expected, 0, int(wb->canvas->get_scroll_y_metrics().max_scroll)));
    EXPECT_EQ(wb->v_scrollbar->value(), wb->canvas->state()._scroll_y);
    EXPECT_EQ(wb->v_scrollbar->maximum(), int(wb->canvas->get_scroll_y_metrics().max_scroll));

    // Now they overflow: the vertical fit shrinks them into the page.
    wb->_zoom_fit_v();
    EXPECT_LE(wb->canvas->content_height(), page);
    EXPECT_EQ(wb->canvas->state()._scroll_y, 0);
    EXPECT_EQ(wb->zoom_bar->v_zoom_label->text(), QStringLiteral("%1px").arg(wb->canvas->state()._track_height));
}

TEST_F(WorkbenchBarsTest, ACanvasScrollMovesRulerAndBarWithoutTheBarWritingBack) {
    lanes(2);
    // At 200 samples per pixel the 5,292,000 samples are 26,460 px wide, far more than the view,
    // so the scroll positions used below are reachable and are not cut short.
    wb->canvas->set_samples_per_pixel(200.0);
    QSignalSpy bar_moved(wb->h_scrollbar, &QScrollBar::valueChanged);
    QSignalSpy canvas_scrolled(wb->canvas, &TimelineCanvas::scroll_changed);
    wb->canvas->set_scroll_samples(300'000);  // as a wheel scroll does
    EXPECT_EQ(wb->ruler->scroll_samples(), 300'000);
    EXPECT_EQ(wb->h_scrollbar->value(), 300'000);
    // The bar's value changed, yet valueChanged stayed silent. That signal is wired to scroll the
    // canvas, so firing it here would send the canvas's own scroll back to it.
    EXPECT_EQ(bar_moved.count(), 0);
    EXPECT_EQ(canvas_scrolled.count(), 1);
    // The user's own drag of the bar scrolls the canvas.
    wb->h_scrollbar->setValue(200'000);
    EXPECT_EQ(wb->canvas->state()._scroll_x, 200'000);
    EXPECT_EQ(wb->ruler->scroll_samples(), 200'000);

    // A resize brings both bars along.
    wb->resize(1000, 800);
    QApplication::processEvents();
    // The page step follows the visible span, which the new window size has changed.
    EXPECT_EQ(wb->h_scrollbar->pageStep(), int(wb->canvas->get_scroll_metrics().page));
    EXPECT_EQ(wb->v_scrollbar->pageStep(), int(wb->canvas->get_scroll_y_metrics().page));
}

// Hiding the zoom bar must not disable the zoom keys, since they still take their starting point
// from its slider.
TEST_F(WorkbenchBarsTest, ZoomShortcutsStepThroughTheHiddenBar) {
    QSettings().setValue(QStringLiteral("ui/show_zoom_bar"), false);
    wb->_apply_zoom_bar_setting();
    lanes(1);
    // Emitted by hand: this tells the bar that the zoom is 2000 without setting it on the canvas,
    // so the step that follows shows that the bar's position is the starting point.
    emit wb->canvas->zoom_changed(2000.0);
    ASSERT_TRUE(get_shortcut_manager().handle_key(QKeyEvent(QEvent::KeyPress, Qt::Key_H, Qt::NoModifier, "h")));
    // A zoom made through the bar arrives after a short wait, so the timers have to run before the
    // canvas is read.
    timers->advance_ms(20);
    EXPECT_NEAR(wb->canvas->state()._samples_per_pixel, ZoomBar::spp_at(27), 1e-9);
    ASSERT_TRUE(get_shortcut_manager().handle_key(QKeyEvent(QEvent::KeyPress, Qt::Key_C, Qt::NoModifier, "c")));
    EXPECT_TRUE(wb->marker_bar->btn_cut_mode->isChecked());
}

TEST_F(WorkbenchBarsTest, ZoomKeysStepFromTheZoomTheCanvasShows) {
    // Sends one key to the shortcut manager and lets the delayed zoom arrive, so the zoom can be
    // read as soon as it returns.
    const auto press = [this](Qt::Key key, const char *text) {
        EXPECT_TRUE(get_shortcut_manager().handle_key(QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, text)));
        timers->advance_ms(20);
    };
    const auto spp = [this] { return wb->canvas->state()._samples_per_pixel; };
    struct Case {
        const char *what;
        std::function<void()> change;
    };
    // In the order a user meets them: the first import keeps the opening zoom.
    const Case cases[] = {
        {"imported", [this] { ASSERT_NO_FATAL_FAILURE(ingest_three_stems(3000)); }},
        {"fitted", [this] { wb->_zoom_fit_h(); }},
        {"wheeled", [this] { test::wheel_at(*wb->canvas, QPointF(400, 60), QPoint(0, -120), Qt::ControlModifier); }},
        {"wheeled in twice", [this] {
             for (int i = 0; i < 2; ++i)
                 test::wheel_at(*wb->canvas, QPointF(400, 60), QPoint(0, 120), Qt::ControlModifier);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        // Read before the key press, because the step must start from the zoom on screen and not
        // from an older slider value.
        const double shown = spp();
        const int at = ZoomBar::position_for_spp(shown);
        EXPECT_EQ(wb->zoom_bar->slider->value(), at);
        // The cast drops the fraction, so 1234.9 is shown as "1234 spp".
        EXPECT_EQ(wb->zoom_bar->zoom_label->text(), QStringLiteral("%1 spp").arg(qint64(shown)));
        press(Qt::Key_G, "g");
        // The slider has whole positions, so the step ends exactly on a position's zoom even when
        // the zoom before it lay between two of them.
        EXPECT_NEAR(spp(), ZoomBar::spp_at(at - ZoomBar::TIME_STEP), 1e-9);
    }
    // Reset lands on the reset position's zoom, also from a zoom the slider
    // already shows at that position.
    wb->canvas->set_samples_per_pixel(130.0);
    // The slider already stands on the reset position, and setting a QSlider to the value it has
    // emits no valueChanged. Reset must therefore reach the canvas without relying on a slider
    // move.
    ASSERT_EQ(wb->zoom_bar->slider->value(), ZoomBar::TIME_RESET_POS);
    press(Qt::Key_0, "0");
    EXPECT_NEAR(spp(), ZoomBar::spp_at(ZoomBar::TIME_RESET_POS), 1e-9);
    // The lane heights start from the canvas's too.
    EXPECT_EQ(wb->zoom_bar->v_zoom_label->text(), QStringLiteral("%1px").arg(wb->canvas->state()._track_height));
    EXPECT_EQ(wb->zoom_bar->v_slider->value(), ZoomBar::position_for_height(wb->canvas->state()._track_height));
}

// Follows one edit of the board number from the spin box into the song, then through undo and
// redo.
TEST_F(WorkbenchBarsTest, ChangingTheBoardNumberIsSavedAtOnceAndUndoable) {
    wb->marker_bar->spin_pc->setValue(9);  // no song: nothing to change
    ingest_three_stems(8000);
    ASSERT_TRUE(wb->current_song);
    // The loaded song brought the bars along.
    EXPECT_EQ(wb->h_scrollbar->pageStep(), int(wb->canvas->get_scroll_metrics().page));
    EXPECT_EQ(wb->ruler->sample_rate(), wb->canvas->state()._sample_rate);
    const int start = wb->current_song->midi_pc;
    // The song counts from 0 and the spin box from 1, so a stored 0 is shown as 1.
    EXPECT_EQ(wb->marker_bar->spin_pc->value(), start + 1);
    // Counted after loading, so that only the edit below is measured.
    const int steps = wb->undo_manager->undo_count();
    timers->advance_ms(1000);
    wb->marker_bar->spin_pc->setValue(start + 8);
    // With a start of 0, the box was set to 8 and the song must hold 7.
    EXPECT_EQ(wb->current_song->midi_pc, start + 7);
    EXPECT_TRUE(wb->autosave_pending());
    ASSERT_EQ(wb->undo_manager->undo_count(), steps + 1);
    ASSERT_TRUE(wb->undo_manager->undo());
    EXPECT_EQ(wb->current_song->midi_pc, start);
    // Undo also has to put the spin box back. That write must not count as another user edit, or
    // it would add a new undo step.
    EXPECT_EQ(wb->marker_bar->spin_pc->value(), start + 1);
    EXPECT_EQ(wb->undo_manager->undo_count(), steps);  // the restore recorded nothing
    ASSERT_TRUE(wb->undo_manager->redo());
    EXPECT_EQ(wb->current_song->midi_pc, start + 7);
}

TEST_F(WorkbenchBarsTest, TheWholeWorkbenchWithEveryBar) {
    ingest_three_stems(8000);
    // A non-zero padding gives the ruler the pre-roll tag that is looked for in the image below.
    wb->calculated_negative_padding = 480;
    wb->_sync_ruler();
    wb->cut_controls->set_status(2, 4200, false);
    wb->trim_controls->set_values(10.0, std::nullopt, 1.0, 2.0, 200.0);
    QApplication::processEvents();
    struct Shot {
        int width;
        const char *file;
    };
    // Filled by the 1280 pass and compared in the 1000 pass, so the wide shot has to come first.
    int toolbar_h_wide = 0, trim_h_wide = 0;
    for (const Shot &shot : {Shot{1280, "workbench_bars_1280.png"}, Shot{1000, "workbench_bars_1000.png"}}) {
        // One tool at a time: the cut bar at full width, the trim bar wrapping at 1000.
        wb->cut_controls->setVisible(shot.width == 1280);
        wb->trim_controls->setVisible(true);
        size_window(shot.width);
        const QImage img = test::grab_window(wb.get(), QString::fromLatin1(shot.file));
        // The rectangles below are in window coordinates and are used on the image as they are, so
        // a different size would make the pixel counts meaningless.
        ASSERT_EQ(img.size(), QSize(shot.width, 800));
        const QRect add = in_wb(wb->marker_bar->btn_add_marker);
        // A third of the button's area is enough, which leaves room for its label and edges.
        EXPECT_GT(test::count_near(img, add, QColor(Colors::ACCENT_PRIMARY), 10), add.width() * add.height() / 3)
            << shot.file;
        const QRect toolbar = in_wb(wb->marker_bar);
        EXPECT_GT(test::count_near(img, toolbar, QColor(Colors::SURFACE), 4), toolbar.width() * 4) << shot.file;
        const QRect ruler = in_wb(wb->ruler);
        EXPECT_GT(test::count_near(img, QRect(ruler.left() + 2, ruler.top() + 2, 150, 10), QColor(Colors::BG_DARK), 4), 300)
            << shot.file;
        EXPECT_GT(test::count_drawn(img, QRect(ruler.left() + 8, ruler.top() + 4, 180, 20), QColor(Colors::BG_DARK)), 20)
            << "pre-roll tag in " << shot.file;
        // Starts 210 px in, past the area searched for the pre-roll tag, so the tag's pixels
        // cannot be counted as ticks.
        EXPECT_GT(test::count_near(img, QRect(ruler.left() + 210, ruler.top() + 17, ruler.width() - 220, 10),
                                   QColor(Colors::TEXT_TERTIARY), 30),
                  10)
            << "ticks in " << shot.file;
        const QRect zoom = in_wb(wb->zoom_bar);
        EXPECT_GT(test::count_near(img, zoom, QColor(Colors::BG_MID), 4), zoom.width() * 4) << shot.file;
        // The cut bar's tint and the trim bar's accent border are in place.
        const QRect cut = in_wb(wb->cut_controls);
        // Samples the single top row of pixels, 3 px in from each end, and wants more than half of
        // it tinted. The bar is hidden in the narrow shot, so the check is skipped there.
        if (wb->cut_controls->isVisible()) { EXPECT_GT(test::count_near(img, QRect(cut.left() + 3, cut.top(), cut.width() - 6, 1), QColor(Colors::TOOL_CUT), 10),
                  cut.width() / 2)
            << shot.file;
        }
        const QRect trim = in_wb(wb->trim_controls);
        EXPECT_GT(test::count_near(img, QRect(trim.left() + 3, trim.top(), trim.width() - 6, 1),
                                   QColor(Colors::GUIDE_ACCENT), 10),
                  trim.width() / 2)
            << shot.file;
        // Every bar inside the left column, nothing cut off.
        const QRect column = in_wb(wb->timeline_frame);
        for (QWidget *bar : {static_cast<QWidget *>(wb->marker_bar), static_cast<QWidget *>(wb->cut_controls),
                             static_cast<QWidget *>(wb->trim_controls), static_cast<QWidget *>(wb->zoom_bar)})
            if (bar->isVisible()) { EXPECT_LE(in_wb(bar).right(), column.right()) << shot.file; }
        const QStringList clipped = test::clipped_controls(wb.get());
        EXPECT_TRUE(clipped.isEmpty()) << shot.file << ": " << clipped.join("; ").toStdString();
        if (shot.width == 1280) {
            toolbar_h_wide = toolbar.height();
            trim_h_wide = trim.height();
        } else {
            // Equal height is accepted because the toolbar may already be wrapped at 1280 px; the
            // next check shows that it is higher than its layout's minimum.
            EXPECT_GE(toolbar.height(), toolbar_h_wide);
            EXPECT_GT(toolbar.height(), wb->marker_bar->layout()->minimumSize().height()) << "the toolbar wraps at 1000 px";
            EXPECT_GT(trim.height(), trim_h_wide) << "the trim bar wraps at 1000 px";
        }
    }
}

// At the window's default width of 1440 the toolbar's buttons fit on one row;
// narrower, it wraps, and no control is squeezed below its own size.
TEST_F(WorkbenchBarsTest, TheMarkerToolbarWrapsOnlyWhenItsButtonsNoLongerFit) {
    struct Case {
        int width;
        bool one_row;
    };
    MarkerToolbar *bar = wb->marker_bar;
    const auto *flow = static_cast<const FlowLayout *>(bar->layout());
    // The widest case expects one row; the other two expect more than one.
    for (const Case &c : {Case{1440, true}, Case{1280, false}, Case{1000, false}}) {
        SCOPED_TRACE(c.width);
        size_window(c.width);
        ASSERT_EQ(wb->width(), c.width);
        const QMargins m = flow->contentsMargins();
        int row_right = 0;
        QSet<int> rows;
        QStringList placed;
        for (int i = 0; i < flow->count(); ++i) {
            QWidget *w = flow->itemAt(i)->widget();
            // Layout items without a widget and hidden widgets take no part in the rows.
            if (!w || w->isHidden()) continue;
            EXPECT_EQ(w->size(), flow->itemAt(i)->sizeHint()) << w->metaObject()->className();
            // QRect::right() is the last pixel inside the rectangle, hence the extra 1. A 1000 px
            // bar with an 8 px right margin allows a right edge of at most 991.
            EXPECT_LE(w->geometry().right(), bar->width() - m.right() - 1) << w->metaObject()->className();
            // Widgets in one row share the same y, so the number of distinct values is the number
            // of rows.
            rows.insert(w->y());
            row_right = std::max(row_right, w->geometry().right());
            placed << QStringLiteral("%1@%2,%3+%4").arg(w->metaObject()->className()).arg(w->x()).arg(w->y()).arg(w->width());
        }
        EXPECT_EQ(rows.size() == 1, c.one_row) << "toolbar " << bar->width() << ": " << placed.join(' ').toStdString();
        EXPECT_EQ(bar->combo_mode->width(), 104) << "the mode drop-down has its fixed width";
        // At a width of 100000 nothing needs to wrap, so the layout's height there is that of a
        // single row.
        if (c.one_row) { EXPECT_EQ(bar->height(), flow->totalHeightForWidth(100000)) << "one row high"; }
        const QStringList clipped = test::clipped_controls(wb.get());
        EXPECT_TRUE(clipped.isEmpty()) << clipped.join("; ").toStdString();
    }
}

// Checks that the inspector's groups fit in its height and that controls reached through the
// marker toolbar are visible and painted within it.
TEST_F(WorkbenchBarsTest, TheFourInspectorGroups) {
    QApplication::processEvents();
    const QRect first = in_wb(wb->_inspector_wrappers.value("HeadRush"));
    const QRect last = in_wb(wb->_inspector_wrappers.value("Voice / TTS"));
    const QImage all = test::grab_window(wb->inspector, QStringLiteral("workbench_inspector_groups.png"));
    const QRect insp = in_wb(wb->inspector);
    // Guards the next check: a missing group would give an empty position, which could pass as
    // fitting.
    ASSERT_GT(last.bottom(), first.top());
    EXPECT_LE(last.bottom(), insp.bottom());
    // The Dim Tracks toggle and the Stage Rizod MIDI button sit in the inspector, inside its width.
    for (QWidget *w : {static_cast<QWidget *>(wb->marker_bar->btn_dim), static_cast<QWidget *>(wb->marker_bar->btn_midi_commands),
                       static_cast<QWidget *>(wb->marker_bar->slider_voice_speed), static_cast<QWidget *>(wb->marker_bar->spin_pc)}) {
        ASSERT_TRUE(w->isVisible());
        const QRect r = in_wb(w);
        EXPECT_TRUE(insp.contains(r)) << w->metaObject()->className();
        // The image shows the inspector alone, so window coordinates are shifted by the
        // inspector's corner before pixels are counted.
        const QRect local(r.topLeft() - insp.topLeft(), r.size());
        EXPECT_GT(test::count_drawn(all, local, QColor(Colors::SURFACE), 10), 10) << w->metaObject()->className();
    }
    EXPECT_EQ(wb->marker_bar->lbl_voice_speed->text(), "1.0x");
    // The narrow dim dropdown still shows its longest text whole.
    for (auto [combo, text] : {std::pair{wb->marker_bar->combo_dim_db, QStringLiteral("-15 dB")}}) {
        // The option the box paints with, built from its public state.
        QStyleOptionComboBox opt;
        opt.initFrom(combo);
        opt.editable = combo->isEditable();
        opt.frame = combo->hasFrame();
        opt.currentText = combo->currentText();
        // Asks the style for the part of the box left for text once frame and arrow are taken off;
        // the whole widget's width would hide a cut-off text.
        const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, combo);
        EXPECT_GE(field.width(), combo->fontMetrics().horizontalAdvance(text)) << text.toStdString();
    }

    const QStringList clipped = test::clipped_controls(wb.get());
    EXPECT_TRUE(clipped.isEmpty()) << clipped.join("; ").toStdString();
}

} // namespace
} // namespace qv
