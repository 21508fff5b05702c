// What the Lyrics Studio does through its host: binding, following, seeking,
// edits with undo and autosave, tap sync and time mapping. Written against
// the host driver so that every host implementation runs the same cases.
#include "fakes/fake_lyrics_studio_host.h"
#include "gui/lyrics_studio/studio_test_kit.h"

using namespace qv;
using namespace qv::test;

TEST_P(LyricsStudioHostSuite, BindsTheLoadedSongAndTellsSongsApartByLoadGeneration) {
    open(song_with(lyrics_at({1000, 3000, 5000}), QStringLiteral("First"), QStringLiteral("Band")));
    EXPECT_EQ(text("song_label"), "First - Band");
    EXPECT_EQ(text("status_label"), "3 lines \u00B7 avg confidence 50%");
    EXPECT_EQ(map()->_chip_rects().size(), 3u);
    EXPECT_EQ(editor()->toPlainText(), "l0\nl1\nl2");
    EXPECT_FALSE(button("apply_text_button")->isEnabled());

    // A rebind of the same song keeps undo and zoom but refills the editor.
    button("nudge_forward_button")->click();
    ASSERT_EQ(studio->undo_depth(), 1u);
    map()->set_px_per_ms(1.0);
    editor()->setPlainText("typed but not applied");
    EXPECT_TRUE(button("apply_text_button")->isEnabled());
    studio->reload_from_song();
    EXPECT_EQ(studio->undo_depth(), 1u);
    EXPECT_EQ(map()->px_per_ms(), 1.0);
    EXPECT_EQ(editor()->toPlainText(), "l0\nl1\nl2");
    EXPECT_FALSE(button("apply_text_button")->isEnabled());

    // Another song, whatever its address, is seen by the poll: undo is
    // dropped and the map framed anew.
    driver->load_song(song_with(lyrics_at({2000, 4000}), QStringLiteral("Second"), QString()));
    tick();
    EXPECT_EQ(text("song_label"), "Second");
    EXPECT_EQ(studio->undo_depth(), 0u);
    EXPECT_NE(map()->px_per_ms(), 1.0);
    EXPECT_EQ(map()->_chip_rects().size(), 2u);

    // The workbench emptied.
    driver->unload_song();
    tick();
    EXPECT_EQ(text("song_label"), "No song");
    EXPECT_EQ(text("status_label"), "no synced lyrics");
    EXPECT_EQ(child<QPlainTextEdit>("preview")->toPlainText(), "");
    EXPECT_EQ(button("vocal_button")->text(), "Vocal: none");
    EXPECT_TRUE(map()->_chip_rects().empty());
}

TEST_P(LyricsStudioHostSuite, PollFollowsThePlayheadWithTheActiveLine) {
    SongModel s = song_with(lyrics_at({1000, 3000, 5000, 120000}));
    s.tracks[1].duration_ms = 511000;
    open(std::move(s));
    map()->set_px_per_ms(0.1);
    map()->set_view_start(0);

    driver->set_playhead(3500);
    tick();
    EXPECT_DOUBLE_EQ(map()->playhead(), 3500.0);
    EXPECT_EQ(map()->active_line(), 1);
    EXPECT_EQ(text("now_label"), "l1");
    EXPECT_EQ(text("next_label"), "l2");

    driver->set_playhead(500);
    tick();
    EXPECT_EQ(map()->active_line(), -1);
    EXPECT_EQ(text("now_label"), "");
    EXPECT_EQ(text("next_label"), "l0");

    driver->set_playhead(130000);
    tick();
    EXPECT_EQ(map()->active_line(), 3);
    EXPECT_EQ(text("next_label"), "");

    // Stopped: the view stays; playing with Follow: the playhead is kept in view.
    EXPECT_DOUBLE_EQ(map()->view_start(), 0.0);
    button("play_button")->click();
    ASSERT_TRUE(driver->host().is_playing());
    tick();
    const double x = map()->x_of(130000);
    EXPECT_GE(x, 0.15 * map()->width() - 1);
    EXPECT_LE(x, 0.85 * map()->width());
    child<QCheckBox>("follow_check")->setChecked(false);
    driver->set_playhead(1000);
    tick();
    EXPECT_GT(map()->view_start(), 1000.0);
    button("play_button")->click();
}

