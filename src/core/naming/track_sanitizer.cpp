/*
 * Turns messy track titles and artists into display names, search names and facts such as "live"
 * or the source film. TrackSanitizer::sanitize runs rule_pass first, a fixed chain of regular
 * expressions in which each step works on the text left by the one before. If asked, and if a key
 * is set, llm_pass then lets a language model redo the work, with the rule result filling the gaps
 * and standing when the model fails. get_search_variations turns a finished record into an ordered
 * list of title and artist pairs to look up. The pattern tables are built once per thread on first
 * use.
 */
#include "core/naming/track_sanitizer.h"

#include "core/net/llm_client.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>

Q_LOGGING_CATEGORY(lcSanitizer, "track_sanitizer")

namespace qv {

namespace {

using RX = QRegularExpression;

// With Unicode properties on, \s, \d and \b also cover characters outside ASCII. Case matters in a
// few patterns that rely on a capital letter, hence the switch.
RX make_rx(const QString &pattern, bool case_insensitive) {
    RX::PatternOptions opts = RX::UseUnicodePropertiesOption;
    if (case_insensitive) opts |= RX::CaseInsensitiveOption;
    return RX(pattern, opts);
}

// A pattern list compiled once per thread: QRegularExpression objects are
// reentrant, not shared across threads.
std::vector<RX> compile(const QStringList &patterns, bool case_insensitive) {
    std::vector<RX> out;
    out.reserve(patterns.size());
    for (const QString &p : patterns) out.push_back(make_rx(p, case_insensitive));
    return out;
}

// Used in two ways: the title patterns built from it ignore case, while is_known_soundtrack needs
// the exact spelling. A film and its numbered sequel can stand in either order, since the patterns
// allow only a year or the artist's bracket after the film's name.
const QStringList KNOWN_SOUNDTRACKS{
    "Trolls",        "Sing",          "Sing 2",          "Barbie",
    "Frozen",        "Frozen 2",      "Moana",           "Coco",
    "Encanto",       "The Greatest Showman",             "La La Land",
    "Pitch Perfect", "A Star Is Born", "Grease",         "Mamma Mia",
    "The Little Mermaid",             "Aladdin",         "The Lion King",
    "Tangled",       "Despicable Me", "Minions",         "Shrek",
    "Happy Feet",    "The Polar Express",                "Elf",
    "Home Alone"};

// Per known film: "song - film (artist)" and "film (artist)", each with an
// optional "(2019)" or "(2019 film)" between.
struct SoundtrackPatterns {
    QString movie;
    // Group 1 is the song and group 2 the artist.
    RX with_song;
    // Has no song group, so the artist is group 1 here.
    RX bare;
};

const std::vector<SoundtrackPatterns> &soundtrack_patterns() {
    thread_local const auto list = [] {
        std::vector<SoundtrackPatterns> out;
        // The last bracket in the title holds the artist. The optional one before it takes a year,
        // so "(2019 film) (Jane Doe)" gives "Jane Doe".
        const QString tail = QStringLiteral(R"(\s*(?:\(\d{4}(?:\s+film)?\))?\s*\(([^)]+)\)$)");
        for (const QString &m : KNOWN_SOUNDTRACKS) {
            // Escaped so that a film name with special characters would still be matched
            // literally.
            const QString movie = RX::escape(m);
            out.push_back({m, make_rx(QStringLiteral(R"(^(.+?)\s*-\s*)") + movie + tail, true),
                           make_rx(QStringLiteral("^") + movie + tail, true)});
        }
        return out;
    }();
    return list;
}

// rule_pass removes the matches of the first pattern that fits and then stops, so the order
// decides which cut is made. "Song (Live in Paris 2010)" passes the "from|at|@" entry and the bare
// year entry and is taken by the one that allows words before the year.
const std::vector<RX> &live_patterns() {
    // Entry 8 needs "live" as a whole word: without the boundaries
    // "(Oliver 1999 Remaster)" and "(Deliverance 2011)" read as live.
    thread_local const auto list = compile(
        {R"(\(live\s+ver(?:sion)?\))", R"(\[live\s+ver(?:sion)?\])", R"(\s+live\s+ver(?:sion)?$)",
         R"(\(live\s+(?:from|at|@)\s+[^)]+\))", R"(\(live\s+\d{4}\))", R"(\(live\s+Grammy[^)]*\))",
         R"(\(live\s+[A-Z][^)]*\d{4}\))", R"(\([^)]*\blive\b[^)]*\d{4}[^)]*\))",
         R"(\(The\s+Singer\s+Live\))", R"(\([^)]*Live\s+(?:Version|Performance|Session)[^)]*\))",
         R"(\(Live\s+(?:at|from|in)\s+[^)]+\))", R"(\s+-\s+Live$)", R"(\s+\(Live\)$)",
         R"(\[Live\])"},
        true);
    return list;
}

// The entries are regular expression fragments, not plain words. Both users put them inside a
// (?:...) group, which is why an entry may hold "|" alternatives. A word added here changes what
// search_form strips and also what is_version_tail refuses as a film or artist.
const QStringList VERSION_WORDS{
    "edit",    "mix",       "remix", "remaster|remastered", "version", "cut",
    R"(bonus\s+track)",     "deluxe", "acoustic",           "unplugged", "demo",
    "alt|alternate|alternative", "original", "single", "clean", "explicit", "instrumental"};

// Every pattern is applied in turn by search_form, which puts a space where the match was; many
// patterns take the spaces around a bracket with them, and the words on either side would
// otherwise run together.
const std::vector<RX> &search_strip_patterns() {
    thread_local const auto list = [] {
        QStringList p{R"(\s*\(Live\)\s*)",
                      R"(\s*\(live\s+ver(?:sion)?\)\s*)",
                      R"(\s*\[live\s+ver(?:sion)?\]\s*)",
                      R"(\s*\(live\s+(?:from|at|@)\s+[^)]+\)\s*)",
                      R"(\s*\(live\s+[^)]*\d{4}[^)]*\)\s*)",
                      R"(\s+live\s+ver(?:sion)?\s*$)",
                      R"(\s+-\s+Live\s*$)"};
        // Removes a whole round bracket if it holds the word anywhere, so "(2011 Radio Edit)" goes
        // as one piece.
        for (const QString &w : VERSION_WORDS)
            p << QStringLiteral(R"(\s*\([^)]*\b(?:%1)\b[^)]*\))").arg(w);
        // Needed beside the word patterns above: in "(12mix)" there is no word boundary between
        // "2" and "m", so \bmix\b does not match. The second pattern covers the same forms in
        // square brackets.
        p << R"(\s*\(\d+\s*(?:edit|mix|cut|version)\))" << R"(\s*\[\d+\s*(?:edit|mix|cut|version)\])";
        p << R"(\s*\(Romanized\)\s*)" << R"(\s*\(English Translation\)\s*)"
          << R"(\s*\(Original Motion Picture Soundtrack\)\s*)" << R"(\s*\(From [^)]+\)\s*)"
          << R"(\s*\(Official Video\)\s*)" << R"(\s*\(Official Audio\)\s*)" << R"(\s*\(Audio\)\s*)"
          << R"(\s*\(Video\)\s*)" << R"(\s*\(Lyric Video\)\s*)" << R"(\s*\(Visualizer\)\s*)"
          << R"(\s*\[Official[^\]]*\]\s*)" << R"(\s*-\s*Custom Backing Track.*$)";
        return compile(p, true);
    }();
    return list;
}

// The word separators need space on both sides, so the "x" or "and" inside a name does not split
// it; "&" needs none.
const std::vector<RX> &artist_separators() {
    thread_local const auto list =
        compile({R"(\s*&\s*)", R"(\s+feat\.?\s+)", R"(\s+ft\.?\s+)", R"(\s+featuring\s+)",
                 R"(\s+with\s+)", R"(\s+x\s+)", R"(\s+and\s+)"},
                true);
    return list;
}

// Korean performer and group names written in Hangul.
const std::vector<std::pair<QString, QString>> &multi_char_map() {
    static const std::vector<std::pair<QString, QString>> map{
        {QStringLiteral("방탄소년단"), QStringLiteral("BTS")},
        {QStringLiteral("블랙핑크"), QStringLiteral("BLACKPINK")},
        {QStringLiteral("소녀시대"), QStringLiteral("Girls' Generation")},
        {QStringLiteral("트와이스"), QStringLiteral("TWICE")},
        {QStringLiteral("아이유"), QStringLiteral("IU")},
        {QStringLiteral("빅뱅"), QStringLiteral("BIGBANG")}};
    return map;
}

// Holds lower-case accented letters, curly quotes and the ellipsis. Characters missing from it are
// left as they are by apply_single_chars and dropped later by the ASCII filter in search_form,
// unless nothing else remains.
const std::vector<std::pair<QChar, QString>> &single_char_map() {
    static const std::vector<std::pair<QChar, QString>> map = [] {
        std::vector<std::pair<QChar, QString>> m;
        auto add = [&m](const QString &chars, const QString &to) {
            for (QChar c : chars) m.emplace_back(c, to);
        };
        add(QStringLiteral("éèêë"), "e");
        add(QStringLiteral("àáâäã"), "a");
        add(QStringLiteral("öóôòõ"), "o");
        add(QStringLiteral("üúûù"), "u");
        add(QStringLiteral("ñ"), "n");
        add(QStringLiteral("ç"), "c");
        add(QStringLiteral("íìîï"), "i");
        add(QStringLiteral("\u2018\u2019"), "'");
        add(QStringLiteral("\u201C\u201D"), "\"");
        add(QStringLiteral("\u2026"), "...");
        return m;
    }();
    return map;
}

QString apply_single_chars(QString s) {
    for (const auto &[from, to] : single_char_map()) s.replace(from, to);
    return s;
}

// Shrinks each run of white space to one space but leaves a single space at the ends, so callers
// trim afterwards.
QString collapse(const QString &s) {
    thread_local const RX ws = make_rx(R"(\s+)", false);
    QString out = s;
    out.replace(ws, QStringLiteral(" "));
    return out;
}

// Cutting a tail can strand its dash: "Song - (Live at Wembley)" becomes "Song -" and then "Song"
// here.
QString strip_trailing_hyphen(const QString &s) {
    thread_local const RX rx = make_rx(R"(\s*-\s*$)", false);
    QString out = s;
    out.replace(rx, QString());
    return out;
}

bool is_known_soundtrack(const QString &s) { return KNOWN_SOUNDTRACKS.contains(s); }

// A text that is itself a version tail ("Radio Edit", "Remix", "Acoustic
// Version", "2011 Remaster", "Remastered 2011", "Live", "Live at Wembley") is
// no film or artist; one that merely holds such a word ("Original Broadway
// Cast Recording") still is.
bool is_version_tail(const QString &text) {
    // At most two words may precede the version word, and only a number of two to four digits may
    // follow it. "2011 Remaster" fits with one word before; "Original Broadway Cast Recording"
    // fails, because other words follow "Original". The second branch accepts anything that begins
    // with the word "live".
    thread_local const RX rx = make_rx(
        QStringLiteral(R"(^(?:(?:\S+\s+){0,2}(?:%1|live)(?:\s+\d{2,4})?|live\b.*)$)")
            .arg(VERSION_WORDS.join('|')),
        true);
    return rx.match(text.trimmed()).hasMatch();
}

bool starts_upper(const QString &s) { return !s.isEmpty() && s.front().isUpper(); }

// Counts code points rather than UTF-16 units, so a character stored as a surrogate pair counts
// once in the length limits.
int char_count(const QString &s) { return static_cast<int>(s.toUcs4().size()); }

// Cuts between code points, which keeps surrogate pairs whole; a count beyond the end returns the
// full text.
QString first_chars(const QString &s, int n) {
    const QList<uint> cps = s.toUcs4();
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(cps.constData()),
                             std::min<qsizetype>(n, cps.size()));
}

// Brackets with a non-ASCII character must go before any mapping. A group's Latin name followed by
// its Hangul name in brackets would otherwise turn into the same name twice. "Solé (솔레)" first
// loses the bracket and then its accent, giving "Sole".
QString display_form(const QString &text) {
    thread_local const RX non_ascii_group = make_rx(R"(\s*\([^)]*[^\x00-\x7F]+[^)]*\)\s*)", false);
    QString s = text;
    s.replace(non_ascii_group, QStringLiteral(" "));
    for (const auto &[from, to] : multi_char_map()) s.replace(from, to);
    s = collapse(s);
    s = apply_single_chars(s);
    return s.trimmed();
}

// Expects a display form and reduces it to plain ASCII words for lookups. The accents are mapped
// before the ASCII filter, so "é" survives as "e" instead of vanishing.
QString search_form(const QString &display) {
    QString s = display;
    for (const RX &rx : search_strip_patterns()) s.replace(rx, QStringLiteral(" "));
    s = apply_single_chars(s);
    QString ascii;
    ascii.reserve(s.size());
    for (QChar c : s)
        if (c.unicode() < 0x80) ascii += c;
    // Dropping non-ASCII empties a Cyrillic, Greek or CJK title; a search
    // with the unreduced text still finds it.
    auto finish = [](const QString &t) { return strip_trailing_hyphen(collapse(t)).trimmed(); };
    const QString reduced = finish(ascii);
    return reduced.isEmpty() ? finish(s) : reduced;
}

// Builds on search_form and then brings all separators to ", ", the form get_search_variations
// splits on: "A & B feat. C" becomes "A, B, C".
QString artist_search_form(const QString &display) {
    QString s = search_form(display);
    for (const RX &rx : artist_separators()) s.replace(rx, QStringLiteral(", "));
    // A comma already standing before a separator gives two: "A, & B" turns into "A,, B", which
    // this reduces to "A, B".
    thread_local const RX double_comma = make_rx(R"(,\s*,)", false);
    s.replace(double_comma, QStringLiteral(","));
    return collapse(s).trimmed();
}

// Declared early because llm_pass falls back on it; the definition is at the end, in the same
// unnamed namespace.
SanitizerChatReply real_chat(const QString &, const QString &, const ojson &, const ojson &,
                             const QString &, int);

} // namespace

