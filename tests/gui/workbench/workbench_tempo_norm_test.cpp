/*
 * Tests how a song's click is pulled onto the even grid of its BPM, and how that is taken back,
 * mostly through the action bar's button. The fixture builds a two-track song whose click drifts
 * by a chosen amount. A press then detects the ticks, fits a grid, swaps in a newly synthesised
 * click and gives the engine one marker per tick. The tests compare the places that must agree
 * afterwards: song model, loaded audio, fake engine, buttons and toasts. Engine markers arrive
 * through warp renders, so those have to settle before the markers are read.
 */
#include "gui/workbench/workbench_tempo_norm.h"

#include "core/app/shortcuts.h"
#include "core/audio/audio_codec.h"
#include "core/dsp/click_synth.h"
#include "core/dsp/click_tools.h"
#include "fakes/fake_playback_engine.h"
#include "gui/gui_test_kit.h"
#include "gui/theme/theme.h"
#include "gui/timeline/canvas_fixture.h"
#include "gui/timeline/overlay_painter.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/fake_workbench.h"
#include "gui/workbench/workbench_click.h"
#include "gui/workbench/workbench_widget.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cmath>

namespace qv {
namespace {

// At 120 BPM a beat lasts 500 ms, so the song holds 20 beats.
constexpr qint64 SONG_MS = 10000;

// A click of ticks every 500 ms (a bar tick every fourth) moved by `drift(i)` ms.
AudioSegment drifting_click(const std::function<double(int)> &drift) {
    std::vector<std::pair<double, bool>> at;
    // The loop stops short of 9800 ms, so the last tick is due at 9500 and there are 20 in all.
    // The clamp matters for an early first tick: a drift of -6 ms would put tick 0 before the
    // stem, so it becomes 0, while tick 2 lands at 994.
    for (int i = 0; i * 500 < SONG_MS - 200; ++i) at.emplace_back(std::max(0.0, i * 500 + drift(i)), i % 4 == 0);
    return generate_click_at(at, SONG_MS);
}

// First frame of a segment that is not silent.
int64_t first_sound(const AudioSegment &audio) {
    const std::vector<float> mono = audio.to_float_mono();
    for (size_t i = 0; i < mono.size(); ++i)
        if (std::abs(mono[i]) > 1e-4f) return int64_t(i);
    // Keeps an empty or silent segment apart from one whose sound starts on frame 0.
    return -1;
}

// Drums and a click of 10 s at 120 BPM in a saved song folder, on a fake warp engine.
class TempoNormTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
        // The folder has to exist before build() writes the click into it.
        QDir().mkpath(folder());
    }
    void build(const AudioSegment &click, bool warp_engine = true) {
        // A test may call build() several times. The old workbench must finish its background work
        // before it is destroyed, and the shortcut manager is reset so that the next one starts
        // from the same state as the first.
        if (wb) {
            EXPECT_TRUE(wb->wait_for_background(20000));
            wb.reset();
            detail::reset_shortcut_manager();
        }
        ASSERT_NO_FATAL_FAILURE(test::open_fake_workbench(wb, engine, timers, clock, warp_engine));
        SongModel song(QStringLiteral("Song"));
        song.staging_dir = folder();
        song.bpm = 120;
        wb->current_song = song;
        // Drums go first and the click last: click() reads index 1, and one refusal case drops the
        // click with pop_back().
        add("D", "Drums.wav", TrackRole::DRUMS, AudioSegment::silent(SONG_MS));
        // The click needs a real file because removing the normalisation reloads the original from
        // its path. The drums exist only in memory.
        ASSERT_TRUE(write_wav_file(click, click_path()));
        add("K", "Click.wav", TrackRole::CLICK, click);
        wb->recalc_negative_time();
        // The tracks were put straight into the model, so the click buttons are brought up to date
        // by hand.
        wb->click_edits->_update_align_click_visibility();
    }
    // Registers a stem under one id in four places: song model, loaded audio, canvas and engine.
    // The tests compare these with one another, so the same audio has to go to each.
    void add(const char *id, const char *file, TrackRole role, const AudioSegment &audio) {
        TrackModel t(QDir(folder()).filePath(QString::fromLatin1(file)), QString::fromLatin1(file), role, 0);
        t.id = QString::fromLatin1(id);
        t.duration_ms = audio.length_ms();
        wb->current_song->tracks.push_back(t);
        wb->_loaded_audio[t.id] = audio;
        wb->canvas->add_track(t.id, t.filename, audio);
        EXPECT_TRUE(engine->add_track(t, audio));
    }
    void TearDown() override {
        // EXPECT rather than ASSERT, so that a timeout still lets the rest of the teardown run.
        if (wb) { EXPECT_TRUE(wb->wait_for_background(20000)); }
        wb.reset();
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }
    QString folder() const { return path(QStringLiteral("root/_StagingDB/Song")); }
    QString click_path() const { return QDir(folder()).filePath(QStringLiteral("Click.wav")); }
    TrackModel &click() { return wb->current_song->tracks[1]; }
    QPushButton *norm_button() { return wb->action_bar->btn_tempo_norm; }
    WorkbenchTempoNorm &norm() { return *wb->tempo_norm_edits; }

