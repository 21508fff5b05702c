/*
 * Exercises the window that audits one staged song, fixes it by re-export and plays its staged
 * audio. A test stages a folder, scripts what each analysis and re-export returns, opens the
 * window and then waits on its visible state, because the work runs on other threads and reaches
 * the widgets through the event loop. The gates stop a worker at a known point so that a state in
 * between can be checked. Playback advances when the test pumps the fake stream and moves the fake
 * timers, while message boxes are collected in `boxes` for checking.
 */
#include "diagnostics_fixture.h"

#include "core/store/state_manager.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>

namespace qv {
namespace {

using test::DiagnosticsTest;

// Holds the window-specific helpers. The scripted queues, the gates, the fake backend and the
// tear-down that waits for leftover threads come from the base fixture.
class ExportDiagnosticsDialogTest : public DiagnosticsTest {
protected:
    // Returns once the window is exposed, when its first analysis may still be running. Anything
    // that analysis reads, such as the manifest, queues or gate names, must therefore be set up
    // before the call. The caller owns the window, and resetting the pointer destroys it.
    std::unique_ptr<ExportDiagnosticsDialog> open(const QString &folder) {
        auto d = std::make_unique<ExportDiagnosticsDialog>(folder);
        d->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(d.get()));
        return d;
    }
    // Both halves matter: the count is negative until a first analysis has ended, and Fix stays
    // disabled while work is under way. A failed analysis satisfies this too, so tests of broken
    // folders can wait on it.
    static bool analysed_once(ExportDiagnosticsDialog &d) { return d.problem_count() >= 0 && d.fix_button()->isEnabled(); }
    static QStringList names(const QStringList &paths) {
        QStringList out;
        for (const QString &p : paths) out << QFileInfo(p).fileName();
        return out;
    }
    // Lets the fake sound card play `ms` of audio, then runs the position timer.
    void play_for(qint64 ms) {
        // The null check leaves just this helper, so a calling test continues after the recorded
        // failure.
        auto stream = backend->stream();
        ASSERT_NE(stream, nullptr);
        // 4410 frames are 100 ms at 44.1 kHz, so `ms` is rounded up to whole blocks: 250 would
        // play 300. The timer fires after all the audio has been pumped, so the window sees one
        // jump to the final position, not a run of small steps.
        for (qint64 done = 0; done < ms; done += 100) stream->pump(4410);
        timers->advance_ms(ExportDiagnosticsDialog::POSITION_TICK_MS);
    }
};

TEST_F(ExportDiagnosticsDialogTest, StagedFilesFollowTheManifestElseTheFolder) {
    // The manifest's audio files that exist, in its order.
    QString a = staging("A", {"Vocals.mp3", "midi_track.mid", "Gone.mp3", "Drums.WAV", "../Outside.mp3"});
    // Created in another order than the manifest lists them, so the expected result can get its
    // order from the manifest alone. Bass.mp3 is on disk but unlisted and must stay out, while
    // Gone.mp3 is listed but never created.
    audio(a, "Drums.WAV", 100);
    audio(a, "Vocals.mp3", 100);
    audio(a, "Bass.mp3", 100);
    write_file("root/Outside.mp3", "x");
    EXPECT_EQ(names(staged_audio_files(a)), (QStringList{"Vocals.mp3", "Drums.WAV"}));

    // Nothing usable listed: the folder's audio, without the extra-bar tool's sources.
    QString b = staging("B", {"midi_track.mid", "Gone.mp3"});
    // Click_modified.wav and Bass_EXTENDED.mp3 are the two that must be dropped. The other three
    // are created out of order and expected back sorted by name.
    for (const char *f : {"Click_modified.wav", "Bass_EXTENDED.mp3", "Drums.mp3", "Click.mp3", "guide_track.ogg"})
        audio(b, f, 100);
    // A file without an audio extension must not enter the folder listing.
    write_file("root/_StagingDB/B/notes.txt", "x");
    EXPECT_EQ(names(staged_audio_files(b)), (QStringList{"Click.mp3", "Drums.mp3", "guide_track.ogg"}));

    // An unreadable manifest is passed over the same way.
    write_file("root/_StagingDB/B/" + SONG_MANIFEST_FILENAME, "{");
    EXPECT_EQ(names(staged_audio_files(b)), (QStringList{"Click.mp3", "Drums.mp3", "guide_track.ogg"}));
}

TEST_F(ExportDiagnosticsDialogTest, OpensOnTheDeepAnalysisOfTheRealAudit) {
    // This removes the scripted steps, so the `problems` queues and gates have no effect in this
    // test.
    set_diagnostics_work({});  // the real audit
    const QString folder = staging("Song__abc", {"Drums.mp3"});
    audio(folder, "Drums.mp3", 500);
    // The state must be complete on disk before the window opens, since opening starts the audit;
    // closing the file flushes it. It describes a 900 ms source at offset -200 ms, whereas the
    // staged file lasts 500 ms.
    QFile state(StateManager::working_path(folder));
    ASSERT_TRUE(state.open(QIODevice::WriteOnly));
    state.write(dump_json_bytes(ojson{{"bpm", 120.0},
                                      {"padding_setting_ms", 0},
                                      {"source_tracks", ojson::array({{{"filepath", "/gone/Drums.wav"},
                                                                       {"filename", "Drums.wav"},
                                                                       {"duration_ms", 900},
                                                                       {"initial_offset_ms", -200}}})}}));
    state.close();
    auto d = open(folder);
    EXPECT_EQ(d->windowTitle(), "Export Diagnostics - Song__abc");
    ASSERT_TRUE(wait_until([&] { return analysed_once(*d); }));
    // The expected report comes from running the same audit directly, with the deep flag set and
    // no peak cache. The test thus pins what the window shows to the audit's result without fixing
    // the wording or the number of problems here.
    const auto expected = analyze_export(folder, root + "/_GlobalCache", nullptr, true);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(d->report_view()->toPlainText(), format_report(expected.value()));
    EXPECT_EQ(d->problem_count(), static_cast<int>(expected->problems.size()));

    click(d->copy_button());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), d->report_view()->toPlainText());
    EXPECT_EQ(d->status_label()->text(), "Report copied.");
}

