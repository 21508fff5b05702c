#include "core/app/redaction.h"

#include <QDir>
#include <QRegularExpression>

#include <algorithm>

namespace qv {

namespace {

// A key that names a secret: one holding a settings marker or
// "authorization", or one made of
// (or ending in) a word that names a signature or password only as a whole
// word ("sig=", "X-Goog-Signature=", "db_pw=", but not "design=" or "pwm=").
QString secret_key_pattern() {
    return QStringLiteral(R"((?<![A-Za-z0-9_.\-])(?:[A-Za-z0-9_.\-]*(?:%1)[A-Za-z0-9_.\-]*|(?:[A-Za-z0-9_.\-]*[_.\-])?(?:signature|sig|pw)))")
        .arg((QStringList(secret_markers()) << QStringLiteral("authorization")).join('|'));
}

// "api_key=…", "?refresh_token=…", "access_token": "…", "token:…": the key
// and what joins it to the value, up to and including an opening quote (JSON
// quoted inside a log line escapes its quotes: \"password\":\"…\").
const QRegularExpression &assignment_re() {
    static const QRegularExpression re(
        QStringLiteral(R"((%1)(\s*=\s*(["']?)|\\?["']\s*:\s*(\\?["']?)|:(?=[^\s/])))").arg(secret_key_pattern()),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

// "password: hunter2x9": a colon and a blank before the value, which must look
// like a secret (a digit, at least 8 characters) so that "session: started"
// style prose stays readable.
const QRegularExpression &colon_assignment_re() {
    static const QRegularExpression re(
        QStringLiteral(R"((%1)(\s*:\s+)((?=[^\s&"',;<>()\[\]{}]*\d)[^\s&"',;<>()\[\]{}]{8,}))")
            .arg(secret_key_pattern()),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

// The password of "scheme://user:password@host", up to the last "@" before
// the host (a password may hold "@").
const QRegularExpression &url_password_re() {
    static const QRegularExpression re(
        QStringLiteral(R"(\b([A-Za-z][A-Za-z0-9+.\-]*://[^\s/:@]+:)([^\s/?#]+)(?=@[^\s/?#@]*(?:[/?#\s]|$)))"));
    return re;
}

// A header whose whole value is a credential, whatever its scheme: every
// pair of a cookie, "Token …" as well as "Bearer …", any "…-Key" or "…-Token".
const QRegularExpression &credential_header_re() {
    static const QRegularExpression re(
        QStringLiteral(R"((?<![A-Za-z0-9_\-])((?:Proxy-)?Authorization|Set-Cookie|Cookie|[A-Za-z0-9]+(?:-[A-Za-z0-9]+)*-(?:Key|Token))(\s*:[ \t]*)(?=\S)(?:[^\r\n"\\]|\\(?!"))+)"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

// Another "key=" after blanks or separators ends a free-text value.
const QRegularExpression &next_assignment_re() {
    static const QRegularExpression re(QStringLiteral(R"([\s,;]+[A-Za-z0-9_.\-]+\s*=)"));
    return re;
}

// Where the value that starts at `from` ends (exclusive).
qsizetype value_end(const QString &text, qsizetype from, QChar quote, bool escaped_quote, bool joined_by_equals,
                    bool in_url) {
    const qsizetype n = text.size();
    if (escaped_quote) {
        // To the escaped closing quote; without one, to the line's end.
        for (qsizetype i = from; i < n; ++i) {
            if (text[i] == QLatin1Char('\\') && i + 1 < n && text[i + 1] == quote) return i;
            if (text[i] == QLatin1Char('\n') || text[i] == QLatin1Char('\r')) return i;
        }
        return n;
    }
    if (!quote.isNull()) {
        // To the closing quote, past escaped ones; without one, to the line's end.
        for (qsizetype i = from; i < n; ++i) {
            if (text[i] == QLatin1Char('\\')) ++i;
            else if (text[i] == quote) return i;
            else if (text[i] == QLatin1Char('\n') || text[i] == QLatin1Char('\r')) return i;
        }
        return n;
    }
    const auto stops_at = [&](const char *chars) {
        qsizetype i = from;
        while (i < n && !QLatin1StringView(chars).contains(text[i]) && !text[i].isSpace()) ++i;
        return i;
    };
    if (!joined_by_equals) return stops_at("&\"',;<>()[]{}");
    // A URL's parameter ends where the URL does or at the next parameter.
    if (in_url) return stops_at("&#\"<>");
    // In free text a parameter runs to the next one, the line's end or "&".
    qsizetype end = from;
    while (end < n && text[end] != QLatin1Char('&') && text[end] != QLatin1Char('\n') && text[end] != QLatin1Char('\r'))
        ++end;
    const auto next = next_assignment_re().match(text.mid(from, end - from));
    return next.hasMatch() ? from + next.capturedStart() : end;
}

QString redact_assignments(const QString &text) {
    QString out;
    qsizetype last = 0;
    qsizetype pos = 0;
    while (pos < text.size()) {
        const auto m = assignment_re().match(text, pos);
        if (!m.hasMatch()) break;
        const qsizetype from = m.capturedEnd();
        const QString quote_text = m.capturedLength(3) > 0 ? m.captured(3) : m.captured(4);
        const bool escaped = quote_text.startsWith(QLatin1Char('\\'));
        const QChar quote = quote_text.isEmpty() ? QChar() : quote_text.back();
        const bool equals = m.captured(2).trimmed().startsWith(QLatin1Char('='));
        const qsizetype key_start = m.capturedStart(1);
        const bool in_url = key_start > 0 && (text[key_start - 1] == QLatin1Char('?') || text[key_start - 1] == QLatin1Char('&'));
        const qsizetype end = value_end(text, from, quote, escaped, equals, in_url);
        if (end > from) {
            out += QStringView(text).mid(last, from - last);
            out += QLatin1StringView(REDACTED);
            last = end;
        }
        pos = std::max(end, from);
    }
    out += QStringView(text).mid(last);
    return out;
}

const QRegularExpression &bearer_re() {
    static const QRegularExpression re(QStringLiteral(R"(\b(Bearer|Basic)\s+[A-Za-z0-9._~+/=\-]{6,})"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

// Token shapes of the services the program talks to: provider API keys
// ("sk-…"), JWTs, Google OAuth tokens.
const QRegularExpression &known_token_re() {
    static const QRegularExpression re(QStringLiteral(
        R"(\bsk-[A-Za-z0-9_\-]{16,}|\beyJ[A-Za-z0-9_\-]{6,}\.[A-Za-z0-9_\-]{6,}\.[A-Za-z0-9_\-]*|\b1//[A-Za-z0-9_\-]{20,}|\bya29\.[A-Za-z0-9_\-]{20,})"));
    return re;
}

const QRegularExpression &long_run_re() {
    static const QRegularExpression re(QStringLiteral(R"([A-Za-z0-9_\-]{32,})"));
    return re;
}

// A long run that looks random: upper and lower case letters and digits, and
// few separators (names such as "My_Song_2024_Live_Remastered_Edition" have many).
// Hex ids and hashes have a single case and stay readable.
bool looks_random(QStringView run) {
    bool upper = false, lower = false, digit = false;
    int separators = 0;
    for (QChar c : run) {
        if (c.isUpper()) upper = true;
        else if (c.isLower()) lower = true;
        else if (c.isDigit()) digit = true;
        else ++separators;
    }
    return upper && lower && digit && separators * 10 <= run.size();
}

QString replace_home(QString text) {
    QString home = QDir::homePath();
    while (home.size() > 1 && (home.endsWith('/') || home.endsWith('\\'))) home.chop(1);
    if (home.size() < 2) return text;
    // A report redacts hundreds of strings: compile the patterns once per
    // home folder (per thread, as redaction runs on any thread).
    thread_local QString cached_home;
    thread_local QList<QRegularExpression> patterns;
    if (home != cached_home || patterns.isEmpty()) {
        QStringList forms{home};
        const QString native = QDir::toNativeSeparators(home);
        if (native != home) forms << native;
        patterns.clear();
        for (const QString &form : forms)
            patterns << QRegularExpression(QRegularExpression::escape(form) +
                                           QStringLiteral(R"((?=[/\\]|$|[^A-Za-z0-9_.\-]))"));
        cached_home = home;
    }
    for (const QRegularExpression &re : patterns) text.replace(re, QStringLiteral("~"));
    return text;
}

} // namespace

const QStringList &secret_markers() {
    static const QStringList markers = {
        QStringLiteral("key"),        QStringLiteral("token"),  QStringLiteral("secret"),
        QStringLiteral("password"),   QStringLiteral("passwd"), QStringLiteral("credential"),
        QStringLiteral("cookie"),     QStringLiteral("session"), QStringLiteral("refresh"),
        QStringLiteral("access"),
    };
    return markers;
}

bool looks_secret(const QString &key, const QVariant &value) {
    const QString k = key.toLower();
    for (const QString &m : secret_markers()) {
        if (k.contains(m)) return true;
    }
    if (value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray) {
        const QString v = value.toString();
        return v.size() > 48 && !v.contains(' ') && !v.contains('/') && !v.contains('\\');
    }
    return false;
}

QString redact_text(const QString &text) {
    if (text.isEmpty()) return text;
    QString out = text;
    out.replace(credential_header_re(), QStringLiteral("\\1\\2<redacted>"));
    out.replace(bearer_re(), QStringLiteral("\\1 <redacted>"));
    out.replace(known_token_re(), QString::fromLatin1(REDACTED));
    out.replace(url_password_re(), QStringLiteral("\\1<redacted>"));
    out = redact_assignments(out);
    out.replace(colon_assignment_re(), QStringLiteral("\\1\\2<redacted>"));
    // Long random-looking runs, checked one by one.
    QString result;
    qsizetype last = 0;
    auto it = long_run_re().globalMatch(out);
    while (it.hasNext()) {
        const auto m = it.next();
        if (!looks_random(m.capturedView())) continue;
        result += QStringView(out).mid(last, m.capturedStart() - last);
        result += QLatin1StringView(REDACTED);
        last = m.capturedEnd();
    }
    result += QStringView(out).mid(last);
    return replace_home(result);
}

ojson redact_json(const ojson &value) {
    if (value.is_string())
        return redact_text(QString::fromStdString(value.get<std::string>())).toStdString();
    if (value.is_array()) {
        ojson out = ojson::array();
        for (const auto &v : value) out.push_back(redact_json(v));
        return out;
    }
    if (value.is_object()) {
        ojson out = ojson::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = redact_json(it.value());
        return out;
    }
    return value;
}

} // namespace qv