    std::unique_ptr<WorkbenchWidget> wb;
    test::FakePlaybackEngine *engine = nullptr;
};

// Each case breaks one precondition of an otherwise good song. A refusal must leave nothing
// behind: no layer on the song, no undo step and no new file.
TEST_F(TempoNormTest, ARefusedNormalisationSaysWhyAndLeavesTheButtonUp) {
    struct Case {
        const char *what;
        std::function<void(WorkbenchWidget &)> spoil;
        QString toast;
    };
    // The last case replaces only the loaded audio while the file on disk keeps its 20 ticks, so
    // its refusal also shows that ticks are detected in the loaded audio.
    const std::vector<Case> cases = {
        {"no BPM", [](WorkbenchWidget &w) { w.current_song->bpm = 0; },
         "Set the song BPM first | Tempo normalising pulls the click onto the song BPM's grid. Set it in the TEMPO "
         "chip (the wand can detect it)."},
        {"no folder", [](WorkbenchWidget &w) { w.current_song->staging_dir.reset(); },
         "Project folder missing | Save the project first so the normalised click has somewhere to live."},
        {"no click", [](WorkbenchWidget &w) { w.current_song->tracks.pop_back(); },
         "No click track | Tempo normalising fits the song to its click stem - add or download one first."},
        {"one tick", [](WorkbenchWidget &w) { w._loaded_audio[QStringLiteral("K")] = generate_click_at({{0, true}}, SONG_MS); },
         "Can't tempo normalise | Need at least two detected click ticks to normalise."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        build(drifting_click([](int) { return 0.0; }));
        c.spoil(*wb);
        norm_button()->setVisible(true);
        norm_button()->click();
        // The press itself has already checked the button, so a refusal has to uncheck it again.
        EXPECT_FALSE(norm_button()->isChecked());
        EXPECT_FALSE(wb->current_song->tempo_norm);
        ASSERT_FALSE(toasts().isEmpty());
        EXPECT_EQ(toasts().last(), c.toast);
        EXPECT_EQ(wb->undo_manager->undo_count(), 0);
        EXPECT_FALSE(QFileInfo::exists(QDir(folder()).filePath(QStringLiteral("Click 120bpm (normalised).wav"))));
    }
    build(drifting_click([](int) { return 0.0; }), false);
    EXPECT_TRUE(norm_button()->isHidden()) << "only a warp engine offers it";
    // QPushButton::click() also works on a hidden button, so this reaches the engine check behind
    // it.
    norm_button()->click();
    EXPECT_FALSE(norm_button()->isChecked());
    EXPECT_EQ(toasts().last().section(" | ", 0, 0), QStringLiteral("Warp engine required"));
}

TEST_F(TempoNormTest, AGridThatWouldStartBeforeTheClickMovesLaterSoTheFirstTickIsOnSampleZero) {
    // On time first, then every tick 3 ms early: the grid's phase is 3 ms before the stem.
    const AudioSegment old_click = drifting_click([](int i) { return i == 0 ? 0.0 : -3.0; });
    build(old_click);
    norm_button()->click();
    ASSERT_TRUE(norm_button()->isChecked());
    ASSERT_TRUE(wb->current_song->tempo_norm);
    const TempoNormalization &n = *wb->current_song->tempo_norm;
    ASSERT_GE(n.ticks.size(), 16u);
    // The ticks were at 0, 497, 997 and so on, so a grid fitted to them would begin at -3 ms,
    // outside the stem. Moved 3 ms later it gives 0, 500, 1000, and the tick at 497 is 3 ms early
    // against its ideal time.
    for (size_t i = 0; i < n.ticks.size(); ++i) EXPECT_DOUBLE_EQ(n.ticks[i].ideal_ms, double(i) * 500.0) << i;
    // The new click is already on the grid. Warping it with the same markers as the other stems
    // would push it off again, so it is exempt.
    EXPECT_EQ(n.exempt_track_id, QStringLiteral("K"));
    // The layer remembers where the old click lives, which is what a later removal goes back to.
    EXPECT_EQ(json_str(n.orig_click, "filepath"), click_path());

    const QString name = QStringLiteral("Click 120bpm (normalised).wav");
    EXPECT_EQ(click().filename, name);
    EXPECT_TRUE(QFileInfo::exists(QDir(folder()).filePath(name)));
    const AudioSegment fresh = wb->_loaded_audio.value(QStringLiteral("K"));
    EXPECT_EQ(first_sound(fresh), 0);
    EXPECT_EQ(fresh.frame_count(), old_click.frame_count());
    EXPECT_EQ(click().initial_offset_ms, 0) << "same length, same place";
    // Its ticks are on the grid: every one 500 ms after the one before.
    const std::vector<DetectedClick> ticks = detect_bar_boundaries(fresh);
    ASSERT_EQ(ticks.size(), n.ticks.size());
    for (size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i].time_ms, qint64(i) * 500) << i;

    ASSERT_NO_FATAL_FAILURE(test::settle_warp_renders(*wb));
    EXPECT_EQ(engine->norm_exempt, std::optional<QString>(QStringLiteral("K")));
    EXPECT_EQ(engine->norm_markers.size(), n.ticks.size());
    EXPECT_EQ(engine->segments.value(QStringLiteral("K")).frame_count(), fresh.frame_count());
    // 19 of the 20 ticks were 3 ms early.
    EXPECT_EQ(toasts().last(),
              QStringLiteral("Tempo normalised | Every stem is now locked to 120 BPM. The click drifted up to 3.0 ms "
                             "(avg 2.9 ms) and has been replaced with a freshly synthesised one - press Show "
                             "Normalisation to see the correction."));
}

