/*
 * Drives a real WorkbenchWidget on fake playback engines and checks how it picks an engine, shows
 * its overlays, handles the space key and dropped files, installs cue files and shuts down.
 * FakeEngines supplies the build callbacks that WorkbenchWidget::create receives and remembers the
 * engine built last, so a test can steer that engine and read the calls it recorded. The fixture
 * owns the finished widgets and deletes them after the test body, which keeps that engine usable
 * until the end of a test. Settings that affect creation, such as the legacy engine flag and the
 * project root, must be written before the widget is made.
 */
#include "gui/workbench/workbench_widget.h"
#include "support/build_paths.h"

#include "core/app/shortcuts.h"
#include "fakes/fake_playback_engine.h"
#include "gui/theme/theme.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/loading_overlay.h"
#include "gui/workbench/workbench_overlays.h"
#include "gui/gui_test_kit.h"

#include <QDir>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>

#include <gtest/gtest.h>

namespace qv {
namespace {

using test::FakePlaybackEngine;

// Candidates that build fakes; kinds listed in `failing` fail to build.
struct FakeEngines {
    std::vector<EngineKind> failing;
    // Not owned: the engine belongs to the unique_ptr handed out by build. It stays null until a
    // build succeeds, and a failing kind leaves it unchanged.
    FakePlaybackEngine *last = nullptr;

    EngineCandidates candidates() {
        EngineCandidates c;
        c.native_present = []() -> Result<bool> { return true; };
        // Captures this, so the struct must stay alive and in place for as long as the candidates
        // may be called.
        c.build = [this](EngineKind k, const EngineConfig &) -> Result<std::unique_ptr<PlaybackEngine>> {
            if (std::find(failing.begin(), failing.end(), k) != failing.end()) return fail(QStringLiteral("no device"));
            // Indexed by the numeric value of the kind, so the order here must match the order of
            // the EngineKind enumerators.
            static const char *names[] = {"NativeWarpAudioEngine", "WarpAudioEngine", "AudioEngine"};
            auto e = std::make_unique<FakePlaybackEngine>(QString::fromLatin1(names[int(k)]), k != EngineKind::Plain);
            last = e.get();
            return std::unique_ptr<PlaybackEngine>(std::move(e));
        };
        c.stretch_backend = [] { return QStringLiteral("fake"); };
        return c;
    }
};

class WorkbenchFrameTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
    }
    // Widgets go first, while the shortcut manager and the base fixture they were created under
    // still stand. The manager is reset on both sides of a test so that no shortcut state passes
    // from one test to the next.
    void TearDown() override {
        for (WorkbenchWidget *w : made) delete w;
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }
    // Returns null when creation fails and drops the error text, so callers assert on the result
    // before using it. The widget has no parent; listing it in made is what gets it deleted.
    WorkbenchWidget *make(FakeEngines &engines) {
        Result<WorkbenchWidget *> w = WorkbenchWidget::create(nullptr, {engines.candidates(), timers});
        if (!w) return nullptr;
        made.push_back(*w);
        return *w;
    }
    std::vector<WorkbenchWidget *> made;
};

TEST_F(WorkbenchFrameTest, EngineFallbackFollowsTheSettingsAndTheFailures) {
    struct Row {
        const char *what;
        bool legacy;
        std::vector<EngineKind> failing;
        std::optional<EngineKind> kind;
    };
    // The legacy row has no failing kinds and still expects Plain, so there the setting alone
    // decides. In the "native fails" row Native returns an error and Warp is built next.
    const Row rows[] = {
        {"native first", false, {}, EngineKind::Native},
        {"native fails", false, {EngineKind::Native}, EngineKind::Warp},
        {"legacy", true, {}, EngineKind::Plain},
        {"all fail", false, {EngineKind::Native, EngineKind::Warp, EngineKind::Plain}, std::nullopt},
    };
    for (const Row &r : rows) {
        QSettings().setValue(QStringLiteral("legacy_audio_engine"), r.legacy);
        FakeEngines engines{r.failing};
        Result<WorkbenchWidget *> w = WorkbenchWidget::create(nullptr, {engines.candidates(), timers});
        // An empty kind means creation itself must fail. The row ends here because there is no
        // widget to inspect.
        if (!r.kind) {
            ASSERT_FALSE(w) << r.what;
            EXPECT_EQ(w.error(), QStringLiteral("no audio engine could be initialised"));
            continue;
        }
        ASSERT_TRUE(w) << r.what;
        made.push_back(*w);
        EXPECT_EQ((*w)->engine_kind, *r.kind) << r.what;
        EXPECT_EQ((*w)->warp_enabled, *r.kind != EngineKind::Plain) << r.what;
        // Comparing pointers shows that the workbench kept the very engine built last, not merely
        // one of the right kind.
        EXPECT_EQ((*w)->mixer, engines.last) << r.what;
    }
}

