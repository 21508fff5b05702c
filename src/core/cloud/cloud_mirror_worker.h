#pragma once
// Runs one mirror action ("backup", "list", "usage" or "restore") on a thread
// of its own and reports by signals, which reach the GUI thread queued. The
// engine reports from its transfer threads too: progress is thinned to one
// report per 0.2 s (completions always pass) so large transfers do not flood
// the receiver. Also the settings side of the mirror: the export of the
// non-secret settings, applying a restored export, the payloads and roots.
#include "core/cloud/mirror_engine.h"

#include <QSettings>
#include <QThread>
#include <QVariantMap>

#include <atomic>

namespace qv::cloud {

inline constexpr double PROGRESS_INTERVAL_S = 0.2;

class CloudMirrorWorker : public QThread {
    Q_OBJECT
public:
    explicit CloudMirrorWorker(QString action, QVariantMap payload = {}, QObject *parent = nullptr);
    ~CloudMirrorWorker() override;

    QString action() const { return action_; }
    // Callable from any thread (invokable, so a window's worker drain finds it).
    Q_INVOKABLE void cancel() { cancel_.set(); }
    bool cancel_requested() const { return cancel_.is_set(); }

    // The throttle on its own (also used by tests): true when a report passes.
    bool pass_progress(qint64 done, qint64 total, double now_s);

signals:
    void success(const QVariantMap &result);
    void error(const QString &message);
    void progress(const QString &stage, double done, double total);

protected:
    void run() override;

private:
    void report_progress(const QString &stage, qint64 done, qint64 total);

    QString action_;
    QVariantMap payload_;
    ThreadEvent cancel_;
    std::atomic<double> last_emit_s_{0.0};
};

// ---- settings side ----

// Keys that stay this machine's own on a restore. Plugin source and the
// consent choices are kept too, so a restore never changes what code is
// fetched or what leaves the machine.
extern const QStringList MACHINE_SETTINGS_KEYS;
extern const QStringList MACHINE_SETTINGS_PREFIXES;
extern const QStringList KEPT_ON_RESTORE_KEYS;

// "download_path", else "kv_download_path", else "~/Downloads/KV_Tracks".
QString mirror_download_root(const QSettings &settings);
// The computer's network name, else "desktop".
QString device_name();
// Every key whose lower-cased name holds none of "key", "password",
// "secret", "token" and "accounts", as a UTF-8 JSON object.
QByteArray settings_export_bytes(const QSettings &settings);
// Writes a restored export's portable keys; returns how many were written.
int apply_portable_settings(QSettings &settings, const QByteArray &bytes);
QVariantMap backup_payload(const QSettings &settings, bool skip_if_unchanged);

// Job fraction and stage text for a progress report.
double job_fraction(const QString &stage, double done, double total);
QString stage_text(const QString &stage, double done, double total);

} // namespace qv::cloud
