/*
 * Drives the guide recorder dialog through its own controls and checks what the user sees and what
 * lands in the store folder. open() builds a dialog on a fake microphone, a fake output and fake
 * timers; select() and record() act as the user, and pump() feeds samples into the stream the
 * dialog opened. rows(), selected(), toasts() and boxes read the outcome back. Message boxes are
 * answered from `answers`, which has to be filled before the step that opens one. Polling and
 * debounce move when a test advances the timers, so their limits can be checked to the
 * millisecond.
 */
#include "gui/guidevoice/guide_recorder_dialog.h"
#include "support/build_paths.h"

#include "core/audio/audio_codec.h"
#include "core/guidevoice/cue_dsp.h"
#include "core/guidevoice/guide_voice.h"
#include "core/guidevoice/mic_recorder.h"
#include "core/util/atomic_file.h"
#include "fakes/fake_audio_backend.h"
#include "fakes/fake_audio_codec.h"
#include "fakes/fake_audio_input.h"
#include "fakes/fake_timer_scheduler.h"
#include "gui/guidevoice/level_meter.h"
#include "gui/guidevoice/take_view.h"
#include "gui/theme/log_capture.h"
#include "gui/theme/stylesheet.h"
#include "gui/theme/theme.h"
#include "gui/widgets/notify.h"
#include "support/pixels.h"
#include "support/temp_env.h"
#include "support/wav_synth.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTest>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;
namespace gv = qv::guide_voice;