TEST_F(ExportDiagnosticsDialogTest, FixReExportsAndReportsTheCountsBeforeAndAfter) {
    const QString folder = staging("Song");
    // One entry is used per analysis: five problems on opening, two after the first fix, none
    // after the second. The last entry is not removed, so further analyses would keep returning
    // it.
    problems["Song"] = {{"p1", "p2", "p3", "p4", "p5"}, {"p1", "p2"}, {}};
    gated_analysis = "Song";
    auto d = open(folder);
    EXPECT_EQ(d->report_view()->toPlainText(), "Analyzing staged output (locating guide clips in the bounce)…");
    EXPECT_FALSE(d->fix_button()->isEnabled());
    // Waiting for the worker to arrive makes it safe to clear the name, as the worker has already
    // compared it. Were the name left set, the analysis that follows the fix would stop at the
    // gate again with nobody to open it.
    analysis_gate.entered.acquire();
    gated_analysis.clear();
    analysis_gate.opened.release();
    ASSERT_TRUE(wait_until([&] { return analysed_once(*d); }));
    EXPECT_EQ(d->problem_count(), 5);
    EXPECT_TRUE(analysis_calls.at(0).second);  // deep

    gated_reexport = "Song";
    click(d->fix_button());
    EXPECT_FALSE(d->fix_button()->isEnabled());
    EXPECT_FALSE(d->play_button()->isEnabled());
    reexport_gate.entered.acquire();
    gated_reexport.clear();
    // The scripted re-export reports its progress before it enters the gate, so this text stays
    // put while the worker is held. Waiting runs the event loop, which brings the report over to
    // the label.
    ASSERT_TRUE(wait_until([&] { return d->status_label()->text() == "Re-exporting: Drums.mp3 (1/3)"; }));
    reexport_gate.opened.release();
    // The box needs the new problem count, so it appears after the re-export and the analysis that
    // follows it. The count before the fix is the one from the previous analysis, hence 5 to 2
    // here and 2 to 0 next time.
    ASSERT_TRUE(wait_until([&] { return !boxes.empty(); }));
    EXPECT_EQ(boxes[0].title, "Re-export complete");
    EXPECT_EQ(boxes[0].text, "Re-export complete - problems: 5 \u2192 2 (see report).");
    EXPECT_EQ(d->status_label()->text(), boxes[0].text);
    EXPECT_FALSE(d->fix_pending());
    EXPECT_EQ(reexported, QStringList{"Song"});

    click(d->fix_button());
    ASSERT_TRUE(wait_until([&] { return boxes.size() == 2; }));
    EXPECT_EQ(boxes[1].text, "Re-export complete - all problems resolved (2 \u2192 0).");
    // Success without remaining problems puts an image in front of the message, which needs rich
    // text. The plain wording is therefore checked at the end of the label's text.
    EXPECT_EQ(d->status_label()->textFormat(), Qt::RichText);
    EXPECT_TRUE(d->status_label()->text().startsWith("<img"));
    EXPECT_TRUE(d->status_label()->text().endsWith("Re-export complete - all problems resolved (2 \u2192 0)."));
}

