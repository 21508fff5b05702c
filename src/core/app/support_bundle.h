#pragma once
// The support bundle: one deflated ZIP with the logs (last 2 MiB of each),
// the newest crash reports, system information, the breadcrumbs and, when
// asked, the redacted settings and the user's note. Text that leaves the
// machine passes through the redaction of tokens and the home folder.
#include "core/util/result.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace qv {

inline constexpr qint64 BUNDLE_LOG_CAP = 2097152;
inline constexpr int BUNDLE_CRASH_REPORTS = 10;

// The finished ZIP's path, or why it could not be written.
using BundleResult = Result<QString>;

// Writes the ZIP under "<destination>.part" and renames it when complete.
// An empty destination means "quivolt-diagnostics-<YYYYMMDD-HHMMSS>.zip" in
// the application folder.
BundleResult build_bundle(const QString &destination = {}, const QString &note = {},
                          bool include_settings = true);

// The last `cap` bytes of a file (whole when smaller), starting at a
// character boundary; nullopt when unreadable.
std::optional<QByteArray> read_log_tail(const QString &path, qint64 cap = BUNDLE_LOG_CAP);

} // namespace qv