namespace {

using Samples = std::vector<float>;

// Half a second of voice-like tone between short silences.
Samples speech(int tone_ms = 500, float amp = 0.5f) {
    // With the defaults this is 150 + 500 + 150 = 800 ms. The same arguments give the same
    // samples, so a test can compare a recorded take with a fresh call.
    Samples out = make_silence(150, RECORD_SR).samples;
    const Samples t = make_tone(220, tone_ms, RECORD_SR, 1, amp).samples;
    out.insert(out.end(), t.begin(), t.end());
    const Samples tail = make_silence(150, RECORD_SR).samples;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// An encoder that reports success after writing a stub of a file.
class StubCodec : public FakeAudioCodec {
public:
    // The 40 bytes are far too few for a cue, yet the result is success. The save therefore has to
    // look at the file and not just at the status.
    Status encode(const AudioSegment &, const QString &path, const EncodeOptions &) override {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return fail("cannot write");
        f.write(QByteArray(40, 'm'));
        return {};
    }
};

// Keeps the informative text and the button labels too, because the close questions are compared
// word for word.
struct Box {
    QString title, text, informative;
    QStringList buttons;
};

// Only the compared parts of a notification are kept; equality covers title, message and level, so
// a right text at the wrong level fails.
struct Toast {
    QString title, message;
    NotificationLevel level;
    bool operator==(const Toast &o) const { return title == o.title && message == o.message && level == o.level; }
};

} // namespace

// The store folder, the settings and the fake devices last for the whole test while open()
// replaces the dialog. A second open() therefore shows what a user finds on coming back.
class GuideRecorderTest : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        clock = std::make_shared<FakeClock>();
        // One scheduler serves the task manager and, through open(), the dialog, so a single
        // advance_ms() moves both.
        timers = std::make_shared<FakeTimerScheduler>(clock);
        set_task_manager(std::make_unique<TaskManager>(clock, timers));
        // Clicks the button whose label equals the first entry of `answers`. One entry is used up
        // per box whether or not it matched; with no match the box is recorded and no button is
        // clicked.
        set_modal_runner([this](QMessageBox &box) {
            Box seen{box.windowTitle(), box.text(), box.informativeText(), {}};
            QAbstractButton *target = nullptr;
            for (QAbstractButton *b : box.buttons()) {
                seen.buttons << b->text();
                if (!answers.isEmpty() && b->text() == answers.front()) target = b;
            }
            if (!answers.isEmpty()) answers.removeFirst();
            boxes.push_back(seen);
            if (target) target->click();
        });
        // Only the raw_guides folder is created here; the store folder does not exist until
        // something is written to it.
        store = path("root/_GlobalCache/self_record");
        raw = path("song/raw_guides");
        QDir().mkpath(raw);
    }
    // The dialog is destroyed while the box runner and the task manager it uses are still in
    // place.
    void TearDown() override {
        dialog.reset();
        set_modal_runner(nullptr);
        set_task_manager(nullptr);
        TempEnvTest::TearDown();
    }

    GuideRecorderDialog &open(std::optional<QString> focus = std::nullopt,
                              std::optional<QStringList> known = std::nullopt, std::optional<QString> store_dir = {}) {
        // The new dialog is built before the old one is destroyed. Leaving out `store_dir` means
        // the normal store, while an explicit QString() is passed on as it is and stands for a
        // missing project root.
        dialog = std::make_unique<GuideRecorderDialog>(nullptr, store_dir.value_or(store), raw, focus, known,
                                                       RecorderDevices{input, output, timers});
        return *dialog;
    }

    // Finds a widget by its object name. A missing one is reported but null is still returned, so
    // a caller that uses the result at once would crash after the message.
    template <class W>
    W *child(const char *name) const {
        W *w = dialog->findChild<W *>(QLatin1String(name));
        EXPECT_TRUE(w) << name;
        return w;
    }
    QListWidget *list() const { return child<QListWidget>("cue_list"); }
    TakeView *view() const { return child<TakeView>("take_view"); }
    QPushButton *button(const char *name) const { return child<QPushButton>(name); }

    // Cue rows as "S:text" / "C:text" in list order.
    QStringList rows() const {
        QStringList out;
        // Turns true at the "CUSTOM" heading, so the selectable rows after it are tagged "C:".
        // Headings and the placeholder are not selectable and are left out.
        bool custom = false;
        for (int i = 0; i < list()->count(); ++i) {
            const QListWidgetItem *it = list()->item(i);
            if (it->text() == "CUSTOM") custom = true;
            if (it->flags() & Qt::ItemIsSelectable) out << (custom ? "C:" : "S:") + it->text();
        }
        return out;
    }
    // A position in rows() is not a position in the widget, because headings are skipped there.
    // The loop counts selectable items until it reaches the same position. Null means there is no
    // such row.
    QListWidgetItem *row(const QString &tagged) const {
        const int at = int(rows().indexOf(tagged));
        if (at < 0) return nullptr;
        int seen = -1;
        for (int i = 0; i < list()->count(); ++i)
            if (list()->item(i)->flags() & Qt::ItemIsSelectable && ++seen == at) return list()->item(i);
        return nullptr;
    }
    // The reverse of row(): counts the selectable items up to the selected one and returns its
    // tagged text, or an empty string when nothing is selected.
    QString selected() const {
        const auto items = list()->selectedItems();
        if (items.isEmpty()) return {};
        const QStringList all = rows();
        int seen = -1;
        for (int i = 0; i < list()->count(); ++i) {
            if (list()->item(i)->flags() & Qt::ItemIsSelectable) ++seen;
            if (list()->item(i) == items.front()) return all.value(seen);
        }
        return {};
    }
    // A failed ASSERT leaves only this helper, so the test goes on with the old selection and its
    // later checks may fail too.
    void select(const QString &tagged) {
        QListWidgetItem *r = row(tagged);
        ASSERT_TRUE(r) << tagged.toStdString();
        list()->setCurrentItem(r);
    }

    // Starts a recording, or stops the running one. click() does nothing on a disabled button.
    void press_record() { button("record_button")->click(); }
    // Delivers the samples in blocks as a device would; the last block may be shorter. The channel
    // number is ignored, so every channel carries the same signal.
    void pump(const Samples &samples) {
        auto stream = input->stream();
        ASSERT_TRUE(stream);
        for (size_t at = 0; at < samples.size(); at += RECORD_BLOCK_FRAMES) {
            const size_t n = std::min<size_t>(RECORD_BLOCK_FRAMES, samples.size() - at);
            stream->pump(int(n), [&](int f, int) { return samples[at + size_t(f)]; });
        }
    }
    void record(const Samples &samples) {
        press_record();
        // Without a running recording the second press would start one and not stop it, so the
        // helper leaves here.
        ASSERT_TRUE(dialog->recorder() && dialog->recorder()->recording());
        pump(samples);
        press_record();
    }

    // The task manager lists the newest notification first. Reversing the list puts the newest
    // last, where last_toast() reads it.
    std::vector<Toast> toasts() const {
        std::vector<Toast> out;
        for (const Notification &n : get_task_manager().get_notifications()) out.push_back({n.title, n.message, n.level});
        std::reverse(out.begin(), out.end());
        return out;
    }
    std::optional<Toast> last_toast() const {
        const auto all = toasts();
        if (all.empty()) return std::nullopt;
        return all.back();
    }
    // Most tests never show the dialog, so visibility says nothing. A close that goes through
    // leaves no recorder, and a refused one keeps it.
    bool closed() const { return dialog->recorder() == nullptr; }

    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<FakeTimerScheduler> timers;
    std::shared_ptr<FakeAudioInput> input = std::make_shared<FakeAudioInput>();
    std::shared_ptr<FakeAudioBackend> output = std::make_shared<FakeAudioBackend>();
    std::unique_ptr<GuideRecorderDialog> dialog;
    QStringList answers;
    std::vector<Box> boxes;
    QString store, raw;
};

