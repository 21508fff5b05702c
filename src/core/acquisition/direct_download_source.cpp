#include "core/acquisition/direct_download_source.h"

#include "core/acquisition/download_folders.h"
#include "core/naming/track_sanitizer.h"
#include "core/store/role_detector.h"
#include "core/util/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <exception>

Q_LOGGING_CATEGORY(lcDirect, "direct_download_source")

namespace qv {

namespace {

const QStringList AUDIO_EXTS{".aif", ".aiff", ".flac", ".m4a", ".mp3", ".ogg", ".opus", ".wav"};
const QString FALLBACK_EXT = QStringLiteral(".mp3");

QString q(const std::string &s) { return QString::fromStdString(s); }

// Index of the dot that begins the extension, or -1; dots at the very start
// of a name never begin one.
int extension_dot(const QString &name) {
    int lead = 0;
    while (lead < name.size() && name[lead] == QLatin1Char('.')) ++lead;
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot >= lead && lead < name.size() ? dot : -1;
}

QString without_extension(const QString &name) {
    const int dot = extension_dot(name);
    return dot < 0 ? name : name.left(dot);
}

bool is_device_name(const QString &name) {
    static const QRegularExpression reserved(QStringLiteral("^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\\..*)?$"),
                                             QRegularExpression::CaseInsensitiveOption);
    return reserved.match(name).hasMatch();
}

// Cuts `text` to at most `bytes` UTF-8 bytes without splitting a character.
QString cap_utf8(QString text, int bytes) {
    while (!text.isEmpty() && text.toUtf8().size() > bytes) {
        text.chop(1);
        if (!text.isEmpty() && text.back().isHighSurrogate()) text.chop(1);
    }
    return text;
}

QByteArray header_of(const HttpHeaderList &headers, const QByteArray &name) {
    for (const auto &[k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    return {};
}

QString percent_decoded(const QString &text) { return QUrl::fromPercentEncoding(text.toUtf8()); }

template <class F>
void run_hook(const char *what, F &&call) {
    try {
        call();
    } catch (const std::exception &e) {
        qCWarning(lcDirect, "%s hook failed: %s", what, e.what());
    } catch (...) {
        qCWarning(lcDirect, "%s hook failed: unknown error", what);
    }
}

// A file name not yet used by this song: "Bass.wav", "Bass (2).wav", ...
// Compared without case, as the file systems of two of the three platforms do.
QString unique_name(const QString &name, const QSet<QString> &used) {
    if (!used.contains(name.toLower())) return name;
    const int dot = extension_dot(name);
    const QString stem = dot < 0 ? name : name.left(dot);
    const QString ext = dot < 0 ? QString() : name.mid(dot);
    for (int n = 2;; ++n) {
        const QString candidate = QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(ext);
        if (!used.contains(candidate.toLower())) return candidate;
    }
}

} // namespace

DirectDownloadSource::DirectDownloadSource(qint64 max_stem_bytes) : max_stem_bytes_(max_stem_bytes) {
    id = "direct";
    display_name = "Direct Links";
    supports_library = false;
}

Status DirectDownloadSource::check_declared_length(qint64 declared, qint64 cap) {
    if (declared > cap) return fail(QStringLiteral("File too large (%1 GB)").arg(double(declared) / 1e9, 0, 'f', 1));
    return {};
}

QString DirectDownloadSource::_filename_from_url(const QString &url, int index, const HttpHeaderList *resp) {
    QString name;
    bool from_header = false;
    if (resp) {
        static const QRegularExpression disposition(QStringLiteral("filename\\*?=(?:UTF-8'')?\"?([^\";]*)"),
                                                    QRegularExpression::CaseInsensitiveOption);
        const auto m = disposition.match(QString::fromUtf8(header_of(*resp, "Content-Disposition")));
        if (m.hasMatch()) {
            name = percent_decoded(m.captured(1)).trimmed();
            from_header = true;
        }
    }
    if (!from_header) {
        const QString path = QUrl(url).path(QUrl::FullyEncoded);
        name = percent_decoded(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1)).trimmed();
    }
    for (QChar c : QStringLiteral("<>:\"/\\|?*")) name.replace(c, QLatin1Char('_'));
    // The name comes from outside: it must stay a plain, visible file in the
    // song folder (no control characters, not hidden, not a device).
    name.remove(QRegularExpression(QStringLiteral("[\\x00-\\x1f\\x7f]")));
    while (name.startsWith(QLatin1Char('.')) || name.startsWith(QLatin1Char(' '))) name.remove(0, 1);
    name = name.trimmed();

    const int dot = extension_dot(name);
    QString stem = dot < 0 ? name : name.left(dot);
    QString ext = dot < 0 ? QString() : name.mid(dot);
    if (!AUDIO_EXTS.contains(ext.toLower())) ext = FALLBACK_EXT;
    while (stem.endsWith(QLatin1Char('.')) || stem.endsWith(QLatin1Char(' '))) stem.chop(1);
    if (stem.isEmpty()) stem = QStringLiteral("Track %1").arg(index + 1);
    if (is_device_name(stem)) stem.prepend(QLatin1Char('_'));
    stem = cap_utf8(stem, MAX_NAME_BYTES - int(ext.toUtf8().size())).trimmed();
    return stem + ext;
}

DownloadResult DirectDownloadSource::download_song(const SongInfo &song, const std::string &dest_dir,
                                                   const DownloadOptions &options, const Hooks &hooks) {
    (void)options;
    QStringList links;
    for (const std::string &u : song.stem_urls)
        if (const QString t = q(u).trimmed(); !t.isEmpty()) links << t;
    if (links.isEmpty()) return {{}, "No stem links provided for this song."};

    QString title = clean_song_title(q(song.title));
    if (title.isEmpty()) title = QStringLiteral("Untitled");
    const QString artist = q(song.artist).trimmed();
    const QString folder = QDir(q(dest_dir)).filePath(song_folder_name(title, artist));
    if (!QDir().mkpath(folder)) return {{}, QStringLiteral("Could not create %1").arg(folder).toStdString()};
    const QString folder_abs = QFileInfo(folder).absoluteFilePath();

    if (hooks.status) run_hook("status", [&] { hooks.status("Preparing…"); });

    std::vector<std::map<std::string, std::string>> records;
    QStringList planned;
    for (int i = 0; i < links.size(); ++i) {
        const QString name = _filename_from_url(links[i], i);
        planned << name;
        const QString base = without_extension(name);
        const auto [role, bus] = RoleDetector::detect_role(base);
        records.push_back({{"index", std::to_string(i)},
                           {"name", base.toStdString()},
                           {"role", role_value(role).toStdString()},
                           {"bus_id", std::to_string(bus)}});
    }
    if (hooks.stems_found) {
        const ojson sanitized = sanitize_track(title, artist).to_dict();
        run_hook("on_tracks_discovered", [&] {
            hooks.stems_found(records, folder.toStdString(), title.toStdString(), artist.toStdString(), sanitized);
        });
    }

    QSet<QString> used;
    QStringList failures;
    int saved = 0;
    const int total = int(links.size());
    for (int i = 0; i < total; ++i) {
        const QString &link = links[i];
        const QString planned_base = without_extension(planned[i]);
        if (hooks.stem_progress)
            run_hook("stem progress", [&] { hooks.stem_progress(i + 1, total, planned_base.toStdString()); });

        QString error;
        QString saved_name;
        const QString scheme = QUrl(link).scheme().toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
            error = QStringLiteral("Unsupported URL scheme: %1").arg(scheme.isEmpty() ? QStringLiteral("(none)") : scheme);
        } else {
            QFile part;
            QString target;
            qint64 written = 0;
            QString refused;  // why this side stopped the transfer
            auto open_target = [&](const HttpHeaderList &headers) {
                const QString name = unique_name(_filename_from_url(link, i, &headers), used);
                target = QDir(folder).filePath(name);
                if (QFileInfo(target).absolutePath() != folder_abs) {
                    refused = QStringLiteral("Unusable file name: %1").arg(name);
                    return false;
                }
                // Written under a temporary name and renamed when whole, so
                // an interrupted transfer never leaves a stem that counts.
                part.setFileName(target + QStringLiteral(".part"));
                if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                    refused = QStringLiteral("Could not write %1: %2").arg(name, part.errorString());
                    return false;
                }
                saved_name = name;
                return true;
            };
            HttpCall call;
            call.url = link;
            call.timeout_ms = TIMEOUT_MS;
            call.on_headers = [&](int, const HttpHeaderList &headers) {
                const QByteArray length = header_of(headers, "Content-Length").trimmed();
                qint64 declared = 0;
                if (!length.isEmpty()) {
                    bool ok = false;
                    declared = length.toLongLong(&ok);
                    if (!ok || declared < 0) {
                        refused = QStringLiteral("Invalid Content-Length: %1").arg(QString::fromLatin1(length));
                        return false;
                    }
                }
                if (const Status s = check_declared_length(declared, max_stem_bytes_); !s) {
                    refused = s.error();
                    return false;
                }
                return open_target(headers);
            };
            call.on_data = [&](const QByteArray &chunk) {
                if (!part.isOpen()) {
                    if (refused.isEmpty()) refused = QStringLiteral("The server sent data before its headers");
                    return false;
                }
                for (qint64 at = 0; at < chunk.size(); at += CHUNK_SIZE) {
                    const qint64 n = std::min<qint64>(CHUNK_SIZE, chunk.size() - at);
                    if (written + n > max_stem_bytes_) {
                        refused = QStringLiteral("Download exceeded the size limit");
                        return false;
                    }
                    if (part.write(chunk.constData() + at, n) != n) {
                        refused = QStringLiteral("Could not write %1: %2").arg(saved_name, part.errorString());
                        return false;
                    }
                    written += n;
                }
                return true;
            };
            const HttpResult reply = http_client()->send(call);
            if (!refused.isEmpty()) error = refused;
            else if (!reply.ok()) error = reply.error();
            else if (reply->status < 200 || reply->status > 299) error = QStringLiteral("HTTP %1").arg(reply->status);
            else if (!part.isOpen() && !open_target(reply->headers)) error = refused;
            if (part.isOpen()) {
                if (error.isEmpty() && !part.flush()) error = QStringLiteral("Could not write %1: %2").arg(saved_name, part.errorString());
                part.close();
            }
            // One rename replaces any earlier file of that name, which stays
            // whole if the rename fails.
            if (QString why; error.isEmpty() && !file_ops().rename(part.fileName(), target, &why))
                error = QStringLiteral("Could not save %1").arg(saved_name);
            if (!error.isEmpty() && !part.fileName().isEmpty()) QFile::remove(part.fileName());
        }

        if (!error.isEmpty()) {
            qCCritical(lcDirect, "Failed to download %s: %s", qUtf8Printable(link), qUtf8Printable(error));
            failures << planned_base + QStringLiteral(": ") + error;
            continue;
        }
        used.insert(saved_name.toLower());
        ++saved;
        const QString saved_base = without_extension(saved_name);
        const QString role = role_value(RoleDetector::detect_role(saved_base).first);
        if (hooks.stem_saved) {
            const QString path = QDir(folder).filePath(saved_name);
            run_hook("on_track_downloaded",
                     [&] { hooks.stem_saved(saved_base.toStdString(), path.toStdString(), role.toStdString()); });
        }
    }

    if (saved == 0)
        return {{}, (QStringLiteral("No stems could be downloaded.\n") + failures.join(QLatin1Char('\n'))).toStdString()};
    if (!failures.isEmpty())
        return {QStringLiteral("Downloaded %1/%2 stems (%3 failed).").arg(saved).arg(total).arg(failures.size()).toStdString(),
                {}};
    return {QStringLiteral("Downloaded %1 stems.").arg(saved).toStdString(), {}};
}

} // namespace qv
