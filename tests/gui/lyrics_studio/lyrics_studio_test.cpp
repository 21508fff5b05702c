// The Lyrics Studio against the fake host: fallbacks for absent host
// operations, failed autosaves, section markers and AI sync hand-offs, the
// time table, zoom controls, keys, and the vocal ribbons analysed from
// tone-burst WAV files on worker threads.
#include "fakes/fake_audio_codec.h"
#include "support/build_paths.h"
#include "fakes/fake_lyrics_studio_host.h"
#include "gui/lyrics_studio/studio_test_kit.h"
#include "gui/theme/stylesheet.h"
#include "gui/theme/theme.h"
#include "gui/theme/log_capture.h"
#include "gui/widgets/notification_toast.h"
#include "gui/widgets/notify.h"
#include "support/pixels.h"
#include "support/temp_env.h"
#include "support/wav_synth.h"

#include <QDialogButtonBox>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTabWidget>

#include <condition_variable>
#include <mutex>

using namespace qv;
using namespace qv::test;

namespace {

// Tone bursts over silence, `total_ms` long: each a sung phrase whose
// loudness swells and fades with its syllables (never below a third).
SynthAudio bursts(const std::vector<std::pair<int, int>> &phrases, int total_ms, double freq = 220.0) {
    const int rate = 16000;
    SynthAudio out = make_silence(total_ms, rate);
    for (auto [from, to] : phrases) {
        const SynthAudio tone = make_tone(freq, to - from, rate);
        for (size_t i = 0; i < tone.samples.size(); ++i) {
            const double t = double(i) / rate;
            const double syllable = 0.35 + 0.65 * std::abs(std::sin(M_PI * t / 0.28));
            out.samples[size_t(from) * rate / 1000 + i] = float(tone.samples[i] * syllable);
        }
    }
    return out;
}

struct ToastSeen {
    QString title, message;
    NotificationLevel level;
};

// A codec whose decode waits until the test opens the gate.
class GatedCodec : public FakeAudioCodec {
public:
    AudioResult<AudioSegment> decode(const QString &) override {
        entered.release();
        gate.acquire();
        return AudioSegment::from_float_interleaved(bursts({{500, 1500}}, 3000).samples, 16000, 1, 2);
    }
    QSemaphore entered, gate;
};

// Decodes the real files, once the test has looked at the Studio while
// every analysis is still running.
class HeldFileCodec : public FfmpegAudioCodec {
public:
    AudioResult<AudioSegment> decode(const QString &path) override {
        {
            std::unique_lock l(mutex_);
            opened_cv_.wait(l, [&] { return opened_; });
        }
        return FfmpegAudioCodec::decode(path);
    }
    void open() {
        std::lock_guard l(mutex_);
        opened_ = true;
        opened_cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_cv_;
    bool opened_ = false;
};

} // namespace

class LyricsStudioTest : public TempEnvTest, public StudioFixture {
public:
    void TearDown() override {
        close_studio();
        set_audio_codec(nullptr);
        TempEnvTest::TearDown();
    }
    void open(std::optional<SongModel> song = std::nullopt) {
        if (song) host.load_song(std::move(*song));
        open_studio(host);
    }
    std::vector<double> times() const { return times_of(host.song->synced_lyrics); }
    std::vector<ToastSeen> toasts() const {
        std::vector<ToastSeen> out;
        for (const Notification &n : get_task_manager().get_notifications()) out.push_back({n.title, n.message, n.level});
        std::reverse(out.begin(), out.end());
        return out;
    }
    bool settle_profiles() {
        return QTest::qWaitFor([&] { return studio->running_analyses().isEmpty() && !map()->analysing(); }, 30000);
    }
    QString wav(const QString &name, const SynthAudio &audio) {
        const QString p = path(name);
        EXPECT_TRUE(write_wav(p, audio));
        return p;
    }
    // Answers the vocal track picker: ticks exactly `tick` (by label), then
    // presses the button with `press` as its text.
    void answer_picker(QStringList tick, QString press) {
        studio->set_dialog_runner([tick, press, this](QDialog &d) {
            picker_boxes.clear();
            for (QCheckBox *b : d.findChildren<QCheckBox *>()) {
                picker_boxes << b->text() + (b->isEnabled() ? "" : " (disabled)") + (b->isChecked() ? " [x]" : "");
                if (b->isEnabled()) b->setChecked(tick.contains(b->text()));
            }
            picker_title = d.windowTitle();
            for (QAbstractButton *b : d.findChild<QDialogButtonBox *>()->buttons())
                if (b->text().remove('&') == press) {
                    b->click();
                    return d.result();
                }
            d.reject();
            return int(QDialog::Rejected);
        });
    }