TEST_F(GuideRecorderTest, ListsStandardAndCustomCuesAndSelectsWhatIsWaiting) {
    // Self-recorded customs come from the store (named by the index), the
    // song's generated customs from raw_guides; standard-cue files there and
    // names without a time part are not customs.
    gv::remember_custom_cue("Big Finish!", store);
    // The file name has lost the blank and the "!", so the row text "Big Finish!" below can only
    // come from the index.
    write_file("root/_GlobalCache/self_record/guide_BigFinish_rec.mp3", QByteArray(500, 'x'));
    for (const char *f : {"guide_Outro-Tag_41250.mp3", "guide_Verse_1000.mp3", "guide_Lonely.mp3", "notes.txt"})
        write_file("song/raw_guides/" + QString(f), "x");

    // Of the known texts only "solo break" adds a row: the blank one is dropped and "Keys" is
    // already a standard cue.
    open("Stop!", QStringList{"  ", "solo break", "Keys"});
    const QStringList all = rows();
    // 27 standard cues and four custom ones: one from the store, one from raw_guides, one known
    // text and the requested "Stop!".
    ASSERT_EQ(all.size(), 27 + 4) << all.join(", ").toStdString();
    EXPECT_EQ(all.mid(0, 10), (QStringList{"S:1", "S:2", "S:3", "S:4", "S:5", "S:6", "S:7", "S:8", "S:Intro", "S:Verse"}));
    // Rows count from 0, so 26 is the last standard cue and the slice runs across the join of the
    // two lists.
    EXPECT_EQ(all.mid(26, 5), (QStringList{"S:Keys", "C:Big Finish!", "C:Outro-Tag", "C:solo break", "C:Stop!"}));
    // A custom "Stop!" is its own row, pinned, beside the standard "Stop".
    EXPECT_EQ(selected(), "C:Stop!");
    EXPECT_EQ(row("C:Stop!")->toolTip(), "A marker is waiting on this cue");
    EXPECT_EQ(row("S:Stop")->toolTip(), "Not recorded yet");
    EXPECT_EQ(row("C:Big Finish!")->toolTip(), "Recorded in your voice - save again to replace");
    auto *badge = child<QLabel>("request_badge");
    EXPECT_FALSE(badge->isHidden());
    EXPECT_EQ(badge->text(), "A marker is waiting on “Stop!” — record it here, or the marker won't be created.");
    EXPECT_EQ(child<QLabel>("cue_title")->text(), "“Stop!”");
    EXPECT_EQ(child<QLabel>("cue_subtitle")->text(),
              "Custom cue - saved to your voice library, usable in every song · not recorded yet");

    // A standard request selects the standard row; no request: the first cue not recorded.
    open("Verse");
    EXPECT_EQ(selected(), "S:Verse");
    EXPECT_EQ(child<QLabel>("cue_subtitle")->text(), "Standard cue · not recorded yet");
    write_file("root/_GlobalCache/self_record/guide_1.mp3", "x");
    write_file("root/_GlobalCache/self_record/guide_2.mp3", "x");
    // Cues 1 and 2 now have files, so with no request the selection starts at 3.
    open();
    EXPECT_EQ(selected(), "S:3");
    EXPECT_TRUE(child<QLabel>("request_badge")->isHidden());
    // "solo break" and "Stop!" came from the arguments of the first open(), so they are gone now.
    EXPECT_EQ(rows().back(), "C:Outro-Tag") << "no known texts, no index for them";

    // No project root: nothing counts as recorded.
    open(std::nullopt, std::nullopt, QString());
    // The files for 1 and 2 are still on disk, but without a store they do not count and the
    // selection is back at the first cue.
    EXPECT_EQ(selected(), "S:1");
}

// A song with no generated cues yet has no "raw_guides" folder: a normal state, not a fault.
TEST_F(GuideRecorderTest, ASongWithoutGeneratedCuesOpensQuietly) {
    // SetUp() created the folder, so it has to be removed to get the state of a new song.
    ASSERT_TRUE(QDir(raw).removeRecursively());
    // The capture starts before open(), since the folder is looked at while the dialog is being
    // built.
    test::LogCapture log("guide_recorder");
    open("Verse");
    EXPECT_EQ(selected(), "S:Verse");
    EXPECT_EQ(log.count_containing("Could not list"), 0) << log.messages().join("\n").toStdString();
}

// Re-recording the cue of a marker that exists: the cue is focused, but no
// marker is said to be waiting on it, and closing asks nothing about it.
TEST_F(GuideRecorderTest, ReRecordingAnExistingMarkersCueWarnsOfNoMissingMarker) {
    // open() alone would treat "Stop!" as waiting, with the badge and the tooltip; the call
    // afterwards has to take both back.
    open("Stop!").set_marker_waiting(false);
    EXPECT_EQ(selected(), "C:Stop!");
    EXPECT_TRUE(child<QLabel>("request_badge")->isHidden());
    EXPECT_EQ(row("C:Stop!")->toolTip(), "Not recorded yet");
    boxes.clear();
    // `answers` is empty, so a question here would be recorded in `boxes` with no button clicked.
    dialog->done(QDialog::Accepted);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(closed());
}

