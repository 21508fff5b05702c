/*
 * Installs packages from an index of JSON documents into a target folder. `run_installer` turns
 * the command words into options, and `Installer::run` then works in stages: take the lock, choose
 * a release per requirement, download, unpack, swap folders into place. Downloads, unpacked
 * packages and replaced folders share one staging folder inside the target, so the last stage only
 * has to rename folders. Unpacking starts after every planned download has passed its check, and
 * swapping after every package is unpacked, so a failure before the swap leaves the installed
 * packages as they were.
 */
#include "core/components/component_installer.h"

#include "core/components/components.h"
#include "core/export/package_archive.h"
#include "core/net/http_client.h"
#include "core/util/atomic_file.h"
#include "core/util/checked.h"
#include "core/util/ids.h"
#include "core/util/json.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <QUrl>

#include <quazip/quazip.h>
#include <quazip/quazipfileinfo.h>

#include <cstdio>
#include <optional>
#include <vector>

namespace qv {

namespace {

// Cap on the body of an index reply (4 MiB). Artefacts are bounded separately, by the size their
// release entry states.
constexpr qint64 INDEX_MAX_BYTES = 4LL << 20;
constexpr int INDEX_TIMEOUT_MS = 60'000;
constexpr int DOWNLOAD_IDLE_TIMEOUT_MS = 120'000;
// Far above any engine build; a release claiming more is refused.
constexpr qint64 ARTEFACT_MAX_BYTES = 16LL << 30;

// One parsed requirement. `name` is lower case and serves three purposes: the index document's
// name, the package folder's name and the name in the package record.
struct Requirement {
    QString text;  // as given
    QString name;
    QString op;    // empty: any version
    QString version;
};

// " Demucs>=4.0 " gives text "Demucs>=4.0", name "demucs", op ">=" and version "4.0"; a bare
// "demucs" leaves op and version empty. The pattern must keep slashes and a leading dot out of
// names, because the name becomes part of a URL and of a folder path.
std::optional<Requirement> parse_requirement(const QString &text) {
    static const QRegularExpression re(
        QStringLiteral(R"(^\s*([A-Za-z0-9][A-Za-z0-9_.]*)\s*(?:(>=|<=|==|!=|>|<)\s*([0-9][A-Za-z0-9.+_]*))?\s*$)"));
    const auto m = re.match(text);
    if (!m.hasMatch()) return std::nullopt;
    return Requirement{text.trimmed(), m.captured(1).toLower(), m.captured(2), m.captured(3)};
}

// An empty `op` accepts every version. The last line may assume "!=", since the pattern in
// `parse_requirement` lets no other operator through.
bool satisfies(const QString &version, const Requirement &req) {
    if (req.op.isEmpty()) return true;
    const int c = compare_versions(version, req.version);
    if (req.op == QLatin1String(">=")) return c >= 0;
    if (req.op == QLatin1String("<=")) return c <= 0;
    if (req.op == QLatin1String(">")) return c > 0;
    if (req.op == QLatin1String("<")) return c < 0;
    if (req.op == QLatin1String("==")) return c == 0;
    return c != 0;  // "!="
}

// A release as `choose` accepted it from the index. `download` holds the received bytes to `size`
// and `sha256`, and `unpack` copies the other fields and the hash into the package record.
struct Release {
    QString name;
    QString version;
    QString platform;
    QString url;
    QByteArray sha256;  // lower-case hex
    qint64 size = 0;

