/*
 * Turns the design tokens into values that widgets can use and registers the brand fonts under
 * prefixed names. load_brand_fonts passes the assets font folder to load_brand_fonts_from, which
 * reads each file, has with_bundled_family_name rebuild its name table in memory and hands the
 * resulting bytes to QFontDatabase, so the files on disk stay as they are. g_fonts_loaded carries
 * the outcome between calls; it is a plain bool, so loading belongs on one thread. The colour and
 * label helpers keep no state.
 */
#include "gui/theme/theme.h"

#include "core/app/app_paths.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcTheme, "theme")

namespace qv {

// Only red, green and blue are taken from the text, so an alpha already in it is replaced by
// opacity. "#6366F1" gives channels 99, 102 and 241.
QString Colors::alpha(const QString &colour, double opacity) {
    const QColor c(colour);
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(QString::fromStdString(brand::format_opacity(opacity)));
}

// The match is exact and case-sensitive: "Drums" finds its entry, "drums" gets the default.
QString role_color(const QString &role) {
    for (const auto &[name, colour] : ROLE_COLORS) {
        if (role == QLatin1String(name)) return QString::fromLatin1(colour);
    }
    return QString::fromLatin1(Colors::DEFAULT_ROLE_COLOR);
}

QString track_color(int index) {
    const int n = static_cast<int>(TRACK_COLORS.size());
    // In C++ the remainder keeps the sign of index, so n is added and the remainder taken again.
    // Index -1 gives -1, then 7: the last colour.
    return QString::fromLatin1(TRACK_COLORS[static_cast<size_t>(((index % n) + n) % n)]);
}

QStringList Fonts::families(const char *family_list) {
    QStringList out;
    for (const QString &part : QString::fromLatin1(family_list).split(QLatin1Char(','))) {
        const QString name = part.trimmed();
        if (!name.isEmpty()) out << name;
    }
    return out;
}

QString fonts_dir() { return QDir(get_assets_dir()).filePath(QStringLiteral("fonts")); }

namespace {
bool g_fonts_loaded = false;

// Font files are big-endian. The uchar casts stop bytes above 0x7F from being sign-extended, and
// callers must have checked that the bytes exist.
quint16 get16(const QByteArray &d, qsizetype at) { return quint16(uchar(d[at]) << 8 | uchar(d[at + 1])); }
quint32 get32(const QByteArray &d, qsizetype at) { return quint32(get16(d, at)) << 16 | get16(d, at + 2); }
void put32(QByteArray &d, qsizetype at, quint32 v) {
    for (int i = 0; i < 4; ++i) d[at + i] = char(v >> (24 - 8 * i));
}
void append16(QByteArray &d, quint16 v) {
    d.append(char(v >> 8));
    d.append(char(v));
}
// The outer remainder keeps an aligned size unchanged: 10 bytes gain 2, 12 gain none.
void pad4(QByteArray &d) { d.append((4 - d.size() % 4) % 4, '\0'); }

// Family (1), full name (4), PostScript name (6), typographic family (16) and
// WWS family (21): every name a font database may list the face under.
bool names_family(quint16 name_id) { return name_id == 1 || name_id == 4 || name_id == 6 || name_id == 16 || name_id == 21; }

// The prefix in the record's encoding: Macintosh Roman is ASCII-compatible,
// the Unicode and Windows platforms store UTF-16BE. PostScript names have no spaces.
QByteArray encoded_prefix(quint16 platform, quint16 name_id) {
    QString prefix = QString::fromLatin1(Fonts::BUNDLED_PREFIX);
    if (name_id == 6) prefix.remove(QLatin1Char(' '));
    if (platform == 1) return prefix.toLatin1();
    QByteArray out;
    for (const QChar c : prefix) append16(out, c.unicode());
    return out;
}
} // namespace

namespace detail {

Result<QByteArray> with_bundled_family_name(const QByteArray &data) {
    const auto bad = [] { return fail(QStringLiteral("not a font file")); };
    if (data.size() < 12) return bad();
    const quint32 version = get32(data, 0);
    // A font collection starts with another tag and is refused here, so the code below handles a
    // single table directory.
    if (version != 0x00010000 && version != 0x4F54544F /* OTTO */ && version != 0x74727565 /* true */) return bad();
    const int tables = get16(data, 4);
    if (12 + 16 * qsizetype(tables) > data.size()) return bad();
    qsizetype record = -1;
    for (int i = 0; i < tables; ++i)
        if (data.mid(12 + 16 * i, 4) == "name") record = 12 + 16 * i;
    if (record < 0) return bad();
    const quint32 offset = get32(data, record + 8), length = get32(data, record + 12);
    // Six bytes cover the three header fields read next. Comparing length with the space left
    // after offset avoids a 32-bit sum that could wrap round.
    if (length < 6 || offset > quint64(data.size()) || length > quint64(data.size()) - offset) return bad();
    const QByteArray name = data.mid(offset, length);
    const quint16 format = get16(name, 0), count = get16(name, 2), storage = get16(name, 4);
    const qsizetype records_end = 6 + 12 * qsizetype(count);
    if (records_end + (format == 1 ? 2 : 0) > name.size()) return bad();
    const quint16 lang_tags = format == 1 ? get16(name, records_end) : 0;
    // Format 1 adds a tag count and four bytes per language tag after the name records. Three
    // records in format 0 give 6 + 36 = 42 bytes.
    const qsizetype header_size = records_end + (format == 1 ? 2 + 4 * qsizetype(lang_tags) : 0);
    if (header_size > name.size()) return bad();

    // The same records over fresh string storage.
    QByteArray header, strings;
    append16(header, format);
    append16(header, count);
    append16(header, quint16(header_size));
    // Appends one string and writes its new length and offset to header, so calls must follow the
    // record order. Strings that shared storage in the source get separate copies, since their
    // prefixes may differ.
    const auto copy_string = [&](quint16 len, quint16 at, const QByteArray &prefix) {
        if (qsizetype(storage) + at + len > name.size()) return false;
        const QByteArray text = prefix + name.mid(storage + at, len);
        // Lengths and offsets are 16-bit fields; this limit keeps both casts below from
        // truncating.
        if (strings.size() + text.size() > 0xFFFF) return false;
        append16(header, quint16(text.size()));
        append16(header, quint16(strings.size()));
        strings += text;
        return true;
    };
    for (int i = 0; i < count; ++i) {
        const qsizetype at = 6 + 12 * i;
        const quint16 platform = get16(name, at), name_id = get16(name, at + 6);
        // These eight bytes identify the record and stay unchanged; copy_string adds the last four
        // of its twelve.
        header += name.mid(at, 8);
        const bool renamed = names_family(name_id) && (platform == 0 || platform == 1 || platform == 3);
        if (!copy_string(get16(name, at + 8), get16(name, at + 10), renamed ? encoded_prefix(platform, name_id) : QByteArray()))
            return bad();
    }
    if (format == 1) {
        append16(header, lang_tags);
        for (int i = 0; i < lang_tags; ++i) {
            const qsizetype at = records_end + 2 + 4 * i;
            if (!copy_string(get16(name, at), get16(name, at + 2), {})) return bad();
        }
    }

    // The new table goes at the end; its directory entry points there.
    QByteArray table = header + strings;
    // The directory stores the length without padding, so it is taken before pad4. The checksum
    // loop needs the padding, as it reads whole 32-bit words and wraps on overflow.
    const quint32 table_length = quint32(table.size());
    pad4(table);
    quint32 sum = 0;
    for (qsizetype i = 0; i < table.size(); i += 4) sum += get32(table, i);
    QByteArray out = data;
    // Padding first puts the new table on a four-byte boundary. Growing the file only at its end
    // keeps the offsets of the other tables valid.
    pad4(out);
    put32(out, record + 4, sum);
    put32(out, record + 8, quint32(out.size()));
    put32(out, record + 12, table_length);
    return out + table;
}


bool load_brand_fonts_from(const QString &dir) {
    // After a success dir is no longer looked at, even if it differs from the earlier one.
    if (g_fonts_loaded) return true;
    if (!QFileInfo(dir).isDir()) {
        qCWarning(lcTheme, "Brand fonts directory missing (%s); using system fallbacks",
                  qUtf8Printable(dir));
        return false;
    }
    bool any = false;
    for (const char *file : BRAND_FONT_FILES) {
        const QString path = QDir(dir).filePath(QString::fromLatin1(file));
        if (!QFileInfo(path).isFile()) {
            qCWarning(lcTheme, "Brand font missing: %s", qUtf8Printable(path));
            continue;
        }
        QFile font_file(path);
        // A file that cannot be opened becomes a failed Result, so read, rename and registration
        // failures share the branch below.
        const Result<QByteArray> renamed = font_file.open(QIODevice::ReadOnly)
                                               ? with_bundled_family_name(font_file.readAll())
                                               : Result<QByteArray>(fail(font_file.errorString()));
        if (!renamed || QFontDatabase::addApplicationFontFromData(*renamed) == -1) {
            qCWarning(lcTheme, "Failed to register font: %s", qUtf8Printable(path));
            continue;
        }
        any = true;
    }
    // One registered font is enough to stop later attempts, so files that failed beside it are not
    // retried.
    g_fonts_loaded = any;
    return any;
}

// Clears only the flag; fonts already handed to QFontDatabase stay registered.
void reset_brand_fonts_for_tests() { g_fonts_loaded = false; }

} // namespace detail

bool load_brand_fonts() { return detail::load_brand_fonts_from(fonts_dir()); }

// A weight of zero or less leaves font-weight out, so the label keeps the weight it gets
// elsewhere.
QString label_style(const QString &colour, int px, int weight) {
    QString s = QStringLiteral("background: transparent; border: none; color: %1; font-size: %2px;").arg(colour).arg(px);
    if (weight > 0) s += QStringLiteral(" font-weight: %1;").arg(weight);
    return s;
}

} // namespace qv