TEST_F(GuideRecorderTest, TypedCuesJumpToStandardRowsOrJoinTheCustomList) {
    open();
    auto *edit = child<QLineEdit>("custom_cue_edit");
    // The blanks around the word are ignored, and the standard row is selected without a custom
    // "Verse" being added.
    edit->setText("  Verse ");
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(selected(), "S:Verse");
    EXPECT_EQ(edit->text(), "");
    EXPECT_EQ(last_toast(), (Toast{"“Verse” is a standard cue", "Jumped to it in the Standard list.",
                                   NotificationLevel::Info}));

    // With no letter or digit nothing is left for a file name. The text stays in the field to be
    // corrected and the selection does not move.
    edit->setText("?!");
    button("add_cue_button")->click();
    EXPECT_EQ(last_toast(), (Toast{"Name that cue",
                                   "Use some letters or numbers - “?!” gives us nothing to name the file with.",
                                   NotificationLevel::Warning}));
    EXPECT_EQ(edit->text(), "?!");
    EXPECT_EQ(selected(), "S:Verse");

    EXPECT_EQ(rows().last(), "S:Keys") << "no custom rows yet";
    // The last item is the placeholder, which rows() leaves out because it cannot be selected.
    EXPECT_EQ(list()->item(list()->count() - 1)->text(), "Add one below ↓");
    edit->setText("Big Finish");
    button("add_cue_button")->click();
    EXPECT_EQ(selected(), "C:Big Finish");
    // The same slug typed differently finds the same row.
    edit->setText("BigFinish");
    QTest::keyClick(edit, Qt::Key_Return);
    // "Big Finish" and "BigFinish" lead to the same file name, so a second row would compete for
    // one recording.
    EXPECT_EQ(rows().filter("C:").size(), 1);
    EXPECT_EQ(selected(), "C:Big Finish");
}

TEST_F(GuideRecorderTest, TakeStaysWithTheCueItWasRecordedFor) {
    open();
    select("S:Verse");
    press_record();
    EXPECT_EQ(button("record_button")->text(), "Stop");
    // The input device cannot be changed under a running take.
    EXPECT_FALSE(child<QComboBox>("device_choice")->isEnabled());
    pump(speech());
    select("S:Chorus");  // the list stays usable while recording
    press_record();
    EXPECT_EQ(button("record_button")->text(), "Record");
    EXPECT_EQ(last_toast(), (Toast{"Take kept with “Verse”", "Select it to trim and save.", NotificationLevel::Info}));
    // The view belongs to Chorus now, so it must show neither the take nor an enabled Save button.
    EXPECT_TRUE(view()->take().empty());
    EXPECT_FALSE(button("save_button")->isEnabled());
    EXPECT_EQ(row("S:Verse")->toolTip(), "Recorded but not saved yet");

    select("S:Verse");
    const Samples take = speech();
    // An exact comparison: no sample may be lost or doubled where the blocks join.
    EXPECT_EQ(view()->take(), take);
    EXPECT_EQ(view()->trim(), (cue_dsp::trim_bounds(take, RECORD_SR)));
    EXPECT_TRUE(view()->has_processed()) << "a restored take is processed at once";
    EXPECT_TRUE(button("save_button")->isEnabled());
    EXPECT_TRUE(button("preview_button")->isEnabled());
    EXPECT_EQ(child<QLabel>("cue_subtitle")->text(), "Standard cue · recorded, not saved yet");
}

TEST_F(GuideRecorderTest, ShortTakesAndCapsAreHandled) {
    open("Verse");
    // An empty stop and a take under 50 ms record nothing.
    for (const Samples &take : {Samples{}, Samples(RECORD_SR / 20 - 1, 0.5f)}) {
        // The first take is empty. The second is one sample short of a twentieth of a second, the
        // longest that still counts as nothing.
        record(take);
        EXPECT_EQ(last_toast(), (Toast{"Nothing recorded", "The take was empty - check the microphone.",
                                       NotificationLevel::Warning}));
        EXPECT_TRUE(view()->take().empty());
    }

    // A processed cue under 20 ms is too short to save.
    record(make_tone(220, 100, RECORD_SR, 1, 0.5f).samples);
    ASSERT_FALSE(view()->take().empty());
    // A fixed width makes the step from samples to pixels predictable: x = sample * 441 / take
    // length.
    view()->resize(441, 200);
    const int end_x = int(view()->trim().second * 441 / int64_t(view()->take().size()));

    // Grabs the end of the trim. When the trim reaches the end of the take, x would be 441, just
    // outside the view, so it is held at 440.
    QTest::mousePress(view(), Qt::LeftButton, {}, QPoint(std::min(end_x, 440), 50));
    const int64_t n = int64_t(view()->take().size());
    // Drags the end to 3 pixels after the start. The take is 100 ms over 441 pixels, so about 0.7
    // ms remain, well under the 20 ms limit. The event is built by hand so that it carries the
    // held left button.
    QMouseEvent move(QEvent::MouseMove, QPointF(int(view()->trim().first * 441 / n) + 3, 50), QPointF(),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view(), &move);
    QTest::mouseRelease(view(), Qt::LeftButton);
    ASSERT_LT(view()->trim().second - view()->trim().first, RECORD_SR / 50);
    button("save_button")->click();
    EXPECT_EQ(last_toast(), (Toast{"Take too short", "Record the cue again.", NotificationLevel::Warning}));
    EXPECT_FALSE(gv::has_cue("Verse", store));

    // A take that reaches 30 s ends within one poll tick and is delivered.
    press_record();
    auto stream = input->stream();
    while (!dialog->recorder()->limit_reached()) stream->pump_level(RECORD_BLOCK_FRAMES, 0.3f);
    // Reaching the limit changes nothing on screen by itself; the dialog notices it at its next
    // poll.
    EXPECT_EQ(button("record_button")->text(), "Stop");
    timers->advance_ms(GuideRecorderDialog::POLL_MS);
    EXPECT_EQ(button("record_button")->text(), "Record");
    // The block that crosses the limit is kept whole, so the take is over the maximum by less than
    // one block.
    EXPECT_GT(int64_t(view()->take().size()), MAX_TAKE_SAMPLES);
    EXPECT_LT(int64_t(view()->take().size()), MAX_TAKE_SAMPLES + RECORD_BLOCK_FRAMES);
    // Ten more polls must not deliver the same take again.
    timers->advance_ms(10 * GuideRecorderDialog::POLL_MS);
    const auto all = toasts();
    // The two come from the short takes at the top of this test; the capped take must not add a
    // third.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Toast &t) { return t.title == "Nothing recorded"; }), 2);
    EXPECT_EQ(all.back().title, "Take too short") << "the capped take is delivered once, as a good take";
}

