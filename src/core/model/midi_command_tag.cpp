/*
 * Reads, checks, writes and describes MIDI command tags, in both their text form and their JSON
 * form. A tag line is split into a trigger and comma-separated commands, each parsed on its own,
 * and the to_st4 methods build the line again. Parsing and loading accept numbers outside the MIDI
 * ranges; validate is the separate step that reports them, and neither saving nor exporting calls
 * it. The export puts enabled tags in firing groups and moves timed ones onto the exported
 * timeline before formatting them.
 */
#include "core/model/midi_command_tag.h"

#include "core/util/checked.h"
#include "core/util/rounding.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>

namespace qv {
namespace {

constexpr auto kCi = QRegularExpression::CaseInsensitiveOption;

QString strip_whitespace(const QString &s) {
    QString out;
    out.reserve(s.size());
    for (QChar c : s)
        if (!c.isSpace()) out += c;
    return out;
}

// True for empty text as well, so callers test for that first.
bool is_hex(const QString &s) {
    for (QChar c : s) {
        const char16_t u = c.unicode();
        const bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
        if (!hex) return false;
    }
    return true;
}

QString quoted(const QString &s) { return "'" + s + "'"; }

// True with an empty `out` means the key is missing or null; false means the value did not
// convert. The reset matters because callers reuse one variable for several keys, and an earlier
// value would otherwise pass for the next.
bool read_int(const ojson &d, const char *key, std::optional<qint64> &out, QString *error) {
    out.reset();
    auto it = d.find(key);
    if (it == d.end() || it->is_null()) return true;
    out = json_as_int(*it);
    if (!out) {
        if (error) *error = QStringLiteral("invalid integer for '%1': %2")
                                .arg(key, QString::fromStdString(it->dump()));
        return false;
    }
    return true;
}

QString capitalized(const QString &s) {
    if (s.isEmpty()) return s;
    return s.left(1).toUpper() + s.mid(1).toLower();
}

} // namespace

// ---- commands -----------------------------------------------------------------

QString normalize_sysex(const QString &hex_text) {
    // Any white space may separate the hex digits, not only spaces.
    const QString compact = strip_whitespace(hex_text);
    // Text that is not whole hex bytes is kept, trimmed and in upper case, so that validate can
    // still report it. Good text is regrouped: "f043f7" becomes "F0 43 F7".
    if (compact.isEmpty() || compact.size() % 2 != 0 || !is_hex(compact))
        return hex_text.trimmed().toUpper();
    QStringList bytes;
    for (qsizetype i = 0; i < compact.size(); i += 2) bytes << compact.mid(i, 2).toUpper();
    return bytes.join(' ');
}

// Each pattern is anchored at both ends, so the whole text has to be one command. The patterns
// limit the number of digits but not the range: "PC200@1" parses with data1 200 and is reported by
// validate. At most three digits also means that toInt cannot overflow.
Result<MidiCommand> parse_command(const QString &text) {
    static const QRegularExpression transport(R"(^(START|STOP|CONTINUE)$)", kCi);
    static const QRegularExpression song_select(R"(^SS\s*([0-9]{1,3})$)", kCi);
    static const QRegularExpression sysex(R"(^SX\s*([0-9A-F][0-9A-F\s]*)$)", kCi);
    static const QRegularExpression pc(
        R"(^PC\s*([0-9]{1,3})(?:\.([0-9]{1,3}))?\s*@\s*([0-9]{1,2})$)", kCi);
    static const QRegularExpression cc(
        R"(^CC\s*([0-9]{1,3})\.([0-9]{1,3})\s*@\s*([0-9]{1,2})$)", kCi);
    static const QRegularExpression note(
        R"(^N\s*([0-9]{1,3})(?:\.([0-9]{1,3}))?\s*@\s*([0-9]{1,2})$)", kCi);

    const QString t = text.trimmed();
    if (t.isEmpty()) return fail(QStringLiteral("empty MIDI command"));

    MidiCommand cmd;
    QRegularExpressionMatch m;
    if ((m = transport.match(t)).hasMatch()) {
        cmd.kind = m.captured(1).toUpper();
        return cmd;
    }
    if ((m = song_select.match(t)).hasMatch()) {
        cmd.kind = KIND_SONG_SELECT;
        cmd.data1 = m.captured(1).toInt();
        return cmd;
    }
    if ((m = sysex.match(t)).hasMatch()) {
        cmd.kind = KIND_SYSEX;
        cmd.sysex = normalize_sysex(m.captured(1));
        return cmd;
    }
    const std::pair<const QRegularExpression *, QString> channel_forms[] = {
        {&pc, KIND_PC}, {&cc, KIND_CC}, {&note, KIND_NOTE}};
    for (const auto &[re, kind] : channel_forms) {
        if ((m = re->match(t)).hasMatch()) {
            cmd.kind = kind;
            cmd.data1 = m.captured(1).toInt();
            // An omitted second value stays absent instead of becoming 0, so "PC5@1" is not
            // written back as "PC5.0@1".
            if (m.hasCaptured(2) && !m.captured(2).isEmpty()) cmd.data2 = m.captured(2).toInt();
            cmd.channel = m.captured(3).toInt();
            return cmd;
        }
    }
    return fail("unrecognized MIDI command: " + quoted(text));
}

// An empty list means the command is valid. An unknown kind returns at once because the later
// checks depend on the kind, and transport commands return early because they carry no values.
QStringList MidiCommand::validate() const {
    if (!COMMAND_KINDS.contains(kind)) return {"Unknown command kind " + quoted(kind)};
    if (TRANSPORT_KINDS.contains(kind)) return {};
    QStringList errors;
    if (kind == KIND_SYSEX) {
        QString error;
        const auto message = sysex_bytes(&error);
        if (!message) return {error};
        // The cast is needed because char may be signed, and 0xF0 would then compare as a negative
        // number. sysex_bytes refuses empty text, so the first and last byte exist.
        const auto byte = [&](qsizetype i) { return static_cast<uint8_t>(message->at(i)); };
        if (byte(0) != 0xF0) errors << QStringLiteral("SysEx must start with F0");
        if (byte(message->size() - 1) != 0xF7) errors << QStringLiteral("SysEx must end with F7");
        // Looks at the bytes strictly between the first and the last and reports once, however
        // many have the high bit set: "F0 43 80 81 F7" gives one error.
        for (qsizetype i = 1; i + 1 < message->size(); ++i) {
            if (byte(i) & 0x80) {
                errors << QStringLiteral("SysEx data bytes between F0/F7 must be 00-7F");
                break;
            }
        }
        return errors;
    }
    if (data1 < 0 || data1 > 127)
        errors << QStringLiteral("%1: first value %2 out of range 0-127").arg(kind).arg(data1);
    if (data2 && (*data2 < 0 || *data2 > 127))
        errors << QStringLiteral("%1: second value %2 out of range 0-127").arg(kind).arg(*data2);
    // PC and N may omit the second value; CC may not.
    if (kind == KIND_CC && !data2)
        errors << QStringLiteral("CC requires a value (CC<controller>.<value>@<channel>)");
    if (CHANNEL_KINDS.contains(kind) && (channel < 1 || channel > 16))
        errors << QStringLiteral("%1: channel %2 out of range 1-16").arg(kind).arg(channel);
    return errors;
}

std::optional<QByteArray> MidiCommand::sysex_bytes(QString *error) const {
    const QString compact = strip_whitespace(sysex);
    QString why;
    if (compact.isEmpty())
        why = QStringLiteral("SysEx is empty");
    else if (compact.size() % 2 != 0)
        why = QStringLiteral("SysEx must be whole hex bytes (even number of hex digits)");
    else if (!is_hex(compact))
        why = QStringLiteral("SysEx contains non-hex characters");
    if (!why.isEmpty()) {
        if (error) *error = why;
        return std::nullopt;
    }
    // fromHex skips characters that are not hex digits instead of failing, so the checks above
    // have to come first or bad text would yield altered bytes.
    return QByteArray::fromHex(compact.toLatin1());
}

// Writes the values as they stand, without range checks. Kinds not handled earlier share the last
// form, with the second value only if present: "N60.100@2" or "N60@2".
QString MidiCommand::to_st4() const {
    if (TRANSPORT_KINDS.contains(kind)) return kind;
    if (kind == KIND_SONG_SELECT) return "SS" + QString::number(data1);
    if (kind == KIND_SYSEX) {
        QString s = "SX " + sysex;
        while (!s.isEmpty() && s.back().isSpace()) s.chop(1);
        return s;
    }
    // The CC pattern of parse_command demands a second value, so a missing one is written as 0 to
    // keep the line readable.
    if (kind == KIND_CC)
        return QStringLiteral("CC%1.%2@%3").arg(data1).arg(data2.value_or(0)).arg(channel);
    QString s = kind + QString::number(data1);
    if (data2) s += "." + QString::number(*data2);
    return s + "@" + QString::number(channel);
}

QString MidiCommand::describe() const {
    if (kind == KIND_PC) {
        if (data2) return QStringLiteral("Program %1 bank %2 ch%3").arg(data1).arg(*data2).arg(channel);
        return QStringLiteral("Program %1 ch%2").arg(data1).arg(channel);
    }
    if (kind == KIND_CC)
        return QStringLiteral("CC %1 = %2 ch%3").arg(data1).arg(data2.value_or(0)).arg(channel);
    if (kind == KIND_NOTE) {
        // A note without a velocity is described with 127. Velocity 0 is marked as off because
        // MIDI treats such a note-on as a note-off.
        const int vel = data2.value_or(127);
        QString s = QStringLiteral("Note %1 vel %2 ch%3").arg(data1).arg(vel).arg(channel);
        if (vel == 0) s += " (off)";
        return s;
    }
    if (kind == KIND_SYSEX) return "SysEx " + sysex;
    if (kind == KIND_SONG_SELECT) return QStringLiteral("Song Select %1").arg(data1);
    return capitalized(kind);
}

ojson MidiCommand::to_dict() const {
    ojson d = ojson::object();
    d["kind"] = to_json(kind);
    d["data1"] = data1;
    if (data2) d["data2"] = *data2;
    if (CHANNEL_KINDS.contains(kind)) d["channel"] = channel;
    if (!sysex.isEmpty()) d["sysex"] = to_json(sysex);
    return d;
}

// Checks that numbers convert, not that they are in range. Saturating keeps a huge value out of
// range for validate to find, where a plain narrowing of 4294967301 would typically wrap to a
// plausible 5.
std::optional<MidiCommand> MidiCommand::from_dict(const ojson &d, QString *error) {
    if (!d.is_object()) {
        if (error) *error = QStringLiteral("MIDI command is not an object");
        return std::nullopt;
    }
    MidiCommand c;
    c.kind = json_str(d, "kind", KIND_PC).toUpper();
    std::optional<qint64> v;
    if (!read_int(d, "data1", v, error)) return std::nullopt;
    c.data1 = saturate_cast<int>(v.value_or(0));
    if (!read_int(d, "data2", v, error)) return std::nullopt;
    if (v) c.data2 = saturate_cast<int>(*v);
    if (!read_int(d, "channel", v, error)) return std::nullopt;
    // Missing, null and 0 all become channel 1; other values are kept for validate to judge.
    c.channel = (v && *v != 0) ? saturate_cast<int>(*v) : 1;
    c.sysex = json_str(d, "sysex");
    return c;
}

// ---- tags ---------------------------------------------------------------------

qint64 parse_timestamp_ms(const QString &minutes, const QString &seconds, const QString &fraction) {
    // Minutes take any number of digits: too many for a number saturates.
    bool ok = false;
    qint64 m = minutes.toLongLong(&ok);
    // Empty minutes count as 0; only nonempty text that fails to convert takes the maximum, and
    // the saturating arithmetic below keeps it from overflowing.
    if (!ok && !minutes.isEmpty()) m = std::numeric_limits<qint64>::max();
    qint64 ms = saturating_add(saturating_mul(m, 60000), saturating_mul(seconds.toLongLong(), 1000));
    // The fraction is padded on the right, so "5" means 500 ms and "05" means 50 ms. Minutes "1",
    // seconds "02" and fraction "5" give 60000 + 2000 + 500 = 62500.
    if (!fraction.isEmpty()) ms = saturating_add(ms, fraction.left(3).leftJustified(3, '0').toLongLong());
    return ms;
}

QString format_timestamp(double ms) {
    // Rounding happens before the split into fields so that it can carry over: 59999.6 becomes
    // 60000 and prints as "01:00.000". Negative and non-finite times print as zero.
    qint64 total = std::isfinite(ms) ? round_half_even_i64(ms) : 0;
    if (total < 0) total = 0;
    const qint64 minutes = total / 60000;
    const qint64 seconds = (total % 60000) / 1000;
    const qint64 millis = total % 1000;
    return QStringLiteral("%1:%2.%3")
        .arg(minutes, 2, 10, QChar('0'))
        .arg(seconds, 2, 10, QChar('0'))
        .arg(millis, 3, 10, QChar('0'));
}

// Group 1 holds play or stop, groups 2 to 4 the timestamp and group 5 the commands. "[midi@1:02.5:
// PC5@1, CC7.100@2]" gives a time tag at 62500 ms with two commands.
Result<std::optional<MidiCommandTag>> parse_tag_line(const QString &line) {
    // Minutes take any number of digits so that a timestamp written for a
    // time of 1000 minutes or more reads back.
    static const QRegularExpression tag(
        R"(^\[\s*midi(?:@\s*(?:(play|stop)|([0-9]+):([0-9]{2})(?:\.([0-9]{1,3}))?))?\s*:(.*)\]$)",
        kCi | QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = tag.match(line.trimmed());
    // A line with some other word after the @ does not match either, and so counts as ordinary
    // text without an error.
    if (!m.hasMatch()) return std::optional<MidiCommandTag>{};

    MidiCommandTag t;
    if (!m.captured(1).isEmpty()) {
        t.trigger = m.captured(1).toLower();
    } else if (!m.captured(2).isEmpty()) {
        t.trigger = TRIGGER_TIME;
        t.time_ms = parse_timestamp_ms(m.captured(2), m.captured(3), m.captured(4));
    } else {
        t.trigger = TRIGGER_LOAD;
    }
    const QString body = m.captured(5).trimmed();
    for (const QString &part : body.split(',')) {
        // Empty pieces are skipped, so a trailing comma is accepted; a body with nothing but
        // commas fails below.
        if (part.trimmed().isEmpty()) continue;
        auto cmd = parse_command(part);
        // One bad command rejects the whole tag, so a tag is never returned with some of its
        // commands left out.
        if (!cmd.ok()) return cmd.failure();
        t.commands.push_back(*cmd);
    }
    if (t.commands.empty()) return fail("MIDI tag has no commands: " + quoted(line));
    return std::optional<MidiCommandTag>{t};
}

QStringList MidiCommandTag::validate() const {
    QStringList errors;
    if (!TRIGGERS.contains(trigger)) errors << "Unknown trigger " + quoted(trigger);
    if (commands.empty()) errors << QStringLiteral("Tag has no commands");
    if (trigger == TRIGGER_TIME && time_ms < 0) errors << QStringLiteral("Timestamp must be >= 0");
    // Messages of the commands are added without their position in the tag.
    for (const auto &c : commands) errors << c.validate();
    return errors;
}

QString MidiCommandTag::to_st4(std::optional<double> time_ms_override) const {
    QStringList parts;
    for (const auto &c : commands) parts << c.to_st4();
    const QString body = parts.join(", ");
    if (trigger == TRIGGER_LOAD) return "[midi: " + body + "]";
    if (trigger == TRIGGER_PLAY || trigger == TRIGGER_STOP)
        return "[midi@" + trigger + ": " + body + "]";
    // The override is used only here, so load, play and stop tags ignore it. It stays a double so
    // that a relocated time is rounded just once, in format_timestamp.
    const double t = time_ms_override.value_or(static_cast<double>(time_ms));
    return "[midi@" + format_timestamp(t) + ": " + body + "]";
}

QString MidiCommandTag::describe() const {
    if (commands.empty()) return QStringLiteral("(no commands)");
    QStringList parts;
    for (const auto &c : commands) parts << c.describe();
    return parts.join("; ");
}

ojson MidiCommandTag::to_dict() const {
    ojson d = ojson::object();
    d["trigger"] = to_json(trigger);
    ojson list = ojson::array();
    for (const auto &c : commands) list.push_back(c.to_dict());
    d["commands"] = std::move(list);
    // The time is saved for time tags only; enabled and note are saved only when they differ from
    // the defaults that from_dict fills in.
    if (trigger == TRIGGER_TIME) d["time_ms"] = time_ms;
    if (!enabled) d["enabled"] = false;
    if (!note.isEmpty()) d["note"] = to_json(note);
    return d;
}

// A command that fails to load fails the whole tag. A missing or non-array command list gives a
// tag without commands, and an unknown trigger is kept; validate reports both.
std::optional<MidiCommandTag> MidiCommandTag::from_dict(const ojson &d, QString *error) {
    if (!d.is_object()) {
        if (error) *error = QStringLiteral("MIDI tag is not an object");
        return std::nullopt;
    }
    MidiCommandTag t;
    t.trigger = json_str(d, "trigger", TRIGGER_TIME);
    std::optional<qint64> v;
    if (!read_int(d, "time_ms", v, error)) return std::nullopt;
    t.time_ms = v.value_or(0);
    auto it = d.find("commands");
    if (it != d.end() && it->is_array()) {
        for (const auto &c : *it) {
            auto cmd = MidiCommand::from_dict(c, error);
            if (!cmd) return std::nullopt;
            t.commands.push_back(*cmd);
        }
    }
    t.enabled = json_bool(d, "enabled", true);
    t.note = json_str(d, "note");
    return t;
}

ExtractedMidiTags extract_midi_tags(const QString &text) {
    // The pair \r\n is listed first so that it counts as one break.
    static const QRegularExpression line_break(
        QStringLiteral("\r\n|[\n\r\v\f\x1c\x1d\x1e\u0085\u2028\u2029]"));
    ExtractedMidiTags out;
    for (const QString &line : text.split(line_break)) {
        // Three outcomes: an error is collected and reading goes on, a tag is kept, and an
        // ordinary line is passed over.
        auto r = parse_tag_line(line);
        if (!r.ok())
            out.errors << r.error();
        else if (*r)
            out.tags.push_back(**r);
    }
    return out;
}

QStringList export_tag_lines(const std::vector<MidiCommandTag> &tags, const MsMap &time_map,
                             qint64 negative_padding_ms, const MsMap &cut_map,
                             const MsPredicate &drop_window) {
    QStringList lines;
    // The outer loop runs over the triggers, which groups the lines by trigger while tags of one
    // group keep their list order. Disabled tags are left out here and below.
    for (const QString &trigger : {TRIGGER_LOAD, TRIGGER_PLAY, TRIGGER_STOP})
        for (const auto &t : tags)
            if (t.enabled && t.trigger == trigger) lines << t.to_st4();

    // Pointers into `tags` let the sort leave the caller's list untouched.
    std::vector<const MidiCommandTag *> timed;
    for (const auto &t : tags)
        if (t.enabled && t.trigger == TRIGGER_TIME) timed.push_back(&t);
    // The sort uses the stored times, and being stable it keeps tags of equal time in list order.
    std::stable_sort(timed.begin(), timed.end(),
                     [](const auto *a, const auto *b) { return a->time_ms < b->time_ms; });
    for (const auto *t : timed) {
        const double stored = static_cast<double>(t->time_ms);
        // The window is tested against the stored time, before any shift; an empty function drops
        // nothing.
        if (drop_window && drop_window(stored)) continue;
        // The order matters: the cut map takes the stored time, and the time map takes the cut
        // time with the padding added. If a cut moves 10000 to 8000 and the padding is 500, the
        // time map receives 8500.
        double ms = (cut_map ? cut_map(stored) : stored) + static_cast<double>(negative_padding_ms);
        if (time_map) ms = time_map(ms);
        lines << t->to_st4(std::max(0.0, ms));
    }
    return lines;
}

} // namespace qv