TEST_F(ExportDiagnosticsDialogTest, FixFailuresAndAnalysisErrorsAreShown) {
    const QString folder = staging("Song");
    problems["Song"] = {{"p1"}};
    // This is a re-export that ran and reported failure, not a call that returned an error. Its
    // message goes to both the box and the status line, and Fix becomes usable again for another
    // try.
    reexport_results["Song"] = {false, "Render failed: disk full"};
    auto d = open(folder);
    ASSERT_TRUE(wait_until([&] { return analysed_once(*d); }));
    click(d->fix_button());
    ASSERT_TRUE(wait_until([&] { return !boxes.empty(); }));
    EXPECT_EQ(boxes[0].title, "Re-export failed");
    EXPECT_EQ(boxes[0].text, "Render failed: disk full");
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
    EXPECT_EQ(d->status_label()->text(), "Render failed: disk full");
    EXPECT_TRUE(d->fix_button()->isEnabled());
    EXPECT_FALSE(d->fix_pending());

    reexport_results["Song"] = {false, ""};
    click(d->fix_button());
    ASSERT_TRUE(wait_until([&] { return boxes.size() == 2; }));
    EXPECT_EQ(boxes[1].text, "Unknown error");
    EXPECT_EQ(d->status_label()->text(), "Re-export failed.");

    // A raised failure of the re-export arrives as a failed result.
    reexport_throws = "boom";
    // The scripted step throws before it looks up the configured result, so the exception decides
    // the outcome here. It must be caught on the worker side and turned into a message, or it
    // would end the process.
    click(d->fix_button());
    ASSERT_TRUE(wait_until([&] { return boxes.size() == 3; }));
    EXPECT_EQ(boxes[2].text, "Re-export failed: boom");

    QSettings().setValue("project_root", "");
    auto no_root = open(folder);
    ASSERT_TRUE(wait_until([&] { return analysed_once(*no_root); }));
    click(no_root->fix_button());
    // Checked straight after the click without waiting, because the refusal comes before any
    // worker is started.
    EXPECT_EQ(boxes.back().title, "No project root");
    EXPECT_EQ(boxes.back().text, "Project root is not configured.");

    analysis_errors["Broken"] = "bad number in state";
    auto broken = open(staging("Broken"));
    ASSERT_TRUE(wait_until([&] { return analysed_once(*broken); }));
    EXPECT_EQ(broken->report_view()->toPlainText(), "Analysis failed: bad number in state");
}