TEST_F(GuideRecorderTest, PollFeedsTheMeterAndControlsRerunTheChainAfterTheDebounce) {
    open("Verse");
    auto *meter = child<LevelMeter>("level_meter");
    // Nothing is being recorded yet: the dialog already has the input open to feed the meter.
    input->stream()->pump_level(256, 0.5f);
    timers->advance_ms(GuideRecorderDialog::POLL_MS);
    // A peak of 0.5 is about -6 dB, and LevelMeter::fraction() turns that into the bar length.
    EXPECT_NEAR(meter->level(), LevelMeter::fraction(20 * std::log10(0.5)), 1e-6);
    timers->advance_ms(GuideRecorderDialog::POLL_MS);
    EXPECT_NEAR(meter->level(), LevelMeter::fraction(20 * std::log10(0.5)) - 0.05, 1e-6) << "no new peak: it falls";

    record(speech());
    ASSERT_TRUE(view()->has_processed());
    auto *tone = child<QSlider>("tone");
    tone->setValue(40);
    EXPECT_EQ(QSettings().value("cue_rec_tone").toInt(), 40) << "controls are remembered at once";
    view()->set_trim(view()->trim().first, view()->trim().second);  // forget, as a drag does
    // One millisecond before the wait ends nothing may have been processed.
    timers->advance_ms(GuideRecorderDialog::DEBOUNCE_MS - 1);
    EXPECT_FALSE(view()->has_processed());
    child<QCheckBox>("low_cut")->setChecked(false);  // restarts the wait
    // Almost twice the debounce has now passed since the tone was changed. Still having no result
    // shows that the second change restarted the wait.
    timers->advance_ms(GuideRecorderDialog::DEBOUNCE_MS - 1);
    EXPECT_FALSE(view()->has_processed());
    timers->advance_ms(1);
    EXPECT_TRUE(view()->has_processed());
}

TEST_F(GuideRecorderTest, SaveWritesTheCueAndMovesOnToTheNextMissingOne) {
    write_file("root/_GlobalCache/self_record/guide_Stop.mp3", "the standard Stop in my voice");
    open("Stop!");
    record(speech());
    button("save_button")->click();
    // The custom cue gets its own "_rec" file and index entry; the standard cue of the same slug is untouched.
    const QString custom = gv::custom_cue_path("Stop!", store);
    EXPECT_GT(QFileInfo(custom).size(), 100);
    EXPECT_EQ(read_all(store + "/guide_Stop.mp3"), "the standard Stop in my voice");
    // The index maps the slug "Stop" to the typed text, which keeps the "!" that the file name
    // cannot hold.
    EXPECT_EQ(gv::custom_cue_index(store).value("Stop"), "Stop!");
    EXPECT_TRUE(dialog->saved_any());
    EXPECT_EQ(last_toast(), (Toast{"Saved “Stop!”", "guide_Stop_rec.mp3", NotificationLevel::Success}));
    EXPECT_TRUE(child<QLabel>("request_badge")->isHidden());
    EXPECT_EQ(row("C:Stop!")->toolTip(), "Recorded in your voice - save again to replace");
    // The custom rows come after the standard ones, so the search for the next missing cue starts
    // again at the top.
    EXPECT_EQ(selected(), "S:1") << "the next cue not recorded, after wrapping";
    // The three files are the standard Stop, the custom "_rec" file and the index.
    EXPECT_EQ(QDir(store).entryList(QDir::Files).size(), 3) << "no temp file left";

    // Saving the last missing cue leaves the selection on it; a new take shows at once.
    for (const QString &t : ordered_standard_cues()) write_file("root/_GlobalCache/self_record/" + gv::cue_filename(t), "x");
    // Keys is now the only cue without a recording, so saving it leaves nowhere to move on to.
    QFile::remove(store + "/guide_Keys.mp3");
    select("S:Keys");
    record(speech());
    button("save_button")->click();
    EXPECT_EQ(selected(), "S:Keys");
    EXPECT_TRUE(view()->take().empty());
    const QByteArray first = read_all(store + "/guide_Keys.mp3");
    // A shorter tone, so the saved bytes have to differ from the first version.
    record(speech(300));
    EXPECT_FALSE(view()->take().empty());
    button("save_button")->click();
    EXPECT_NE(read_all(store + "/guide_Keys.mp3"), first) << "saving again replaces the cue";
    EXPECT_EQ(row("S:Keys")->toolTip(), "Recorded in your voice - save again to replace");
}

