#pragma once
// Where the rig database and the user MIDI profiles live. Both can be pointed
// elsewhere (tests, portable setups); an empty override restores the default.
#include <QString>

namespace qv {

// "rigs.db" in the per-user application folder.
QString get_rig_db_path();
void set_rig_db_path_override(const QString &path);

// "midi_profiles" beside the plugins folder.
QString user_midi_profile_dir();
void set_user_midi_profile_dir_override(const QString &dir);

} // namespace qv
