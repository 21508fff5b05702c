#pragma once
// The Library's export jobs, each on a thread of its own: StageRizod
// packages, one combined project for a DAW target, and stereo mixes. They
// read no widget: everything they need is handed over at construction.
// Each reports by queued signals; the widget that starts one is its parent,
// so a window's drain of worker threads reaches it.
#include "core/export/st4b_compiler.h"
#include "core/plugins/export_target.h"
#include "core/store/project_manager.h"

#include <QThread>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace qv {

class ExportWorker : public QThread {
    Q_OBJECT
public:
    // `mode`: "song_share", "backup" or "merge" (with a base backup).
    ExportWorker(St4bCompiler compiler, QStringList song_paths, St4bConfig version_config,
                 std::optional<QString> base_backup_path, QString mode = QStringLiteral("backup"),
                 QObject *parent = nullptr);

    // Any thread: nothing is reported after it (the package writer still
    // runs to its end once started).
    Q_INVOKABLE void cancel() { cancelled_ = true; }

    const QStringList song_paths;
    const QString mode;

signals:
    void progress_updated(int current, int total, const QString &item, const QString &status);
    // `warnings`: what the package left out (songs never rendered, by title).
    void finished(const QString &output_path, const QStringList &warnings);
    void error_occurred(const QString &message);

protected:
    void run() override;

private:
    St4bCompiler compiler_;
    St4bConfig config_;
    std::optional<QString> base_;
    std::atomic<bool> cancelled_{false};
};

class BatchFormatExportWorker : public QThread {
    Q_OBJECT
public:
    BatchFormatExportWorker(QStringList staging_paths, QString project_root, std::shared_ptr<ExportTarget> target,
                            QString output_path, QString set_title = QStringLiteral("Quivolt Set"),
                            QObject *parent = nullptr);

    const QStringList staging_paths;
    const QString output_path;
    const QString set_title;

signals:
    void progress(int index, int total, const QString &label);
    // `notices`: files of the user's the export kept, and where its own went.
    void done(const QStringList &written, const QStringList &errors, const QStringList &notices);

protected:
    void run() override;

private:
    QString root_;
    std::shared_ptr<ExportTarget> target_;
};

struct StereoMixChoices {
    bool use_saved = true;
    bool include_band = true;
    bool include_all_in = true;
    QString format = QStringLiteral("mp3");
    QString out_root;
    std::optional<BusRoutingConfig> routing;
};

class BatchStereoMixWorker : public QThread {
    Q_OBJECT
public:
    BatchStereoMixWorker(ProjectManager project_manager, QStringList staging_folders,
                         StereoMixChoices choices = {}, QObject *parent = nullptr);

    const QStringList staging_folders;
    const StereoMixChoices choices;

    // "Rendered {w} stereo mix(es) for {d} song(s)", and "; {f} song(s)
    // produced nothing" when some did.
    static QString summary_text(int written, int songs_done, int failures);

signals:
    void progress_updated(int current, int total, const QString &item, const QString &status);
    void finished_signal(const QString &summary, const QList<QPair<QString, QString>> &failures);
    void error_signal(const QString &message);

protected:
    void run() override;

private:
    ProjectManager pm_;
};

} // namespace qv
