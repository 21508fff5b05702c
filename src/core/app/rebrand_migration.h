#pragma once
// The one-time move of per-user data from the program's former name: each
// per-user base's former folder becomes the current one (one rename, so large
// components never need twice their space), or, when both exist, the former
// folder's missing files are copied in once; the former settings tree is
// copied into an empty current one. Runs before logging is set up and before
// anything reads settings, so it reports what it did instead of logging it.
#include "core/app/app_paths.h"

#include <QSettings>
#include <QString>
#include <QStringList>

#include <memory>

namespace qv::rebrand {

inline constexpr const char *FORMER_NAME = "Zentavo";
inline constexpr const char *CURRENT_NAME = "Quivolt";
// Written into a current folder once its former folder has been merged in:
// the former folder stays, and merging again at every start would bring back
// files the user has deleted since.
inline constexpr const char *MERGED_MARKER = ".former-name-merged";

struct Report {
    QStringList info;
    QStringList warnings;
    bool did_something = false;
};

// The per-user bases of the system, in search order, empty entries and
// duplicates dropped. Asks no folder service: that would create the current
// folder before the move.
QStringList user_bases(const app_paths_detail::Platform &platform);

// The folder step for one base; appends to `report`.
void migrate_base(const QString &base, Report &report);

// The settings step: copies every key of `former` into `current` when
// `current` holds none; the number of keys copied.
int migrate_settings(QSettings &former, QSettings &current, Report &report);

// The whole move over the system's bases and the two settings trees (former
// organisation and current one, both of application "Quivolt"). Never throws.
Report migrate();
// The same over the given bases.
Report migrate(const QStringList &bases);

} // namespace qv::rebrand
