/*
 * Chooses between the on-device and the cloud separator and keeps the user's preferred mode in
 * QSettings. get_separator builds both backends, asks the preferred one first and hands over the
 * first usable one.
 */
#include "core/separation/separator.h"

#include "core/separation/cloud_separator.h"
#include "core/separation/local_separator.h"

#include <QFile>
#include <QSettings>

namespace qv {

QStringList SeparationResult::ordered_paths() const {
    QStringList out;
    // Walks STEMS_6 because the map itself iterates in alphabetical order.
    for (const QString &stem : STEMS_6)
        if (const auto it = stems.find(stem); it != stems.end()) out << it->second;
    return out;
}

void remove_stems(const std::map<QString, QString> &stems) {
    for (const auto &[name, file] : stems) QFile::remove(file);
}

QString separation_mode() {
    // A setting never stored reads as an empty string and so falls through to local.
    const QString stored = QSettings().value(QLatin1String(SEPARATION_MODE_SETTING)).toString();
    if (stored == QLatin1String(MODE_CLOUD)) return stored;
    return QString::fromLatin1(MODE_LOCAL);
}

void set_separation_mode(const QString &mode) {
    if (mode != QLatin1String(MODE_LOCAL) && mode != QLatin1String(MODE_CLOUD)) return;
    QSettings().setValue(QLatin1String(SEPARATION_MODE_SETTING), mode);
}

SeparatorChoice get_separator(const QString &mode) {
    const QString chosen = mode.isEmpty() ? separation_mode() : mode;
    // Only the exact cloud mode prefers the metered job: an unknown word
    // ("gpu", "LOCAL") is read as the stored-mode reader reads it, as local.
    const bool cloud_first = chosen == QLatin1String(MODE_CLOUD);
    std::unique_ptr<Separator> local = std::make_unique<LocalSeparator>();
    std::unique_ptr<Separator> cloud = std::make_unique<CloudSeparator>();
    // Only the selected branch of each conditional moves its pointer, so the backend not taken
    // here is still intact for `other`.
    std::unique_ptr<Separator> preferred = cloud_first ? std::move(cloud) : std::move(local);
    std::unique_ptr<Separator> other = cloud_first ? std::move(local) : std::move(cloud);

    const SeparatorAvailability first = preferred->available();
    if (first.usable) return {std::move(preferred), {}};
    if (other->available().usable) return {std::move(other), {}};
    // Reports the preferred backend's reason, since that is the one the user chose; the other's is
    // dropped.
    return {nullptr, first.reason};
}

bool separation_available() { return get_separator().separator != nullptr; }

} // namespace qv
