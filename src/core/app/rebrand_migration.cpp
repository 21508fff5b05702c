#include "core/app/rebrand_migration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>

namespace qv::rebrand {

namespace {

QString env_or(const app_paths_detail::Platform &p, const char *name, const QString &fallback) {
    const auto v = p.get_env ? p.get_env(name) : std::nullopt;
    return v && !v->isEmpty() ? *v : fallback;
}

QString join(const QString &dir, const QString &name) { return QDir(dir).filePath(name); }

// Copies what `dst` lacks of `src`, never overwriting; the number copied.
int merge_tree(const QString &src, const QString &dst, Report &report) {
    int copied = 0;
    const QDir from(src);
    if (!from.exists() || !from.isReadable()) {
        report.warnings << QStringLiteral("Rebrand: could not copy %1 -> %2: %3")
                               .arg(src, dst, QStringLiteral("the folder cannot be listed"));
        return 0;
    }
    const QFileInfoList entries =
        from.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo &entry : entries) {
        const QString target = join(dst, entry.fileName());
        if (entry.isDir() && !entry.isSymLink()) {
            const QFileInfo existing(target);
            if (existing.exists() && !existing.isDir()) {
                report.warnings << QStringLiteral("Rebrand: could not copy %1 -> %2: %3")
                                       .arg(entry.filePath(), target, QStringLiteral("a file of that name exists"));
                continue;
            }
            if (!existing.exists()) {
                if (!QDir().mkpath(target)) {
                    report.warnings << QStringLiteral("Rebrand: could not copy %1 -> %2: %3")
                                           .arg(entry.filePath(), target, QStringLiteral("cannot create the folder"));
                    continue;
                }
                ++copied;
            }
            copied += merge_tree(entry.filePath(), target, report);
            continue;
        }
        if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) continue;
        if (entry.isSymLink() && entry.isDir()) {
            // A linked folder is not followed: it may point back up the tree.
            report.warnings << QStringLiteral("Rebrand: could not copy %1 -> %2: %3")
                                   .arg(entry.filePath(), target, QStringLiteral("a linked folder is not copied"));
            continue;
        }
        QFile in(entry.filePath());
        if (!in.copy(target)) {
            report.warnings << QStringLiteral("Rebrand: could not copy %1 -> %2: %3")
                                   .arg(entry.filePath(), target, in.errorString());
            continue;
        }
        std::error_code ec;
        const auto when = std::filesystem::last_write_time(entry.filePath().toStdU16String(), ec);
        if (!ec) std::filesystem::last_write_time(target.toStdU16String(), when, ec);
        ++copied;
    }
    return copied;
}

} // namespace

QStringList user_bases(const app_paths_detail::Platform &p) {
    using app_paths_detail::OsKind;
    QStringList bases;
    switch (p.os) {
    case OsKind::MacOS:
        bases << join(p.home, QStringLiteral("Library/Application Support"));
        break;
    case OsKind::Windows:
        bases << env_or(p, "APPDATA", p.home);
        break;
    case OsKind::Linux:
        bases << env_or(p, "XDG_DATA_HOME", join(p.home, QStringLiteral(".local/share")))
              << env_or(p, "XDG_CONFIG_HOME", join(p.home, QStringLiteral(".config")));
        break;
    }
    QStringList out;
    for (const QString &b : bases) {
        if (b.isEmpty()) continue;
        const QString clean = QDir::cleanPath(b);
        if (!out.contains(clean)) out << clean;
    }
    return out;
}

void migrate_base(const QString &base, Report &report) {
    const QString former = join(base, QString::fromLatin1(FORMER_NAME));
    const QString current = join(base, QString::fromLatin1(CURRENT_NAME));
    if (!QFileInfo(former).isDir()) return;
    if (!QFileInfo::exists(current)) {
        if (QDir().rename(former, current)) {
            report.info << QStringLiteral("Rebrand: moved %1 -> %2").arg(former, current);
            report.did_something = true;
            return;
        }
    }
    const QString marker = join(current, QString::fromLatin1(MERGED_MARKER));
    if (QFileInfo::exists(marker)) return;
    if (!QDir().mkpath(current)) {
        report.warnings << QStringLiteral("Rebrand: could not copy %1 -> %2: %3")
                               .arg(former, current, QStringLiteral("cannot create the folder"));
        return;
    }
    const int copied = merge_tree(former, current, report);
    QFile mark(marker);
    if (mark.open(QIODevice::WriteOnly | QIODevice::Truncate))
        mark.write(QByteArray("Files of ") + FORMER_NAME + " were merged in here; they are not copied again.\n");
    else
        report.warnings << QStringLiteral("Rebrand: could not write %1: %2").arg(marker, mark.errorString());
    if (copied > 0) {
        report.info << QStringLiteral("Rebrand: merged %1 missing item(s) from %2 into %3 (old kept)")
                           .arg(copied)
                           .arg(former, current);
        report.did_something = true;
    }
}

int migrate_settings(QSettings &former, QSettings &current, Report &report) {
    if (!current.allKeys().isEmpty()) return 0;
    const QStringList keys = former.allKeys();
    if (keys.isEmpty()) return 0;
    for (const QString &key : keys) current.setValue(key, former.value(key));
    current.sync();
    report.info << QStringLiteral("Rebrand: migrated %1 settings key(s) to org '%2'")
                       .arg(keys.size())
                       .arg(QString::fromLatin1(CURRENT_NAME));
    report.did_something = true;
    return static_cast<int>(keys.size());
}

Report migrate(const QStringList &bases) {
    Report report;
    try {
        for (const QString &base : bases) migrate_base(base, report);
        // The trees are opened only now: the folder step may have moved the
        // settings file.
        QSettings former(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(FORMER_NAME),
                         QString::fromLatin1(CURRENT_NAME));
        QSettings current(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(CURRENT_NAME),
                          QString::fromLatin1(CURRENT_NAME));
        migrate_settings(former, current, report);
        if (report.did_something)
            report.info << QStringLiteral("Rebrand migration complete (%1 -> %2).")
                               .arg(QString::fromLatin1(FORMER_NAME), QString::fromLatin1(CURRENT_NAME));
    } catch (const std::exception &e) {
        report.warnings << QStringLiteral("Rebrand migration skipped due to an error: %1")
                               .arg(QString::fromUtf8(e.what()));
    } catch (...) {
        report.warnings << QStringLiteral("Rebrand migration skipped due to an error");
    }
    return report;
}

Report migrate() {
    try {
        return migrate(user_bases(app_paths_detail::system_platform()));
    } catch (...) {
        Report report;
        report.warnings << QStringLiteral("Rebrand migration skipped due to an error");
        return report;
    }
}

} // namespace qv::rebrand