    FakeLyricsStudioHost host;
    QStringList picker_boxes;
    QString picker_title;
};

TEST_F(LyricsStudioTest, OpensAsANonModalWindowNamedAfterTheSong) {
    open(song_with(lyrics_at({1000}), QStringLiteral("Only Title"), QString()));
    EXPECT_EQ(studio->windowTitle(), "Lyrics Studio");
    EXPECT_FALSE(studio->isModal());
    EXPECT_EQ(studio->minimumSize(), QSize(900, 520));
    EXPECT_EQ(text("song_label"), "Only Title");
    EXPECT_EQ(child<QTabWidget>("tabs")->tabText(0), "Text");
    EXPECT_EQ(child<QTabWidget>("tabs")->tabText(1), "StageRizod");
    EXPECT_TRUE(child<QCheckBox>("follow_check")->isChecked());
    EXPECT_FALSE(child<QCheckBox>("ripple_check")->isChecked());
    // The host's window is the Qt parent when no other is given.
    close_studio();
    QWidget workbench;
    host.widget = &workbench;
    open();
    EXPECT_EQ(studio->parentWidget(), &workbench);
    close_studio();  // before the workbench goes
}

TEST_F(LyricsStudioTest, FallsBackForEveryOperationTheHostLeavesOut) {
    struct Case {
        StudioHostOp op;
        std::function<void(LyricsStudioTest &)> check;
    };
    const Case cases[] = {
        {StudioHostOp::Playhead, [](LyricsStudioTest &t) {
             t.host.playhead = 3500;
             t.tick();
             EXPECT_EQ(t.map()->playhead(), 0.0);
             EXPECT_EQ(t.map()->active_line(), -1);
         }},
        {StudioHostOp::IsPlaying, [](LyricsStudioTest &t) {
             t.host.playing = true;  // unseen: arming tap sync starts playback
             t.button("tap_button")->click();
             EXPECT_EQ(t.host.toggles, 1);
         }},
        {StudioHostOp::TogglePlayback, [](LyricsStudioTest &t) {
             t.button("play_button")->click();
             t.key(Qt::Key_Space);
             EXPECT_EQ(t.host.toggles, 0);
         }},
        {StudioHostOp::SeekTo, [](LyricsStudioTest &t) {
             QTest::mouseDClick(t.map(), Qt::LeftButton, Qt::NoModifier, t.chip_point(0).toPoint());
             EXPECT_TRUE(t.host.seek_log.empty());
             EXPECT_EQ(t.host.toggles, 0);  // no audition at all
         }},
        {StudioHostOp::UserToDisplayMs, [](LyricsStudioTest &t) {
             // Raw time + vocal offset (250) + pre-roll (500).
             EXPECT_DOUBLE_EQ(t.studio->_raw_to_disp(1000), 1750.0);
             EXPECT_EQ(t.host.display_calls, 0);
         }},
        {StudioHostOp::NegativePadding, [](LyricsStudioTest &t) {
             EXPECT_TRUE(t.text("preview_explanation").contains("by 0 ms padding + 250 ms vocal offset"));
         }},
        {StudioHostOp::SaveProjectOnly, [](LyricsStudioTest &t) {
             t.button("nudge_forward_button")->click();
             EXPECT_EQ(t.text("saved_label"), "\u25CF Unsaved");
             EXPECT_EQ(t.child<QLabel>("saved_label")->toolTip(), "Edits are not committed to the project.");
             EXPECT_EQ(t.times(), (std::vector<double>{1100, 3100}));
             EXPECT_EQ(t.host.save_calls, 0);
         }},
        {StudioHostOp::LyricSyncAvailability, [](LyricsStudioTest &t) {
             EXPECT_TRUE(t.button("auto_sync_button")->isEnabled());
             EXPECT_TRUE(t.button("auto_sync_button")->toolTip().startsWith("Look up this song's words"));
         }},
        {StudioHostOp::SyncLyrics, [](LyricsStudioTest &t) {
             t.button("auto_sync_button")->click();
             EXPECT_EQ(t.host.sync_calls, 0);
         }},
        {StudioHostOp::ApplySectionMarkers, [](LyricsStudioTest &t) {
             t.button("section_markers_button")->click();
             EXPECT_TRUE(t.host.section_calls.empty());
             EXPECT_TRUE(t.toasts().empty());
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.op));
        host = FakeLyricsStudioHost();
        host.availability = {false, "not now"};
        host.padding = 500;
        host.missing = {c.op};
        SyncedLyrics l = lyrics_at({1000, 3000});
        l.lines[0].section = QStringLiteral("Verse");
        SongModel s = song_with(l);
        s.tracks[1].initial_offset_ms = 250;
        open(std::move(s));
        map()->set_px_per_ms(0.1);
        map()->set_view_start(0);
        c.check(*this);
        close_studio();
    }
}

TEST_F(LyricsStudioTest, AFailedAutosaveIsShownAndOnlyTheLatestWriteDecides) {
    open(song_with(lyrics_at({1000, 3000})));
    LogCapture log("lyrics_studio");
    button("nudge_forward_button")->click();
    host.finish_saves(fail("Disk full"));
    EXPECT_EQ(text("saved_label"), "\u26A0 Not saved");
    EXPECT_EQ(child<QLabel>("saved_label")->toolTip(), "Saving failed: Disk full");
    EXPECT_TRUE(child<QLabel>("saved_label")->styleSheet().contains("font-weight: 600"));
    EXPECT_EQ(log.count_containing("Lyrics autosave failed: Disk full"), 1);
    // The edit stays in the song.
    EXPECT_EQ(times(), (std::vector<double>{1100, 3100}));

    // An earlier write that answers late does not speak for a later edit.
    button("nudge_forward_button")->click();
    button("nudge_forward_button")->click();
    ASSERT_EQ(host.pending_saves.size(), 2u);
    host.pending_saves[0](Status{});
    EXPECT_EQ(text("saved_label"), "\u25CF Unsaved");
    host.pending_saves[1](Status{});
    EXPECT_EQ(text("saved_label"), "\u2713 Saved");
    // Another look within the idle time keeps it from turning quiet.
    button("nudge_forward_button")->click();
    timers->advance_ms(LyricsStudio::SAVED_IDLE_MS);
    EXPECT_EQ(text("saved_label"), "\u25CF Unsaved");

    // A write that finishes after the window is gone is ignored.
    auto late = host.pending_saves.back();
    close_studio();
    late(Status{});
}

// A message caused in the Studio shows over the Studio, not behind it in the
// main window; once the main window is active again, messages go there.
TEST_F(LyricsStudioTest, ItsMessagesShowOverTheStudioWhileItIsActive) {
    open(song_with(lyrics_at({1000, 3000})));
    QWidget main_window;
    main_window.resize(900, 600);
    ToastStack main_stack(get_task_manager(), &main_window);
    main_window.show();
    QApplication::setActiveWindow(studio.get());
    ASSERT_TRUE(studio->isActiveWindow());

    button("section_markers_button")->click();
    EXPECT_TRUE(main_stack.toasts().isEmpty()) << "shown behind the Studio";
    const QList<NotificationToast *> shown = studio->findChildren<NotificationToast *>();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0]->title_text(), "No sections");
    EXPECT_TRUE(shown[0]->isVisible());

    QApplication::setActiveWindow(&main_window);
    toast_info("Saved");
    ASSERT_EQ(main_stack.toasts().size(), 1);
    EXPECT_EQ(main_stack.toasts()[0]->title_text(), "Saved");
    EXPECT_EQ(studio->findChildren<NotificationToast *>().size(), 1);
}