// ---- record ------------------------------------------------------------------

QString short_artist(const QString &artist) {
    // Up to 25 code points pass unchanged. Longer names are cut at a separator, or else to 22 code
    // points plus "...", which makes 25 again.
    if (artist.isEmpty() || char_count(artist) <= 25) return artist;
    // The order of this list decides, not the position in the text: " & " is tried before ", ", so
    // "A, B & C" in a long credit keeps "A, B". The match is case-sensitive, and the shortened
    // name has no length limit of its own.
    for (const char *sep : {" & ", ", ", " feat. ", " ft. ", " featuring ", " with ", " and ", " x "}) {
        const qsizetype at = artist.indexOf(QLatin1String(sep));
        if (at >= 0) return artist.left(at).trimmed() + QStringLiteral(" etc.");
    }
    return first_chars(artist, 22) + QStringLiteral("...");
}

// Fills empty fields only, so it can be run again without harm. The order matters: the display
// names must be set first, as the short artist and the search names are derived from them.
void SanitizedTrackInfo::fill() {
    if (title_display.isEmpty()) title_display = title_original;
    if (artist_display.isEmpty()) artist_display = artist_original;
    if (artist_display_short.isEmpty()) artist_display_short = short_artist(artist_display);
    if (title_search.isEmpty()) title_search = title_display;
    if (artist_search.isEmpty()) artist_search = artist_display;
}