TEST_P(LyricsStudioHostSuite, ClicksSeekAndADoubleClickAuditionsTheLine) {
    SongModel s = song_with(lyrics_at({400, 5000}));
    open(std::move(s));
    map()->set_px_per_ms(0.1);
    map()->set_view_start(0);
    mouse(QEvent::MouseButtonPress, {123.7, 40}, Qt::LeftButton, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, {123.7, 40}, Qt::LeftButton, Qt::NoButton);
    ASSERT_FALSE(driver->seeks().empty());
    EXPECT_EQ(driver->seeks().back(), 1237);

    // A line at 400 ms: the audition starts at 0 and playback starts.
    ASSERT_FALSE(driver->host().is_playing());
    QTest::mouseDClick(map(), Qt::LeftButton, Qt::NoModifier, chip_point(0).toPoint());
    EXPECT_EQ(driver->seeks().back(), 0);
    EXPECT_TRUE(driver->host().is_playing());
    // Already playing: only the seek.
    QTest::mouseDClick(map(), Qt::LeftButton, Qt::NoModifier, chip_point(1).toPoint());
    EXPECT_EQ(driver->seeks().back(), 4300);
    EXPECT_TRUE(driver->host().is_playing());
    button("play_button")->click();
    EXPECT_FALSE(driver->host().is_playing());
}

TEST_P(LyricsStudioHostSuite, AHundredAndOneEditsLeaveAHundredUndoSteps) {
    open(song_with(lyrics_at({1000, 2000})));
    for (int i = 0; i < 101; ++i) button("nudge_forward_button")->click();
    EXPECT_EQ(times(), (std::vector<double>{11100, 12100}));
    EXPECT_EQ(studio->undo_depth(), 100u);
    for (int i = 0; i < 100; ++i) key(Qt::Key_Z, Qt::ControlModifier);
    // The first edit can no longer be undone.
    EXPECT_EQ(times(), (std::vector<double>{1100, 2100}));
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(times(), (std::vector<double>{1100, 2100}));
    EXPECT_EQ(studio->redo_depth(), 100u);

    key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(times(), (std::vector<double>{1200, 2200}));
    // A new edit empties the redo stack.
    button("nudge_back_button")->click();
    EXPECT_EQ(studio->redo_depth(), 0u);
    key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(times(), (std::vector<double>{1100, 2100}));
}

TEST_P(LyricsStudioHostSuite, AppliedTextKeepsUnchangedTimesAndUndoesToNoLyrics) {
    open(song_with(std::nullopt));
    EXPECT_EQ(text("status_label"), "no synced lyrics");
    editor()->setPlainText("[Verse]\nfirst line\nsecond line");
    ASSERT_TRUE(button("apply_text_button")->isEnabled());
    button("apply_text_button")->click();
    ASSERT_TRUE(song().synced_lyrics);
    ASSERT_EQ(song().synced_lyrics->lines.size(), 2u);
    EXPECT_EQ(song().synced_lyrics->lines[0].section, QStringLiteral("Verse"));
    EXPECT_FALSE(button("apply_text_button")->isEnabled());
    EXPECT_EQ(editor()->toPlainText(), "[Verse]\nfirst line\nsecond line");

    // Retime, then edit the words of one line: the other keeps its time.
    song().synced_lyrics->lines[0].timestamp_ms = 4321;
    studio->reload_from_song();
    editor()->setPlainText("[Verse]\nfirst line\nsecond line\nthird line");
    button("apply_text_button")->click();
    ASSERT_EQ(song().synced_lyrics->lines.size(), 3u);
    EXPECT_EQ(song().synced_lyrics->lines[0].timestamp_ms, 4321.0);

    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(song().synced_lyrics->lines.size(), 2u);
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_FALSE(song().synced_lyrics.has_value());
    EXPECT_EQ(text("status_label"), "no synced lyrics");
    EXPECT_EQ(editor()->toPlainText(), "");

    // An empty editor applied gives lyrics without lines, not none.
    key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    editor()->setPlainText("");
    button("apply_text_button")->click();
    ASSERT_TRUE(song().synced_lyrics.has_value());
    EXPECT_TRUE(song().synced_lyrics->lines.empty());
}