TEST_F(GuideRecorderTest, FailedSaveKeepsTheGoodCueAndTheTake) {
    write_file("root/_GlobalCache/self_record/guide_Verse.mp3", QByteArray(300, 'g'));
    auto codec = std::make_shared<FakeAudioCodec>();
    codec->fail_encodes_with("encoder crashed");
    // The codec is set for the whole program, which is why it is reset once the failing saves are
    // done.
    set_audio_codec(codec);
    open("Verse");
    record(speech());

    // The encoder fails: the cue is written as WAV under its ".mp3" name.
    button("save_button")->click();
    EXPECT_TRUE(looks_like_wav(store + "/guide_Verse.mp3"));
    EXPECT_TRUE(dialog->saved_any());

    // Neither the MP3 (failed, or a stub of a file) nor the WAV can be
    // written: nothing replaces the earlier cue.
    FileOps broken = default_file_ops();
    // Makes each rename fail with a full-disk message, so a finished temporary file can never take
    // the place of the cue.
    broken.rename = [](const QString &, const QString &, QString *why) {
        *why = "No space left on device";
        return false;
    };
    // The first round still uses the failing codec from above; the second swaps in the stub that
    // claims success.
    for (const bool stub : {false, true}) {
        SCOPED_TRACE(stub ? "encoder writes 40 bytes" : "encoder fails");
        if (stub) set_audio_codec(std::make_shared<StubCodec>());
        // The WAV fallback above replaced the earlier cue, so the 300 bytes are written again to
        // have something that must survive.
        write_file("root/_GlobalCache/self_record/guide_Verse.mp3", QByteArray(300, 'g'));
        // A successful save moves the selection on, so Verse has to be chosen again.
        select("S:Verse");
        record(speech());
        {
            // The faulty rename lasts only for the click; the checks after the block run with the
            // normal file operations.
            ScopedFileOps failing(broken);
            button("save_button")->click();
        }
        EXPECT_EQ(read_all(store + "/guide_Verse.mp3"), QByteArray(300, 'g'));
        EXPECT_EQ(last_toast(), (Toast{"Couldn't save the cue",
                                       "Nothing was written to:\n" + store +
                                           "/guide_Verse.mp3\n\nCheck the folder is writable.",
                                       NotificationLevel::Error}));
        EXPECT_FALSE(view()->take().empty()) << "the take is kept for another try";
        EXPECT_TRUE(button("save_button")->isEnabled());
        // The temporary files of both attempts have to be gone as well.
        EXPECT_EQ(QDir(store).entryList(QDir::Files), QStringList{"guide_Verse.mp3"});
    }
    set_audio_codec(nullptr);

    // No project root.
    open("Verse", std::nullopt, QString());
    record(speech());
    button("save_button")->click();
    EXPECT_EQ(last_toast(), (Toast{"No project root set", "Set the Project Root in Settings → General first.",
                                   NotificationLevel::Error}));
}

