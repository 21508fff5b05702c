#pragma once
// StageRizod MIDI command tags: lyric lines such as "[midi@play: PC5@1]" that
// the device fires on load, play, stop or at a time in the song.
#include "core/util/json.h"
#include "core/util/result.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

inline const QString KIND_PC = QStringLiteral("PC");
inline const QString KIND_CC = QStringLiteral("CC");
inline const QString KIND_NOTE = QStringLiteral("N");
inline const QString KIND_SYSEX = QStringLiteral("SX");
inline const QString KIND_SONG_SELECT = QStringLiteral("SS");
inline const QString KIND_START = QStringLiteral("START");
inline const QString KIND_STOP = QStringLiteral("STOP");
inline const QString KIND_CONTINUE = QStringLiteral("CONTINUE");
inline const QStringList COMMAND_KINDS = {KIND_PC,   KIND_CC,    KIND_NOTE,
                                          KIND_SYSEX, KIND_SONG_SELECT, KIND_START,
                                          KIND_STOP, KIND_CONTINUE};
inline const QStringList TRANSPORT_KINDS = {KIND_START, KIND_STOP, KIND_CONTINUE};
inline const QStringList CHANNEL_KINDS = {KIND_PC, KIND_CC, KIND_NOTE};

inline const QString TRIGGER_LOAD = QStringLiteral("load");
inline const QString TRIGGER_PLAY = QStringLiteral("play");
inline const QString TRIGGER_STOP = QStringLiteral("stop");
inline const QString TRIGGER_TIME = QStringLiteral("time");
inline const QStringList TRIGGERS = {TRIGGER_LOAD, TRIGGER_PLAY, TRIGGER_STOP, TRIGGER_TIME};

struct MidiCommand {
    QString kind = KIND_PC;
    int data1 = 0;
    std::optional<int> data2;
    int channel = 1;  // 1-based, as written in the tag; PC, CC and N only
    QString sysex;    // SX only: "F0 43 ... F7"

    QStringList validate() const;
    // The SX text as bytes; white space of any kind may separate the digits.
    // Absent, with the reason, unless the text is whole hex bytes.
    std::optional<QByteArray> sysex_bytes(QString *error = nullptr) const;
    QString to_st4() const;
    QString describe() const;
    ojson to_dict() const;
    // Fails (nullopt, error) when a value cannot be turned into an integer.
    static std::optional<MidiCommand> from_dict(const ojson &d, QString *error = nullptr);
    bool operator==(const MidiCommand &) const = default;
};

struct MidiCommandTag {
    QString trigger = TRIGGER_TIME;
    qint64 time_ms = 0;  // time trigger only: workbench timeline ms
    std::vector<MidiCommand> commands;
    bool enabled = true;
    QString note;  // the user's label; never exported

    QStringList validate() const;
    // The tag line; `time_ms_override` replaces the stored time.
    QString to_st4(std::optional<double> time_ms_override = std::nullopt) const;
    QString describe() const;
    ojson to_dict() const;
    static std::optional<MidiCommandTag> from_dict(const ojson &d, QString *error = nullptr);
    bool operator==(const MidiCommandTag &) const = default;
};

// The command, or an error text for the user.
Result<MidiCommand> parse_command(const QString &text);
QString normalize_sysex(const QString &hex_text);
// Digit groups of a tag timestamp; `fraction` may be empty.
qint64 parse_timestamp_ms(const QString &minutes, const QString &seconds,
                          const QString &fraction = {});
QString format_timestamp(double ms);
// The tag; nothing when the line is not a tag at all; an error text for a
// tag line that does not parse.
Result<std::optional<MidiCommandTag>> parse_tag_line(const QString &line);

struct ExtractedMidiTags {
    std::vector<MidiCommandTag> tags;
    QStringList errors;
};
ExtractedMidiTags extract_midi_tags(const QString &text);

using MsMap = std::function<double(double)>;
using MsPredicate = std::function<bool(double)>;
// Tag lines of an export: load, play and stop tags first, then the time tags
// by time, relocated onto the cut timeline, the pre-roll and the time map.
QStringList export_tag_lines(const std::vector<MidiCommandTag> &tags,
                             const MsMap &time_map = {}, qint64 negative_padding_ms = 0,
                             const MsMap &cut_map = {}, const MsPredicate &drop_window = {});

} // namespace qv
