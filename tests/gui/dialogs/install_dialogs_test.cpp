/*
 * Runs the engine and MIDI install dialogs against real shell scripts that print what an installer
 * would print. The fixture's run factory turns the current scripts into commands when a run
 * starts, and a worker feeds their output to the dialog, which updates its stage, rows, bar and
 * log. Tests hold a script at a gate file, wait for the dialog to show the expected state, then
 * open the gate for the next part. The presence flag decides whether a run that exited cleanly
 * counts as installed. Scripts and flag must therefore be set before the button is clicked.
 */
#include "gui/dialogs/midi_deps_install_dialog.h"
#include "gui/dialogs/ml_engine_install_dialog.h"

#include "core/components/components.h"
#include "gui/gui_test_kit.h"
#include "gui/theme/theme.h"
#include "gui/workers/thread_keeper.h"

#include <QFile>
#include <QTextDocumentFragment>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include <atomic>
#include <csignal>

namespace qv {
namespace {

// The installer stand-in: a shell script run as the install command, whose
// output the dialogs read. `hold()` makes it wait until the test opens the
// gate (a file), so what the dialog shows mid-run can be looked at.
class InstallDialogsTest : public test::GuiTest {
protected:
    // The base fixture comes first because the gate path, timers and clock are taken from it.
    void SetUp() override {
        GuiTest::SetUp();
        gate = path("gate");
        ComponentInstallDialog::set_seams({timers, clock, std::nullopt});
        // Called once for each run, not once for each dialog. Scripts are read at that moment, so
        // a test can change them between a failure and Retry. The presence test reads the flag
        // later, when it is asked, and not when the run is made.
        set_install_run_factory([this](ComponentKind kind, bool force) {
            forced.push_back(force);
            std::vector<QStringList> commands;
            for (const QString &script : scripts) commands.push_back({"/bin/sh", "-c", script});
            auto run = std::unique_ptr<ComponentInstallRun>(
                new ComponentInstallRun(kind, commands, [this] { return installed.load(); }));
            if (grace_ms) run->set_terminate_grace_ms(*grace_ms);
            return run;
        });
    }
    // The order matters. Opening the gate lets a script that is still waiting finish, and the wait
    // then lets kept workers end. Only after that may the factory and the fixture go, because a
    // run's presence test reads a member of this fixture.
    void TearDown() override {
        open_gate();
        EXPECT_TRUE(QTest::qWaitFor([] { return kept_thread_count() == 0; }, 20000));
        set_install_run_factory(nullptr);
        ComponentInstallDialog::set_seams({});
        GuiTest::TearDown();
    }

    // Polls for the gate file every 20 ms. The file stays after the gate is opened, so any later
    // hold() in the same test passes at once. Use pass_gate() where the script has to stop again.
    QString hold() const { return QStringLiteral("while [ ! -e '%1' ]; do sleep 0.02; done; ").arg(gate); }
    // Waits at the gate and closes it behind, before printing what follows:
    // once the test has seen that output, its next open_gate() is the next pass.
    QString pass_gate() const { return hold() + QStringLiteral("rm -f '%1'; ").arg(gate); }
    void open_gate() { write_file("gate", "open"); }
    // printf reuses its one format for each argument, so every line gets its own newline. The
    // single quotes stop the shell from treating characters such as > or [ as its own.
    static QString print(const QStringList &lines) {
        QString s = QStringLiteral("printf '%s\\n'");
        for (const QString &l : lines) s += " '" + l + "'";
        return s + "; ";
    }
    // Waiting this way keeps the event loop running, which the dialog needs to receive the
    // worker's output. The 20 s is an upper limit, and the wait ends as soon as the condition
    // holds.
    static bool wait_until(const std::function<bool()> &done) { return QTest::qWaitFor(done, 20000); }
    // Shows the dialog and waits until it is on screen, since many checks ask whether a child is
    // visible. The force flag reaches the engine dialog alone; for the other dialog it is ignored.
    template <class D>
    std::unique_ptr<D> open(bool force = false) {
        std::unique_ptr<D> d;
        if constexpr (std::is_same_v<D, MlEngineInstallDialog>) d = std::make_unique<D>(nullptr, force);
        else d = std::make_unique<D>();
        d->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(d.get()));
        return d;
    }
    // Also true before the first run starts, so wait on it only after clicking the primary button.
    static bool finished(ComponentInstallDialog &d) { return !d.running(); }

