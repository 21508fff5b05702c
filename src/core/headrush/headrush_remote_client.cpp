#include "core/headrush/headrush_remote_client.h"

#include "core/midi/rig_database.h"

#include <QHostInfo>
#include <QLocale>
#include <QThread>
#include <QThreadPool>
#include <QUrl>
#include <cmath>
#include <future>

namespace qv {

namespace {

constexpr int API_ATTEMPTS = 4;
constexpr int FILE_ATTEMPTS = 3;

bool is_gateway_status(int status) { return status == 502 || status == 503 || status == 504; }

// Object paths travel percent-encoded: block names may hold "#", "?" or
// non-ASCII letters, which would otherwise change or break the address.
QString encode_path(const QString &path) {
    return QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
}

int timeout_ms(double seconds) {
    return static_cast<int>(std::clamp(seconds * 1000.0, 1.0, 3'600'000.0));
}

QThreadPool &resolver_pool() {
    // Left alive at exit on purpose: a lookup that never returns must not
    // hold up the program's shutdown.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(2);
        p->setObjectName(QStringLiteral("hr-dns"));
        return p;
    }();
    return *pool;
}

QList<QHostAddress> system_lookup(const QString &host) {
    const QHostInfo info = QHostInfo::fromName(host);
    if (info.error() != QHostInfo::NoError) return {};
    return info.addresses();
}

} // namespace

void headrush::real_sleep(double seconds) {
    if (seconds > 0) QThread::msleep(static_cast<unsigned long>(std::lround(seconds * 1000.0)));
}

const ojson &headrush::member(const ojson &obj, const char *key) {
    static const ojson null_value;
    if (!obj.is_object()) return null_value;
    const auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

QString seconds_text(double seconds) {
    if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15)
        return QString::number(seconds, 'f', 1);
    return QString::number(seconds, 'g', QLocale::FloatingPointShortest);
}

std::optional<QHostAddress> resolve_host_bounded(const QString &host, double timeout_s,
                                                 HostLookupFn lookup) {
    if (!lookup) lookup = system_lookup;
    auto promise = std::make_shared<std::promise<QList<QHostAddress>>>();
    auto answer = promise->get_future();
    resolver_pool().start([promise, lookup = std::move(lookup), host] {
        QThread::currentThread()->setObjectName(QStringLiteral("hr-dns"));
        QList<QHostAddress> found;
        try {
            found = lookup(host);
        } catch (...) {
        }
        promise->set_value(found);
    });
    const auto wait = std::chrono::milliseconds(timeout_ms(timeout_s));
    if (answer.wait_for(wait) != std::future_status::ready) return std::nullopt;
    const QList<QHostAddress> found = answer.get();
    if (found.isEmpty()) return std::nullopt;
    return found.first();
}

HeadRushRemoteClient::HeadRushRemoteClient(QString host, double timeout)
    : host_(std::move(host)), timeout_(timeout), sleep_(headrush::real_sleep),
      resolve_([](const QString &name, double t) { return resolve_host_bounded(name, t); }) {
    const QUrl url(QStringLiteral("http://") + host_);
    host_name_ = url.host();
    port_ = static_cast<quint16>(url.port(80));
}

HeadRushRemoteClient::~HeadRushRemoteClient() = default;

QString HeadRushRemoteClient::base_url() const {
    return QStringLiteral("http://") + host_ + QString::fromLatin1(headrush::API_PREFIX);
}

void HeadRushRemoteClient::close() {
    connection_.close();
    connection_netloc_.clear();
}