TEST_F(WorkbenchFrameTest, ANewWorkbenchWithoutOutputStillBuildsAndShowsTheInlineOverlay) {
    FakeEngines engines;
    WorkbenchWidget *w = make(engines);
    ASSERT_TRUE(w);
    engines.last->set_output_ready(false);
    w->resize(1280, 800);
    w->show();
    EXPECT_TRUE(w->_empty_overlay->isVisible());
    EXPECT_FALSE(w->_empty_overlay->popup_mode());
    EXPECT_FALSE(w->_empty_overlay->close_button()->isVisible());
    EXPECT_EQ(w->_empty_overlay->geometry(), w->rect());

    // Load/Import over an open song: the popup with its close button, which hides it.
    w->current_song = SongModel(QStringLiteral("Song"));
    // The song was assigned straight to the field, so the overlay has to be told to look at it
    // again.
    w->_update_empty_overlay_visibility();
    EXPECT_FALSE(w->_empty_overlay->isVisible());
    w->_show_load_import_overlay();
    ASSERT_TRUE(w->_empty_overlay->isVisible());
    EXPECT_TRUE(w->_empty_overlay->popup_mode());
    click(w->_empty_overlay->close_button());
    EXPECT_FALSE(w->_empty_overlay->isVisible());
    EXPECT_TRUE(w->current_song.has_value());

    QSignalSpy downloader(w, &WorkbenchWidget::request_open_downloader);
    QSignalSpy library(w, &WorkbenchWidget::request_open_library);
    // The close button hid the popup above, so it is opened again before its other buttons are
    // clicked.
    w->_show_load_import_overlay();
    click(w->_empty_overlay->downloader_button());
    click(w->_empty_overlay->library_button());
    EXPECT_EQ(downloader.count(), 1);
    EXPECT_EQ(library.count(), 1);
}

TEST_F(WorkbenchFrameTest, SpaceTogglesPlaybackOnlyWhereNoTextIsTyped) {
    FakeEngines engines;
    WorkbenchWidget *w = make(engines);
    ASSERT_TRUE(w);
    auto *edit = new QLineEdit(w);
    auto *spin = new QSpinBox(w);
    auto *button = new QPushButton(QStringLiteral("Go"), w);
    edit->setGeometry(10, 10, 100, 24);
    spin->setGeometry(10, 40, 100, 24);
    button->setGeometry(10, 70, 100, 24);
    w->resize(800, 600);
    w->show();
    w->_empty_overlay->hide();
    QApplication::setActiveWindow(w);
    // Qt gives a widget keyboard focus only inside the active window, so the focus changes below
    // depend on this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    QSignalSpy fired(button, &QPushButton::clicked);

    struct Row {
        const char *what;
        QWidget *focus;
        bool song;
        int plays;  // play calls after the press
        int fired;  // clicks of the button so far
    };
    // Row order matters, because both counts are running totals. The button fires once in the
    // first row and must stay at 1 afterwards, even when it has focus in the fourth; plays reaches
    // 1 there and 2 in the last row.
    const Row rows[] = {
        {"no song passes on: the button fires", button, false, 0, 1},
        {"line edit types", edit, true, 0, 1},
        {"spin box types", spin, true, 0, 1},
        {"button toggles without firing", button, true, 1, 1},
        {"workbench itself toggles", w, true, 2, 1},
    };
    for (const Row &r : rows) {
        if (r.song) w->current_song = SongModel(QStringLiteral("Song"));
        else w->current_song.reset();
        r.focus->setFocus();
        QTest::keyClick(r.focus, Qt::Key_Space);
        // A toggle plays, the next pauses: count the calls that started playback.
        int plays = 0;
        // Recounted from the engine's whole call log for each row, which is why the expected
        // numbers accumulate.
        for (const QString &call : engines.last->calls()) plays += call == QStringLiteral("play") ? 1 : 0;
        EXPECT_EQ(plays, r.plays) << r.what;
        EXPECT_EQ(fired.count(), r.fired) << r.what;
        // Returns to the paused state so that the next space starts playback. Without it the last
        // row would pause instead, and plays would stay at 1 rather than reach 2.
        if (w->is_playing) w->pause_playback();
    }
    EXPECT_EQ(edit->text(), QStringLiteral(" "));
    EXPECT_EQ(spin->value(), 0);
    EXPECT_FALSE(button->hasFocus());
}