    QString gate;
    QStringList scripts;
    // Atomic because the presence test may read it on the worker thread while the test sets it
    // here.
    std::atomic<bool> installed{true};
    std::optional<int> grace_ms;
    // One entry for each run in starting order, so its length also tells how many runs were
    // started.
    std::vector<bool> forced;
};

using Row = MlEngineInstallDialog::RowState;

TEST_F(InstallDialogsTest, EngineDialogOpensReadyWithEveryPackageWaiting) {
    auto d = open<MlEngineInstallDialog>();
    EXPECT_EQ(d->title_label()->text(), "Download the Stem-Splitting Engine");
    EXPECT_EQ(d->intro_label()->text(),
              "Splitting songs on this computer needs a one-time download of the Demucs engine (" +
                  ml_engine::download_size_hint() + ml_engine::dialog_note_for(ml_engine::engine_variant()) +
                  "). After this, splitting is free, private, and works offline.");
    for (const QString &p : ml_engine::packages()) {
        EXPECT_EQ(d->row_state(p), Row::Waiting);
        // The row label holds rich text, so the markup is stripped before the wording is compared,
        // and the colour is looked for in the raw text.
        EXPECT_EQ(QTextDocumentFragment::fromHtml(d->row_label(p)->text()).toPlainText(), p + "  waiting");
        EXPECT_TRUE(d->row_label(p)->text().contains(Colors::TEXT_TERTIARY));
    }
    EXPECT_EQ(d->stage_label()->text(), "Ready to download.");
    EXPECT_EQ(d->detail_label()->text(), "");
    EXPECT_EQ(d->progress_bar()->value(), 0);
    // Qt shows "&&" in a button text as a single ampersand; a lone one would mark a shortcut
    // letter.
    EXPECT_EQ(d->primary_button()->text(), "Download && Install");
    EXPECT_EQ(d->primary_button()->property("class").toString(), "primary");
    EXPECT_FALSE(d->log_view()->isVisible());
    click(d->details_button());
    EXPECT_TRUE(d->log_view()->isVisible());
    EXPECT_EQ(d->details_button()->text(), "Hide details");
    click(d->details_button());
    EXPECT_FALSE(d->log_view()->isVisible());
    EXPECT_EQ(d->details_button()->text(), "Show details");

    auto gpu = open<MlEngineInstallDialog>(true);
    EXPECT_EQ(gpu->title_label()->text(), "Reinstall the Engine with GPU Support");
    EXPECT_TRUE(gpu->intro_label()->text().startsWith(
        "Reinstalling the Demucs engine with the CUDA build for your NVIDIA GPU (" + ml_engine::download_size_hint() +
        "). This replaces the CPU-only build"));
}

TEST_F(InstallDialogsTest, EngineProgressFollowsTheInstallerOutput) {
    // The script stops three times. The first two stops use pass_gate(), which removes the gate
    // file again, so that one open_gate() releases one part only. With hold() there, the rest
    // would run through before the states in between could be checked. The last stop needs no
    // closing behind it.
    scripts = {print({"Collecting urllib3>=2", "Collecting demucs==4.0.1 [x]"}) + pass_gate() +
               print({"  Downloading demucs-4.0.1-linux_x86_64.zip (12.5 MB)"}) + pass_gate() +
               print({"  Downloading tensor_runtime-2.1.0+cpu-linux_x86_64.zip (812 MB)", "x", "x"}) +
               "for i in 1 2 3 4 5 6 7 8 9 10; do echo \"Downloading dep$i-1.$i.whl (3 KB)\"; done; " +
               print({"Installing collected packages: demucs, tensor_runtime"}) + hold() +
               print({"Successfully installed Demucs-4.0.1 tensor_runtime-2.1.0+cpu"})};
    auto d = open<MlEngineInstallDialog>();
    click(d->primary_button());
    EXPECT_FALSE(d->primary_button()->isEnabled());
    EXPECT_EQ(d->progress_bar()->value(), 2);
    EXPECT_EQ(d->stage_label()->text(), "Resolving packages…");

    // A dependency outside the checklist moves stage and detail only.
    ASSERT_TRUE(wait_until([&] { return d->row_state("demucs") == Row::Downloading; }));
    EXPECT_EQ(d->stage_label()->text(), "Downloading packages…");
    EXPECT_EQ(d->detail_label()->text(), "Resolving demucs");
    EXPECT_EQ(d->row_state("tensor_runtime"), Row::Waiting);
    EXPECT_TRUE(d->log_view()->toPlainText().contains("Collecting urllib3>=2"));

    // The elapsed time follows the detail, minutes unpadded.
    clock->advance_ms(65'000);
    // Moving the clock alone redraws nothing; the timer has to fire. The timer step counts as
    // well, so 65 s plus 1 s gives 66 s, shown as 1:06.
    timers->advance_ms(1000);
    EXPECT_EQ(d->detail_label()->text(), "Resolving demucs   \u00b7   1:06 elapsed");

    open_gate();
    ASSERT_TRUE(wait_until([&] { return d->download_lines() == 1; }));
    EXPECT_EQ(d->detail_label()->text(), "Downloading demucs (12.5 MB)");
    EXPECT_TRUE(QTextDocumentFragment::fromHtml(d->row_label("demucs")->text()).toPlainText().endsWith(
        "downloading… - 12.5 MB"));
    // The sum is 17.5 and the fraction is dropped.
    EXPECT_EQ(d->progress_bar()->value(), 17);  // 10 + 75 x 1/10

    // Ten "Downloading" lines fill the bar to 85; further ones leave it there.
    open_gate();
    ASSERT_TRUE(wait_until([&] { return d->stage_label()->text() == "Installing…"; }));
    // Two packages and ten dependencies make 12 lines, but the count used for the bar stops at
    // ten: 10 + 75 = 85. The rest of the bar is left for the installing step.
    EXPECT_EQ(d->download_lines(), 12);
    EXPECT_EQ(d->detail_label()->text(), "Unpacking into the engine folder");
    EXPECT_EQ(d->progress_bar()->value(), 85);
    // A single "Installing collected packages" line moves all rows at once, whatever each of them
    // showed before.
    for (const QString &p : ml_engine::packages()) EXPECT_EQ(d->row_state(p), Row::Installing) << p.toStdString();

    open_gate();
    ASSERT_TRUE(wait_until([&] { return finished(*d); }));
    EXPECT_TRUE(d->succeeded());
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(d->progress_bar()->value(), 100);
    EXPECT_EQ(d->stage_label()->text(), "Done - the engine is ready.");
    for (const QString &p : ml_engine::packages()) EXPECT_EQ(d->row_state(p), Row::Done) << p.toStdString();
    EXPECT_EQ(forced, std::vector<bool>{false});
}

TEST_F(InstallDialogsTest, EngineFailuresSayWhatHappenedAndOfferRetry) {
    struct Case {
        const char *name;
        QString script;
        bool installed;
        QString stage;
        QString detail;
    };
    // The detail text depends on how far the installer got. Before it starts moving packages into
    // place, nothing can be half-installed; after that, some may already be there, and the user is
    // told so.
    const QString nothing = "Nothing is half-installed - you can retry, or use cloud splitting with no download.";
    const QString some = "Some packages may already be in the engine folder - Retry finishes the install, or use "
                         "cloud splitting with no download.";
    const QString in_use = "Splitting a song this session loaded the engine, and Windows won't let it be replaced "
                           "while it's open. Fully quit and reopen Quivolt, then reinstall from Settings BEFORE "
                           "splitting a song.";
    // The flag is true in the rows that exit with an error, which shows that a good presence test
    // can't rescue a failed run. The third row is the reverse: a clean exit whose presence test
    // fails. In the last row the access error in the output overrides the usual exit code message.
    const Case cases[] = {
        {"exit status", print({"Collecting demucs", "ERROR: No matching distribution found for demucs"}) + "exit 3",
         true, "The installer exited with code 3 - see the log below.", nothing},
        // Packages were being moved into place when it failed: some may be there.
        {"failed while installing", print({"Installing collected packages: demucs, sndfile_io"}) + "exit 1", true,
         "The installer exited with code 1 - see the log below.", some},
        {"installed but not loadable", print({"Successfully installed demucs-4.0.1"}), false,
         "Install finished but the engine still won't import - see the log below.", some},
        {"files in use", print({"PermissionError: [WinError 5] Access is denied: 'x.dll'"}) + "exit 1", true,
         "The engine files are in use.", in_use},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scripts = {c.script};
        installed = c.installed;
        auto d = open<MlEngineInstallDialog>();
        click(d->primary_button());
        ASSERT_TRUE(wait_until([&] { return finished(*d); }));
        EXPECT_FALSE(d->succeeded());
        EXPECT_EQ(d->stage_label()->text(), c.stage);
        EXPECT_TRUE(d->stage_label()->styleSheet().contains(Colors::WARNING));
        EXPECT_EQ(d->detail_label()->text(), c.detail);
        // A failure opens the log by itself, and the details button must be checked to match, or
        // its next click would do the wrong thing.
        EXPECT_TRUE(d->log_view()->isVisible());
        EXPECT_TRUE(d->details_button()->isChecked());
        EXPECT_TRUE(d->primary_button()->isEnabled());
        EXPECT_EQ(d->primary_button()->text(), "Retry");
        EXPECT_NE(d->result(), QDialog::Accepted);
        EXPECT_TRUE(d->isVisible());
    }

    // Retry starts a fresh worker; only a run whose presence test passes is accepted.
    scripts = {print({"Successfully installed demucs-4.0.1"})};
    // The script exits cleanly both times, so the flag alone separates the failed first run from
    // the accepted second one.
    installed = false;
    auto d = open<MlEngineInstallDialog>(true);
    click(d->primary_button());
    ASSERT_TRUE(wait_until([&] { return finished(*d); }));
    EXPECT_EQ(d->primary_button()->text(), "Retry");
    installed = true;
    click(d->primary_button());
    ASSERT_TRUE(wait_until([&] { return d->result() == QDialog::Accepted; }));
    EXPECT_TRUE(d->succeeded());
    // Four runs come from the loop. The two at the end are the forced dialog's first try and its
    // Retry, which shows that Retry keeps the force choice.
    EXPECT_EQ(forced, (std::vector<bool>{false, false, false, false, true, true}));

    // The shell itself starts and then can't find the command, which it reports with exit status
    // 127. The failure therefore takes the ordinary exit code path.
    scripts = {QStringLiteral("/no/such/dir")};
    auto no_installer = open<MlEngineInstallDialog>();
    click(no_installer->primary_button());
    ASSERT_TRUE(wait_until([&] { return finished(*no_installer); }));
    EXPECT_EQ(no_installer->stage_label()->text(), "The installer exited with code 127 - see the log below.");
}

TEST_F(InstallDialogsTest, ClosingDuringADownloadEndsTheInstallerFirst) {
    const QString pid_file = path("installer.pid");
    // "$$" is the shell's own process id. It is written before the "Collecting" line, so once the
    // row has changed the file is sure to be there to read.
    scripts = {"echo $$ > '" + pid_file + "'; echo 'Collecting demucs'; " + hold()};
    auto d = open<MlEngineInstallDialog>();
    click(d->primary_button());
    ASSERT_TRUE(wait_until([&] { return d->row_state("demucs") == Row::Downloading; }));
    const qint64 pid = test::read_all(pid_file).trimmed().toLongLong();
    ASSERT_GT(pid, 0);
    d->close();
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->result(), QDialog::Rejected);
    EXPECT_FALSE(d->running());
    EXPECT_EQ(kept_thread_count(), 0);  // ended within the wait
    // Signal 0 delivers nothing and just asks whether the process can be signalled. A nonzero
    // result here means that the process has ended.
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);  // the installer is gone
    EXPECT_EQ(d->stage_label()->text(), "Downloading packages…");  // "Cancelled." is not shown
}

