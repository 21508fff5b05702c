#pragma once
// The device commands a marker fires. A single-command marker carries its
// payload in its own fields; a multi-command marker carries two or more
// payloads in "commands" and mirrors the first one in its own fields, so
// readers of the flat fields (colours, the mode filter, the export's plugin
// filter) still see something true. Pure rules, no widgets.
#include "core/util/json.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

// The fields of one command payload; placement fields are never among them.
const QStringList &command_fields();

// Copies of "commands" when the marker has some, else one payload made of
// the command fields the marker has.
std::vector<ojson> marker_commands(const ojson &marker);
// Writes the list onto the marker: an empty list changes nothing; otherwise
// the first payload becomes the marker's own command fields and "commands"
// holds all payloads when there are two or more, or is removed for one.
void apply_marker_commands(ojson &marker, const std::vector<ojson> &commands);

using LabelList = std::vector<std::pair<QString, QString>>;  // (key, label)

// A block, MultiBlock or footswitch pick of the command menu as a payload
// equal to the fields of a marker placed from the menu; nothing for a
// footswitch text that is no number or an unknown type.
std::optional<ojson> make_command(const QString &text, const QString &type, const LabelList &footswitch_labels);

// The raw program change of a named preset, placed without a dialog.
// `names` are the profile's raw-message names.
ojson raw_program_change_payload(const QString &profile_id, const ojson &preset,
                                 const std::map<QString, QString> &names);

// A row of the command list: blocks by the current rig's label.
QString command_label(const ojson &command, const LabelList &block_labels);

// The device whose commands a marker fires: its own profile, a command's,
// the profile owning its type, the active mode's profile, or empty.
QString marker_profile_id(const ojson &marker, const std::function<QString(const QString &type)> &owner_of_type,
                          const QString &active_profile);

// The device placement fields of a new device marker at `ms`.
ojson device_marker_record(qint64 ms);

} // namespace qv