TEST_F(GuideRecorderTest, CloseGuardAsksForTheWaitingCueThenForParkedTakes) {
    // One way of closing: what is recorded first, how the boxes are answered, which boxes appear
    // and whether the dialog closes. `selected_after` is checked only when it stays open.
    struct Case {
        const char *what;
        std::optional<QString> focus;
        std::vector<QString> takes_for;  // rows recorded before closing
        QStringList answers;
        std::vector<QString> titles;  // boxes shown
        bool closes;
        QString selected_after;
    };
    // In the two "waiting cue" cases Chorus also has an unsaved take, yet one box is expected.
    // "Close Anyway" closes without a second question about that take, and "Record It" moves the
    // selection to the waiting cue.
    const Case cases[] = {
        {"nothing to lose", std::nullopt, {}, {}, {}, true, {}},
        {"waiting cue, close anyway", "Big Finish", {"S:Chorus"}, {"Close Anyway"}, {"Cue Not Recorded"}, true, {}},
        {"waiting cue, record it", "Big Finish", {"S:Chorus"}, {"Record It"}, {"Cue Not Recorded"}, false,
         "C:Big Finish"},
        {"parked takes, go back", std::nullopt, {"S:Verse", "S:Bridge"}, {"Go Back"},
         {"Unsaved Recordings"}, false, "S:Bridge"},
        {"parked takes, discard", std::nullopt, {"S:Verse"}, {"Discard"}, {"Unsaved Recordings"}, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        open(c.focus);
        for (const QString &r : c.takes_for) {
            select(r);
            record(speech());
        }
        boxes.clear();
        answers = c.answers;
        // Even closing with Accepted has to pass the questions.
        dialog->done(QDialog::Accepted);
        std::vector<QString> titles;
        for (const Box &b : boxes) titles.push_back(b.title);
        EXPECT_EQ(titles, c.titles);
        EXPECT_EQ(closed(), c.closes);
        if (!c.closes) {
            EXPECT_EQ(selected(), c.selected_after);
        }
    }
    // Esc takes the same way out; then the texts of both boxes.
    boxes.clear();
    open("Big Finish");
    // One answer for each press of Esc: the first keeps the dialog open and the second closes it.
    answers = {"Record It", "Close Anyway"};
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_FALSE(closed());
    boxes.clear();
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_TRUE(closed());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "You haven't recorded “Big Finish” yet.");
    EXPECT_EQ(boxes[0].informative, "That's the cue your marker is waiting on - without it, the marker won't be created.");
    EXPECT_EQ(boxes[0].buttons, (QStringList{"Record It", "Close Anyway"}));

    // One and two unsaved takes, as the texts differ in number and in the cues they name.
    for (int n : {1, 2}) {
        boxes.clear();
        open();
        select("S:Verse");
        record(speech());
        if (n == 2) {
            select("S:Bridge");
            press_record();  // still running at close: delivered first, then counted
            pump(speech());
        }
        answers = {"Discard"};
        dialog->done(QDialog::Rejected);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, n == 1 ? "1 recording haven't been saved." : "2 recordings haven't been saved.");
        EXPECT_EQ(boxes[0].informative, n == 1 ? "“Verse” will be discarded if you close now."
                                               : "“Bridge”, “Verse” will be discarded if you close now.");
        EXPECT_EQ(boxes[0].buttons, (QStringList{"Go Back", "Discard"}));
        EXPECT_TRUE(closed());
    }
}

TEST_F(GuideRecorderTest, DevicesChannelsAndSettingsPersist) {
    // This device does not exist, so the dialog falls back to the default input. That one has a
    // single channel, so the stored channel 3 cannot apply either.
    QSettings().setValue("cue_rec_device_name", "Gone Interface");
    QSettings().setValue("cue_rec_channel", 3);
    QSettings().setValue("cue_rec_tone", -25);
    open();
    auto *device = child<QComboBox>("device_choice");
    auto *channel = child<QComboBox>("channel_choice");
    EXPECT_EQ(device->currentText(), "Fake Mic") << "the system default input first";
    EXPECT_EQ(device->count(), 2);
    EXPECT_EQ(channel->count(), 1);
    EXPECT_FALSE(channel->isEnabled());
    EXPECT_EQ(child<QSlider>("tone")->value(), -25);
    EXPECT_EQ(child<QSlider>("comp")->value(), 35);
    EXPECT_TRUE(child<QCheckBox>("low_cut")->isChecked());

    device->setCurrentIndex(device->findText("Fake Interface"));
    EXPECT_EQ(channel->count(), 4);
    EXPECT_EQ(channel->itemText(3), "Input 4");
    EXPECT_TRUE(channel->isEnabled());
    channel->setCurrentIndex(2);
    EXPECT_EQ(input->opened.back().device, 1);
    // Channel index 2 is the third input, so the stream needs three channels to contain it.
    EXPECT_EQ(input->opened.back().channels, 3) << "the monitor reopens on input 3";
    dialog->done(QDialog::Accepted);
    // Read after done(), by which time the choices must have replaced the stale values stored
    // above.
    QSettings s;
    EXPECT_EQ(s.value("cue_rec_device_name").toString(), "Fake Interface");
    EXPECT_EQ(s.value("cue_rec_channel").toInt(), 2);
    // The value of the "comp" slider is stored under this key; 35 is its untouched default.
    EXPECT_EQ(s.value("cue_rec_punch").toInt(), 35);
    EXPECT_EQ(s.value("cue_rec_low_cut").toBool(), true);

    open();
    EXPECT_EQ(child<QComboBox>("device_choice")->currentText(), "Fake Interface");
    EXPECT_EQ(child<QComboBox>("channel_choice")->currentIndex(), 2);
}

