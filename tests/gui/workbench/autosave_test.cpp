/*
 * Drives a workbench on hand-stepped timers to pin down when project state reaches the disk. A
 * save request marks the song dirty and schedules a recovery file, while an explicit save writes
 * the committed file and leaves no recovery copy behind. Two clocks matter: the tests step
 * `timers` to make a write due, then wait in real time for it to finish before looking at files.
 * Clearing, a failed save, duplicating and renaming are checked through the same dirty flag,
 * status label and song folder.
 */
#include "core/app/shortcuts.h"
#include "core/store/project_manager.h"
#include "core/util/json.h"
#include "gui/dialogs/name_review_dialog.h"
#include "gui/workbench/transport_bar.h"
#include "core/store/state_manager.h"
#include "fakes/fake_playback_engine.h"
#include "gui/gui_test_kit.h"
#include "gui/widgets/loading_overlay.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/workbench_widget.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace qv {
namespace {

class AutosaveTest : public test::GuiTest {
protected:
    void SetUp() override {
        // The base fixture comes first because `path`, `timers` and `clock`, used below, come from
        // it. The song needs a staging folder that exists on disk, as requests without one are
        // ignored.
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
        Result<WorkbenchWidget *> made = WorkbenchWidget::create(nullptr, {test::fake_engine_candidates(), timers, clock});
        ASSERT_TRUE(made);
        wb.reset(*made);
        folder = path(QStringLiteral("song"));
        ASSERT_TRUE(QDir().mkpath(folder));
        SongModel song(QStringLiteral("Intro"));
        song.staging_dir = folder;
        wb->current_song = song;
    }
    void TearDown() override {
        // The workbench goes before the shortcut manager is reset and before the base fixture
        // tears down what the workbench was built with.
        wb.reset();
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }
    // Waits for queued writes first, so a false result means that no write was made, not that one
    // is still running.
    bool recovery_written() {
        EXPECT_TRUE(wb->wait_for_writes(20000));
        return QFileInfo::exists(StateManager::autosave_path(folder));
    }
    std::unique_ptr<WorkbenchWidget> wb;
    QString folder;
};

TEST_F(AutosaveTest, ABurstOfRequestsWritesOnce500MsAfterTheLast) {
    QSignalSpy dirty(wb.get(), &WorkbenchWidget::dirty_changed);
    for (int i = 0; i < 10; ++i) {
        // Requests fall at 0, 100, up to 900 ms and the loop ends at 1000 ms, so the last request
        // is already 100 ms old when the checks begin.
        wb->save_project_only();
        timers->advance_ms(100);
    }
    EXPECT_TRUE(wb->_dirty);
    // Ten requests give one signal, because only the change from clean to dirty is reported.
    EXPECT_EQ(dirty.count(), 1);
    // The tinted dot, then the word.
    EXPECT_TRUE(wb->action_bar->save_status_label->text().startsWith(QStringLiteral("<img")));
    EXPECT_TRUE(wb->action_bar->save_status_label->text().endsWith(QStringLiteral("&nbsp;Unsaved")));
    timers->advance_ms(399);  // 499 ms after the last request
    EXPECT_FALSE(recovery_written());
    timers->advance_ms(1);
    EXPECT_TRUE(recovery_written());
    EXPECT_FALSE(wb->autosave_pending());
    EXPECT_TRUE(wb->_dirty);  // only an explicit save makes it clean
}

TEST_F(AutosaveTest, ClearingWritesAPendingAutosaveInsteadOfDroppingIt) {
    wb->save_project_only();
    timers->advance_ms(200);
    // The spy is attached after the request, so it misses the change to dirty and counts just the
    // change to clean made by `_clear`.
    QSignalSpy dirty(wb.get(), &WorkbenchWidget::dirty_changed);
    wb->_clear();
    EXPECT_TRUE(recovery_written());
    EXPECT_FALSE(wb->autosave_pending());
    EXPECT_FALSE(wb->_dirty);
    ASSERT_EQ(dirty.count(), 1);
    EXPECT_FALSE(dirty.at(0).at(0).toBool());
    EXPECT_TRUE(wb->action_bar->save_status_label->text().isEmpty());
}

TEST_F(AutosaveTest, NothingHappensWithoutASongFolder) {
    // The folder is an optional, and resetting it models a song with nowhere to write. The request
    // must then leave the song clean instead of showing unsaved work that no timer would store.
    wb->current_song->staging_dir.reset();
    wb->save_project_only();
    EXPECT_FALSE(wb->autosave_pending());
    EXPECT_FALSE(wb->_dirty);
}

TEST_F(AutosaveTest, ASaveSoonAfterAnEditWritesTheCommittedStateAndLeavesNoRecoveryFile) {
    wb->save_project_only();
    // At 200 ms the autosave is still 300 ms away, so the explicit save overtakes it and has to
    // cancel it.
    timers->advance_ms(200);
    QSignalSpy saved(wb.get(), &WorkbenchWidget::song_saved);
    wb->_save_to_library();
    ASSERT_TRUE(saved.wait(20000));
    EXPECT_FALSE(wb->autosave_pending());
    timers->advance_ms(1000);  // the dropped autosave never comes
    ASSERT_TRUE(wb->wait_for_writes(20000));
    EXPECT_TRUE(QFileInfo::exists(StateManager::working_path(folder)));
    EXPECT_FALSE(QFileInfo::exists(StateManager::autosave_path(folder)));
    // One save leaves exactly one numbered state file in the backups folder.
    EXPECT_EQ(QDir(StateManager::backups_path(folder)).entryList({QStringLiteral("project_state.*.json")}).size(), 1);
    EXPECT_FALSE(wb->_dirty);
    EXPECT_EQ(wb->action_bar->save_status_label->text(), QStringLiteral("Saved"));
    // The label is emptied by a timer as well, so it clears only once the stepped time has run.
    timers->advance_ms(WorkbenchWidget::SAVE_STATUS_MS);
    EXPECT_TRUE(wb->action_bar->save_status_label->text().isEmpty());
    EXPECT_EQ(saved.count(), 1);
}

TEST_F(AutosaveTest, AFailedSaveKeepsTheSongUnsavedWithItsRecoveryFileAndSaysWhy) {
    // The committed file cannot be written: a folder sits where it goes.
    ASSERT_TRUE(QDir().mkpath(StateManager::working_path(folder)));
    wb->save_project_only();
    // The failure comes back as the returned status, and the user is told through a message box
    // too. The recovery file must survive, since it holds the only stored copy of the edit.
    const Status result = wb->save_now();
    EXPECT_FALSE(result);
    ASSERT_TRUE(wb->wait_for_writes(20000));
    EXPECT_TRUE(wb->_dirty);
    EXPECT_TRUE(QFileInfo::exists(StateManager::autosave_path(folder)));
    EXPECT_NE(wb->action_bar->save_status_label->text(), QStringLiteral("Saved"));
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().title, QStringLiteral("Save Failed"));
    EXPECT_TRUE(boxes.back().text.startsWith(QStringLiteral("The project could not be saved: ")));
}

