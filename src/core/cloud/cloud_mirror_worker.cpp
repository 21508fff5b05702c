/*
 * Runs the mirror action named by a string on its own thread and answers with either a success or
 * an error signal; also converts the settings to and from the JSON kept in a backup. The run takes
 * its inputs from a map, makes the engine call and adds the action name to the result, so a
 * receiver can tell answers apart. Progress from engine threads first passes a throttle that
 * shares one atomic time. Settings are filtered twice: by words in their names on export, and by
 * machine and consent keys on import.
 */
#include "core/cloud/cloud_mirror_worker.h"

#include "core/cloud/mirror_backup.h"
#include "core/cloud/mirror_restore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace qv::cloud {

namespace {

double monotonic_s() {
    // Set up once, at the first call, even when several threads arrive together, so all reports
    // are timed from the same origin.
    static QElapsedTimer t = [] {
        QElapsedTimer e;
        e.start();
        return e;
    }();
    // Offset by one so the first report after start always passes.
    return 1.0 + double(t.nsecsElapsed()) / 1e9;
}

// The value is wrapped in an array because a QJsonDocument holds an array or an object at its top;
// this way a bare number or text converts too.
QVariant json_to_variant(const ojson &v) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(ojson::array({v}).dump())).array().at(0).toVariant();
}

// The service's answer goes in first, so the values set below win over entries of the same name.
// "unchanged" is present only when true.
QVariantMap backup_to_map(const BackupResult &r) {
    QVariantMap m = json_to_variant(r.answer).toMap();
    m.insert(QStringLiteral("version"), QVariant::fromValue(r.version));
    if (r.unchanged) m.insert(QStringLiteral("unchanged"), true);
    m.insert(QStringLiteral("uploaded_bytes"), QVariant::fromValue(r.uploaded_bytes));
    m.insert(QStringLiteral("uploaded_files"), QVariant::fromValue(r.uploaded_files));
    m.insert(QStringLiteral("warnings"), r.warnings);
    return m;
}

} // namespace

CloudMirrorWorker::CloudMirrorWorker(QString action, QVariantMap payload, QObject *parent)
    : QThread(parent), action_(std::move(action)), payload_(std::move(payload)) {}

// A QThread must not be destroyed while it runs, so this asks for a cancel and then blocks until
// run returns. How long that takes depends on how soon the engine notices the event.
CloudMirrorWorker::~CloudMirrorWorker() {
    cancel();
    wait();
}

// Claims the next report slot without a lock. With the last report at 5.0 s, one at 5.1 s is
// dropped and one at 5.3 s passes; a report with done equal to total passes at any time.
bool CloudMirrorWorker::pass_progress(qint64 done, qint64 total, double now_s) {
    double last = last_emit_s_.load();
    for (;;) {
        if (done < total && now_s - last < PROGRESS_INTERVAL_S) return false;
        // A failed exchange loads the stored time into last, so the loop tests the interval again
        // against the thread that won. The weak form may also fail without a rival, which the loop
        // absorbs.
        if (last_emit_s_.compare_exchange_weak(last, now_s)) return true;
    }
}

void CloudMirrorWorker::report_progress(const QString &stage, qint64 done, qint64 total) {
    if (pass_progress(done, total, monotonic_s())) emit progress(stage, double(done), double(total));
}