// Gives a valid record without any cleaning: the display and search names are the originals, and
// only the short artist may differ.
SanitizedTrackInfo SanitizedTrackInfo::make(const QString &title, const QString &artist) {
    SanitizedTrackInfo info;
    info.title_original = title;
    info.artist_original = artist;
    info.fill();
    return info;
}

ojson SanitizedTrackInfo::to_dict() const {
    return ojson{{"title_original", title_original.toStdString()},
                 {"artist_original", artist_original.toStdString()},
                 {"title_display", title_display.toStdString()},
                 {"artist_display", artist_display.toStdString()},
                 {"artist_display_short", artist_display_short.toStdString()},
                 {"title_search", title_search.toStdString()},
                 {"artist_search", artist_search.toStdString()},
                 {"is_live", is_live},
                 {"source_movie", source_movie.toStdString()},
                 {"source_show", source_show.toStdString()},
                 {"sanitization_method", sanitization_method.toStdString()},
                 {"confidence", confidence.toStdString()}};
}

SanitizedTrackInfo SanitizedTrackInfo::from_dict(const ojson &map) {
    SanitizedTrackInfo info;
    info.title_original = json_str(map, "title_original");
    info.artist_original = json_str(map, "artist_original");
    info.title_display = json_str(map, "title_display");
    info.artist_display = json_str(map, "artist_display");
    info.artist_display_short = json_str(map, "artist_display_short");
    info.title_search = json_str(map, "title_search");
    info.artist_search = json_str(map, "artist_search");
    info.is_live = json_bool(map, "is_live", false);
    info.source_movie = json_str(map, "source_movie");
    info.source_show = json_str(map, "source_show");
    info.sanitization_method = json_str(map, "sanitization_method", "programmatic");
    info.confidence = json_str(map, "confidence", "high");
    // Lets a record that lacks the derived names still load complete, as long as the originals are
    // there.
    info.fill();
    return info;
}