TEST_P(LyricsStudioHostSuite, DragsAndNudgesRetimeLinesAndMarkThemHandPlaced) {
    open(song_with(lyrics_at({1000, 2000, 3000, 4000})));
    map()->set_px_per_ms(0.1);
    map()->set_view_start(0);

    drag_chip(1, 30);  // 300 ms later, clamped 10 ms before its neighbour
    EXPECT_EQ(times(), (std::vector<double>{1000, 2300, 3000, 4000}));
    EXPECT_EQ(song().synced_lyrics->lines[1].confidence, 1.0);
    EXPECT_EQ(map()->selected_index(), 1);

    // A nudge of the selected line keeps its confidence; with ripple it moves
    // every later line and is hand-placed.
    song().synced_lyrics->lines[1].confidence = 0.5;
    button("nudge_back_button")->click();
    EXPECT_EQ(times(), (std::vector<double>{1000, 2200, 3000, 4000}));
    EXPECT_EQ(song().synced_lyrics->lines[1].confidence, 0.5);
    child<QCheckBox>("ripple_check")->setChecked(true);
    button("nudge_forward_button")->click();
    EXPECT_EQ(times(), (std::vector<double>{1000, 2300, 3100, 4100}));
    EXPECT_EQ(song().synced_lyrics->lines[1].confidence, 1.0);
    drag_chip(2, 100);
    EXPECT_EQ(times(), (std::vector<double>{1000, 2300, 4100, 5100}));

    // Nothing selected: every line, the first stopping at 0.
    child<QCheckBox>("ripple_check")->setChecked(false);
    mouse(QEvent::MouseButtonPress, {900, 40}, Qt::LeftButton, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, {900, 40}, Qt::LeftButton, Qt::NoButton);
    ASSERT_EQ(map()->selected_index(), -1);
    song().synced_lyrics = lyrics_at({50, 200, 215, 400});
    studio->reload_from_song();
    button("nudge_back_button")->click();
    EXPECT_EQ(times(), (std::vector<double>{0, 100, 115, 300}));
    EXPECT_EQ(studio->undo_depth(), 5u);
}

TEST_P(LyricsStudioHostSuite, SavedShowsOnlyOnceTheHostReportsTheWriteDone) {
    open(song_with(lyrics_at({1000, 2000})));
    EXPECT_EQ(text("saved_label"), "");
    const int before = driver->save_requests();
    button("nudge_forward_button")->click();
    EXPECT_EQ(driver->save_requests(), before + 1);
    EXPECT_EQ(text("saved_label"), "\u25CF Unsaved");
    button("nudge_forward_button")->click();
    driver->complete_saves();
    EXPECT_EQ(text("saved_label"), "\u2713 Saved");
    EXPECT_EQ(child<QLabel>("saved_label")->toolTip(), "Lyric edits are saved into the project.");
    timers->advance_ms(LyricsStudio::SAVED_IDLE_MS - 1);
    EXPECT_EQ(text("saved_label"), "\u2713 Saved");
    timers->advance_ms(1);
    EXPECT_EQ(text("saved_label"), "Saved");
}

TEST_P(LyricsStudioHostSuite, TapSyncStampsLinesAndRepairsTheOrderWhenItEnds) {
    open(song_with(lyrics_at({1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000})));
    const std::vector<double> original = times();
    QPushButton *tap = button("tap_button");

    // Armed with the playhead after the last line: the first line is the target.
    driver->set_playhead(20000);
    tap->click();
    ASSERT_TRUE(studio->tap_armed());
    EXPECT_TRUE(tap->isChecked());
    EXPECT_EQ(studio->tap_target(), 0);
    EXPECT_EQ(map()->tap_target(), 0);
    EXPECT_EQ(text("now_label"), "TAP \u2192 l0");
    EXPECT_EQ(text("next_label"), "l1");
    EXPECT_TRUE(driver->host().is_playing());
    EXPECT_TRUE(map()->hasFocus());
    const int saves = driver->save_requests();

    driver->set_playhead(500);
    key(Qt::Key_Space);
    driver->set_playhead(505);  // two stamps within 10 ms
    key(Qt::Key_Return);
    driver->set_playhead(5200);  // the third line now lies after the fourth and fifth
    key(Qt::Key_Enter);
    EXPECT_EQ(studio->tap_target(), 3);
    EXPECT_EQ(text("now_label"), "TAP \u2192 l3");
    EXPECT_EQ(times(), (std::vector<double>{500, 510, 5200, 4000, 5000, 6000, 7000, 8000, 9000, 10000}));
    EXPECT_EQ(song().synced_lyrics->lines[1].confidence, 1.0);
    // The poll leaves the labels alone while armed.
    tick();
    EXPECT_EQ(text("now_label"), "TAP \u2192 l3");

    // The stamps reach the recovery file once the user pauses.
    EXPECT_EQ(driver->save_requests(), saves);
    timers->advance_ms(LyricsStudio::TAP_AUTOSAVE_MS);
    EXPECT_EQ(driver->save_requests(), saves + 1);

    key(Qt::Key_Escape);
    EXPECT_FALSE(studio->tap_armed());
    EXPECT_FALSE(tap->isChecked());
    EXPECT_EQ(map()->tap_target(), std::nullopt);
    EXPECT_EQ(times(), (std::vector<double>{500, 510, 5200, 5500, 5800, 6000, 7000, 8000, 9000, 10000}));
    EXPECT_EQ(driver->save_requests(), saves + 2);
    EXPECT_TRUE(studio->isVisible());

    // One undo brings back every line as it was before arming.
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(times(), original);
    EXPECT_EQ(driver->save_requests(), saves + 3);

    // A full run: stamping the last line ends it and saves.
    driver->set_playhead(0);
    tap->click();
    for (int i = 0; i < 10; ++i) {
        driver->set_playhead(700.0 * (i + 1));
        key(Qt::Key_Space);
    }
    EXPECT_FALSE(studio->tap_armed());
    EXPECT_FALSE(tap->isChecked());
    EXPECT_EQ(times().back(), 7000.0);
    EXPECT_EQ(driver->save_requests(), saves + 4);
    // Space now plays and pauses again.
    const bool playing = driver->host().is_playing();
    key(Qt::Key_Space);
    EXPECT_NE(driver->host().is_playing(), playing);
}