// A cancelled worker that does not end within the wait stays alive on its
// own until it ends; the dialog goes at once.
TEST_F(InstallDialogsTest, ACancelledWorkerStillRunningIsKeptUntilItEnds) {
    // A wait of 0 makes the dialog give up on the worker at once. The seams are read by the
    // dialog, so they are replaced before it is opened.
    ComponentInstallDialog::set_seams({timers, clock, 0});
    grace_ms = 300;  // then the installer, which ignores the polite stop, is killed
    // The trap is set before the line is printed, so when the log shows that line the script is
    // already ignoring the stop request. Cancelling any earlier could end it politely and leave no
    // worker to keep.
    scripts = {"trap '' TERM; echo 'Collecting demucs'; " + hold()};
    auto d = open<MidiDepsInstallDialog>();
    click(d->primary_button());
    ASSERT_TRUE(wait_until([&] { return d->log_view()->toPlainText().contains("Collecting demucs"); }));
    click(d->cancel_button());
    EXPECT_EQ(d->result(), QDialog::Rejected);
    // The dialog is destroyed while its worker is still running, so the worker must not depend on
    // it any more. The gate is still shut here, which leaves the kill after 300 ms as the one
    // thing that can end the script.
    d.reset();
    EXPECT_EQ(kept_thread_count(), 1);
    EXPECT_TRUE(wait_until([] { return kept_thread_count() == 0; }));
}

