#pragma once
// Single-song import: one audio file opened as one track, split into six
// stems, or split into a panned click and the music (the music optionally
// split further). The full track opens at once through the stem ingest; the
// separation starts on the turn after that ingest is finalised and swaps
// the stems in for the full track when they are ready. GUI thread only.
#include "core/audio/audio_codec.h"
#include "core/separation/separator.h"
#include "core/util/result.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qv {

class SeparationChoiceDialog;
class SeparationWorker;
class WorkbenchWidget;
struct SeparationChoiceOptions;

// The folder a split writes into, made at once: the safe base name of the
// file under "_Separated", with " 2", " 3", … when that name is taken, so an
// import never overwrites files an earlier project still plays, and a split
// picked while another runs writes a folder of its own.
Result<QString> reserve_separation_output_folder(const QString &separated_root, const QString &audio_path);

class WorkbenchImport : public QObject {
    Q_OBJECT
public:
    explicit WorkbenchImport(WorkbenchWidget &wb);
    ~WorkbenchImport() override;

    // ---- seams (tests) ----
    // A separator for a mode (default: get_separator).
    std::function<SeparatorChoice(const QString &mode)> separator_source;
    // Whether the on-device engine is installed (default: the installer's answer).
    std::function<bool()> engine_installed;
    // Offers the engine's install; true when it was installed (default: the dialog).
    std::function<bool()> offer_engine_install;
    // Reads the picked file on the workbench's pool (default: decode_audio_file).
    std::function<AudioResult<AudioSegment>(const QString &path, const std::atomic<bool> &stop)> song_decoder;

    // ---- state ----
    struct PendingSeparation {
        QString audio_file;
        std::shared_ptr<Separator> separator;
        QString output_folder;
        quint64 token = 0;  // the ingest it belongs to
        // The folder was made for the stems alone: once the ingest went on,
        // it goes when they do not come.
        bool owns_folder = false;
    };
    std::optional<PendingSeparation> _pending_separation;
    QString _separation_full_track_id;
    QHash<QString, QString> _separation_lane_ids;  // stem name -> lane and track id
    double _sep_progress = 0.0;
    SeparationWorker *_separation_worker = nullptr;

    void separate_song(const QString &audio_path = QString());
    // After the ingest finalisation (on the next turn of the event loop).
    void _start_pending_separation();
    void _on_separation_progress(quint64 token, double fraction, const QString &message);
    void _on_separation_result(quint64 token, const std::map<QString, QString> &stems);
    void _on_separation_error(quint64 token, const QString &text);
    // The song goes: its separation, running or pending, writes nothing.
    void clear_for_new_song();
    void shutdown(int wait_ms);

    // The picked file as it is read on the pool: the dialog's length, click
    // hint and the click split all come from one decode.
    struct SongFileRead {
        std::atomic<bool> stop{false};
        std::atomic<bool> cancelled{false};  // by the task list, which ended the split's task
        bool split_owned = false;            // window thread only: a new pick leaves it running
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        std::optional<AudioSegment> decoded;
    };
    // The click split's task while it runs; empty otherwise.
    QString _click_split_task_id;

private:
    void _read_song_file(const QString &path, const std::shared_ptr<SongFileRead> &read,
                         QPointer<SeparationChoiceDialog> dialog);
    void _start_click_split(const QString &path, const QString &channel, const QString &out, const QString &title,
                            std::shared_ptr<Separator> separator, std::shared_ptr<SongFileRead> read);
    void _remove_track(const QString &track_id);
    void remove_placeholders();
    void ingest_with_pending(const QStringList &files, const QString &title,
                             std::optional<PendingSeparation> pending,
                             std::function<void(bool loading)> outcome = {});
    // A separation that will not run: the folder made for it goes, once empty.
    void _drop_pending(std::optional<PendingSeparation> pending);
    // Runs `job` on the workbench's pool while it runs, else here.
    void _off_window(std::function<void()> job);
    // A folder this import made, once nothing is in it.
    void _remove_folder_once_empty(const QString &dir);

    WorkbenchWidget &wb_;
    quint64 running_token_ = 0;
    std::weak_ptr<SongFileRead> song_read_;   // the latest, stopped at shutdown
    std::weak_ptr<SongFileRead> split_read_;  // the running click split's, stopped at shutdown
};

} // namespace qv
