/*
 * Collects diagnostics into one ZIP for support. build_bundle() flushes the logs, then feeds log
 * tails, crash reports and JSON snapshots through the redaction helpers into its add lambda, which
 * writes one archive entry per call. The first entry that fails is remembered in entry_error,
 * turns later add calls into no-ops and makes the whole build fail. The archive grows in a ".part"
 * file that is renamed to its final name after a clean close, so the order flush, write, close,
 * rename has to stay.
 */
#include "core/app/support_bundle.h"

#include "core/app/app_paths.h"
#include "core/app/breadcrumbs.h"
#include "core/app/diagnostics.h"
#include "core/app/logging.h"
#include "core/app/redaction.h"
#include "core/util/atomic_file.h"
#include "core/util/clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <optional>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>
#include <zlib.h>

namespace qv {

namespace {

// Redaction works on text, so the bytes are decoded first; invalid UTF-8 comes out as replacement
// characters, not as the original bytes.
QByteArray redact_bytes(const QByteArray &bytes) {
    return redact_text(QString::fromUtf8(bytes)).toUtf8();
}

// Reinserts the top-level keys in byte order (capitals before small letters); nested objects are
// copied as they stand.
ojson sorted_object(const ojson &obj) {
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    ojson out = ojson::object();
    for (const auto &k : keys) out[k] = obj.at(k);
    return out;
}

} // namespace

std::optional<QByteArray> read_log_tail(const QString &path, qint64 cap) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const qint64 size = f.size();
    // With the default cap, a file of 3000000 bytes is read from offset 902848.
    if (size > cap) {
        if (!f.seek(size - cap)) return std::nullopt;
        QByteArray tail = f.read(cap);
        // Start at a character: drop UTF-8 continuation bytes cut off from their lead.
        qsizetype skip = 0;
        while (skip < tail.size() && skip < 3 && (uchar(tail[skip]) & 0xC0) == 0x80) ++skip;
        // A three-byte character cut after its lead byte leaves two continuation bytes, so skip is
        // 2 here.
        return tail.mid(skip);
    }
    return f.readAll();
}

BundleResult build_bundle(const QString &destination, const QString &note, bool include_settings) {
    QString dest = destination;
    if (dest.isEmpty()) {
        dest = QDir(get_app_data_dir()).filePath(QStringLiteral("quivolt-diagnostics-") +
                            app_clock().now().toLocalTime().toString(QStringLiteral("yyyyMMdd-HHmmss")) +
                            QStringLiteral(".zip"));
    }
    const QString part = dest + QStringLiteral(".part");
    // A ".part" left by an interrupted run must not mix with the new archive.
    QFile::remove(part);

    // Must come before the log files are read, or the latest lines could be absent from the
    // bundle.
    flush_logs();

    QuaZip zip(part);
    if (!zip.open(QuaZip::mdCreate)) {
        return fail(QStringLiteral("Could not create %1 (zip error %2)")
                           .arg(QDir::toNativeSeparators(part))
                           .arg(zip.getZipError()));
    }
    QString entry_error;
    const auto add = [&](const QString &name, const QByteArray &bytes) {
        if (!entry_error.isEmpty()) return;
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::WriteOnly, QuaZipNewInfo(name), nullptr, 0, Z_DEFLATED,
                       Z_DEFAULT_COMPRESSION)) {
            entry_error = QStringLiteral("could not add %1 (zip error %2)").arg(name).arg(file.getZipError());
            return;
        }
        if (file.write(bytes) != bytes.size()) entry_error = QStringLiteral("could not write %1").arg(name);
        file.close();
        // Closing the entry can itself fail, so the error is read after close(); an earlier write
        // error keeps its own message.
        if (entry_error.isEmpty() && file.getZipError() != ZIP_OK)
            entry_error = QStringLiteral("could not write %1 (zip error %2)").arg(name).arg(file.getZipError());
    };

    const QDir logs(log_dir());
    for (const QFileInfo &fi : logs.entryInfoList(QDir::Files, QDir::Name)) {
        // An unreadable log is left out and does not fail the bundle.
        if (auto tail = read_log_tail(fi.absoluteFilePath()))
            add(QStringLiteral("logs/") + fi.fileName(), redact_bytes(*tail));
    }
    const QDir crashes(crash_dir());
    const QStringList reports = crashes.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    // Takes the last reports by file name: with 14 of them i runs from 4 to 13. The max keeps the
    // start at 0 when there are fewer than ten.
    for (qsizetype i = std::max<qsizetype>(0, reports.size() - BUNDLE_CRASH_REPORTS); i < reports.size(); ++i) {
        QFile f(crashes.filePath(reports[i]));
        if (f.open(QIODevice::ReadOnly)) add(QStringLiteral("crashes/") + reports[i], redact_bytes(f.readAll()));
    }
    add(QStringLiteral("system_info.json"), diagnostics_json_bytes(redact_json(collect_system_info())));
    add(QStringLiteral("breadcrumbs.json"), diagnostics_json_bytes(redact_json(recent_breadcrumbs())));
    if (include_settings)
        add(QStringLiteral("settings_redacted.json"),
            diagnostics_json_bytes(redact_json(sorted_object(redacted_settings_snapshot()))));
    if (!note.isEmpty()) add(QStringLiteral("note.txt"), note.toUtf8());

    // Closing writes the ZIP's central directory, without which the archive is unreadable, so the
    // error check and the rename wait for it.
    zip.close();
    if (entry_error.isEmpty() && zip.getZipError() != ZIP_OK)
        entry_error = QStringLiteral("could not finish the archive (zip error %1)").arg(zip.getZipError());
    if (!entry_error.isEmpty()) {
        QFile::remove(part);
        return fail(QStringLiteral("Could not write the diagnostics bundle: ") + entry_error);
    }
    QString rename_error;
    if (!file_ops().rename(part, dest, &rename_error)) {
        QFile::remove(part);
        return fail(QStringLiteral("Could not write the diagnostics bundle: ") + rename_error);
    }
    return dest;
}

} // namespace qv
