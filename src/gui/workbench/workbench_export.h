#pragma once
// The open song going out of the workbench: Export Song (missing cue audio
// generated or confirmed silent, the committed save, a render of a deep copy
// on a worker as a background task, the workbench emptied at once), Export
// As to another target behind the loading overlay, the stereo mixes, and the
// song-level editors that feed the export (StageRizod details, MIDI tags).
// GUI thread only; every worker works on its own copy.
#include "core/export/audio_processor.h"
#include "core/model/song_model.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "gui/widgets/song_details_section.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qv {

class WorkbenchWidget;
struct SpeechCredential;

// "These guide markers have no audio yet: …" — the distinct texts sorted,
// the first 8 and "…" when there are more.
QString missing_cue_list(const std::vector<ojson> &markers);

// The committed write of a song: the project state, a backup of it, the
// recovery file deleted. Touches only files, so any thread may call it.
Status write_committed_state(const SongModel &song, const QString &dir, qint64 pre_roll_ms,
                             const std::optional<QString> &source, qint64 extra_bar_ms);

// The title reduced to letters, digits, blanks, hyphens and underscores and
// trimmed; "Song" when nothing remains.
QString export_safe_name(const QString &title);

class WorkbenchExport : public QObject {
    Q_OBJECT
public:
    explicit WorkbenchExport(WorkbenchWidget &wb);
    ~WorkbenchExport() override;

    // ---- seams (tests) ----
    // The render of one song copy on the worker thread (default: the render
    // pipeline of the project root).
    using SongRender = std::function<Status(SongModel &song, qint64 pre_roll_ms, const RenderProgress &progress)>;
    std::function<SongRender(const QString &project_root)> make_render;
    // The committed write (default: the project state, a backup, the
    // recovery file deleted).
    using CommitWriter = std::function<Status(const SongModel &song, const QString &dir, qint64 pre_roll_ms,
                                              const std::optional<QString> &source, qint64 extra_bar_ms)>;
    CommitWriter commit_writer;

    // ---- state ----
    // Running export, Export As and stereo mix workers; each stays here until it ended.
    QList<QPointer<QThread>> _background_exports;
    // Song exports waiting for their cue generation.
    int pending_cue_chains() const { return int(chains_.size()); }

    // ---- operations ----
    void _export_stereo_mixes_now();
    void _sync_stereo_mix_controls();
    bool _song_has_guide_cues() const;
    // Teardown: running exports are drained with the other workers.
    void shutdown();

public slots:
    void process_song();
    void export_as_format();
    void _on_stereo_mix_toggled(bool ticked);
    void _open_stereo_mix_dialog();
    void _open_st4_details_editor();
    void _on_song_details_edited(SongDetailsSection::Fields fields);
    void _open_midi_commands_editor();

private:
    // One song export from its request to the start of its render. The song
    // is copied at the request, so the render is of this song even when
    // another one is opened while its cues are generated.
    struct Request {
        quint64 token = 0;
        SongModel song;
        std::vector<ojson> markers;
        double pre_roll = 0.0;
        int midi_pc = 0;
        std::optional<QString> source;
        qint64 extra_bar_ms = 0;
        std::vector<quint64> missing_keys;  // markers whose cue is generated
        std::vector<QString> missing_paths;
    };
    struct Chain;
    Request take_request() const;
    void run_cue_chain(std::shared_ptr<Chain> chain);
    void start_render(Request request);
    void forget_finished();

    WorkbenchWidget &wb_;
    std::vector<std::shared_ptr<Chain>> chains_;
};

} // namespace qv