TEST_F(LyricsStudioTest, SectionMarkersAreHandedToTheHostAndReported) {
    open(song_with(lyrics_at({1000, 3000})));
    button("section_markers_button")->click();
    ASSERT_EQ(toasts().size(), 1u);
    EXPECT_EQ(toasts()[0].title, "No sections");
    EXPECT_EQ(toasts()[0].level, NotificationLevel::Warning);
    EXPECT_TRUE(host.section_calls.empty());

    SyncedLyrics l = lyrics_at({500, 3000, 6000});
    l.lines[0].section = QStringLiteral("Intro");
    l.lines[1].section = QStringLiteral("Verse");
    l.lines[2].section = QStringLiteral("Verse");
    host.song->synced_lyrics = l;
    studio->reload_from_song();
    const struct {
        int placed;
        QString title, message;
        NotificationLevel level;
    } cases[] = {
        {2, "Section markers added", "2 guide markers placed on the timeline. Undo from the workbench if needed.",
         NotificationLevel::Success},
        {1, "Section markers added", "1 guide marker placed on the timeline. Undo from the workbench if needed.",
         NotificationLevel::Success},
        {0, "No markers added",
         "None of these sections could be placed - their guide audio could not be found or generated.",
         NotificationLevel::Warning},
    };
    for (const auto &c : cases) {
        host.sections_placed = c.placed;
        button("section_markers_button")->click();
        ASSERT_FALSE(toasts().empty());
        EXPECT_EQ(toasts().back().title, c.title);
        EXPECT_EQ(toasts().back().message, c.message);
        EXPECT_EQ(toasts().back().level, c.level);
    }
    ASSERT_EQ(host.section_calls.size(), 3u);
    EXPECT_EQ(host.section_calls[0].second, "Lyric sections");
    EXPECT_EQ(host.section_calls[0].first,
              (std::vector<LyricSection>{{"Intro", 500.0}, {"Verse", 3000.0}}));
}