TEST_F(WorkbenchFrameTest, DropsRouteByTheNumberOfAudioFilesFound) {
    FakeEngines engines;
    WorkbenchWidget *w = make(engines);
    ASSERT_TRUE(w);
    QString separated;
    w->separate_song_hook = [&](const QString &p) { separated = p; };
    // The upper-case extension checks that matching ignores case, and the text file beside it must
    // not count as a second file.
    const QString one = write_file(QStringLiteral("drop/one/song.M4A"), "x");
    write_file(QStringLiteral("drop/one/notes.txt"), "x");
    // The audio file lies one folder below the one that is dropped, so finding nothing shows that
    // the search does not descend.
    write_file(QStringLiteral("drop/nested/stems/a.wav"), "x");
    const QString two_a = write_file(QStringLiteral("drop/two/a.wav"), "x");
    const QString two_b = write_file(QStringLiteral("drop/two/b.mp3"), "x");
    QSettings().setValue(QStringLiteral("project_root"), path(QStringLiteral("root")));

    // Sends a drag enter and then a drop, and returns whether the drop overlay appeared in
    // between. sendEvent delivers synchronously, so the mime data on the stack outlives both
    // events.
    const auto drop = [&](const QList<QUrl> &urls) {
        QMimeData data;
        data.setUrls(urls);
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w, &enter);
        // The workbench is never shown in this test, so isVisible would be false regardless;
        // isHidden reads the overlay's own state.
        const bool shown = !w->_drop_overlay->isHidden();
        QDropEvent ev(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w, &ev);
        EXPECT_TRUE(w->_drop_overlay->isHidden());
        return shown;
    };
    // One file, also when it comes from a folder: single-song import.
    EXPECT_TRUE(drop({QUrl::fromLocalFile(path(QStringLiteral("drop/one")))}));
    EXPECT_EQ(separated, one);
    // Only nested files: nothing found.
    EXPECT_TRUE(drop({QUrl::fromLocalFile(path(QStringLiteral("drop/nested")))}));
    // Exactly one box also proves that the single-song drop before it raised none.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("No Audio Files"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("No supported audio files found in the dropped items.\n"
                                            "Supported formats: MP3, WAV, FLAC, OGG, M4A"));
    // Two files: stem import.
    w->loader_decoder = [](const QString &) -> Result<AudioSegment> { return fail(QStringLiteral("not audio")); };
    drop({QUrl::fromLocalFile(two_a), QUrl::fromLocalFile(two_b)});
    EXPECT_EQ(w->loading_mode(), QStringLiteral("ingest"));
    EXPECT_FALSE(w->_loading_overlay->isHidden());
    // A text file alone is refused at the door.
    QMimeData text;
    text.setUrls({QUrl::fromLocalFile(path(QStringLiteral("drop/one/notes.txt")))});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &enter);
    EXPECT_FALSE(enter.isAccepted());
    // The import is still running after the drop returns. Waiting for the mode to clear lets it
    // end, here through the failing decoder, before the fixture deletes the widget.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->loading_mode().isEmpty(); }, 10000));
}

TEST_F(WorkbenchFrameTest, TheStandardCuesAreInstalledOnlyUnderAProjectRoot) {
    FakeEngines engines;
    ASSERT_TRUE(make(engines));
    EXPECT_FALSE(QDir(path(QStringLiteral("root"))).exists());
    QSettings().setValue(QStringLiteral("project_root"), path(QStringLiteral("root")));
    // A second workbench is needed because the cues are installed during creation, and the first
    // was made without a project root.
    ASSERT_TRUE(make(engines));
    const QStringList cues = QDir(path(QStringLiteral("root/_GlobalCache"))).entryList({QStringLiteral("guide_*.mp3")});
    // Compared with the source folder rather than a fixed number, so the pack can grow. The name
    // check below rules out a match of zero with zero.
    EXPECT_EQ(cues.size(), QDir(qv::test::source_path("/assets/guide_pack")).entryList({QStringLiteral("guide_*.mp3")}).size());
    EXPECT_TRUE(cues.contains(QStringLiteral("guide_Chorus.mp3"))) << cues.join(",").toStdString();
}

TEST_F(WorkbenchFrameTest, ASecondShutdownDoesNothing) {
    FakeEngines engines;
    WorkbenchWidget *w = make(engines);
    ASSERT_TRUE(w);
    w->shutdown();
    w->shutdown();
    // The engine is still reachable through last, since shutdown leaves the widget alive until
    // TearDown.
    EXPECT_EQ(engines.last->calls_starting(QStringLiteral("close")).size(), 1);
    EXPECT_TRUE(w->is_shut_down());
}

} // namespace
} // namespace qv