void CloudMirrorWorker::run() {
    // A key missing from the payload reads as an empty text or false, so optional entries need no
    // check.
    const auto text = [&](const char *k) { return payload_.value(QLatin1String(k)).toString(); };
    const auto flag = [&](const char *k) { return payload_.value(QLatin1String(k)).toBool(); };
    // The engine may call this from its transfer threads, so it touches only the atomic throttle
    // and the signal.
    const MirrorProgress progress = [this](const QString &stage, qint64 done, qint64 total) {
        report_progress(stage, done, total);
    };
    QVariantMap out;
    QString failure;
    if (action_ == QLatin1String("backup")) {
        auto r = backup(text("project_root"), text("download_root"), payload_.value("settings_bytes").toByteArray(),
                        text("device"), flag("include_exports"), progress, &cancel_, flag("skip_if_unchanged"));
        if (r) out = backup_to_map(*r);
        else failure = r.error();
    } else if (action_ == QLatin1String("restore")) {
        // Fetched first because restore works from the manifest; if the fetch fails, restore is
        // not started.
        auto m = fetch_manifest(text("mirror_id"));
        if (!m) {
            failure = m.error();
        } else {
            auto r = restore(*m, text("project_root"), text("download_root"), progress, &cancel_);
            if (!r) {
                failure = r.error();
            } else {
                out.insert(QStringLiteral("restored"), r->restored);
                out.insert(QStringLiteral("skipped"), r->skipped);
                out.insert(QStringLiteral("relocated"), r->relocated);
                // The restored settings are only handed on; they are not applied on this thread.
                if (r->settings_bytes) out.insert(QStringLiteral("settings_bytes"), *r->settings_bytes);
                QVariantMap roots;
                if (r->has_old_roots) {
                    roots.insert(QStringLiteral("project"), r->old_project_root);
                    roots.insert(QStringLiteral("downloads"), r->old_downloads_root);
                }
                // Inserted even when empty, so the receiver finds the key and can take an empty
                // map as "old roots not known".
                out.insert(QStringLiteral("old_roots"), roots);
            }
        }
    } else if (action_ == QLatin1String("list")) {
        auto r = list_mirrors();
        if (!r) {
            failure = r.error();
        } else {
            QVariantList list;
            for (const VersionRecord &v : *r)
                list << QVariantMap{{"id", v.id},           {"version", v.version},       {"created_at", v.created_at},
                                    {"device", v.device},   {"total_bytes", v.total_bytes}, {"file_count", v.file_count}};
            out.insert(QStringLiteral("mirrors"), list);
        }
    } else if (action_ == QLatin1String("usage")) {
        auto r = get_usage();
        if (!r) {
            failure = r.error();
        } else {
            // A figure that is not known is left out, since a 0 would read as a real amount.
            if (r->used_bytes) out.insert(QStringLiteral("used_bytes"), *r->used_bytes);
            if (r->quota_bytes) out.insert(QStringLiteral("quota_bytes"), *r->quota_bytes);
        }
    } else {
        failure = QStringLiteral("Unknown mirror action: %1").arg(action_);
    }
    // A non-empty text is the mark of failure for all actions; the return keeps success from being
    // emitted as well.
    if (!failure.isEmpty()) {
        emit error(failure);
        return;
    }
    out.insert(QStringLiteral("action"), action_);
    emit success(out);
}

// ---- settings side ----

const QStringList MACHINE_SETTINGS_KEYS{QStringLiteral("project_root"), QStringLiteral("download_path"),
                                        QStringLiteral("kv_download_path"), QStringLiteral("mirror_include_exports")};
// Compared from the start of the key and with case: "audio_" covers "audio_device", and
// "midi_out_port" covers that key and longer ones beginning with it.
const QStringList MACHINE_SETTINGS_PREFIXES{QStringLiteral("audio_"), QStringLiteral("midi_out_port"),
                                            QStringLiteral("geometry"), QStringLiteral("window_")};
const QStringList KEPT_ON_RESTORE_KEYS{QStringLiteral("plugins.index_url"), QStringLiteral("developer_mode"),
                                       QStringLiteral("telemetry_enabled"), QStringLiteral("crash_report_mode")};

QString mirror_download_root(const QSettings &settings) {
    for (const char *k : {"download_path", "kv_download_path"}) {
        const QString v = settings.value(QLatin1String(k)).toString();
        if (!v.isEmpty()) return v;
    }
    return QDir(QDir::homePath()).filePath(QStringLiteral("Downloads/KV_Tracks"));
}

QString device_name() {
    const QString host = QHostInfo::localHostName();
    return host.isEmpty() ? QStringLiteral("desktop") : host;
}