TEST_F(LyricsStudioTest, AutoSyncFollowsTheHostsAvailabilityAndLeavesTheRunToIt) {
    host.availability = {false, "Auto-sync is turned off.\nTurn it on in Settings > Lyrics."};
    open(song_with(lyrics_at({1000})));
    EXPECT_FALSE(button("auto_sync_button")->isEnabled());
    EXPECT_EQ(button("auto_sync_button")->toolTip(), "Auto-sync is turned off.\nTurn it on in Settings > Lyrics.");
    host.availability = {true, QString()};
    studio->refresh_sync_availability();
    EXPECT_TRUE(button("auto_sync_button")->isEnabled());
    EXPECT_EQ(button("auto_sync_button")->toolTip(),
              "Look up this song's words, time every line to your lead vocal, and mark each section on the "
              "timeline.\nUses AI credits and takes a few minutes.");
    button("auto_sync_button")->click();
    EXPECT_EQ(host.sync_calls, 1);
}

TEST_F(LyricsStudioTest, TheTimeTableTakesThePrimaryVocalAndTheHostsLayer) {
    // A layer that plays at half speed: display = 2 x (whole user ms) + pre-roll.
    host.padding = 400;
    host.user_to_display = [this](double u) -> Result<double> { return 2 * std::trunc(u) + host.padding; };
    SongModel s = song_with(lyrics_at({1000, 3000}));
    s.tracks[1].initial_offset_ms = 300;
    s.tracks[1].duration_ms = 20000;
    open(std::move(s));
    EXPECT_EQ(host.display_calls, LyricTimeTable::POINTS);
    EXPECT_DOUBLE_EQ(studio->time_table().last_raw(), 20000.0);
    EXPECT_NEAR(studio->_raw_to_disp(1000), 2 * 1300 + 400, 2.0);
    EXPECT_NEAR(studio->_disp_to_raw(studio->_raw_to_disp(3000)), 3000, 1e-6);
    // Painting and polling use the table, never the host's conversion.
    map()->grab();
    tick(5);
    EXPECT_EQ(host.display_calls, LyricTimeTable::POINTS);
    // The preview shifts by pre-roll + export vocal offset: 0.7 s.
    EXPECT_EQ(child<QPlainTextEdit>("preview")->toPlainText(), "[00:01.70]l0\n[00:03.70]l1");
    EXPECT_EQ(text("preview_explanation"),
              "Exactly what the StageRizod export writes as the song's lyrics: line times shifted by 400 ms padding + "
              "300 ms vocal offset. Timed [midi\u2026] tags, if any, are prepended at export.");

    // A layer that fails anywhere gives the straight line.
    host.user_to_display = [](double u) -> Result<double> {
        if (u > 9000) return fail("outside the song");
        return u;
    };
    studio->reload_from_song();
    EXPECT_DOUBLE_EQ(studio->_raw_to_disp(1000), 1700.0);

    // Without durations the table spans the last line + 30 s, or 30 s.
    for (TrackModel &t : host.song->tracks) t.duration_ms = 0;
    studio->reload_from_song();
    EXPECT_DOUBLE_EQ(studio->time_table().last_raw(), 33000.0);
    host.song->synced_lyrics.reset();
    studio->reload_from_song();
    EXPECT_DOUBLE_EQ(studio->time_table().last_raw(), 30000.0);
}