// ---- sanitiser -------------------------------------------------------------------

TrackSanitizer::TrackSanitizer(QString api_key, QString model, std::optional<QString> base_url)
    : api_key_(std::move(api_key)), model_(std::move(model)), base_url_(std::move(base_url)) {}

// The rule pass runs in every case, because its result is both the fallback and the source of
// missing fields for the model's answer. A failed model call is not reported to the caller; it
// shows only in the log and in sanitization_method.
SanitizedTrackInfo TrackSanitizer::sanitize(const QString &title, const QString &artist,
                                            bool use_llm) const {
    SanitizedTrackInfo result = rule_pass(title, artist);
    if (use_llm && !api_key_.isEmpty()) {
        if (auto llm = llm_pass(result)) result = std::move(*llm);
    }
    return result;
}

// The local title and artist are narrowed step by step, while the originals in info stay
// untouched. The live tail has to go first, since the soundtrack patterns are anchored at the end
// of the title and would not match in front of it.
SanitizedTrackInfo TrackSanitizer::rule_pass(const QString &raw_title,
                                             const QString &raw_artist) const {
    SanitizedTrackInfo info = SanitizedTrackInfo::make(raw_title, raw_artist);
    QString title = raw_title;
    QString artist = raw_artist;

    // 1. Live tails.
    for (const RX &rx : live_patterns()) {
        if (rx.match(title).hasMatch()) {
            info.is_live = true;
            // Takes out the venue and date along with the word; step 5 later adds a uniform "
            // (Live)" to the display title.
            title.replace(rx, QString());
            title = title.trimmed();
            break;
        }
    }
    title = strip_trailing_hyphen(title).trimmed();

    // 2. Soundtrack credits in the title.
    QString film;
    QString film_artist;
    for (const auto &[m, with_song, bare] : soundtrack_patterns()) {
        // The form with a song is tried first for each film, and the first film that matches ends
        // the search. With a known film, "My Song - Film (2019) (Jane Doe)" leaves the title "My
        // Song" and the artist "Jane Doe".
        if (const auto mt = with_song.match(title); mt.hasMatch()) {
            title = mt.captured(1).trimmed();
            film_artist = mt.captured(2).trimmed();
            film = m;
            break;
        }
        if (const auto mt = bare.match(title); mt.hasMatch()) {
            film_artist = mt.captured(1).trimmed();
            const qsizetype cut = title.indexOf(QLatin1String(" - "));
            if (cut >= 0) title = title.left(cut);
            film = m;
            break;
        }
    }
    if (film.isEmpty()) {
        // Guesses at films that are not in the list. It is case-sensitive so that [A-Z] really
        // demands a capital at the start of the film's name.
        thread_local const RX generic = make_rx(R"(^(.+?)\s*-\s*([A-Z][^(]+)\s*\(([^)]+)\)$)", false);
        if (const auto mt = generic.match(title); mt.hasMatch()) {
            const QString cand_film = mt.captured(2).trimmed();
            const QString cand_artist = mt.captured(3).trimmed();
            // The shape "song - something (something)" also fits version notes, so the guess is
            // held to short names and neither part may be a version tail. "My Song - Remix (Radio
            // Edit)" matches the pattern but is refused here and keeps its title whole.
            if (char_count(cand_film) < 30 && starts_upper(cand_film) &&
                (cand_artist.contains(' ') || char_count(cand_artist) < 25) &&
                !is_version_tail(cand_film) && !is_version_tail(cand_artist)) {
                title = mt.captured(1).trimmed();
                film = cand_film;
                film_artist = cand_artist;
            }
        }
    }

    // 3. A film found in the title brings its artist.
    if (!film.isEmpty()) {
        info.source_movie = film;
        // The performer named in the title replaces the artist passed in, which for soundtracks
        // may be only a general cast credit.
        if (!film_artist.isEmpty()) artist = film_artist;
    }

    // 4. Soundtrack credits in the artist.
    if (film.isEmpty() && !artist.isEmpty()) {
        // The year makes this form distinctive enough to accept an unknown film with a short,
        // capitalised name. Group 2 is the year, so the artist is group 3.
        thread_local const RX dated = make_rx(R"(^(.+?)\s*\((\d{4}(?:\s+film)?)\)\s*\(([^)]+)\)$)", false);
        // Without a year, many ordinary artist names with a bracket would fit, so this form is
        // accepted for known films only.
        thread_local const RX plain = make_rx(R"(^(.+?)\s*\(([^)]+)\)$)", false);
        if (const auto mt = dated.match(artist); mt.hasMatch() &&
            (is_known_soundtrack(mt.captured(1).trimmed()) ||
             (char_count(mt.captured(1).trimmed()) < 30 && starts_upper(mt.captured(1).trimmed())))) {
            info.source_movie = mt.captured(1).trimmed();
            artist = mt.captured(3).trimmed();
        } else if (const auto mp = plain.match(artist);
                   mp.hasMatch() && is_known_soundtrack(mp.captured(1).trimmed())) {
            info.source_movie = mp.captured(1).trimmed();
            artist = mp.captured(2).trimmed();
        }
    }

    // 5, 6. Display forms.
    info.title_display = display_form(title);
    info.artist_display = display_form(artist);
    // The check avoids a second "(Live)" when the title still carries one, for instance from a
    // bracket that the first matching pattern did not cover.
    if (info.is_live && !info.title_display.contains(QLatin1String("(Live)")))
        info.title_display += QStringLiteral(" (Live)");

    // 7, 8. Search forms.
    info.title_search = search_form(info.title_display);
    info.artist_search = artist_search_form(info.artist_display);
    info.artist_display_short = short_artist(info.artist_display);
    info.sanitization_method = QStringLiteral("programmatic");
    // Cleaning can empty a field. A title that is only a bracketed non-ASCII text, such as "(솔레)",
    // leaves both the display and the search form empty, and this puts the original back.
    info.fill();
    return info;
}