QByteArray settings_export_bytes(const QSettings &settings) {
    QJsonObject obj;
    for (const QString &key : settings.allKeys()) {
        const QString low = key.toLower();
        bool secret = false;
        // The words match anywhere in the name, so "keyboard_layout" is left out too because it
        // holds "key".
        for (const char *word : {"key", "password", "secret", "token", "accounts"})
            secret |= low.contains(QLatin1String(word));
        if (secret) continue;
        const QVariant v = settings.value(key);
        QJsonValue j = QJsonValue::fromVariant(v);
        // A value that JSON cannot express turns null in the conversion; its text form is stored
        // instead. A value that was null from the start stays null.
        if ((j.isNull() || j.isUndefined()) && !v.isNull()) j = v.toString();
        obj.insert(key, j);
    }
    return QJsonDocument(obj).toJson(QJsonDocument::Compact);
}

// Merges and does not clear: keys absent from the export keep their present values. Empty bytes, a
// parse error or a document that is no object writes nothing and returns 0.
int apply_portable_settings(QSettings &settings, const QByteArray &bytes) {
    if (bytes.isEmpty()) return 0;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return 0;
    int written = 0;
    const QJsonObject obj = doc.object();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const QString key = it.key();
        if (MACHINE_SETTINGS_KEYS.contains(key) || KEPT_ON_RESTORE_KEYS.contains(key)) continue;
        if (std::any_of(MACHINE_SETTINGS_PREFIXES.begin(), MACHINE_SETTINGS_PREFIXES.end(),
                        [&](const QString &p) { return key.startsWith(p); }))
            continue;
        settings.setValue(key, it.value().toVariant());
        ++written;
    }
    // setValue may only change the cached settings; sync forces the write, so that the status
    // below tells about the file.
    settings.sync();
    // Values that never reached the file are not "applied": they are gone at the next start.
    if (settings.status() != QSettings::NoError) {
        qWarning("Restored settings could not be written to %s", qUtf8Printable(settings.fileName()));
        return 0;
    }
    return written;
}

// The keys are the ones run reads for "backup"; a name changed on one side only would arrive there
// as an empty text or false.
QVariantMap backup_payload(const QSettings &settings, bool skip_if_unchanged) {
    QVariantMap p{{"project_root", settings.value("project_root").toString()},
                  {"download_root", mirror_download_root(settings)},
                  {"settings_bytes", settings_export_bytes(settings)},
                  {"device", device_name()},
                  {"include_exports", settings.value("mirror_include_exports", false).toBool()}};
    if (skip_if_unchanged) p.insert(QStringLiteral("skip_if_unchanged"), true);
    return p;
}

// Gives each stage a fixed share of one bar: 5% for scan and hash, 90% for the transfer, 5% for
// the commit. A half-done upload gives 0.05 + 0.9 * 0.5 = 0.5. A total of 0 counts as a stage not
// begun.
double job_fraction(const QString &stage, double done, double total) {
    const double f = total > 0 ? std::clamp(done / total, 0.0, 1.0) : 0.0;
    if (stage == QLatin1String("scan") || stage == QLatin1String("hash")) return 0.05 * f;
    if (stage == QLatin1String("upload") || stage == QLatin1String("download")) return 0.05 + 0.9 * f;
    if (stage == QLatin1String("commit")) return 0.95 + 0.05 * f;
    return f;
}

QString stage_text(const QString &stage, double done, double total) {
    const qint64 d = qint64(done), t = qint64(total);
    // Nothing to transfer counts as 100 percent here, while job_fraction takes the same total as
    // 0.
    const int percent = total > 0 ? int(std::lround(done / total * 100.0)) : 100;
    if (stage == QLatin1String("scan")) return QStringLiteral("Scanning your library…");
    if (stage == QLatin1String("hash"))
        return QStringLiteral("Checking files… %1 of %2").arg(human_bytes(d), human_bytes(t));
    if (stage == QLatin1String("upload"))
        return QStringLiteral("Uploading %1 of %2 (%3%)").arg(human_bytes(d), human_bytes(t)).arg(percent);
    if (stage == QLatin1String("download"))
        return QStringLiteral("Downloading %1 of %2 (%3%)").arg(human_bytes(d), human_bytes(t)).arg(percent);
    if (stage == QLatin1String("commit")) return QStringLiteral("Finalising…");
    return stage;
}

} // namespace qv::cloud