TEST_F(LyricsStudioTest, TheZoomSliderMapsLogarithmicallyOntoTheMap) {
    open(song_with(lyrics_at({1000, 20000, 40000})));
    auto *slider = child<QSlider>("zoom_slider");
    const struct {
        int value;
        double ms_per_px;
        QString resolution;
    } cases[] = {{0, 500, "500 ms/px"}, {100, 0.2, "0.2 ms/px"}, {50, 10, ""}, {75, 1.414, "1.4 ms/px"}};
    for (const auto &c : cases) {
        slider->setValue(c.value);
        EXPECT_NEAR(1.0 / map()->px_per_ms(), c.ms_per_px, c.ms_per_px * 0.01) << c.value;
        if (!c.resolution.isEmpty()) {
            EXPECT_EQ(text("resolution_label"), c.resolution) << c.value;
        }
        EXPECT_EQ(LyricsStudio::slider_for_zoom(map()->px_per_ms()), c.value);
    }
    slider->setValue(64);  // 3.34 ms/px: one decimal below 10…
    EXPECT_EQ(text("resolution_label"), "3.3 ms/px");
    slider->setValue(40);  // …21.87: the fraction dropped from 10 up
    EXPECT_EQ(text("resolution_label"), "21 ms/px");
    // Steps of 4 that stop at the ends, from buttons and keys.
    slider->setValue(98);
    button("zoom_in_button")->click();
    EXPECT_EQ(slider->value(), 100);
    key(Qt::Key_Equal, Qt::ControlModifier);
    EXPECT_EQ(slider->value(), 100);
    slider->setValue(2);
    key(Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_EQ(slider->value(), 0);
    button("zoom_out_button")->click();
    EXPECT_EQ(slider->value(), 0);

    // The scroll bar covers the song beyond the visible span.
    slider->setValue(50);
    auto *scroll = child<QScrollBar>("map_scroll");
    EXPECT_TRUE(scroll->isEnabled());
    EXPECT_EQ(scroll->maximum(), int(map()->max_view_start()));
    EXPECT_EQ(scroll->pageStep(), int(map()->visible_ms()));
    scroll->setValue(12345);
    EXPECT_DOUBLE_EQ(map()->view_start(), 12345.0);

    // Zoom to Line: six seconds around the selected line.
    mouse(QEvent::MouseButtonPress, chip_point(1), Qt::LeftButton, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, chip_point(1), Qt::LeftButton, Qt::NoButton);
    button("zoom_line_button")->click();
    EXPECT_DOUBLE_EQ(map()->px_per_ms(), map()->width() / 6000.0);
    EXPECT_DOUBLE_EQ(map()->view_start(), 17000.0);

    // Fit: Ctrl+0 and a double-click on the slider frame the whole song.
    key(Qt::Key_0, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(map()->view_start(), 0.0);
    EXPECT_NEAR(map()->px_per_ms(), (map()->width() - 16) / map()->duration(), 1e-12);
    EXPECT_FALSE(child<QScrollBar>("map_scroll")->isEnabled());
    slider->setValue(70);
    QTest::mouseDClick(slider, Qt::LeftButton);
    EXPECT_NEAR(map()->px_per_ms(), (map()->width() - 16) / map()->duration(), 1e-12);
}

TEST_F(LyricsStudioTest, SpacePlaysEscHidesAndTheEditorKeepsItsOwnUndo) {
    open(song_with(lyrics_at({1000, 3000})));
    key(Qt::Key_Space);
    EXPECT_EQ(host.toggles, 1);
    key(Qt::Key_Space, Qt::NoModifier, studio.get());
    EXPECT_EQ(host.toggles, 2);

    button("nudge_forward_button")->click();
    editor()->setFocus();
    QTest::keyClicks(editor(), "x");
    key(Qt::Key_Z, Qt::ControlModifier, editor());
    EXPECT_EQ(editor()->toPlainText(), "l0\nl1");  // the typing was undone…
    EXPECT_EQ(times(), (std::vector<double>{1100, 3100}));  // …not the nudge
    key(Qt::Key_Space, Qt::NoModifier, editor());
    EXPECT_EQ(host.toggles, 2);

    key(Qt::Key_Escape);
    EXPECT_FALSE(studio->isVisible());
    // Hidden: the poll stops and a new song waits for the next open.
    host.load_song(song_with(lyrics_at({5000}), "Next"));
    tick(3);
    EXPECT_NE(text("song_label"), "Next");
    studio->reload_from_song();
    studio->show();
    EXPECT_EQ(text("song_label"), "Next - Band");
}

TEST_F(LyricsStudioTest, VocalTracksAreDetectedPickedAndAnalysedIntoRibbons) {
    const QString anna = wav("Lead Vocal Anna.wav", bursts({{1000, 3000}, {8000, 9000}}, 12000));
    const QString ben = wav("Lead Vocal Ben.wav", bursts({{4000, 6000}, {8000, 9000}}, 12000, 330.0));
    SongModel s = song_with(lyrics_at({1000, 4000, 8000}));
    s.tracks.clear();
    s.tracks.push_back(track("Drums.wav", TrackRole::DRUMS, SONG_MS, wav("Drums.wav", make_tone(80, 500, 16000))));
    s.tracks.push_back(track("Lead Vocal Anna.wav", TrackRole::VOCALS, SONG_MS, anna));
    s.tracks.push_back(track("Lead Vocal Ben.wav", TrackRole::VOCALS, SONG_MS, ben));
    s.tracks.push_back(track("Guitar.wav", TrackRole::GUITAR));  // no audio file
    auto codec = std::make_shared<HeldFileCodec>();
    set_audio_codec(codec);
    auto let_go = qScopeGuard([&] { codec->open(); });  // no worker is left waiting on a failure
    open(std::move(s));
    EXPECT_EQ(studio->running_analyses(), (QStringList{anna, ben}));
    EXPECT_TRUE(map()->analysing());
    codec->open();
    ASSERT_TRUE(settle_profiles());

    // A duet by name: each singer gets a ribbon, in track order.
    EXPECT_EQ(button("vocal_button")->text(), "Vocal: 2 tracks (auto)");
    ASSERT_EQ(map()->ribbons().size(), 2u);
    EXPECT_EQ(map()->ribbons()[0].label, "Lead Vocal Anna");
    EXPECT_EQ(map()->ribbons()[0].colour, token(Colors::WAVEFORM_FILL));
    EXPECT_EQ(map()->ribbons()[1].colour, token(Colors::BRAND_AMBER));
    const auto &onsets = map()->ribbons()[1].profile->onsets_ms;
    ASSERT_FALSE(onsets.empty());
    EXPECT_NEAR(onsets.front(), 4000.0, 40.0);
    EXPECT_NEAR(map()->_all_onsets().front(), 1000.0, 40.0);

    // The picker offers every track; the one without audio cannot be ticked.
    answer_picker({"Lead Vocal Anna"}, "OK");
    button("vocal_button")->click();
    EXPECT_EQ(picker_title, "Vocal Tracks");
    EXPECT_EQ(picker_boxes, (QStringList{"Drums", "Lead Vocal Anna [x]", "Lead Vocal Ben [x]", "Guitar (disabled)"}));
    EXPECT_EQ(button("vocal_button")->text(), "Vocal: Lead Vocal Anna");
    ASSERT_EQ(map()->ribbons().size(), 1u);
    EXPECT_TRUE(studio->running_analyses().isEmpty());  // Anna's profile was cached

    // Picking Ben again analyses his file anew.
    answer_picker({"Lead Vocal Anna", "Lead Vocal Ben"}, "OK");
    button("vocal_button")->click();
    EXPECT_EQ(studio->running_analyses(), QStringList{ben});
    EXPECT_TRUE(map()->analysing());
    ASSERT_TRUE(settle_profiles());
    EXPECT_EQ(button("vocal_button")->text(), "Vocal: 2 tracks");

    // OK with nothing ticked warns and keeps the choice; Cancel changes nothing.
    answer_picker({}, "OK");
    button("vocal_button")->click();
    ASSERT_FALSE(toasts().empty());
    EXPECT_EQ(toasts().back().title, "No track selected");
    EXPECT_EQ(toasts().back().message, "Pick at least one track, or Auto-detect.");
    EXPECT_EQ(button("vocal_button")->text(), "Vocal: 2 tracks");
    answer_picker({"Drums"}, "Cancel");
    button("vocal_button")->click();
    EXPECT_EQ(button("vocal_button")->text(), "Vocal: 2 tracks");

    // A rebind of the same song keeps the choice; the chosen tracks gone, the
    // Studio detects again.
    answer_picker({"Lead Vocal Ben"}, "OK");
    button("vocal_button")->click();
    studio->reload_from_song();
    EXPECT_EQ(button("vocal_button")->text(), "Vocal: Lead Vocal Ben");
    host.song->tracks.erase(host.song->tracks.begin() + 2);
    studio->reload_from_song();
    EXPECT_EQ(button("vocal_button")->text(), "Vocal: Lead Vocal Anna (auto)");

    // Another song with the very same track ids starts from detection.
    answer_picker({"Drums"}, "OK");
    button("vocal_button")->click();
    EXPECT_EQ(button("vocal_button")->text(), "Vocal: Drums");
    SongModel same_ids = *host.song;
    host.load_song(same_ids);
    tick();
    EXPECT_EQ(button("vocal_button")->text(), "Vocal: Lead Vocal Anna (auto)");

    // Auto-detect forgets the choice.
    answer_picker({"Drums"}, "OK");
    button("vocal_button")->click();
    answer_picker({}, "Auto-detect");
    button("vocal_button")->click();
    EXPECT_EQ(button("vocal_button")->text(), "Vocal: Lead Vocal Anna (auto)");
    ASSERT_TRUE(settle_profiles());
}

TEST_F(LyricsStudioTest, FilesThatCannotBeAnalysedShowNoRibbon) {
    const QString broken = write_file("Lead Vocals.wav", "this is not audio");
    LogCapture log("lyrics_studio");
    SongModel s = song_with(lyrics_at({1000}));
    s.tracks[1].filepath = broken;
    open(std::move(s));
    ASSERT_TRUE(settle_profiles());
    EXPECT_TRUE(map()->ribbons().empty() || !map()->ribbons()[0].profile->envelope);
    EXPECT_EQ(log.count_containing("Vocal profile failed for " + broken), 1);
    EXPECT_FALSE(map()->analysing());
    // The band is bare: no ribbon column anywhere.
    const QImage img = map()->grab().toImage();
    EXPECT_EQ(count_near(img, QRect(0, SyncMapView::RULER_H, map()->width(), map()->_ribbon_h() - 2),
                         over(token(Colors::WAVEFORM_FILL), 0.55, token(Colors::BG_MID)), 8),
              0);

    // No vocal track at all: "Vocal: none" and no analysis.
    host.load_song(song_with(lyrics_at({1000})));
    host.song->tracks.erase(host.song->tracks.begin() + 1);
    tick();
    EXPECT_EQ(button("vocal_button")->text(), "Vocal: none");
    EXPECT_TRUE(map()->ribbons().empty());
    EXPECT_FALSE(map()->analysing());
}

TEST_F(LyricsStudioTest, ClosingNeverDestroysARunningAnalysis) {
    auto codec = std::make_shared<GatedCodec>();
    set_audio_codec(codec);
    SongModel s = song_with(lyrics_at({1000}));
    s.tracks[1].filepath = QStringLiteral("/songs/slow vocal.mp3");
    open(std::move(s));
    ASSERT_TRUE(codec->entered.tryAcquire(1, 10000));
    QPointer<VocalProfileWorker> worker = studio->findChild<VocalProfileWorker *>();
    ASSERT_TRUE(worker);

    studio->set_profile_wait_ms(1);
    studio->close();
    EXPECT_TRUE(studio->running_analyses().isEmpty());
    ASSERT_TRUE(worker);
    EXPECT_TRUE(worker->isRunning());
    EXPECT_EQ(worker->parent(), nullptr);

    // Its result still enters the cache; the next open needs no new analysis.
    codec->gate.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return worker.isNull(); }, 10000));
    studio->show();
    studio->reload_from_song();
    EXPECT_EQ(studio->findChild<VocalProfileWorker *>(), nullptr);
    ASSERT_EQ(map()->ribbons().size(), 1u);
    EXPECT_TRUE(map()->ribbons()[0].profile->envelope);

    // The window itself going away while a worker runs.
    host.song->tracks[1].filepath = QStringLiteral("/songs/another.mp3");
    studio->reload_from_song();
    ASSERT_TRUE(codec->entered.tryAcquire(1, 10000));
    worker = studio->findChild<VocalProfileWorker *>();
    ASSERT_TRUE(worker);
    close_studio();
    ASSERT_TRUE(worker);
    codec->gate.release();
    EXPECT_TRUE(QTest::qWaitFor([&] { return worker.isNull(); }, 10000));
}