TEST_F(AutosaveTest, DuplicateSavesFirstAndNumbersTheNextCopy) {
    QSettings().setValue(QStringLiteral("project_root"), path(QStringLiteral("root")));
    const QString staged = path(QStringLiteral("root/_StagingDB/Intro_Copy__1"));
    ASSERT_TRUE(QDir().mkpath(staged));
    // The title already carries a copy suffix, so the next copy has to be numbered \"Intro (Copy
    // 2)\" and not get a second suffix.
    wb->current_song->title = QStringLiteral("Intro (Copy)");
    wb->current_song->staging_dir = staged;
    wb->save_project_only();
    QSignalSpy saved(wb.get(), &WorkbenchWidget::song_saved);
    wb->action_bar->btn_duplicate->click();
    // It waits for its save and its copy, and shows that it does.
    EXPECT_FALSE(wb->_loading_overlay->isHidden());
    EXPECT_EQ(wb->_loading_overlay->title(), QStringLiteral("Duplicating Project"));
    ASSERT_TRUE(saved.wait(20000));
    ASSERT_TRUE(wb->wait_for_writes(20000));
    // Lets results still queued for this thread arrive, as the overlay is hidden and the box shown
    // only after the copy is done.
    QCoreApplication::processEvents();
    EXPECT_TRUE(wb->_loading_overlay->isHidden());
    EXPECT_FALSE(wb->_dirty);
    // The workbench stays on the source project; the duplicate is made beside it and not opened.
    EXPECT_EQ(wb->current_song->staging_dir.value_or(QString()), staged);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().title, QStringLiteral("Project Duplicated"));
    QStringList titles;
    for (const QString &dir : list_song_folders(path(QStringLiteral("root/_StagingDB"))))
        if (const auto p = StateManager::load_project_state(dir)) titles << p->song.title;
    // Sorting removes the dependence on folder order. The numbered copy comes first because a
    // space sorts before a closing bracket.
    titles.sort();
    EXPECT_EQ(titles, (QStringList{QStringLiteral("Intro (Copy 2)"), QStringLiteral("Intro (Copy)")}));
}

TEST_F(AutosaveTest, RenameChangesTheSongItsMetadataAndTheTransportOrNothingWhenEmpty) {
    write_file(QStringLiteral("song/metadata.json"),
               R"({"title": "Intro", "artist": "Old", "sanitized_info": {"title_display": "Intro", "artist_display": "Old"}})");
    // Queues the answer for a dialog before the call that opens it. The cast is unchecked, so the
    // next dialog must be the title and artist one.
    const auto answer = [this](const QString &title, const QString &artist) {
        dialog_handlers.push_back([title, artist](QDialog &d) {
            auto &dialog = static_cast<TitleArtistDialog &>(d);
            dialog.title_edit()->setText(title);
            dialog.artist_edit()->setText(artist);
            dialog.accept();
        });
    };
    // An empty title rejects the whole answer: the artist typed beside it is dropped as well and
    // the song stays clean.
    answer(QString(), QStringLiteral("Nobody"));
    wb->_rename_song();
    EXPECT_EQ(wb->current_song->title, QStringLiteral("Intro"));
    EXPECT_FALSE(wb->_dirty);

    answer(QStringLiteral("Outro"), QStringLiteral("New Band"));
    wb->transport->btn_rename->click();  // the bar's rename request reaches the workbench
    EXPECT_EQ(wb->current_song->title, QStringLiteral("Outro"));
    EXPECT_EQ(wb->current_song->artist, QStringLiteral("New Band"));
    EXPECT_TRUE(wb->_dirty);
    EXPECT_TRUE(wb->autosave_pending());
    EXPECT_TRUE(wb->transport->info_label->text().contains(QStringLiteral("Outro")));
    const std::optional<ojson> meta = read_json_file(folder + QStringLiteral("/metadata.json"));
    ASSERT_TRUE(meta);
    EXPECT_EQ((*meta)["title"].get<std::string>(), "Outro");
    EXPECT_EQ((*meta)["artist"].get<std::string>(), "New Band");
    // The display title nested in the metadata must follow the rename too, or the file would hold
    // two different titles.
    EXPECT_EQ((*meta)["sanitized_info"]["title_display"].get<std::string>(), "Outro");
}

} // namespace
} // namespace qv