// Undo has to restore more than the old file: the click's edits, its edited and unedited audio and
// the engine's segment all come back. Redo must reuse the stored layer, since a second fit would
// be wasted work and could give another result.
TEST_F(TempoNormTest, UndoBringsTheOldClickBackAndRedoDoesNotFitAgain) {
    const AudioSegment plain = drifting_click([](int i) { return i % 2 ? 8.0 : -6.0; }).slice_ms(0, 8000);
    build(plain);
    // The click as the user left it: doubled, with an extra bar of 2 s.
    click().extra_bar = ExtraBarEdit{1, 2000, 0};
    click().double_time = true;
    // An edited click exists twice: the unedited stem in _original_audio and the result of the
    // edits in _loaded_audio. Both are set here because the edits went straight onto the model.
    const AudioSegment edited = WorkbenchClick::edited_click(plain, click());
    wb->_original_audio[QStringLiteral("K")] = plain;
    wb->_loaded_audio[QStringLiteral("K")] = edited;
    int fits = 0;
    // Counts the calls and passes them on to the real fit, so the rest of the flow behaves as
    // usual.
    norm().fit = [&fits](const std::vector<ClickTick> &t, std::optional<double> bpm) {
        ++fits;
        return compute_normalization(t, bpm);
    };

    norm_button()->click();
    ASSERT_TRUE(wb->current_song->tempo_norm);
    EXPECT_EQ(fits, 1);
    // The new click replaces the edited one, so the edits are already in its sound. Leaving them
    // set would apply them a second time.
    EXPECT_FALSE(click().extra_bar);
    EXPECT_FALSE(click().double_time);
    EXPECT_FALSE(wb->_original_audio.contains(QStringLiteral("K")));
    // The length follows the edited click, not the unedited stem.
    EXPECT_EQ(wb->_loaded_audio.value(QStringLiteral("K")).frame_count(), edited.frame_count());
    const std::optional<TempoNormalization> fitted = wb->current_song->tempo_norm;

    const quint64 epoch = wb->display_epoch();
    wb->undo();
    EXPECT_GT(wb->display_epoch(), epoch) << "the layer went: song-time views rebuild";
    EXPECT_FALSE(wb->current_song->tempo_norm);
    EXPECT_FALSE(norm_button()->isChecked());
    EXPECT_EQ(click().filepath, click_path());
    EXPECT_EQ(click().filename, QStringLiteral("Click.wav"));
    EXPECT_EQ(click().extra_bar, (ExtraBarEdit{1, 2000, 0}));
    EXPECT_TRUE(click().double_time);
    // Raw samples are compared, so undo must bring back exactly the same audio and not a similar
    // one.
    EXPECT_EQ(wb->_loaded_audio.value(QStringLiteral("K")).raw_data(), edited.raw_data());
    EXPECT_EQ(wb->_original_audio.value(QStringLiteral("K")).raw_data(), plain.raw_data());
    // The engine plays the unedited stem and applies the edits itself.
    EXPECT_EQ(engine->segments.value(QStringLiteral("K")).raw_data(), plain.raw_data());
    ASSERT_NO_FATAL_FAILURE(test::settle_warp_renders(*wb));
    EXPECT_TRUE(engine->norm_markers.empty());
    EXPECT_FALSE(engine->norm_exempt);

    wb->redo();
    EXPECT_EQ(fits, 1);
    EXPECT_EQ(wb->current_song->tempo_norm, fitted);
    EXPECT_TRUE(norm_button()->isChecked());
    EXPECT_FALSE(click().extra_bar);
    EXPECT_EQ(click().filename, QStringLiteral("Click 120bpm (normalised).wav"));
}