TEST_F(GuideRecorderTest, MicrophoneAndPreviewFaultsAreToasted) {
    // Set before open(), because the dialog opens the microphone as soon as it is built.
    input->fail_open = {2};
    open("Verse");
    EXPECT_EQ(last_toast(), (Toast{"Microphone", "Could not open the microphone: Device unavailable",
                                   NotificationLevel::Error}));
    // Drops the toast from opening, so the count below covers the press of Record alone.
    get_task_manager().clear_notification_history();
    press_record();
    EXPECT_EQ(toasts().size(), 1u) << "one toast for one failed open";
    EXPECT_EQ(button("record_button")->text(), "Record");

    input->fail_open.clear();  // retried when Record is pressed
    record(speech());
    ASSERT_FALSE(view()->take().empty());

    button("preview_button")->click();
    auto stream = output->stream();
    ASSERT_TRUE(stream);
    // The expected sound is computed with the values of untouched controls: low cut on, tone 0 and
    // comp 35, passed as 0.35.
    const auto processed = cue_dsp::process_cue(view()->take(), RECORD_SR, view()->trim(), true, 0.0, 0.35);
    ASSERT_TRUE(processed.ok());
    const std::vector<float> block = stream->pump(256);
    // The cue is mono and the output is interleaved stereo, so frame f appears at 2f and again at
    // 2f + 1.
    for (int f = 0; f < 256; ++f) {
        EXPECT_FLOAT_EQ(block[size_t(2 * f)], (*processed)[size_t(f)]);
        EXPECT_FLOAT_EQ(block[size_t(2 * f + 1)], (*processed)[size_t(f)]);
    }
    // The timers advance between blocks because the dialog needs its poll to notice that the
    // preview has run out.
    while (stream->running && stream->stops == 0) {
        stream->pump(4096);
        timers->advance_ms(GuideRecorderDialog::POLL_MS);
    }
    EXPECT_EQ(stream->stops, 1) << "the preview stops once played";

    output->fail_open = {0};
    button("preview_button")->click();
    EXPECT_EQ(last_toast(), (Toast{"Preview failed", "Could not open the output device.", NotificationLevel::Error}));
}

TEST_F(GuideRecorderTest, WindowWithATakeLoadedLooksRight) {
    // This fixture does not apply the theme itself, and the colour checks below depend on it.
    apply_theme(*qApp);
    open("Big Finish", QStringList{"Outro Tag"});
    dialog->resize(900, 600);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    // Two syllables of a voiced sound: harmonics under a rising and falling envelope.
    Samples voice = make_silence(200, RECORD_SR).samples;
    for (int i = 0; i < RECORD_SR * 7 / 10; ++i) {
        const double t = double(i) / RECORD_SR;
        // The envelope is zero at 0, 0.35 and 0.7 s and peaks at 0.175 and 0.525 s; the second
        // syllable reaches 0.6 of the first.
        const double env = std::pow(std::sin(M_PI * t / 0.35), 2) * (t < 0.35 ? 1.0 : 0.6);
        double v = 0;
        // Adds 140, 280, 420 and 560 Hz, each weaker in proportion to its number.
        for (int h = 1; h <= 4; ++h) v += std::sin(2 * M_PI * 140 * h * t) / h;
        voice.push_back(float(0.2 * env * v));
    }
    const Samples tail = make_silence(250, RECORD_SR).samples;
    voice.insert(voice.end(), tail.begin(), tail.end());
    record(voice);
    ASSERT_TRUE(view()->has_processed());
    QApplication::processEvents();
    const QImage shot = dialog->grab().toImage();
    const QString dir = qv::test::binary_path("/gallery");
    QDir().mkpath(dir);
    ASSERT_TRUE(shot.save(dir + "/guide_recorder.png"));

    const QColor accent(QLatin1String(Colors::ACCENT_PRIMARY));
    const QRect take_box(view()->mapTo(dialog.get(), QPoint(0, 0)), view()->size());
    const int n = int(view()->take().size());
    // Turns trim positions into pixels of the shot: sample * view width / take length, from the
    // view's left edge. The counts below keep 4 pixels away from these edges, so what is drawn on
    // an edge counts for neither side.
    const int x0 = take_box.left() + int(view()->trim().first * take_box.width() / n);
    const int x1 = take_box.left() + int(view()->trim().second * take_box.width() / n);
    // The processed wave in the accent colour inside the trim, none outside it.
    EXPECT_GT(count_near(shot, QRect(x0 + 4, take_box.top() + 16, x1 - x0 - 8, take_box.height() - 20), accent, 40),
              200);
    EXPECT_EQ(count_near(shot, QRect(take_box.left(), take_box.top() + 16, x0 - take_box.left() - 4,
                                     take_box.height() - 16),
                         accent, 40),
              0);
    // The take view's own dark ground.
    EXPECT_TRUE(near_colour(shot.pixelColor(take_box.left() + 2, take_box.bottom() - 2),
                            QColor(QLatin1String(Colors::BG_DARKEST)), 20));
    // The primary buttons in the accent colour; the badge in the warning colour.
    for (const char *name : {"record_button", "save_button"}) {
        QWidget *b = button(name);
        const QRect box(b->mapTo(dialog.get(), QPoint(0, 0)), b->size());
        // A third of the button's area is enough, since the label covers part of it.
        EXPECT_GT(count_near(shot, box, accent, 30), box.width() * box.height() / 3) << name;
    }
    QWidget *badge = child<QLabel>("request_badge");
    ASSERT_TRUE(badge->isVisible());
    const QRect badge_box(badge->mapTo(dialog.get(), QPoint(0, 0)), badge->size());
    EXPECT_GT(count_near(shot, badge_box, QColor(QLatin1String(Colors::WARNING)), 60), 20);
    // The list's selected row is the waiting custom cue.
    EXPECT_EQ(selected(), "C:Big Finish");
    dialog->hide();
    // The theme is set on the application, so its style sheet is removed before other tests run.
    qApp->setStyleSheet(QString());
}