// Built once and shared. The property names must agree with the prompt's task list and with the
// keys read in llm_pass, so a rename has to be made in all three.
const ojson &TrackSanitizer::llm_schema() {
    static const ojson schema = [] {
        auto prop = [](const char *type, const char *description) {
            return ojson{{"type", type}, {"description", description}};
        };
        ojson props = ojson::object();
        props["title_display"] = prop("string", "Clean title for UI display");
        props["artist_display"] = prop("string", "Clean artist for UI display");
        props["title_search"] = prop("string", "Title optimized for lyrics search");
        props["artist_search"] = prop("string", "Artist optimized for lyrics search");
        props["is_live"] = prop("boolean", "Whether this is a live recording");
        props["source_movie"] = prop("string", "Movie name if from soundtrack");
        props["source_show"] = prop("string", "TV show name if applicable");
        props["confidence"] = ojson{{"type", "string"},
                                    {"enum", {"high", "medium", "low"}},
                                    {"description", "Confidence level of sanitization"}};
        ojson inner = ojson::object();
        inner["type"] = "object";
        inner["properties"] = props;
        // The film and show are left optional, since many tracks have neither; llm_pass keeps the
        // rule pass's value when one is absent.
        inner["required"] = {"title_display", "artist_display", "title_search", "artist_search",
                             "is_live", "confidence"};
        return ojson{{"name", "SanitizedTrackInfo"}, {"schema", inner}};
    }();
    return schema;
}