TEST_F(TempoNormTest, RemovingReloadsTheOriginalUnlessItWasDeleted) {
    build(drifting_click([](int i) { return i % 2 ? 8.0 : -6.0; }));
    norm_button()->click();
    ASSERT_TRUE(wb->current_song->tempo_norm);

    ASSERT_TRUE(QFile::rename(click_path(), click_path() + ".gone"));
    // The button is down, so this press asks for removal and lifts it. With the original out of
    // reach the request is refused, and the button has to go down again to match the layer that
    // stays.
    norm_button()->click();
    EXPECT_TRUE(norm_button()->isChecked());
    EXPECT_TRUE(wb->current_song->tempo_norm);
    EXPECT_EQ(toasts().last(),
              QStringLiteral("Original click missing | The pre-normalisation click stem can't be found - it may have "
                             "been deleted. The song stays normalised."));

    ASSERT_TRUE(QFile::rename(click_path() + ".gone", click_path()));
    norm_button()->click();
    EXPECT_FALSE(norm_button()->isChecked());
    EXPECT_FALSE(wb->current_song->tempo_norm);
    EXPECT_EQ(click().filepath, click_path());
    EXPECT_EQ(click().filename, QStringLiteral("Click.wav"));
    // Removal is recorded as a step of its own, on top of the one that normalised the song.
    EXPECT_EQ(wb->undo_manager->undo_description(), QStringLiteral("Remove tempo normalisation"));
    EXPECT_EQ(toasts().last(), QStringLiteral("Tempo normalisation removed | Original click and timing restored."));
    // The normalised file stays in the folder.
    EXPECT_TRUE(QFileInfo::exists(QDir(folder()).filePath(QStringLiteral("Click 120bpm (normalised).wav"))));
}

