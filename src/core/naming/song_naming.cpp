/*
 * Works out a song's title and artist and builds its project and folder names. One route is plain
 * text work: guess_from_names takes what the stem files share, falls back on the folder and then
 * on the first file, removes noise and splits the rest in two. The other, llm_guess, sends the
 * same kind of names to a language model through a replaceable backend and gives nullopt when no
 * usable title comes back. The remaining functions turn a settled title and artist into name
 * strings or JSON fields.
 */
#include "core/naming/song_naming.h"

#include "core/net/llm_client.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcNaming, "song_naming")

namespace qv {

namespace {

const QString SEP = QStringLiteral(" - ");
const QString ALT_SEP = QStringLiteral(" \u2013 ");  // space, en dash, space

// Unicode properties let \b see accented and non-Latin letters as part of a word, so a noise word
// is not found inside a longer one.
QRegularExpression rx(const QString &pattern) {
    return QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption |
                                           QRegularExpression::UseUnicodePropertiesOption);
}

const QString NOISE_WORDS = QStringLiteral(
    R"((?:custom\s+backing\s+track|backing\s+track|stems?|multitrack|instrumental|karaoke|acappella|a\s*cappella))");

// Noise words count only inside brackets, apart from the two "backing track" phrases, so a bare
// "Instrumental" in a title stays. The cuts run in order because one can expose the next: "Blue
// Sky (Stems) [mp3]" loses "(Stems)", then the format name at the end, then the spare spaces, and
// gives "Blue Sky".
QString clean_noise(const QString &text) {
    if (text.isEmpty()) return {};
    static const QRegularExpression bracket =
        rx(QStringLiteral(R"([\(\[\{][^\)\]\}]*\b)") + NOISE_WORDS + QStringLiteral(R"(\b[^\)\]\}]*[\)\]\}])"));
    static const QRegularExpression phrase = rx(R"(\b(?:custom\s+backing\s+track|backing\s+track)\b)");
    // Tied to the end of the text, so a format name in the middle of a title is kept.
    static const QRegularExpression format =
        rx(R"([\(\[]?\b(?:mp3|wav|flac|aif|aiff|m4a|ogg|opus)\b[\)\]]?\s*$)");
    static const QRegularExpression empty_brackets = rx(R"([\(\[\{]\s*[\)\]\}])");
    static const QRegularExpression spaces = rx(R"(\s+)");
    QString s = text;
    s.replace(bracket, QStringLiteral(" "));
    s.replace(phrase, QStringLiteral(" "));
    s.replace(format, QStringLiteral(" "));
    s.replace(empty_brackets, QStringLiteral(" "));
    s.replace(spaces, QStringLiteral(" "));
    return s.trimmed().remove(QRegularExpression(QStringLiteral("^[ \\-_\u2013]+|[ \\-_\u2013]+$")));
}

// Counts ASCII letters and digits only and wants at least two. A name written wholly in another
// script is therefore weak at any length, and guess_from_names moves on to its next source.
bool is_weak(const QString &candidate) {
    int n = 0;
    for (QChar c : candidate)
        if (c.unicode() < 128 && c.isLetterOrNumber()) ++n;
    return n < 2;
}

} // namespace

const QStringList &audio_name_exts() {
    static const QStringList e{".aif", ".aiff", ".flac", ".m4a", ".mp3", ".ogg", ".opus", ".wav"};
    return e;
}

// Cuts known audio extensions only, so "Song v1.2" keeps its ".2". The dot must come after the
// first character that is not a dot; ".mp3" is thus a name without an extension and stays whole.
QString strip_extension(const QString &name) {
    int first_non_dot = 0;
    while (first_non_dot < name.size() && name[first_non_dot] == '.') ++first_non_dot;
    const int dot = name.lastIndexOf('.');
    if (dot > first_non_dot && audio_name_exts().contains(name.mid(dot).toLower())) return name.left(dot);
    return name;
}

// Compares the whole name, trimmed and in lower case: "Mix" is generic, "Summer Mix" is not.
bool is_generic_container(const QString &name) {
    static const QSet<QString> generic{
        "audio", "backing", "backing track", "backing tracks", "bounce", "bounces", "export",
        "exports", "files", "instruments", "master", "masters", "mix", "mixes", "mp3", "mp3s",
        "multitrack", "multitracks", "music", "parts", "song", "songs", "stem", "stems", "track",
        "tracks", "wav", "wavs"};
    return generic.contains(name.trimmed().toLower());
}