// Takes the original strings, not the cleaned ones. The examples show the fields as a plain list,
// so the closing line and the schema sent along are what ask for JSON.
QString TrackSanitizer::llm_prompt(const QString &title, const QString &artist) {
    const QStringList lines{
        "You are an expert at normalizing music track metadata for lyrics search.",
        "",
        "Given a track with potentially messy metadata, produce clean versions suitable for:",
        "1. Display in a music app (human-readable, but simplified)",
        "2. Searching on lyrics databases like LRCLIB and Genius",
        "",
        "**Input:**",
        "- Title: \"" + title + "\"",
        "- Artist: \"" + artist + "\"",
        "",
        "**Tasks:**",
        "1. **title_display**: Clean title for UI display",
        "   - Keep the core song title",
        "   - If it's a live version, simplify to \"(Live)\" suffix",
        "   - Remove specific venue/event details",
        "   - Remove non-essential parenthetical info",
        "",
        "2. **artist_display**: Clean artist for UI display",
        "   - Remove non-Latin characters (romanize if possible)",
        "   - Keep featuring artists but format consistently",
        "   - If artist is hidden in title (e.g., \"Movie (Artist)\"), extract it",
        "",
        "3. **title_search**: Title optimized for lyrics search",
        "   - Remove \"(Live)\" - search for the studio version",
        "   - Remove \"(Romanized)\", \"(English Translation)\", etc.",
        "   - Keep just the core song title",
        "",
        "4. **artist_search**: Artist optimized for lyrics search",
        "   - Normalize separators (use \", \" between artists)",
        "   - Romanize any non-Latin names",
        "   - Keep primary and featured artists",
        "",
        "5. **is_live**: Boolean - is this a live recording?",
        "",
        "6. **source_movie**: If from a movie soundtrack, the movie name",
        "",
        "7. **source_show**: If from a TV show/special, the show name",
        "",
        "8. **confidence**: Your confidence level (\"high\", \"medium\", \"low\")",
        "",
        "**Examples:**",
        "",
        QStringLiteral("Input: Title: \"Morning Light (Seoul Music Festival 2023)\", "
                       "Artist: \"Solé (솔레) & Marco Vance\""),
        "Output:",
        "- title_display: Morning Light (Live)",
        "- artist_display: Sole & Marco Vance",
        "- title_search: Morning Light",
        "- artist_search: SOLE, Marco Vance",
        "- is_live: true",
        "",
        "Input: Title: \"Under Northern Stars - Frozen (Lena Hart)\", Artist: \"Studio Cast\"",
        "Output:",
        "- title_display: Under Northern Stars",
        "- artist_display: Lena Hart",
        "- title_search: Under Northern Stars",
        "- artist_search: Lena Hart",
        "- source_movie: Frozen",
        "",
        "Provide your response as JSON."};
    return lines.join('\n');
}