TEST_F(TempoNormTest, WhileNormalisedTheClickToolsAreHiddenAndTheDriftViewIsOffered) {
    build(drifting_click([](int) { return 0.0; }));
    ActionBar &bar = *wb->action_bar;
    // setChecked() emits toggled only on a change, so the setChecked(true) further down needs the
    // button to start unchecked.
    bar.btn_show_tempo_norm->setChecked(false);
    // isHidden() reads the widget's own hide flag, whereas isVisible() would also need its parents
    // to be on screen.
    EXPECT_FALSE(bar.btn_align_click->isHidden());
    EXPECT_FALSE(bar.btn_place_intro->isHidden());
    EXPECT_TRUE(bar.btn_show_tempo_norm->isHidden());
    norm_button()->click();
    ASSERT_TRUE(wb->current_song->tempo_norm);
    EXPECT_TRUE(bar.btn_align_click->isHidden());
    EXPECT_TRUE(bar.btn_add_click->isHidden());
    EXPECT_TRUE(bar.btn_place_intro->isHidden());
    EXPECT_FALSE(bar.btn_show_tempo_norm->isHidden());
    bar.btn_show_tempo_norm->setChecked(true);
    EXPECT_TRUE(wb->canvas->is_tempo_norm_view());
    // The layer going (undo) takes the view and its button with it.
    wb->undo();
    EXPECT_TRUE(bar.btn_show_tempo_norm->isHidden());
    EXPECT_FALSE(bar.btn_show_tempo_norm->isChecked());
    EXPECT_FALSE(wb->canvas->is_tempo_norm_view());
    EXPECT_FALSE(bar.btn_align_click->isHidden());
}

TEST_F(TempoNormTest, TheDriftViewShowsAClickDriftingTwentyMsEachWay) {
    // Ticks fall at 20, 480, 1020, 1480 and so on. Late and early ones alternate evenly, so the
    // grid stays close to multiples of 500 and each tick is about 20 ms off. Tick 0 is late, so
    // the clamp in drifting_click() never applies.
    build(drifting_click([](int i) { return i == 0 ? 20.0 : (i % 2 ? -20.0 : 20.0); }));
    wb->resize(1280, 800);
    wb->show();
    norm_button()->click();
    ASSERT_TRUE(wb->current_song->tempo_norm);
    EXPECT_NEAR(wb->current_song->tempo_norm->max_abs_drift_ms(), 20.0, 1.0);
    wb->action_bar->btn_show_tempo_norm->click();
    ASSERT_TRUE(wb->canvas->is_tempo_norm_view());
    // Frames per pixel at 44.1 kHz: 10000 * 44.1 = 441000 frames spread over the canvas width less
    // 200 px. With a canvas 1200 px wide that would be 441.
    wb->canvas->set_zoom_anchored(double(SONG_MS) * 44.1 / (wb->canvas->width() - 200));
    // Lets pending layout and paint events run, so the grab shows the new zoom.
    QCoreApplication::processEvents();
    const QImage img = test::grab_window(wb->canvas, QStringLiteral("workbench_drift_view.png"));
    const int header = TimelineCanvas::HEADER_WIDTH;
    const QRect strip(header + 1, 0, img.width() - header - 1, paint::STRIP_H - 1);
    // Late and early ticks both lie beyond 15 ms: every dot wears the error
    // colour, the late ones above the middle line, the early ones below it.
    const QColor error(Colors::ERROR);
    const int middle = paint::STRIP_H / 2;
    // Each half stops about 2 px away from the middle line, so pixels on the line itself count for
    // neither side.
    EXPECT_GT(test::count_near(img, QRect(strip.left(), 0, strip.width(), middle - 2), error, 40), 40);
    EXPECT_GT(test::count_near(img, QRect(strip.left(), middle + 2, strip.width(), middle - 2), error, 40), 40);
    EXPECT_EQ(test::count_near(img, strip, QColor(Colors::WARNING), 20), 0);
    // The grid runs down through the lanes below the strip, and no dot spills out of the strip.
    const QRect lanes(header + 1, paint::STRIP_H + 2, img.width() - header - 1, img.height() - paint::STRIP_H - 2);
    EXPECT_GT(test::count_near(img, lanes, QColor(Colors::SUCCESS), 60), 200);
    EXPECT_EQ(test::count_near(img, lanes, error, 40), 0);
    // Nothing of the view is drawn over the lane headers.
    EXPECT_EQ(test::count_near(img, QRect(0, 0, header - 2, img.height()), error, 40), 0);
    EXPECT_EQ(test::count_near(img, QRect(0, 0, header - 2, img.height()), QColor(Colors::SUCCESS), 40), 0);
}

} // namespace
} // namespace qv