TEST_F(ExportDiagnosticsDialogTest, AuditionPlaysTheStagedFilesFromZeroAndStopsAtTheEnd) {
    const QString folder = staging("Song", {"Drums.mp3", "Bass.mp3", "Keys.mp3"});
    audio(folder, "Drums.mp3", 1000);
    audio(folder, "Bass.mp3", 2500);
    // Existing on disk gets the file into the list to load; never having been put into the codec
    // makes its decode fail. It must then be missing from the track boxes.
    write_file("root/_StagingDB/Song/Keys.mp3", "not audio");  // on disk, unknown to the codec
    auto d = open(folder);
    ASSERT_TRUE(wait_until([&] { return analysed_once(*d); }));
    EXPECT_EQ(d->play_button()->text(), "Play staged output");
    EXPECT_FALSE(d->seek_slider()->isEnabled());

    click(d->play_button());
    // The engine is created within the click itself, while decoding goes on afterwards. That is
    // why the count is already 1 while `loading()` still holds.
    EXPECT_EQ(engines_made, 1);
    EXPECT_TRUE(d->loading());
    EXPECT_FALSE(d->fix_button()->isEnabled());  // no Fix while the audio loads
    EXPECT_FALSE(d->play_button()->isEnabled());
    ASSERT_TRUE(wait_until([&] { return !d->loading(); }));
    EXPECT_TRUE(d->fix_button()->isEnabled());
    QStringList labels;
    for (const auto &[name, box] : d->track_boxes()) labels << box->text();
    // The boxes are kept in a map keyed by file name, so Bass precedes Drums although the manifest
    // lists Drums first. The slider's range follows the longest file, 2500 ms.
    EXPECT_EQ(labels, (QStringList{"Bass.mp3  (2.50s)", "Drums.mp3  (1.00s)"}));
    EXPECT_EQ(d->seek_slider()->maximum(), 2500);
    EXPECT_TRUE(d->seek_slider()->isEnabled());
    EXPECT_EQ(d->status_label()->text(), "Playing staged output at offset 0 (as StageRizod does).");
    EXPECT_EQ(d->play_button()->text(), "Pause");
    EXPECT_TRUE(d->engine()->is_playing());
    EXPECT_TRUE(d->position_timer_running());
    {
        // The track list is shared with the audio side, so it is read under the engine's lock. The
        // braces release the lock before the test drives the engine again.
        std::lock_guard l(d->engine()->lock());
        ASSERT_EQ(d->engine()->tracks().size(), 2u);
        for (const auto &t : d->engine()->tracks()) EXPECT_EQ(t->offset_frames, 0);
    }

    // Every box unticked: silence, while the position keeps running.
    for (const auto &[name, box] : d->track_boxes()) QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    // This block is the first 100 ms; the 900 ms pumped next bring the total to 1000 ms, which is
    // the upper bound checked for the audible position.
    const std::vector<float> block = backend->stream()->pump(4410);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float v) { return v == 0.0f; }));
    play_for(900);
    const qint64 at = d->engine()->get_time_ms();  // the audible playhead, behind the clock by the device buffer
    EXPECT_GT(at, 900);
    EXPECT_LE(at, 1000);
    EXPECT_EQ(d->position_label()->text(), QString::number(at / 1000.0, 'f', 2) + "s / 2.50s");
    EXPECT_EQ(d->seek_slider()->value(), at);
    // Bass is the one to tick again because Drums lasts 1000 ms and is over by now, so it would be
    // silent either way.
    d->track_boxes().at("Bass.mp3")->click();
    const std::vector<float> bass = backend->stream()->pump(441);
    EXPECT_TRUE(std::any_of(bass.begin(), bass.end(), [](float v) { return v != 0.0f; }));

    // Pause and play again.
    click(d->play_button());
    EXPECT_FALSE(d->engine()->is_playing());
    EXPECT_FALSE(d->position_timer_running());
    EXPECT_EQ(d->play_button()->text(), "Play staged output");
    click(d->play_button());
    EXPECT_TRUE(d->engine()->is_playing());
    // Still one engine: resuming continues with the loaded tracks instead of building everything
    // anew.
    EXPECT_EQ(engines_made, 1);

    // Releasing the slider seeks; at the end of the longest file playback
    // stops by itself.
    QSlider *slider = d->seek_slider();
    // Setting the slider down, moving it and letting it up imitates a drag, and the release is
    // what seeks. At 44.1 kHz, 2000 ms is frame 88200.
    slider->setSliderDown(true);
    slider->setValue(2000);
    slider->setSliderDown(false);
    EXPECT_EQ(d->engine()->current_frame(), 2000 * 441 / 10);
    // From 2000 ms this reaches 2400, short of the 2500 ms end; the next 200 ms go past it to
    // 2600. The position timer then stops playback and rewinds label, slider and engine to zero.
    play_for(400);
    EXPECT_TRUE(d->engine()->is_playing());
    play_for(200);
    EXPECT_FALSE(d->engine()->is_playing());
    EXPECT_EQ(d->play_button()->text(), "Play staged output");
    EXPECT_EQ(d->position_label()->text(), "0.00s");
    EXPECT_EQ(d->seek_slider()->value(), 0);
    EXPECT_EQ(d->engine()->get_time_ms(), 0);
}