TEST_F(InstallDialogsTest, MidiDialogKeepsItsBarBusyAndShowsItFullOnlyOnSuccess) {
    scripts = {print({"Collecting midi_messages>=1.3", "Installing collected packages: midi_messages"}) + hold() +
               print({"Successfully installed midi_messages-1.3.0"})};
    auto d = open<MidiDepsInstallDialog>();
    EXPECT_EQ(d->windowTitle(), "Enable Live MIDI Output");
    EXPECT_EQ(d->stage_label()->text(), "Ready.");
    EXPECT_FALSE(d->progress_bar()->isVisible());
    EXPECT_EQ(d->primary_button()->text(), "Enable");
    EXPECT_TRUE(d->intro_label()->text().endsWith(
        "Quivolt can fetch them now - a one-time ~2 MB download. After this, sending MIDI to your gear during "
        "playback works with no setup."));
    click(d->primary_button());
    EXPECT_EQ(d->stage_label()->text(), "Downloading and installing…");
    EXPECT_TRUE(d->progress_bar()->isVisible());
    ASSERT_TRUE(wait_until([&] { return d->log_view()->toPlainText().contains("Installing collected packages"); }));
    // Qt draws a bar whose minimum and maximum are both 0 as a moving busy bar. The installing
    // line has already arrived, and unlike in the engine dialog it changes neither bar nor stage.
    EXPECT_EQ(d->progress_bar()->maximum(), 0);  // busy, whatever the installer says
    EXPECT_EQ(d->stage_label()->text(), "Downloading and installing…");
    open_gate();
    ASSERT_TRUE(wait_until([&] { return finished(*d); }));
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_TRUE(d->succeeded());
    // Success gives the bar a real range again so that it can be shown full.
    EXPECT_EQ(d->progress_bar()->maximum(), 100);
    EXPECT_EQ(d->progress_bar()->value(), 100);
    EXPECT_EQ(d->stage_label()->text(), "Done - live MIDI is ready.");
    // The command is logged ahead of its output, so a log shows what was run.
    EXPECT_TRUE(d->log_view()->toPlainText().startsWith("$ /bin/sh -c "));
}