// A base URL given to the constructor wins; otherwise the active one is looked up at each call, so
// a changed setting takes effect without a new sanitizer.
QString TrackSanitizer::api_root() const {
    if (base_url_) return *base_url_;
    try {
        return active_base_url();
    } catch (...) {
        return {};  // absent: the client's default
    }
}

// Gives nullopt on every handled failure, which tells sanitize to keep the rule result. The key is
// checked here too, so the method holds up when called by itself.
std::optional<SanitizedTrackInfo> TrackSanitizer::llm_pass(const SanitizedTrackInfo &rule) const {
    if (api_key_.isEmpty()) return std::nullopt;
    // An injected chat function takes the place of the network client.
    const SanitizerChatFn chat = chat_ ? chat_ : SanitizerChatFn(real_chat);
    const ojson messages = ojson::array(
        {ojson{{"role", "user"},
               {"content", llm_prompt(rule.title_original, rule.artist_original).toStdString()}}});
    SanitizerChatReply reply = QString();
    try {
        reply = chat(api_key_, model_, messages, llm_schema(), api_root(), 30);
    } catch (const std::exception &e) {
        // Turns an exception into a failed reply, so that thrown and returned errors share the
        // logging below.
        reply = fail(QString::fromUtf8(e.what()));
    }
    const QString content = reply.value_or(QString());
    if (!reply || content.trimmed().isEmpty()) {
        qCWarning(lcSanitizer, "LLM sanitization failed: %s",
                  qUtf8Printable(reply ? QStringLiteral("empty response") : reply.error()));
        return std::nullopt;
    }
    QString parse_error;
    const auto doc = parse_json(content.toUtf8(), &parse_error);
    if (!doc || !doc->is_object()) {
        qCWarning(lcSanitizer, "LLM sanitization failed: %s",
                  qUtf8Printable(doc ? QStringLiteral("reply is not a JSON object") : parse_error));
        return std::nullopt;
    }
    SanitizedTrackInfo out;
    out.title_original = rule.title_original;
    out.artist_original = rule.artist_original;
    // Each field missing from the answer takes the rule pass's value, so a partial reply still
    // gives a full record.
    out.title_display = json_str(*doc, "title_display", rule.title_display);
    out.artist_display = json_str(*doc, "artist_display", rule.artist_display);
    out.title_search = json_str(*doc, "title_search", rule.title_search);
    out.artist_search = json_str(*doc, "artist_search", rule.artist_search);
    out.is_live = json_bool(*doc, "is_live", rule.is_live);
    out.source_movie = json_str(*doc, "source_movie", rule.source_movie);
    out.source_show = json_str(*doc, "source_show", rule.source_show);
    out.sanitization_method = QStringLiteral("llm");
    out.confidence = json_str(*doc, "confidence", QStringLiteral("high"));
    // The model is not asked for a short artist name. The field is still empty here, and fill
    // derives it from the artist the model chose.
    out.fill();
    return out;
}

