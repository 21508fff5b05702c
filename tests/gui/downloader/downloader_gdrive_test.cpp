// Google Drive through the whole Downloader offscreen, against the fake
// Google: the picker button opens "Add from Google Drive", the pick becomes a
// row after the name review, and downloading it fills the song's folder
// under safe names with audio endings, so the row reads "Downloaded".
#include "gui/downloader/downloader_widget.h"

#include "core/acquisition/download_folders.h"
#include "core/acquisition/gdrive.h"
#include "fakes/fake_browser.h"
#include "fakes/fake_google.h"
#include "fakes/memory_secret_store.h"
#include "gui/downloader/gdrive_picker_dialog.h"
#include "core/ai/precompute_runner.h"
#include "gui/gui_test_kit.h"
#include "gui/widgets/checkable_table_widget.h"
#include "support/wav_synth.h"
#include "support/loopback_http_server.h"

#include <QFile>
#include <QPushButton>
#include <QStackedWidget>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace test;

// The tone goes through a real file because write_wav takes a path; the bytes are read back before
// dir deletes it on return. One frequency has to give the same bytes each time, since the test
// compares a download with a second call.
QByteArray wav_bytes(double freq) {
    QTemporaryDir dir;
    const QString p = dir.filePath("t.wav");
    write_wav(p, make_tone(freq, 200));
    return read_all(p);
}

class DownloaderGDriveTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        ASSERT_TRUE(google.install());
        secrets->put(gdrive::REFRESH_TOKEN_SECRET, google.refresh_token());
        downloads = path("Music/dl");
        QSettings().setValue("download_path", downloads);
    }
    // The order matters: the widget holds a bare pointer to hashes, so it goes first. Then the
    // browser is joined and the hashing gets up to 30 seconds to settle, all before the fake
    // Google is taken away.
    void TearDown() override {
        widget.reset();
        browser.join();
        EXPECT_TRUE(hashes.wait_idle(std::chrono::seconds(30)));
        FakeGoogle::uninstall();
        GuiTest::TearDown();
    }

    ScopedMemorySecretStore secrets;
    FakeGoogle google;
    FakeBrowser browser;
    QString downloads;
    PrecomputeThreads hashes;
    std::unique_ptr<DownloaderWidget> widget;
};

TEST_F(DownloaderGDriveTest, APickedFolderDownloadsIntoItsSongFolder) {
    const QString folder = gdrive::FOLDER_MIME;
    google.set_children("song", {{"st", " Stems ", folder}});
    // Neither name is usable as it stands: "Drums" has no ending and gets .wav, while "Bass:
    // Final?.wav" has its colon and question mark replaced and lands as "Bass_ Final_.wav". Both
    // files end up directly in the song's folder, with no Stems level in between.
    google.set_children("st", {{"d1", "Drums", "audio/wav"}, {"b1", "Bass: Final?.wav", "audio/wav"}});
    google.set_media("d1", wav_bytes(220));
    google.set_media("b1", wav_bytes(110));

    widget = std::make_unique<DownloaderWidget>(nullptr, [] { return std::vector<SourcePtr>{}; }, timers);
    widget->hash_threads = &hashes;
    widget->resize(1100, 560);
    widget->show();
    widget->source_combo->setCurrentIndex(widget->source_combo->findData("gdrive"));
    ASSERT_EQ(widget->picker_btn->text(), "Browse Google Drive…");

    // Handlers are queued before the click because the dialogs open and close inside it. The
    // reference cast throws if another kind of dialog comes first.
    dialog_handlers.push_back([this](QDialog &d) {
        auto &picker = dynamic_cast<GDrivePickerDialog &>(d);
        ASSERT_EQ(picker.pages()->currentWidget(), picker.pick_page());
        picker.set_browser_opener([this](const QString &url) {
            // The origin keeps only the host and port of the url, without its path; the pick
            // itself is posted to "picked" below that url.
            const QByteArray origin = "http://" + QUrl(url).authority().toUtf8();
            browser.post(url + "picked", R"({"docs":[{"id":"song","name":"The Band - Big Song","mimeType":")" +
                                             QByteArray(gdrive::FOLDER_MIME) + R"("}]})",
                         origin);
            return true;
        });
        gdrive::FlowOptions o;
        o.ports = {free_port()};
        o.step = std::chrono::milliseconds(2);
        picker.set_flow_options(o);
        click(picker.choose_button());
        // Waiting runs the event loop, so the posted pick can reach the dialog and accept it; on a
        // timeout the status text is printed.
        ASSERT_TRUE(QTest::qWaitFor([&] { return picker.result() == QDialog::Accepted; }, 30000))
            << picker.pick_status()->text().toStdString();
    });
    dialog_handlers.push_back([](QDialog &review) { review.accept(); });
    click(widget->picker_btn);
    // Both dialogs must have opened by now. The review was accepted with its proposed names, "The
    // Band - Big Song" split into artist and title.
    ASSERT_TRUE(dialog_handlers.empty());

    // Rows are refilled as statuses change: find the song's row each time.
    auto cell = [&](int column) -> QTableWidgetItem * {
        for (int r = 0; r < widget->table->rowCount(); ++r)
            if (widget->table->item(r, 1)->text() == "Big Song") return widget->table->item(r, column);
        // A missing row gives null, so the wait below tests the cell before reading its text.
        return nullptr;
    };
    ASSERT_NE(cell(1), nullptr);
    EXPECT_EQ(cell(2)->text(), "The Band");
    EXPECT_EQ(cell(3)->text(), "Ready");
    cell(0)->setCheckState(Qt::Checked);
    click(widget->download_btn);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell(3) && cell(3)->text() == "Downloaded"; }, 30000))
        << cell(3)->text().toStdString() << " " << cell(3)->toolTip().toStdString();

    const QString song_folder = downloads + "/" + song_folder_name("Big Song", "The Band");
    EXPECT_EQ(read_all(song_folder + "/Drums.wav"), wav_bytes(220));
    EXPECT_TRUE(QFile::exists(song_folder + "/Bass_ Final_.wav"));
    EXPECT_FALSE(QFile::exists(song_folder + "/Drums.wav.part"));
}

} // namespace
} // namespace qv