TEST_F(InstallDialogsTest, MidiDialogExplainsAMissingPrebuiltPackage) {
    // The same installer error that gives the engine dialog a plain exit code message gets its own
    // explanation here, because retrying won't produce a package that doesn't exist.
    scripts = {print({"ERROR: No matching distribution found for rtmidi_binding>=1.5"}) + "exit 1"};
    auto d = open<MidiDepsInstallDialog>();
    click(d->primary_button());
    ASSERT_TRUE(wait_until([&] { return finished(*d); }));
    EXPECT_EQ(d->stage_label()->text(), "No prebuilt live MIDI package exists for this runtime - the packaged "
                                        "download of Quivolt includes it; see the log.");
    EXPECT_TRUE(d->stage_label()->styleSheet().contains(Colors::WARNING));
    EXPECT_FALSE(d->progress_bar()->isVisible());
    EXPECT_TRUE(d->log_view()->isVisible());
    EXPECT_EQ(d->primary_button()->text(), "Retry");
    EXPECT_FALSE(d->succeeded());

    // The same dialog is used again, so the message left by the first failure has to be replaced.
    // This run exits with 0 and fails on the presence test alone.
    scripts = {print({"Successfully installed midi_messages-1.3.0"})};
    installed = false;
    click(d->primary_button());
    ASSERT_TRUE(wait_until([&] { return finished(*d); }));
    EXPECT_EQ(d->stage_label()->text(), "Install finished but MIDI still won't load - see the log.");
}