// Finds the longest start shared by the names, case-sensitively and with extensions removed, then
// backs up to a word boundary. Empty names are skipped; a single name is returned whole, with any
// instrument word still in it.
QString common_name_prefix(const QStringList &file_names) {
    QStringList names;
    for (const QString &f : file_names) {
        if (f.isEmpty()) continue;
        const QString n = strip_extension(f).trimmed();
        if (!n.isEmpty()) names << n;
    }
    if (names.isEmpty()) return {};
    if (names.size() == 1) return names.first();
    QString prefix = names.first();
    for (const QString &n : names) {
        int i = 0;
        while (i < prefix.size() && i < n.size() && prefix[i] == n[i]) ++i;
        prefix.truncate(i);
    }
    if (prefix.isEmpty()) return {};
    if (prefix.back().isLetterOrNumber()) {
        // Two names may share the first letters of different words. "Blue Sky - Bass" and "Blue
        // Sky - Backing" share "Blue Sky - Ba"; as "s" and "c" go on with the word, the prefix is
        // cut at its last separator, index 10, and the edge trimming below leaves "Blue Sky".
        bool mid_word = false;
        for (const QString &n : names)
            if (n.size() > prefix.size() && n[prefix.size()].isLetterOrNumber()) mid_word = true;
        if (mid_word) {
            int cut = -1;
            for (QChar c : {QChar(' '), QChar('-'), QChar('_'), QChar('('), QChar('[')})
                cut = std::max(cut, static_cast<int>(prefix.lastIndexOf(c)));
            // With no separator (-1), or only one at index 0, a cut would leave nothing, so the
            // partial word is kept.
            if (cut > 0) prefix.truncate(cut);
        }
    }
    static const QRegularExpression edges(QStringLiteral("^[ \\-_(\\[\u2013]+|[ \\-_(\\[\u2013]+$"));
    return prefix.remove(edges);
}

// Text without a separator becomes the title, with an empty artist. The en dash form is used only
// when no " - " is present. Any order other than ORDER_ARTIST_TITLE is read as title first.
TitleArtist split_title_artist(const QString &text, const QString &order) {
    QString t = text.trimmed();
    if (t.isEmpty()) return {};
    if (!t.contains(SEP) && t.contains(ALT_SEP)) t.replace(ALT_SEP, SEP);
    if (!t.contains(SEP)) return {t, QString()};
    if (order == ORDER_ARTIST_TITLE) {
        // The extra separators go to the title in both orders. "A - B - C" splits here at the
        // first one into artist "A" and title "B - C"; the title-first case below splits at the
        // last one into title "A - B" and artist "C".
        const int i = t.indexOf(SEP);
        return {t.mid(i + SEP.size()).trimmed(), t.left(i).trimmed()};
    }
    const int i = t.lastIndexOf(SEP);
    return {t.left(i).trimmed(), t.mid(i + SEP.size()).trimmed()};
}

// Tries the sources in turn, moving on only while the candidate is weak: the shared file prefix,
// the container if its name is not generic, then the first file.
TitleArtist guess_from_names(const QString &container, const QStringList &file_names,
                             const QString &order) {
    QStringList files;
    for (const QString &f : file_names)
        if (!f.isEmpty()) files << f;
    QString candidate = clean_noise(common_name_prefix(files));
    if (is_weak(candidate) && !container.trimmed().isEmpty() && !is_generic_container(container))
        candidate = clean_noise(strip_extension(container));
    if (is_weak(candidate) && !files.isEmpty())
        candidate = clean_noise(strip_extension(files.first()));
    // Last resort when cleaning has left nothing: the raw container name, even a generic one.
    if (candidate.isEmpty()) candidate = container.trimmed();
    return split_title_artist(candidate, order);
}

QString project_name(const QString &title, const QString &artist) {
    QString t = title.trimmed();
    if (t.isEmpty()) t = QStringLiteral("Untitled");
    const QString a = artist.trimmed();
    return a.isEmpty() ? t : t + SEP + a;
}

// Replaces characters that Windows forbids in file names, so "Song - A/B" becomes "Song - A_B".
QString folder_name(const QString &title, const QString &artist) {
    QString name = project_name(title, artist);
    for (QChar c : {'<', '>', ':', '"', '/', '\\', '|', '?', '*'}) name.replace(c, '_');
    name = name.trimmed();
    // A name Windows or POSIX cannot hold as a folder as it is: device names,
    // ".", "..", and names ending in a dot or space.
    while (name.endsWith('.') || name.endsWith(' ')) name.chop(1);
    // Tested after the trailing dots are gone, because "CON." only then reads as "CON". A device
    // name followed by an extension is matched too, and the underscore put in front makes it an
    // ordinary name.
    static const QRegularExpression reserved(
        QStringLiteral("^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\\..*)?$"),
        QRegularExpression::CaseInsensitiveOption);
    if (reserved.match(name).hasMatch()) name = QStringLiteral("_") + name;
    return name.isEmpty() ? QStringLiteral("Untitled") : name;
}

