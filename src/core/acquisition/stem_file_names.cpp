/*
 * Turns names from outside into file names for stems and describes the stems for the stems-found
 * hook. The cleaning, numbering and describing functions all find the extension through
 * stem_extension_dot(), so they agree on where a name splits.
 */
#include "core/acquisition/stem_file_names.h"

#include "core/model/track_role.h"
#include "core/store/role_detector.h"

#include <QRegularExpression>
#include <QStringList>

namespace qv {

namespace {

const QStringList AUDIO_EXTS{".aif", ".aiff", ".flac", ".m4a", ".mp3", ".ogg", ".opus", ".wav"};

// Cuts `text` to at most `bytes` UTF-8 bytes without splitting a character.
QString cap_utf8(QString text, int bytes) {
    while (!text.isEmpty() && text.toUtf8().size() > bytes) {
        text.chop(1);
        // A character outside the basic plane takes two UTF-16 units; once its second half is cut,
        // the first must go too or an invalid half would remain.
        if (!text.isEmpty() && text.back().isHighSurrogate()) text.chop(1);
    }
    return text;
}

} // namespace

bool is_device_name(const QString &name) {
    // The name must end or go on with a dot after the reserved word: "CON.wav" matches,
    // "console.wav" does not.
    static const QRegularExpression reserved(QStringLiteral("^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\\..*)?$"),
                                             QRegularExpression::CaseInsensitiveOption);
    return reserved.match(name).hasMatch();
}

int stem_extension_dot(const QString &name) {
    int lead = 0;
    while (lead < name.size() && name[lead] == QLatin1Char('.')) ++lead;
    // "Bass.wav" gives 4; ".hidden" has one leading dot and its last dot at 0, so it gives -1.
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot >= lead && lead < name.size() ? dot : -1;
}

QString stem_base_name(const QString &name) {
    const int dot = stem_extension_dot(name);
    return dot < 0 ? name : name.left(dot);
}

QString safe_stem_file_name(QString name, int index, const QString &fallback_ext) {
    for (QChar c : QStringLiteral("<>:\"/\\|?*")) name.replace(c, QLatin1Char('_'));
    static const QRegularExpression control(QStringLiteral("[\\x00-\\x1f\\x7f]"));
    name.remove(control);
    while (name.startsWith(QLatin1Char('.')) || name.startsWith(QLatin1Char(' '))) name.remove(0, 1);
    name = name.trimmed();

    const int dot = stem_extension_dot(name);
    QString stem = dot < 0 ? name : name.left(dot);
    QString ext = dot < 0 ? QString() : name.mid(dot);
    // Whatever follows the last dot counts as the ending: "Vox 1.2" splits into "Vox 1" and ".2",
    // and with ".mp3" as fallback becomes "Vox 1.mp3".
    if (!AUDIO_EXTS.contains(ext.toLower())) ext = fallback_ext;
    while (stem.endsWith(QLatin1Char('.')) || stem.endsWith(QLatin1Char(' '))) stem.chop(1);
    if (stem.isEmpty()) stem = QStringLiteral("Track %1").arg(index + 1);
    if (is_device_name(stem)) stem.prepend(QLatin1Char('_'));
    // The ending is never cut: with ".wav" the stem may take 200 - 4 = 196 bytes. The cut can
    // leave a blank at the end, hence the second trim.
    stem = cap_utf8(stem, MAX_STEM_NAME_BYTES - int(ext.toUtf8().size())).trimmed();
    return stem + ext;
}

QString unique_stem_name(const QString &name, const QSet<QString> &used_lower) {
    if (!used_lower.contains(name.toLower())) return name;
    const int dot = stem_extension_dot(name);
    const QString stem = dot < 0 ? name : name.left(dot);
    const QString ext = dot < 0 ? QString() : name.mid(dot);
    // Numbering starts at 2 because the plain name counts as the first. The set is not changed
    // here, so the caller must add the result before asking for the next name.
    for (int n = 2;; ++n) {
        const QString candidate = QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(ext);
        if (!used_lower.contains(candidate.toLower())) return candidate;
    }
}

std::map<std::string, std::string> stem_record(int index, const QString &name) {
    const QString base = stem_base_name(name);
    const auto [role, bus] = RoleDetector::detect_role(base);
    return {{"index", std::to_string(index)},
            {"name", base.toStdString()},
            {"role", role_value(role).toStdString()},
            {"bus_id", std::to_string(bus)}};
}

} // namespace qv