TEST_F(LyricsStudioTest, ScreenshotWithTwoVocalRibbons) {
    apply_theme(*qApp);
    const QString anna = wav("Lead Vocal Anna.wav", bursts({{1500, 4000}, {9000, 12500}, {19000, 21000}}, 26000));
    const QString ben = wav("Lead Vocal Ben.wav", bursts({{5000, 8500}, {14000, 17500}, {19000, 21000}}, 26000, 330));
    SyncedLyrics l;
    const std::vector<std::tuple<double, const char *, const char *, std::optional<double>>> rows = {
        {1500, "Streetlights hum a song for two", "Verse", 0.92},
        {5000, "I answer from across the road", "Verse", 0.81},
        {9000, "We never sang the same refrain", "Verse", 0.55},
        {13200, "Till midnight tied the chords in knots", "Chorus", 0.3},
        {17600, "Both of us (both of us)", "Chorus", 1.0},
        {19000, "Singing at the same time", "Chorus", std::nullopt},
    };
    for (const auto &[t, text, section, conf] : rows) {
        LyricLine line;
        line.timestamp_ms = t;
        line.text = text;
        line.section = QString::fromLatin1(section);
        line.confidence = conf;
        l.lines.push_back(line);
    }
    l.source_lrclib = true;
    l.source_transcription = true;
    SongModel s = song_with(l, "Two Voices", "The Duettists");
    s.tracks.clear();
    s.tracks.push_back(track("Lead Vocal Anna.wav", TrackRole::VOCALS, 26000, anna));
    s.tracks.push_back(track("Lead Vocal Ben.wav", TrackRole::VOCALS, 26000, ben));
    host.playhead = 10000;
    open(std::move(s));
    ASSERT_TRUE(settle_profiles());
    ASSERT_EQ(map()->ribbons().size(), 2u);
    tick();
    map()->fit();
    const QImage img = studio->grab().toImage();
    const QString dir = qv::test::binary_path("/gallery");
    QDir().mkpath(dir);
    ASSERT_TRUE(img.save(dir + "/lyrics_studio_two_ribbons.png"));

    // Probes in window coordinates: each singer's ribbon where that singer sings.
    const QPoint origin = map()->mapTo(studio.get(), QPoint(0, 0));
    const double dpr = img.devicePixelRatio();
    auto at = [&](double disp_ms, int y) {
        return img.pixelColor(QPoint(int((origin.x() + map()->x_of(disp_ms)) * dpr), int((origin.y() + y) * dpr)));
    };
    const int probe_y = SyncMapView::RULER_H + map()->_ribbon_h() - 12;
    const QColor mid = token(Colors::BG_MID);
    EXPECT_TRUE(near_colour(at(studio->_raw_to_disp(2500), probe_y), over(token(Colors::WAVEFORM_FILL), 0.42, mid), 12));
    EXPECT_TRUE(near_colour(at(studio->_raw_to_disp(6500), probe_y), over(token(Colors::BRAND_AMBER), 0.42, mid), 12));
    EXPECT_TRUE(near_colour(at(studio->_raw_to_disp(13000), probe_y), mid, 6));  // nobody sings
    // A chip body in the lanes, the playhead line over the map.
    const QPointF chip = chip_point(1, 30);
    EXPECT_TRUE(near_colour(img.pixelColor(QPoint(int((origin.x() + chip.x()) * dpr), int((origin.y() + chip.y() - 10) * dpr))),
                            token(Colors::SURFACE_ELEVATED), 10));
    EXPECT_TRUE(near_colour(at(10000, map()->height() - 3), token(Colors::PLAYHEAD), 30));
    // Nothing of the map spills into the gap above it.
    EXPECT_EQ(count_drawn(img, QRect(int(origin.x() * dpr), int((origin.y() - 5) * dpr), int(map()->width() * dpr), int(4 * dpr)),
                          token(Colors::BG_MID), 4),
              0);
    // Every control of the tools row shows its whole text.
    for (QPushButton *b : {button("vocal_button"), button("tap_button"), button("nudge_back_button")})
        EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
    EXPECT_EQ(text("status_label"), "6 lines \u00B7 sources: audio, LRCLIB \u00B7 avg confidence 72%");
    qApp->setStyleSheet(QString());
}