// The display names are updated only where "sanitized_info" is already an object; it is not
// created here. The short artist name receives the full artist, without shortening.
void stamp_title_artist(ojson &doc, const QString &title, const QString &artist) {
    doc["title"] = title.toStdString();
    doc["artist"] = artist.toStdString();
    if (doc.contains("sanitized_info") && doc["sanitized_info"].is_object()) {
        ojson &info = doc["sanitized_info"];
        info["title_display"] = title.toStdString();
        info["artist_display"] = artist.toStdString();
        info["artist_display_short"] = artist.toStdString();
    }
}

const ojson &llm_schema() {
    static const ojson schema = [] {
        ojson s = ojson::object();
        s["type"] = "object";
        s["properties"] = ojson::object();
        s["properties"]["title"] = {{"type", "string"}};
        s["properties"]["artist"] = {{"type", "string"}};
        // The artist is required as well, so a model that does not know it has to send an empty
        // string, as the prompt asks.
        s["required"] = ojson::array({"title", "artist"});
        s["additionalProperties"] = false;
        return s;
    }();
    return schema;
}

QString llm_guess_prompt(const QString &container, const QStringList &file_names) {
    QStringList lines{
        QStringLiteral("These are the multitrack stem files of ONE song. Infer the song's title and the performing artist."),
        QString(),
        QStringLiteral("Location: ") + (container.isEmpty() ? QStringLiteral("(unknown)") : container),
        QStringLiteral("Files:")};
    int n = 0;
    for (const QString &f : file_names) {
        if (f.isEmpty()) continue;
        // Lists at most 40 non-empty names, which bounds the prompt's length for large folders.
        if (n++ >= 40) break;
        lines << QStringLiteral("- ") + f;
    }
    lines << QString()
          << QStringLiteral("The name may be written 'Artist - Title' or 'Title - Artist'. Ignore noise such as "
                            "instrument names (Guitar, Bass, Drums\u2026), '(custom backing track)', 'Stems', and "
                            "file extensions. If the artist can't be determined, return an empty string for it. "
                            "Do not invent an artist.");
    return lines.join('\n');
}

// Returns a reference to one shared object, so assigning to its members changes what later calls
// of llm_available and llm_guess use.
LlmGuessBackend &llm_guess_backend() {
    // The active provider's configuration, read afresh at every call.
    static LlmGuessBackend backend{
        [] { return active_llm().is_ready(); },
        [](const QString &user_message, const ojson &schema, double temperature, int max_tokens,
           double timeout_s) -> Result<QString> {
            const LLMConfig cfg = active_llm();
            ChatOptions options;
            options.json_schema = schema;
            options.temperature = temperature;
            options.max_tokens = max_tokens;
            options.base_url = cfg.base_url;
            // Rounds up to whole seconds with a floor of one: 2.2 becomes 3, and 0.3 becomes 1.
            options.timeout_s = std::max(1, static_cast<int>(std::ceil(timeout_s)));
            const ojson messages = ojson::array(
                {ojson{{"role", "user"}, {"content", user_message.toStdString()}}});
            return chat_completion(cfg.api_key, cfg.model, messages, options);
        }};
    return backend;
}

bool llm_available() {
    const auto &b = llm_guess_backend();
    try {
        // Both functions must be set before ready is called, as calling an empty std::function
        // throws. An exception from ready counts as not available.
        return b.ready && b.complete && b.ready();
    } catch (...) {
        return false;
    }
}

// Gives nullopt when no backend is ready, the call fails or throws a std::exception, the reply is
// blank or not a JSON object, or the title is empty. An empty artist is accepted.
std::optional<TitleArtist> llm_guess(const QString &container, const QStringList &file_names,
                                     double timeout_s) {
    if (!llm_available()) return std::nullopt;
    Result<QString> reply = QString();
    try {
        reply = llm_guess_backend().complete(llm_guess_prompt(container, file_names), llm_schema(),
                                             0.0, 200, timeout_s);
    } catch (const std::exception &e) {
        qCDebug(lcNaming, "song_naming.llm_guess failed: %s", e.what());
        return std::nullopt;
    }
    if (!reply || reply->trimmed().isEmpty()) {
        qCDebug(lcNaming, "song_naming.llm_guess: no content (%s)", qUtf8Printable(reply.error()));
        return std::nullopt;
    }
    const auto doc = parse_json(reply->toUtf8());
    if (!doc || !doc->is_object()) return std::nullopt;
    const QString title = json_str(*doc, "title").trimmed();
    if (title.isEmpty()) return std::nullopt;
    return TitleArtist{title, json_str(*doc, "artist").trimmed()};
}

} // namespace qv