    // Gives for example "demucs-4.0.1-linux_x86_64.zip". The same name is used for the staged ZIP
    // and in the "Downloading" line.
    QString file_name() const { return QStringLiteral("%1-%2-%3.zip").arg(name, version, platform); }
};

// An empty `index_url` means the general default index, filled in by `Installer::run`. An empty
// `target` is refused before an Installer is made.
struct Options {
    QString target;
    QString index_url;
    bool upgrade = false;
    bool force = false;
    QStringList requirements;
};

// Decimal units with one digit after the point: 12,300,000 bytes gives "12.3 MB".
QString size_text(qint64 bytes) {
    if (bytes < 1'000'000) return QString::number(bytes / 1000.0, 'f', 1) + QStringLiteral(" KB");
    if (bytes < 1'000'000'000) return QString::number(bytes / 1e6, 'f', 1) + QStringLiteral(" MB");
    return QString::number(bytes / 1e9, 'f', 1) + QStringLiteral(" GB");
}

// Removes the staging folder on every way out of the run.
class StagingFolder {
public:
    // The random suffix gives each run its own folder. It lies inside the target so that the final
    // renames stay on one file system, and its ".staging-" prefix is what `run` searches for when
    // it clears old leftovers.
    explicit StagingFolder(const QString &target)
        : path_(QDir(target).filePath(QStringLiteral(".staging-") + random_hex(12))) {}
    ~StagingFolder() { QDir(path_).removeRecursively(); }
    bool create() const { return QDir().mkpath(path_); }
    QString path(const QString &rel) const { return QDir(path_).filePath(rel); }

private:
    QString path_;
};

// Carries out one command. `out_` is a reference, so the caller's output function must outlive
// this object; `run_installer` keeps it alive for the whole call.
class Installer {
public:
    Installer(Options options, const InstallerOutput &out) : o_(std::move(options)), out_(out) {}

    int run();

private:
    // Prints the line and returns the exit status 1, so that callers can write `return
    // error(...)`. `download` ignores the value and returns false instead.
    int error(const QString &text) {
        out_(QStringLiteral("ERROR: ") + text);
        return 1;
    }
    std::optional<Release> choose(const Requirement &req, int *status);
    bool download(const Release &r, const QString &zip_path);
    QString unpack(const Release &r, const QString &zip_path, const QString &dest);

    Options o_;
    const InstallerOutput &out_;
};

// Fetches the package's index document and returns the best release in it. On failure the error
// lines are already printed and `*status` holds the exit status; on success `*status` is left
// untouched.
std::optional<Release> Installer::choose(const Requirement &req, int *status) {
    const QString doc_url = o_.index_url + QLatin1Char('/') + req.name + QStringLiteral(".json");
    HttpCall call;
    call.url = doc_url;
    call.timeout_ms = INDEX_TIMEOUT_MS;
    call.max_body_bytes = INDEX_MAX_BYTES;
    const HttpResult reply = http_client()->send(call);
    // Shared by two cases that mean the same to the user: the index has no document for the
    // package (404), or its document has no release that fits.
    auto no_match = [&] {
        out_(QStringLiteral("ERROR: Could not find a version that satisfies the requirement %1").arg(req.text));
        *status = error(QStringLiteral("No matching distribution found for %1").arg(req.text));
        return std::nullopt;
    };
    if (!reply) {
        *status = error(QStringLiteral("Could not fetch the index of %1: %2").arg(req.name, reply.error()));
        return std::nullopt;
    }
    if (reply->status == 404) return no_match();
    if (reply->status != 200) {
        *status = error(QStringLiteral("Could not fetch the index of %1: HTTP %2").arg(req.name).arg(reply->status));
        return std::nullopt;
    }
    QString parse_error;
    const auto doc = parse_json(reply->body, &parse_error);
    if (!doc || !doc->is_object()) {
        *status = error(QStringLiteral("The index of %1 cannot be read: %2").arg(req.name, parse_error));
        return std::nullopt;
    }
    const QString platform = current_platform_tag();
    static const QRegularExpression hex64(QStringLiteral("^[0-9a-f]{64}$"));
    std::optional<Release> best;
    const auto it = doc->find("releases");
    if (it != doc->end() && it->is_array()) {
        for (const ojson &e : *it) {
            if (!e.is_object()) continue;
            Release r;
            r.name = req.name;
            r.version = json_str(e, "version");
            r.platform = json_str(e, "platform");
            r.sha256 = json_str(e, "sha256").toLower().toLatin1();
            r.size = json_int(e, "size");
            // The address may be relative, so it is resolved against the document's own URL:
            // "files/a.zip" in ".../simple/demucs.json" becomes ".../simple/files/a.zip". An
            // absolute address is taken as it is.
            const QUrl url = QUrl(doc_url).resolved(QUrl(json_str(e, "url")));
            r.url = url.toString();
            // An entry that fails one of these checks is skipped rather than ending the run, so
            // one unusable release does not hide the others.
            if (r.version.isEmpty() || !satisfies(r.version, req)) continue;
            if (r.platform != platform && r.platform != QLatin1String("any")) continue;
            // The hash was lower-cased above, so upper-case digits in the index are accepted too.
            // The comparison in `download` relies on this form.
            if (!hex64.match(QString::fromLatin1(r.sha256)).hasMatch()) continue;
            if (r.size <= 0 || r.size > ARTEFACT_MAX_BYTES) continue;
            if (!url.isValid() || !credentials_allowed(r.url)) continue;
            // The highest version wins whatever the order of the entries. At equal versions a
            // build for this very platform replaces an "any" build; otherwise the entry listed
            // first stays.
            const int c = best ? compare_versions(r.version, best->version) : 1;
            if (c > 0 || (c == 0 && r.platform == platform && best->platform != platform)) best = r;
        }
    }
    if (!best) return no_match();
    return best;
}

// Streams the artefact into a ".part" file and hashes it on the way, so the whole file is never
// held in memory here. The name `zip_path` appears only after size and hash have matched. On
// failure it prints the reason and returns false.
bool Installer::download(const Release &r, const QString &zip_path) {
    out_(QStringLiteral("  Downloading %1 (%2)").arg(r.file_name(), size_text(r.size)));
    QFile file(zip_path + QStringLiteral(".part"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        error(QStringLiteral("Could not write %1: %2").arg(file.fileName(), file.errorString()));
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 received = 0;
    QString write_error;
    HttpCall call;
    call.url = r.url;
    call.timeout_ms = DOWNLOAD_IDLE_TIMEOUT_MS;
    call.unbounded_stream = true;  // written to disk as it comes
    call.on_data = [&](const QByteArray &chunk) {
        // Counted before the check, so the chunk that passes the promised size is neither hashed
        // nor written. With size 100 and two chunks of 60, the second brings the count to 120 and
        // stops the transfer.
        received += chunk.size();
        if (received > r.size) return false;  // more than the index promised
        hash.addData(chunk);
        if (file.write(chunk) != chunk.size()) {
            write_error = file.errorString();
            return false;
        }
        return true;
    };
    const HttpResult reply = http_client()->send(call);
    // Closed before the rename below, because Windows does not rename a file that is still open.
    file.close();
    // The callback's own reasons are tested before `reply`: a transfer stopped from within the
    // callback may also come back as a failed request, and that general message would hide the
    // real cause.
    if (!write_error.isEmpty()) {
        error(QStringLiteral("Could not write %1: %2").arg(file.fileName(), write_error));
        return false;
    }
    if (received > r.size) {
        error(QStringLiteral("%1 is larger than the package index says (%2 bytes).").arg(r.file_name()).arg(r.size));
        return false;
    }
    if (!reply) {
        error(QStringLiteral("Could not download %1: %2").arg(r.url, reply.error()));
        return false;
    }
    if (reply->status != 200) {
        error(QStringLiteral("Could not download %1: HTTP %2").arg(r.url).arg(reply->status));
        return false;
    }
    const QByteArray got = hash.result().toHex();
    // `toHex` yields lower-case digits, the form `choose` put the expected hash in, so a plain
    // comparison is enough. A body that ended early is caught here by its size.
    if (received != r.size || got != r.sha256) {
        out_(QStringLiteral("ERROR: THESE PACKAGES DO NOT MATCH THE HASHES FROM THE PACKAGE INDEX."));
        out_(QStringLiteral("    %1 from %2:").arg(r.name, r.url));
        out_(QStringLiteral("        Expected sha256 %1 (%2 bytes)").arg(QString::fromLatin1(r.sha256)).arg(r.size));
        out_(QStringLiteral("             Got        %1 (%2 bytes)").arg(QString::fromLatin1(got)).arg(received));
        return false;
    }
    if (!QFile::rename(file.fileName(), zip_path)) {
        error(QStringLiteral("Could not move %1 into place").arg(zip_path));
        return false;
    }
    return true;
}

// Unpacks a checked artefact into `dest` and writes the package record last.
QString Installer::unpack(const Release &r, const QString &zip_path, const QString &dest) {
    // `unpack` reports by return value: an empty string means success, other text is the reason,
    // which `run` wraps in its "Could not install" line.
    if (!QDir().mkpath(dest)) return QStringLiteral("Could not create %1").arg(dest);
    if (const Status s = extract_package(zip_path, dest); !s) return s.error();
    // ZIP entries made on Unix carry their mode: programs must stay runnable.
    QuaZip zip(zip_path);
    if (zip.open(QuaZip::mdUnzip)) {
        const QString root = QDir::cleanPath(QFileInfo(dest).absoluteFilePath());
        for (const QuaZipFileInfo64 &info : zip.getFileInfoList64()) {
            if (info.name.endsWith(QLatin1Char('/'))) continue;
            // The Unix mode sits in the upper 16 bits of the external attributes. A mode of 0755
            // has execute bits and the file is made executable; 0644 has none and the entry is
            // skipped.
            const quint32 mode = (info.externalAttr >> 16) & 0777;
            if (!(mode & 0111)) continue;
            QString rel = info.name;
            rel.replace(QLatin1Char('\\'), QLatin1Char('/'));
            const QString target = QDir::cleanPath(root + QLatin1Char('/') + rel);
            // The slash after `root` matters: without it "/t/demucs2/x" would pass as lying under
            // "/t/demucs". The file test also skips entries that have no regular file on disk.
            if (!target.startsWith(root + QLatin1Char('/')) || !QFileInfo(target).isFile()) continue;
            QFile::setPermissions(target, QFile::permissions(target) | QFileDevice::ExeOwner |
                                              QFileDevice::ExeUser | QFileDevice::ExeGroup |
                                              QFileDevice::ExeOther);
        }
    }
    // `read_package_record` accepts a folder only with this record, so writing it last means that
    // a folder with a valid record was unpacked to the end. It also replaces a file of that name
    // that came out of the archive.
    ojson record = ojson::object();
    record["name"] = to_json(r.name);
    record["version"] = to_json(r.version);
    record["platform"] = to_json(r.platform);
    record["sha256"] = r.sha256.toStdString();
    record["url"] = to_json(r.url);
    AtomicWriteOptions write;
    write.keep_bak = false;
    if (const Status s = write_file_atomic(QDir(dest).filePath(QLatin1String(PACKAGE_RECORD_FILE)),
                                           dump_json_bytes(record), write);
        !s)
        return s.error();
    return {};
}

int Installer::run() {
    // Trailing slashes are cut next because `choose` adds its own slash before the package name.
    if (o_.index_url.isEmpty()) o_.index_url = default_package_indexes().general;
    while (o_.index_url.endsWith(QLatin1Char('/'))) o_.index_url.chop(1);
    if (!credentials_allowed(o_.index_url))
        return error(QStringLiteral("Refusing the package index %1: only https, or http to this computer.")
                         .arg(o_.index_url));
    // All requirements are parsed before the disk or the network is touched, so one bad word ends
    // the command with nothing changed.
    std::vector<Requirement> reqs;
    for (const QString &text : o_.requirements) {
        const auto r = parse_requirement(text);
        if (!r) return error(QStringLiteral("Invalid requirement: '%1'").arg(text));
        reqs.push_back(*r);
    }
    if (reqs.empty()) return error(QStringLiteral("You must give at least one requirement to install."));

    // Made absolute and clean so that different spellings of one folder, such as "libs/" and
    // "./libs", lead to the same lock file.
    const QString target = QDir::cleanPath(QFileInfo(o_.target).absoluteFilePath());
    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        return error(QStringLiteral("Could not create the folder of %1").arg(target));
    // The lock lies beside the target, so the parent folder has to exist first. `lock` is declared
    // before `staging` and is therefore released after the staging folder has been removed.
    QLockFile lock(target + QStringLiteral(".lock"));
    lock.setStaleLockTime(0);  // only a lock whose process is gone is stale
    // Does not wait: a second installer for the same target ends at once with an error. Holding
    // the lock is also what allows the clean-up below to delete every staging folder it finds,
    // since none can belong to a running installer.
    if (!lock.tryLock(0))
        return error(QStringLiteral("Another installer is writing to %1; wait for it to finish.").arg(target));
    if (!QDir().mkpath(target)) return error(QStringLiteral("Could not create %1").arg(target));
    // Staging left by a run that was killed.
    for (const QString &left : QDir(target).entryList({QStringLiteral(".staging-*")},
                                                      QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
        QDir(QDir(target).filePath(left)).removeRecursively();

    StagingFolder staging(target);
    if (!staging.create()) return error(QStringLiteral("Could not create a staging folder in %1").arg(target));

    // First choose a release for each requirement, then download. A requirement that cannot be met
    // thus ends the run before any artefact is fetched.
    std::vector<Release> planned;
    for (const Requirement &req : reqs) {
        out_(QStringLiteral("Collecting %1").arg(req.text));
        int status = 0;
        const auto release = choose(req, &status);
        if (!release) return status;
        const QString dest = QDir(target).filePath(req.name);
        if (const auto have = read_package_record(dest, req.name); have && !o_.force) {
            // With --upgrade an installed 4.0.1 is kept if the index offers 4.0.1 and replaced if
            // it offers 4.0.2. Without it, an installed version that meets the condition is kept
            // even if a newer one exists. --force-reinstall skips this test.
            const bool keep = o_.upgrade ? compare_versions(have->version, release->version) >= 0
                                         : satisfies(have->version, req);
            if (keep) {
                out_(QStringLiteral("Requirement already satisfied: %1 in %2 (%3)").arg(req.text, target, have->version));
                continue;
            }
        }
        planned.push_back(*release);
    }
    // Nothing left to do counts as success; the "already satisfied" lines have been printed and no
    // "Successfully installed" line follows.
    if (planned.empty()) return 0;

    if (!QDir().mkpath(staging.path(QStringLiteral("downloads"))))
        return error(QStringLiteral("Could not create a staging folder in %1").arg(target));
    for (const Release &r : planned)
        if (!download(r, staging.path(QStringLiteral("downloads/") + r.file_name()))) return 1;

    QStringList names;
    for (const Release &r : planned) names << r.name;
    out_(QStringLiteral("Installing collected packages: %1").arg(names.join(QStringLiteral(", "))));
    for (const Release &r : planned) {
        const QString why = unpack(r, staging.path(QStringLiteral("downloads/") + r.file_name()),
                                   staging.path(QStringLiteral("packages/") + r.name));
        if (!why.isEmpty()) return error(QStringLiteral("Could not install %1: %2").arg(r.name, why));
    }
    // Every package is complete: swap each folder into place.
    QStringList done;
    for (const Release &r : planned) {
        const QString dest = QDir(target).filePath(r.name);
        // The old folder is moved aside into staging rather than deleted, so it can be put back if
        // the next rename fails. After a successful swap it goes away with the staging folder.
        const QString replaced = staging.path(QStringLiteral("replaced/") + r.name);
        if (QFileInfo::exists(dest)) {
            QDir().mkpath(QFileInfo(replaced).absolutePath());
            // Windows refuses to move a folder while files in it are open, for example when a
            // program from the package is running. The old folder then stays where it is.
            if (!QDir().rename(dest, replaced))
                return error(QStringLiteral("Could not replace %1: its files may be in use.").arg(dest));
        }
        if (!QDir().rename(staging.path(QStringLiteral("packages/") + r.name), dest)) {
            // `replaced` exists only if there was an earlier installation; on a first install
            // there is nothing to restore.
            if (QFileInfo::exists(replaced)) QDir().rename(replaced, dest);
            return error(QStringLiteral("Could not move %1 into place.").arg(r.name));
        }
        done << r.name + QLatin1Char('-') + r.version;
    }
    out_(QStringLiteral("Successfully installed %1").arg(done.join(QLatin1Char(' '))));
    return 0;
}

} // namespace

// Compares part by part, and missing parts count as 0: "1.10" is above "1.9" because 10 > 9, and
// "2.0" equals "2.0.0". If either part is not a number, both are compared as text.
int compare_versions(const QString &a, const QString &b) {
    const QStringList pa = a.section(QLatin1Char('+'), 0, 0).split(QLatin1Char('.'));
    const QStringList pb = b.section(QLatin1Char('+'), 0, 0).split(QLatin1Char('.'));
    for (qsizetype i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const QString x = i < pa.size() ? pa[i] : QStringLiteral("0");
        const QString y = i < pb.size() ? pb[i] : QStringLiteral("0");
        bool xn = false, yn = false;
        const qulonglong xv = x.toULongLong(&xn), yv = y.toULongLong(&yn);
        int c = 0;
        if (xn && yn) c = xv < yv ? -1 : xv > yv ? 1 : 0;
        else c = QString::compare(x, y);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    // Only when the dotted parts are equal does the tag after "+" decide, as text. No tag sorts
    // lowest, so "2.1.0" < "2.1.0+cpu" < "2.1.0+cu121".
    const int c = QString::compare(a.section(QLatin1Char('+'), 1), b.section(QLatin1Char('+'), 1));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Exit status 2 marks a command line that was not understood; failures after that come from
// `Installer::run` as 1.
int run_installer(const QStringList &args, const InstallerOutput &out) {
    auto usage = [&](const QString &text) {
        out(QStringLiteral("ERROR: ") + text);
        return 2;
    };
    if (args.isEmpty() || args.first() != QLatin1String("install"))
        return usage(QStringLiteral("usage: install --target DIR [options] REQUIREMENT..."));
    Options o;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        // Options with a value take the next word whatever it looks like and step `i` past it, so
        // that it is not read as a requirement.
        const bool has_value = i + 1 < args.size();
        if (a == QLatin1String("--target") || a == QLatin1String("--index-url")) {
            if (!has_value) return usage(QStringLiteral("%1 needs a value").arg(a));
            (a == QLatin1String("--target") ? o.target : o.index_url) = args[++i];
        } else if (a == QLatin1String("--progress-bar") || a == QLatin1String("--only-binary")) {
            // Lines only, and every artefact is prebuilt.
            if (!has_value) return usage(QStringLiteral("%1 needs a value").arg(a));
            // The value is skipped without being looked at; both options are accepted but change
            // nothing.
            ++i;
        } else if (a == QLatin1String("--upgrade")) {
            o.upgrade = true;
        } else if (a == QLatin1String("--force-reinstall")) {
            o.force = true;
        } else if (a == QLatin1String("--no-cache-dir")) {
            // Nothing is cached between runs.
        } else if (a.startsWith(QLatin1String("--"))) {
            return usage(QStringLiteral("unknown option %1").arg(a));
        } else {
            // Words without a leading "--" are requirements. They are not checked here but in
            // `Installer::run`, which reports a bad one with status 1.
            o.requirements << a;
        }
    }
    if (o.target.isEmpty()) return usage(QStringLiteral("--target is required"));
    return Installer(std::move(o), out).run();
}

// Standard output to a pipe is normally buffered in blocks, so without the flush the reading
// process would get the lines late and in bursts.
int run_installer_inline(const QStringList &args) {
    return run_installer(args, [](const QString &line) {
        std::fputs(line.toUtf8().constData(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });
}

} // namespace qv