// Both dialogs at their default sizes, grabbed to PNGs for a person to look
// at: the checklist frame on the surface colour, the primary button in the
// accent colour, the warning stage after a failure, nothing cut off.
TEST_F(InstallDialogsTest, Looks) {
    // Maps a widget to window coordinates, because the grabbed image covers the whole window.
    auto rect_in = [](QWidget *w, QWidget *window) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); };
    scripts = {print({"Collecting demucs", "  Downloading demucs-4.0.1-linux_x86_64.zip (12.5 MB)"}) + hold()};
    auto d = open<MlEngineInstallDialog>();
    click(d->primary_button());
    ASSERT_TRUE(wait_until([&] { return d->download_lines() == 1; }));
    QImage img = test::grab_window(d.get(), "engine_install_running.png");
    EXPECT_EQ(test::clipped_controls(d.get()), QStringList());
    EXPECT_GE(d->width(), 560);
    QWidget *checklist = d->findChild<QWidget *>("enginePkgs");
    ASSERT_NE(checklist, nullptr);
    // Three pixels are cut off each side so that the border and rounded corners don't count. More
    // than half of what is left must be the surface colour, which leaves room for the row texts.
    const QRect frame = rect_in(checklist, d.get()).adjusted(3, 3, -3, -3);
    EXPECT_GT(test::count_near(img, frame, QColor(Colors::SURFACE), 3), frame.width() * frame.height() / 2);
    // Text edges blend into the background, so the tolerance is wide and a few matching pixels are
    // enough. The same check is used for the warning text below.
    EXPECT_GT(test::count_near(img, rect_in(d->row_label("demucs"), d.get()), QColor(Colors::ACCENT_PRIMARY), 60), 10);

    // The held script must finish before the next dialog starts a run. The gate file stays behind,
    // which does no harm as the next script has no stop in it.
    open_gate();
    ASSERT_TRUE(wait_until([&] { return finished(*d); }));

    scripts = {print({"ERROR: No matching distribution found for demucs"}) + "exit 1"};
    auto failed = open<MlEngineInstallDialog>();
    click(failed->primary_button());
    ASSERT_TRUE(wait_until([&] { return finished(*failed); }));
    img = test::grab_window(failed.get(), "engine_install_failed.png");
    EXPECT_EQ(test::clipped_controls(failed.get()), QStringList());
    EXPECT_GT(test::count_near(img, rect_in(failed->stage_label(), failed.get()), QColor(Colors::WARNING), 60), 10);
    const QRect retry = rect_in(failed->primary_button(), failed.get()).adjusted(3, 3, -3, -3);
    // A third of the button is enough here, since its caption covers part of the accent colour.
    EXPECT_GT(test::count_near(img, retry, QColor(Colors::ACCENT_PRIMARY), 40), retry.width() * retry.height() / 3);
    const QRect log = rect_in(failed->log_view(), failed.get()).adjusted(3, 3, -3, -3);
    EXPECT_GT(test::count_near(img, log, QColor(Colors::BG_DARKEST), 3), log.width() * log.height() / 2);

    // Grabbed as it opens, without a run, so no script is needed for this one.
    auto midi = open<MidiDepsInstallDialog>();
    img = test::grab_window(midi.get(), "midi_install.png");
    EXPECT_EQ(test::clipped_controls(midi.get()), QStringList());
    EXPECT_GE(midi->width(), 520);
}

} // namespace
} // namespace qv