TEST_F(ExportDiagnosticsDialogTest, AuditionProblemsAreReported) {
    // A file that fails to decode is left out.
    const QString folder = staging("Song", {"Drums.mp3", "Keys.mp3"});
    audio(folder, "Drums.mp3", 300);
    write_file("root/_StagingDB/Song/Keys.mp3", "not audio");
    auto d = open(folder);
    click(d->play_button());
    ASSERT_TRUE(wait_until([&] { return !d->loading(); }));
    EXPECT_EQ(d->track_boxes().size(), 1u);

    auto empty = open(staging("Empty", {"midi_track.mid"}));
    click(empty->play_button());
    // A count of one also shows that the undecodable Keys.mp3 above raised no box of its own.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "No audio");
    EXPECT_EQ(boxes[0].text, "No staged audio files found.");
    EXPECT_EQ(empty->engine(), nullptr);

    // With neither a device nor a default, opening the engine fails. The window must keep no
    // half-made engine and leave Play enabled for another attempt.
    backend->devices.clear();
    backend->default_device.reset();
    auto no_device = open(folder);
    click(no_device->play_button());
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].title, "Audio error");
    EXPECT_TRUE(boxes[1].text.startsWith("Could not open audio device:\n")) << boxes[1].text.toStdString();
    EXPECT_EQ(no_device->engine(), nullptr);
    EXPECT_TRUE(no_device->play_button()->isEnabled());
}

// Closing while workers run never destroys a running thread: each is waited
// for, and one still busy afterwards is kept until it ends.
TEST_F(ExportDiagnosticsDialogTest, ClosingKeepsARunningReExportUntilItEnds) {
    // The final 0 replaces the usual wait on closing. The worker is held at the gate and cannot
    // finish, so a longer wait would merely delay the test before the thread is handed over.
    ExportDiagnosticsDialog::set_seams({[this](const EngineConfig &c) { return std::make_unique<AudioEngine>(c, backend); },
                                        timers, 0});
    const QString folder = staging("Song");
    auto d = open(folder);
    ASSERT_TRUE(wait_until([&] { return analysed_once(*d); }));
    gated_reexport = "Song";
    click(d->fix_button());
    reexport_gate.entered.acquire();
    d->close();
    d.reset();
    EXPECT_EQ(kept_thread_count(), 1);
    reexport_gate.opened.release();
    EXPECT_TRUE(wait_until([] { return kept_thread_count() == 0; }));
    // Deferred deletions are not run by an ordinary pass over posted events, so they are requested
    // by type. This completes the thread's clean-up inside the test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(reexported, QStringList{"Song"});
    EXPECT_TRUE(boxes.empty());  // the result of a closed window is dropped
}

// A codec that holds one file's decode until the test lets it go.
class HeldCodec : public test::FakeAudioCodec {
public:
    QString held;
    test::Gate gate;
    AudioResult<AudioSegment> decode(const QString &path) override {
        // Blocks the thread that decodes, before any audio is produced, so the load is provably
        // unfinished while the test acts.
        if (QFileInfo(path).fileName() == held) gate.pass();
        return FakeAudioCodec::decode(path);
    }
};

TEST_F(ExportDiagnosticsDialogTest, ClosingDuringTheLoadStopsTheLoaderBeforeTheEngineGoes) {
    ExportDiagnosticsDialog::set_seams({[this](const EngineConfig &c) { return std::make_unique<AudioEngine>(c, backend); },
                                        timers, 0});
    auto held = std::make_shared<HeldCodec>();
    set_audio_codec(held);
    // The loader decodes through the global codec while `audio()` registers files through `codec`.
    // Both must be the same object, or the staged files would be unknown to the loader.
    codec = held;
    const QString folder = staging("Song", {"Drums.mp3", "Bass.mp3"});
    audio(folder, "Drums.mp3", 300);
    audio(folder, "Bass.mp3", 300);
    held->held = "Drums.mp3";
    auto d = open(folder);
    ASSERT_TRUE(wait_until([&] { return analysed_once(*d); }));
    click(d->play_button());
    held->gate.entered.acquire();
    EXPECT_FALSE(d->fix_button()->isEnabled());
    d->close();
    // The window is destroyed while the decode is still held, and the gate opens on this same
    // thread afterwards. An unlimited wait for the loader in the destructor would therefore hang
    // here.
    d.reset();
    held->gate.opened.release();
    EXPECT_TRUE(wait_until([] { return kept_thread_count() == 0; }));
    // Delivers whatever the loader left posted, so a late result aimed at the destroyed window
    // would show up in this test.
    QCoreApplication::sendPostedEvents();
}

} // namespace
} // namespace qv