Result<HeadRushRemoteClient::Reply> HeadRushRemoteClient::api_request(
    const QByteArray &method, const QString &url, const std::optional<ojson> &payload) {
    const QUrl parsed(url);
    QByteArray target = parsed.path(QUrl::FullyEncoded).toLatin1();
    if (parsed.hasQuery()) target += '?' + parsed.query(QUrl::FullyEncoded).toLatin1();
    const QByteArray body = payload ? dump_json_bytes(*payload, -1) : QByteArray();
    const QString what = QString::fromLatin1(method) + ' ' + url;

    if (!connection_.is_open() || connection_netloc_ != host_) {
        close();
        QHostAddress literal;
        if (literal.setAddress(host_name_) && literal.protocol() == QAbstractSocket::IPv4Protocol) {
            resolved_ = literal;
        } else {
            resolved_ = resolve_(host_name_, timeout_);
            if (!resolved_)
                return HeadRushRemoteError{
                    QStringLiteral("%1 failed: host '%2' did not resolve within %3s (board offline?)")
                        .arg(what, host_name_, seconds_text(timeout_))};
        }
    }

    QString last_error;
    for (int attempt = 1; attempt <= API_ATTEMPTS; ++attempt) {
        if (!connection_.is_open()) {
            if (Status opened = connection_.open(resolved_->toString(), port_, timeout_ms(timeout_));
                !opened) {
                last_error = opened.error();
                close();
                sleep_(0.3 * attempt);
                continue;
            }
            connection_netloc_ = host_;
        }
        auto reply = connection_.request(method, target, host_.toUtf8(), body,
                                         payload ? QByteArray("application/json") : QByteArray(),
                                         timeout_ms(timeout_));
        if (!reply) {
            // A keep-alive connection the board has dropped ends up here once.
            last_error = reply.error();
            close();
            sleep_(0.3 * attempt);
            continue;
        }
        if (is_gateway_status(reply->status) && attempt < API_ATTEMPTS) {
            close();
            sleep_(0.5 * attempt);
            continue;
        }
        return Reply{reply->status, reply->body};
    }
    return HeadRushRemoteError{QStringLiteral("%1 failed: %2").arg(what, last_error)};
}

Result<HeadRushRemoteClient::Reply> HeadRushRemoteClient::file_request(const QString &url) {
    const QUrl parsed(url);
    const QByteArray target = parsed.path(QUrl::FullyEncoded).toLatin1();
    QString last_error;
    for (int attempt = 1; attempt <= FILE_ATTEMPTS; ++attempt) {
        if (!connection_.is_open() || connection_netloc_ != host_) {
            close();
            if (Status opened = connection_.open(host_name_, port_, timeout_ms(timeout_)); !opened) {
                last_error = opened.error();
                sleep_(0.2 * attempt);
                continue;
            }
            connection_netloc_ = host_;
        }
        auto reply = connection_.request("GET", target, host_.toUtf8(), {}, {}, timeout_ms(timeout_));
        if (!reply) {
            last_error = reply.error();
            close();
            sleep_(0.2 * attempt);
            continue;
        }
        if (is_gateway_status(reply->status) && attempt < FILE_ATTEMPTS) {
            close();
            sleep_(0.3 * attempt);
            continue;
        }
        return Reply{reply->status, reply->body};
    }
    return HeadRushRemoteError{QStringLiteral("GET %1 failed: %2").arg(url, last_error)};
}

Result<ojson> HeadRushRemoteClient::get_raw(const QString &path) {
    auto reply = api_request("GET", base_url() + QStringLiteral("/subtree") + encode_path(path),
                             std::nullopt);
    if (!reply) return reply.failure();
    if (reply->status != 200)
        return HeadRushRemoteError{
            QStringLiteral("GET subtree%1 -> HTTP %2").arg(path).arg(reply->status)};
    QString parse_error;
    auto doc = parse_json(reply->body, &parse_error);
    if (!doc)
        return HeadRushRemoteError{
            QStringLiteral("GET subtree%1 -> reply is not JSON: %2").arg(path, parse_error)};
    if (!doc->is_object())
        return HeadRushRemoteError{
            QStringLiteral("GET subtree%1 -> reply is not a JSON object").arg(path)};
    return std::move(*doc);
}

Result<ojson> HeadRushRemoteClient::value(const QString &path) {
    auto doc = get_raw(path);
    if (!doc) return doc.failure();
    const auto entry = doc->find(path.toStdString());
    if (entry == doc->end() || !entry->is_object()) return ojson::object();
    const auto val = entry->find("value");
    if (val == entry->end()) return ojson::object();
    return *val;
}

Result<std::optional<ojson>> HeadRushRemoteClient::call_method(const QString &path,
                                                               const QString &method,
                                                               const ojson &args) {
    ojson body = ojson::object();
    body["arguments"] = args.is_array() ? args : ojson::array();
    auto reply = api_request("POST",
                             base_url() + QStringLiteral("/object-method") + encode_path(path) +
                                 '/' + encode_path(method),
                             body);
    if (!reply) return reply.failure();
    if (reply->status != 200)
        return HeadRushRemoteError{
            QStringLiteral("POST %1 on %2 -> HTTP %3").arg(method, path).arg(reply->status)};
    if (reply->body.trimmed().isEmpty()) return std::optional<ojson>{};
    const auto doc = parse_json(reply->body);
    if (!doc || !doc->is_object()) return std::optional<ojson>{};
    const auto ret = doc->find("methodReturnValue");
    if (ret == doc->end()) return std::optional<ojson>{};
    return std::optional<ojson>{*ret};
}