// Keeps only what stands before brackets and a dash tail: "Song (Live) - 2011 Remaster [Mono]"
// gives "Song". The result is empty if the whole title is in brackets.
QString TrackSanitizer::get_base_title(const QString &title) {
    thread_local const RX parens = make_rx(R"(\s*\([^)]*\)\s*)", false);
    thread_local const RX brackets = make_rx(R"(\s*\[[^\]]*\]\s*)", false);
    // Wants white space after the hyphen, so "Twenty-One" is not cut.
    thread_local const RX dash_tail = make_rx(R"(\s*-\s+\S.*$)", false);
    QString s = title;
    s.replace(parens, QStringLiteral(" "));
    s.replace(brackets, QStringLiteral(" "));
    s.replace(dash_tail, QString());
    return collapse(s).trimmed();
}

// Collects pairs from the most cleaned form to looser ones and keeps that order. For a live "Song
// (Live)" by "A & B" it gives "Song" with "A, B", with "A" and with "A & B", then "Song (Live)"
// with "A & B".
std::vector<std::pair<QString, QString>> TrackSanitizer::get_search_variations(
    const SanitizedTrackInfo &info) {
    std::vector<std::pair<QString, QString>> all;
    const QString &title = info.title_search;
    const QString &artist = info.artist_search;
    // A comma marks several artists, because artist_search_form has already brought the other
    // separators to that form.
    const bool multi = artist.contains(',');
    const QString first_artist = multi ? artist.left(artist.indexOf(',')).trimmed() : QString();

    all.emplace_back(title, artist);
    if (multi) {
        all.emplace_back(title, first_artist);
        all.emplace_back(title, QString(artist).replace(QStringLiteral(", "), QStringLiteral(" & ")));
    }
    if (info.title_display != title) all.emplace_back(info.title_display, info.artist_display);
    if (info.is_live) {
        thread_local const RX live = make_rx(R"(\s*\(Live\)\s*)", true);
        // Can differ from the search title, as only "(Live)" is removed: the display title "Song
        // (Remix) (Live)" gives "Song (Remix)" here, while the search title is "Song".
        const QString studio = QString(info.title_display).replace(live, QString()).trimmed();
        if (studio != title) all.emplace_back(studio, artist);
    }
    // Starts from the original title, so it offers another chance when the rules or the model
    // changed the name too much.
    const QString base = get_base_title(info.title_original);
    if (!base.isEmpty() && base.compare(title, Qt::CaseInsensitive) != 0) {
        all.emplace_back(base, artist);
        if (multi) all.emplace_back(base, first_artist);
    }

    std::vector<std::pair<QString, QString>> out;
    QSet<QString> seen;
    for (auto &pair : all) {
        // The null character between the parts keeps pairs such as "ab" with "c" and "a" with "bc"
        // apart. Lower case makes the comparison ignore case; the first spelling met is the one
        // kept.
        const QString key = pair.first.toLower() + QChar(0) + pair.second.toLower();
        if (seen.contains(key)) continue;
        seen.insert(key);
        // The move leaves the entry in all unspecified, which is fine because the key was made
        // before it and the entry is not read again.
        out.push_back(std::move(pair));
    }
    return out;
}

// One-off form that leaves the model and base URL at the constructor's defaults.
SanitizedTrackInfo sanitize_track(const QString &title, const QString &artist,
                                  const QString &api_key, bool use_llm) {
    return TrackSanitizer(api_key).sanitize(title, artist, use_llm);
}

namespace {

// Adapts the sanitizer's chat signature to chat_completion; options not set here, such as
// temperature and token limit, keep the defaults of ChatOptions.
SanitizerChatReply real_chat(const QString &api_key, const QString &model, const ojson &messages,
                             const ojson &schema, const QString &base_url, int timeout_s) {
    ChatOptions options;
    options.json_schema = schema;
    options.base_url = base_url;
    options.timeout_s = timeout_s;
    return chat_completion(api_key, model, messages, options);
}

} // namespace

} // namespace qv
