// A program killed after an edit leaves its recovery file, and opening the
// song again offers it. The killed program is this test binary run again as a
// child on one test that opens the song, edits it and then waits to be killed.
#include "core/app/shortcuts.h"
#include "core/store/state_manager.h"
#include "fakes/fake_playback_engine.h"
#include "gui/gui_test_kit.h"
#include "gui/workbench/workbench_widget.h"
#include "support/wav_synth.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>

#include <iostream>
#include <string>

#include <gtest/gtest.h>

namespace qv {
namespace {

// These variables carry the project root and song folder to the child. The song variable is also
// the switch: without it the child test skips itself in an ordinary run.
constexpr const char *CHILD_ROOT_ENV = "QUIVOLT_TEST_KILLED_CHILD_ROOT";
constexpr const char *CHILD_SONG_ENV = "QUIVOLT_TEST_KILLED_CHILD_SONG";

// Building is kept out of SetUp because the parent may open its own workbench only after the child
// is dead, and the child learns its root from the environment.
class CrashRecoveryTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
    }
    void TearDown() override {
        wb.reset();
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }
    void build(const QString &root) {
        // Set before create(), so the new workbench starts with this root.
        QSettings().setValue(QStringLiteral("project_root"), root);
        Result<WorkbenchWidget *> made = WorkbenchWidget::create(nullptr, {test::fake_engine_candidates(), timers, clock});
        ASSERT_TRUE(made);
        wb.reset(*made);
    }
    bool load(const QString &folder) {
        // QSignalSpy::wait() counts only signals that arrive while it waits, so this relies on the
        // load finishing after load_project() has returned. A wrong loading mode or 20 seconds
        // without the signal gives false.
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        wb->load_project(folder);
        return wb->loading_mode() == QLatin1String("load") && done.wait(20000);
    }
    std::unique_ptr<WorkbenchWidget> wb;
};

// Runs only as the child of the test below.
TEST_F(CrashRecoveryTest, ChildEditsTheSongAndWaitsToBeKilled) {
    if (!qEnvironmentVariableIsSet(CHILD_SONG_ENV)) GTEST_SKIP() << "runs as the child of the kill test only";
    build(qEnvironmentVariable(CHILD_ROOT_ENV));
    ASSERT_TRUE(load(qEnvironmentVariable(CHILD_SONG_ENV)));
    ASSERT_TRUE(wb->_edit_markers(QStringLiteral("Add marker"), [this] {
        wb->markers.push_back(ojson{{"time_ms", 1500}, {"text", "Verse"}, {"type", "guide"}});
    }));
    // Moving the fake timers fires the autosave without a real delay. The write must then be
    // waited for, because the parent kills this process as soon as it sees the message below.
    timers->advance_ms(WorkbenchWidget::AUTOSAVE_DELAY_MS);
    ASSERT_TRUE(wb->wait_for_writes(20000));
    // The leading newline puts the word on a line of its own whatever gtest printed before, and
    // std::endl flushes it, since output to a pipe is otherwise held back.
    std::cout << "\nedited" << std::endl;
    std::string line;
    std::getline(std::cin, line);  // until the parent kills us (or goes away)
}

TEST_F(CrashRecoveryTest, AProgramKilledAfterAnEditOffersItsChangesOnTheNextOpen) {
    const QString root = path(QStringLiteral("root"));
    const QString folder = root + QStringLiteral("/_StagingDB/Song");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString stem = folder + QStringLiteral("/Drums.wav");
    ASSERT_TRUE(test::write_wav(stem, test::make_tone(220, 1000, 44100)));
    SongModel song(QStringLiteral("Song"));
    song.tracks.emplace_back(stem, QStringLiteral("Drums"), TrackRole::DRUMS, 0);
    // The saved project has no marker, so the one found at the end can come only from the recovery
    // file.
    ASSERT_TRUE(StateManager::save_project_state(song, folder, 0));

    QProcess child;
    // setProcessEnvironment() replaces the whole environment, so the child's starts as a copy of
    // this one.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(CHILD_ROOT_ENV), root);
    env.insert(QString::fromLatin1(CHILD_SONG_ENV), folder);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=CrashRecoveryTest.ChildEditsTheSongAndWaitsToBeKilled")});
    ASSERT_TRUE(child.waitForStarted(20000));
    QByteArray out;
    // Output is collected across reads because the message may arrive in pieces. The loop also
    // ends when the child exits or stays silent for 60 seconds, and the check below then prints
    // what it said.
    while (!out.contains("\nedited\n") && child.state() == QProcess::Running && child.waitForReadyRead(60000))
        out += child.readAllStandardOutput();
    ASSERT_TRUE(out.contains("\nedited\n")) << out.toStdString() << child.readAllStandardError().toStdString();
    child.kill();  // SIGKILL: nothing of the child's shutdown runs
    ASSERT_TRUE(child.waitForFinished(20000));
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
    ASSERT_TRUE(QFileInfo::exists(StateManager::autosave_path(folder)));

    build(root);
    // Installed before the load because the recovery prompt appears during it. The runner records
    // each box and presses Recover in place of a user.
    set_modal_runner([this](QMessageBox &box) {
        boxes.push_back({box.windowTitle(), box.text(), box.icon()});
        for (QAbstractButton *b : box.buttons())
            if (b->text() == QLatin1String("Recover")) b->click();
    });
    ASSERT_TRUE(load(folder));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Recover Unsaved Changes"));
    ASSERT_EQ(wb->markers.size(), 1u);
    EXPECT_EQ(wb->markers[0].value("text", std::string()), "Verse");
    // Recovered changes are not in the saved project yet, so the song must count as unsaved.
    EXPECT_TRUE(wb->_dirty);
}

} // namespace
} // namespace qv