Status HeadRushRemoteClient::set_properties(const QString &path, const ojson &props) {
    auto reply = api_request("PUT",
                             base_url() + QStringLiteral("/object-properties") + encode_path(path),
                             props.is_object() ? props : ojson::object());
    if (!reply) return reply.failure();
    if (reply->status != 200)
        return HeadRushRemoteError{
            QStringLiteral("PUT properties on %1 -> HTTP %2").arg(path).arg(reply->status)};
    return {};
}

std::optional<QByteArray> HeadRushRemoteClient::get_file(const QString &path) {
    auto reply = file_request(QStringLiteral("http://") + host_ + encode_path(path));
    if (!reply || reply->status != 200) return std::nullopt;
    return reply->body;
}

QString block_slug(const QString &name) {
    QString slug = name;
    return slug.replace(QLatin1Char(' '), QLatin1Char('_'));
}

QString heuristic_block_category(const QString &name) {
    // Order matters: the first row with a match wins ("Rotary Cab" is a cab).
    static const std::vector<std::pair<const char *, std::vector<const char *>>> table = {
        {"Amp", {"amp"}},
        {"Cab/IR", {"cab", " ir", "impulse", "speaker"}},
        {"Overdrive", {"overdrive", "drive", "boost", "screamer", "greener", "od ", "od-"}},
        {"Distortion/Fuzz", {"dist", "fuzz", "muff", "rat"}},
        {"Compressor", {"comp", "pressor", "sustain", "limiter"}},
        {"EQ", {"eq", "equal", "graphic", "parametric"}},
        {"Wah/Filter", {"wah", "filter", "envelope", "talk"}},
        {"Pitch", {"pitch", "octave", "harmon", "whammy", "detune", "tune", "12 string", "wham"}},
        {"Chorus", {"chorus"}},
        {"Phaser/Flanger", {"phaser", "flange"}},
        {"Vib/Trem/Rotary", {"tremolo", "rotary", "vibrato", "vibe", "univibe", "uni-vibe"}},
        {"Delay", {"delay", "echo"}},
        {"Reverb", {"reverb", "verb", "spring", "hall", "plate", "room", "shimmer"}},
        {"Volume/Dynamics", {"volume", "vol ", "gate", "noise", "swell"}},
        {"Synth", {"synth"}},
        {"FX-Loop", {"fx-loop", "fx loop"}},
        {"Utility", {"panner", "pan", "hold", "splitter", "mixer", "send", "return", "loop", "utility"}},
    };
    // Padded so keywords with an edge blank match at word edges.
    const QString padded = QLatin1Char(' ') + name.toLower() + QLatin1Char(' ');
    for (const auto &[category, keywords] : table)
        for (const char *keyword : keywords)
            if (padded.contains(QLatin1String(keyword))) return QString::fromLatin1(category);
    return QStringLiteral("Other");
}

int program_number_from_prog_cc(std::optional<int64_t> prog_cc) {
    if (!prog_cc || *prog_cc < 0) return 0;
    return static_cast<int>(std::min<int64_t>(*prog_cc, 1'000'000) + 1);
}

int program_number_from_prog_cc(const ojson &prog_cc) {
    return program_number_from_prog_cc(json_as_int(prog_cc));
}

QStringList cached_block_catalog(const RigDatabase &db) {
    const auto stored = db.get_meta(QString::fromLatin1(headrush::META_CATALOG));
    if (!stored.ok() || !stored.value()) return {};
    const auto doc = parse_json(stored.value()->toUtf8());
    if (!doc || !doc->is_array()) return {};
    QStringList names;
    for (const auto &entry : *doc) names << to_qstring(entry);
    return names;
}

std::map<int, QString> cached_block_categories(const RigDatabase &db) {
    const auto stored = db.get_meta(QString::fromLatin1(headrush::META_CATEGORIES));
    if (!stored.ok() || !stored.value()) return {};
    const auto doc = parse_json(stored.value()->toUtf8());
    if (!doc || !doc->is_object()) return {};
    std::map<int, QString> out;
    for (const auto &[key, label] : doc->items()) {
        bool ok = false;
        const int id = QString::fromStdString(key).trimmed().toInt(&ok);
        if (!ok) return {};  // one bad key makes the whole cache unreadable
        out[id] = to_qstring(label);
    }
    return out;
}

} // namespace qv
