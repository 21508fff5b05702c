#pragma once
// "Add from Google Drive": signs the account in when needed (connect page),
// then opens Google's Picker in the browser and turns the pick into songs
// (pick page). Each network step runs on a worker thread of its own, at most
// one of each kind; closing the dialog in any way stops them first.
#include "core/acquisition/gdrive.h"
#include "core/acquisition/gdrive_source.h"
#include "core/plugins/plugin_api.h"
#include "gui/downloader/library_fetch_thread.h"  // the song list's meta type
#include "gui/workers/browser_flow_seams.h"

#include <QDialog>
#include <QMetaType>
#include <QPointer>
#include <QThread>
#include <atomic>
#include <chrono>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;

Q_DECLARE_METATYPE(std::vector<qv::gdrive::GDriveFile>)

namespace qv {

class GDriveOAuthWorker;

// Runs the Picker in the browser and reports what was picked.
class PickerWorker : public QThread, public BrowserFlowSeams<gdrive::FlowOptions> {
    Q_OBJECT
public:
    explicit PickerWorker(QObject *parent = nullptr);

public slots:
    void cancel() { cancel_.store(true); }

signals:
    void status(const QString &text);
    void done(const std::vector<qv::gdrive::GDriveFile> &files);
    void error(const QString &message);

protected:
    void run() override;

};

// Lists the picked folders and names the songs; it cannot be cancelled.
class BuildSongsWorker : public QThread {
    Q_OBJECT
public:
    BuildSongsWorker(std::vector<PickedFolder> folders, std::vector<gdrive::GDriveFile> loose, bool use_llm,
                     QObject *parent = nullptr);

signals:
    void status(const QString &text);
    void done(const std::vector<qv::SongInfo> &songs);
    void error(const QString &message);

protected:
    void run() override;

private:
    const std::vector<PickedFolder> folders_;
    const std::vector<gdrive::GDriveFile> loose_;
    const bool use_llm_;
};

class GDrivePickerDialog : public QDialog {
    Q_OBJECT
public:
    explicit GDrivePickerDialog(QWidget *parent = nullptr);
    ~GDrivePickerDialog() override;

    // A copy of the songs of the accepted pick (empty before).
    std::vector<SongInfo> selected_songs() const { return songs_; }

    // Seams for tests, handed to each worker the dialog starts.
    void set_browser_opener(BrowserOpener opener) { opener_ = std::move(opener); }
    void set_flow_options(gdrive::FlowOptions options) { options_ = std::move(options); }
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

    QStackedWidget *pages() const { return stack_; }
    QWidget *connect_page() const { return connect_page_; }
    QWidget *pick_page() const { return pick_page_; }
    QPushButton *sign_in_button() const { return sign_in_; }
    QLabel *connect_status() const { return connect_status_; }
    QPushButton *choose_button() const { return choose_; }
    QProgressBar *busy_bar() const { return busy_; }
    QLabel *pick_status() const { return pick_status_; }
    QPushButton *cancel_button() const { return cancel_; }
    QThread *picker_worker() const { return picker_worker_; }
    QThread *build_worker() const { return build_worker_; }

public slots:
    void done(int result) override;

private:
    void start_connect();
    void show_pick_page();
    void start_picker();
    void on_picked(const std::vector<gdrive::GDriveFile> &files);
    void on_built(const std::vector<SongInfo> &songs);
    void pick_failed(const QString &text, const char *colour);
    void stop_workers();

    QStackedWidget *stack_ = nullptr;
    QWidget *connect_page_ = nullptr;
    QWidget *pick_page_ = nullptr;
    QPushButton *sign_in_ = nullptr;
    QLabel *connect_status_ = nullptr;
    QPushButton *choose_ = nullptr;
    QProgressBar *busy_ = nullptr;
    QLabel *pick_status_ = nullptr;
    QPushButton *cancel_ = nullptr;

    QPointer<GDriveOAuthWorker> connect_worker_;
    QPointer<PickerWorker> picker_worker_;
    QPointer<BuildSongsWorker> build_worker_;
    std::vector<SongInfo> songs_;

    BrowserOpener opener_;
    gdrive::FlowOptions options_;
    std::optional<std::chrono::milliseconds> timeout_;
};

// The dialog as the Downloader's picker.
std::unique_ptr<SongPicker> make_gdrive_picker(void *parent);

} // namespace qv