TEST_P(LyricsStudioHostSuite, TapSyncNeedsLinesAndEndsWhenTheWindowHides) {
    open(song_with(SyncedLyrics{}));
    button("tap_button")->click();
    EXPECT_FALSE(studio->tap_armed());
    EXPECT_FALSE(button("tap_button")->isChecked());
    EXPECT_EQ(studio->undo_depth(), 0u);

    driver->load_song(song_with(lyrics_at({1000, 2000, 3000})));
    tick();
    driver->set_playhead(0);
    button("tap_button")->click();
    ASSERT_TRUE(studio->tap_armed());
    driver->set_playhead(3500);
    key(Qt::Key_Space);
    const int saves = driver->save_requests();
    // Keys no longer reach a hidden window: the run ends as by Esc.
    studio->hide();
    EXPECT_FALSE(studio->tap_armed());
    EXPECT_EQ(times(), (std::vector<double>{3500, 3800, 4100}));
    EXPECT_EQ(driver->save_requests(), saves + 1);
    // Nothing is left to save later.
    timers->advance_ms(LyricsStudio::TAP_AUTOSAVE_MS * 2);
    EXPECT_EQ(driver->save_requests(), saves + 1);
}

TEST_P(LyricsStudioHostSuite, ASongChangeEndsTapSyncWithoutTouchingTheNewSong) {
    open(song_with(lyrics_at({1000, 2000, 3000})));
    button("tap_button")->click();
    key(Qt::Key_Space);
    driver->load_song(song_with(lyrics_at({100, 50})));
    const int saves = driver->save_requests();
    tick();
    EXPECT_FALSE(studio->tap_armed());
    EXPECT_FALSE(button("tap_button")->isChecked());
    EXPECT_EQ(times(), (std::vector<double>{100, 50}));
    EXPECT_EQ(driver->save_requests(), saves);
}

TEST_P(LyricsStudioHostSuite, ASongLayerChangeRebuildsTheTimeTable) {
    SongModel s = song_with(lyrics_at({1000, 2000}));
    open(std::move(s));
    EXPECT_DOUBLE_EQ(studio->_raw_to_disp(1000), 1000.0);
    map()->set_px_per_ms(0.1);
    map()->set_view_start(0);
    EXPECT_DOUBLE_EQ(chip_x(0), 100.0);
    driver->set_pre_roll(2000);
    tick();
    EXPECT_DOUBLE_EQ(studio->_raw_to_disp(1000), 3000.0);
    EXPECT_DOUBLE_EQ(chip_x(0), 300.0);
    EXPECT_EQ(child<QLabel>("preview_explanation")->text().contains("2000 ms padding"), true);
}

TEST_P(LyricsStudioHostSuite, ADragThatSpansNewLyricsMovesNoLine) {
    open(song_with(lyrics_at({1000, 2000, 3000})));
    map()->set_px_per_ms(0.1);
    map()->set_view_start(0);
    const QPointF from = chip_point(0);
    mouse(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    mouse(QEvent::MouseMove, from + QPointF(50, 0), Qt::NoButton, Qt::LeftButton);
    // An AI sync lands meanwhile: the host replaces the lyrics and rebinds.
    song().synced_lyrics = lyrics_at({100, 200, 300, 400}, 0.9);
    studio->reload_from_song();
    mouse(QEvent::MouseButtonRelease, from + QPointF(50, 0), Qt::LeftButton, Qt::NoButton, Qt::AltModifier);
    EXPECT_EQ(times(), (std::vector<double>{100, 200, 300, 400}));
    EXPECT_EQ(studio->undo_depth(), 0u);
    // The Studio's undo does not cover lyrics the host replaced.
    EXPECT_EQ(text("status_label"), "4 lines \u00B7 avg confidence 90%");
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, LyricsStudioHostSuite,
    ::testing::Values(HostDriverFactory{"FakeHost", [] { return std::make_unique<FakeLyricsStudioHost>(); }}),
    [](const ::testing::TestParamInfo<HostDriverFactory> &info) { return std::string(info.param.name); });
