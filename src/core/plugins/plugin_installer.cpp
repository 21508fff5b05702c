/*
 * Reads the online catalog of plugins and device profiles, and installs or removes the files. A
 * download passes the address rule, a size cap and a SHA-256 comparison before anything is
 * written; write_via_part then puts it in place by a rename. Plugin installs, from the catalog or
 * a local file, end in finish_install, which enables the plugin and reloads the manager. A device
 * profile may pull in a companion plugin through the same path. Failures come back as texts fit to
 * show, and the manager and the stored index address are shared state.
 */
#include "core/plugins/plugin_installer.h"

#include "core/midi/device_profile.h"
#include "core/midi/midi_paths.h"
#include "core/net/http_client.h"
#include "core/plugins/plugin_manager.h"
#include "core/plugins/plugin_manifest.h"
#include "core/util/atomic_file.h"
#include "core/util/json.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSettings>
#include <QUrl>
#include <set>

Q_LOGGING_CATEGORY(lcInstaller, "plugin_installer")

namespace qv::plugin_installer {

namespace {

const QString INTEGRITY_PLUGIN = QStringLiteral(
    "Integrity check failed - the downloaded file does not match the expected checksum. Installation aborted.");
const QString INTEGRITY_PROFILE =
    QStringLiteral("Integrity check failed - the downloaded profile does not match the expected checksum.");

// Succeeds only with a 2xx answer; the address rule is tested before any request is made. The cap
// is handed to the client as the largest body to accept, so each kind of file brings its own
// limit.
Result<QByteArray> fetch_bytes(const QString &url, int timeout_ms, qint64 cap) {
    if (!fetch_allowed(url))
        return fail(QStringLiteral("refusing to fetch %1: only https, or plain http to this computer, is allowed")
                        .arg(url));
    HttpCall call;
    call.url = url;
    call.timeout_ms = timeout_ms;
    call.max_body_bytes = cap;
    // Each hop of a redirect is held to the same rule as the first address.
    call.redirect_allowed = [](const QUrl &target) { return fetch_allowed(target.toString()); };
    const HttpResult r = http_client()->send(call);
    if (!r.ok()) return r.failure();
    // The client's result is ok for any HTTP answer that arrives, so a 404 has to be turned into a
    // failure here, or its error page would pass as the file.
    if (r->status < 200 || r->status > 299) return fail(QStringLiteral("HTTP %1").arg(r->status));
    return r->body;
}

// Used for the catalog only, hence the index cap. A transport failure and a parse error both come
// back as the failure text.
Result<ojson> fetch_json(const QString &url, int timeout_ms) {
    const auto bytes = fetch_bytes(url, timeout_ms, INDEX_CAP_BYTES);
    if (!bytes.ok()) return bytes.failure();
    QString error;
    auto doc = parse_json(*bytes, &error);
    if (!doc) return fail(error);
    return std::move(*doc);
}

// Compares SHA-256 as hex text, ignoring case and surrounding blanks in the expected value.
bool digest_matches(const QByteArray &bytes, const QString &expected) {
    const QString want = expected.trimmed();
    // An entry without a checksum never matches, so download_plugin and install_device refuse it.
    if (want.isEmpty()) return false;
    const QString got = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    return got.compare(want, Qt::CaseInsensitive) == 0;
}

// A catalog value that is text, or an object naming one text per platform.
// nullopt: this platform has none, or the value is of another kind.
std::optional<QString> platform_text(const ojson &entry, const char *key) {
    const auto it = entry.find(key);
    // A missing or null key gives an empty text, not nullopt: callers can then tell "not stated"
    // from "not for this platform". With {"windows": "a.dll", "linux": "a.so"}, Linux gets "a.so"
    // and macOS gets nullopt.
    if (it == entry.end() || it->is_null()) return QString();
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    if (it->is_object()) {
        const auto p = it->find(platform_key().toStdString());
        if (p != it->end() && p->is_string()) return QString::fromStdString(p->get<std::string>());
    }
    return std::nullopt;
}

// Writes `bytes` to `<target>.part` and renames it over `target`; the ".part"
// file never outlives a failure. `check` may refuse the written file before
// the rename, with the text to return.
Status write_via_part(const QString &target, const QByteArray &bytes, const QString &write_error,
                      const std::function<std::optional<QString>(const QString &part)> &check = {}) {
    // The part file sits in the target's own folder, so the rename stays within one file system.
    // For "x.so" it is "x.so.part".
    const QString part = target + QStringLiteral(".part");
    // mkpath also succeeds when the folder exists. This is the one failure that needs no clean-up,
    // as no part file has been written yet.
    if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
        return fail(write_error + QStringLiteral("\ncannot create folder %1")
                                      .arg(QDir::toNativeSeparators(QFileInfo(target).absolutePath())));
    }
    QString error;
    if (!file_ops().write_synced(part, bytes, 0, &error)) {
        QFile::remove(part);
        return fail(write_error + QLatin1Char('\n') + error);
    }
    // The check sees the complete file on disk, since it may need to open it by path, and a
    // refusal leaves an existing target as it was.
    if (check) {
        if (const auto refused = check(part)) {
            QFile::remove(part);
            return fail(*refused);
        }
    }
    // A rename, never a write in place: a loaded library keeps its mapping of
    // the old file.
    if (!file_ops().rename(part, target, &error)) {
        QFile::remove(part);
        return fail(write_error + QLatin1Char('\n') + error);
    }
    return {};
}

// Lets callers pass an empty address to mean the configured catalog.
QString index_or_default(const QString &url) {
    const QString u = url.trimmed();
    return u.isEmpty() ? get_index_url() : u;
}

QString user_plugins_dir() { return get_plugin_manager().folders().user; }

} // namespace

// A snapshot of id to version for fetch_index; if the manager lists an id twice, the later one
// wins.
InstalledVersions installed_versions(PluginManager &manager) {
    InstalledVersions out;
    for (const LoadedPluginInfo &p : manager.installed_plugins()) out[p.manifest.id] = p.manifest.version;
    return out;
}

// Read from the settings on each call, so a change takes effect at the next fetch. A stored value
// of blanks counts as unset.
QString get_index_url() {
    const QString url = QSettings().value(QString::fromLatin1(INDEX_URL_KEY)).toString().trimmed();
    return url.isEmpty() ? QString::fromLatin1(DEFAULT_INDEX_URL) : url;
}

void set_index_url(const QString &url) {
    QSettings s;
    const QString value = url.trimmed();
    // A blank address removes the key instead of storing an empty text, which brings the default
    // index back.
    if (value.isEmpty()) s.remove(QString::fromLatin1(INDEX_URL_KEY));
    else s.setValue(QString::fromLatin1(INDEX_URL_KEY), value);
    s.sync();
    // A failed save is only logged; the caller gets no sign of it.
    if (s.status() != QSettings::NoError) {
        const char *why = s.status() == QSettings::AccessError ? "settings are not writable" : "settings file is malformed";
        qCWarning(lcInstaller, "Could not persist plugin index url: %s", why);
    }
}

QString plugin_file_suffix() {
#if defined(Q_OS_WIN)
    return QStringLiteral(".dll");
#elif defined(Q_OS_MACOS)
    return QStringLiteral(".dylib");
#else
    return QStringLiteral(".so");
#endif
}

// These are the keys a catalog entry uses in its per-platform objects, so changing one makes
// platform_text miss existing entries.
QString platform_key() {
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    return QStringLiteral("linux");
#endif
}

// Turns an id into a single file name with no path separators. For example "../my plugin" becomes
// ".._my_plugin" and, once the ends are trimmed, "my_plugin".
QString _safe_filename(const QString &id) {
    QString out;
    out.reserve(id.size());
    // Works on UTF-16 units, so a character outside the basic plane turns into two underscores.
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                          u == '_' || u == '.' || u == '-';
        out += keep ? c : QLatin1Char('_');
    }
    // Dots and underscores are cut from both ends, which rules out "..", hidden names and a
    // trailing dot. A hyphen at an end stays.
    qsizetype start = 0, end = out.size();
    const auto trimmed_char = [&](qsizetype i) { return out[i] == QLatin1Char('.') || out[i] == QLatin1Char('_'); };
    while (start < end && trimmed_char(start)) ++start;
    while (end > start && trimmed_char(end - 1)) --end;
    out = out.mid(start, end - start);
    // An id such as ".." or "___" leaves nothing, and an empty name would yield a bare suffix like
    // ".so".
    return out.isEmpty() ? QStringLiteral("plugin") : out;
}

// Install and uninstall both derive the path here, so the same id leads to the same file. An empty
// folder means the user plugins folder.
QString _installed_path(const QString &id, const QString &plugins_dir) {
    const QString dir = plugins_dir.isEmpty() ? user_plugins_dir() : plugins_dir;
    return QDir(dir).filePath(_safe_filename(id) + plugin_file_suffix());
}

// A relative file is taken from the index's own folder: "x.so" beside "catalog/index.json" gives
// "catalog/x.so". An absolute address in the entry is used as it stands, and fetch_bytes still
// applies the address rule to it.
QString resolve_file_url(const QString &index_url, const QString &file) {
    return QUrl(index_url).resolved(QUrl(file)).toString();
}

bool fetch_allowed(const QString &url) { return credentials_allowed(url); }

// Builds the list for this platform and marks the plugins found in the given installed map. Only a
// failed fetch or unparsable JSON is an error; a document without a "plugins" array gives an empty
// list, and a bad entry is skipped without losing the others.
Result<std::vector<RemotePlugin>> fetch_index(const QString &url, const InstalledVersions &installed,
                                              int timeout_ms) {
    const auto doc = fetch_json(index_or_default(url), timeout_ms);
    if (!doc.ok()) return fail(QStringLiteral("Could not reach the plugin database:\n") + doc.error());
    std::vector<RemotePlugin> out;
    if (!doc->is_object()) return out;
    const auto list = doc->find("plugins");
    if (list == doc->end() || !list->is_array()) return out;
    for (const ojson &entry : *list) {
        QString error;
        auto manifest = manifest_from_table(entry, &error);
        if (!manifest) {
            if (!error.isEmpty()) qCWarning(lcInstaller, "Bad plugin index entry: %s", qUtf8Printable(error));
            continue;
        }
        const auto file = platform_text(entry, "file");
        const auto sha = platform_text(entry, "sha256");
        // Only nullopt skips the entry. An empty text goes on and gets the default name below.
        if (!file) {
            qCInfo(lcInstaller, "Plugin index entry '%s' has no file for %s", manifest->id.c_str(),
                   qUtf8Printable(platform_key()));
            continue;
        }
        RemotePlugin p;
        // With no file stated, the name is derived from the id: "pedals" becomes "pedals.so" on
        // Linux, next to the index.
        p.file = file->trimmed().isEmpty()
                     ? _safe_filename(QString::fromStdString(manifest->id)) + plugin_file_suffix()
                     : file->trimmed();
        // A checksum absent for this platform becomes empty: the plugin is still listed, but
        // digest_matches refuses its download.
        p.sha256 = sha.value_or(QString()).trimmed();
        if (const auto it = installed.find(manifest->id); it != installed.end()) {
            p.installed = true;
            p.installed_version = QString::fromStdString(it->second);
        }
        // Moved last, because the lines above still read the manifest's id.
        p.manifest = std::move(*manifest);
        out.push_back(std::move(p));
    }
    return out;
}

// Reads the "devices" array of the same kind of document, with the same leniency as fetch_index.
// Only the id is required; an entry without a name shows its id.
Result<std::vector<RemoteDevice>> fetch_device_index(const QString &url, int timeout_ms) {
    const auto doc = fetch_json(index_or_default(url), timeout_ms);
    if (!doc.ok()) return fail(QStringLiteral("Could not reach the device catalog:\n") + doc.error());
    std::vector<RemoteDevice> out;
    if (!doc->is_object()) return out;
    const auto list = doc->find("devices");
    if (list == doc->end() || !list->is_array()) return out;
    std::set<QString> known;
    // Collected once before the loop, so each entry needs only a set lookup to learn whether its
    // profile is already there.
    for (const DeviceProfile &p : list_device_profiles()) known.insert(p.id);
    for (const ojson &entry : *list) {
        const QString id = entry.is_object() ? json_str(entry, "id").trimmed() : QString();
        if (id.isEmpty()) {
            qCWarning(lcInstaller, "Bad device index entry: %s",
                      entry.is_object() ? "no id" : "not an object");
            continue;
        }
        RemoteDevice d;
        d.id = id;
        d.name = json_str(entry, "name");
        if (d.name.isEmpty()) d.name = id;
        d.manufacturer = json_str(entry, "manufacturer");
        d.file = json_str(entry, "file").trimmed();
        d.sha256 = json_str(entry, "sha256").trimmed();
        d.requires_plugin = json_str(entry, "requires_plugin").trimmed();
        d.notes = json_str(entry, "notes");
        d.installed = known.count(id) > 0;
        out.push_back(std::move(d));
    }
    return out;
}

// Fetches, compares the checksum, then writes, and returns the path of the installed file. It
// neither enables nor loads the plugin; finish_install does that.
Result<QString> download_plugin(const RemotePlugin &plugin, const QString &index_url, const QString &plugins_dir,
                                int timeout_ms) {
    const QString url = resolve_file_url(index_or_default(index_url), plugin.file);
    const auto bytes = fetch_bytes(url, timeout_ms, PLUGIN_CAP_BYTES);
    if (!bytes.ok()) return fail(QStringLiteral("Download failed:\n") + bytes.error());
    // Tested on the bytes in memory, so a mismatch leaves nothing on disk.
    if (!digest_matches(*bytes, plugin.sha256)) return fail(INTEGRITY_PLUGIN);

    const QString target = _installed_path(QString::fromStdString(plugin.manifest.id), plugins_dir);
    const Status written = write_via_part(
        target, *bytes, QStringLiteral("Could not write plugin file:"),
        [&](const QString &part) -> std::optional<QString> {
            // The id inside the file must equal the catalog's, as the target name was built from
            // the catalog's id. Otherwise one plugin would be stored under the name of another.
            const auto manifest = PluginManager::_read_manifest(part);
            if (!manifest || manifest->id != plugin.manifest.id)
                return QStringLiteral("The downloaded file is not a valid plugin for this entry.");
            return std::nullopt;
        });
    if (!written) return written.failure();
    return target;
}

// Shared last step of both plugin installs; the file must already be in place. Returns the message
// for the user.
QString finish_install(const PluginManifest &manifest, const QString &installed_path) {
    PluginManager &manager = get_plugin_manager();
    // Asked before reload, so the answer concerns code loaded before this install and not the file
    // just written.
    const bool running = manager.has_loaded_code(installed_path);
    manager.set_enabled(manifest.id, true);
    manager.reload();
    QString message = QStringLiteral("Installed %1 %2.").arg(QString::fromStdString(manifest.name),
                                                             QString::fromStdString(manifest.version));
    // The host never unloads a library: the version already running stays
    // until the program starts again.
    if (running) message += QStringLiteral(" Restart Quivolt to use this version.");
    return message;
}

Result<QString> install_remote(const RemotePlugin &plugin, const QString &index_url, int timeout_ms) {
    const auto path = download_plugin(plugin, index_url, user_plugins_dir(), timeout_ms);
    if (!path.ok()) return path.failure();
    return finish_install(plugin.manifest, *path);
}

// Installs the profile first and the companion plugin second. Once the profile is written the call
// succeeds: trouble with the companion only adds a note to the message.
Result<QString> install_device(const RemoteDevice &device, const QString &index_url, int timeout_ms) {
    // Resolved once, so the profile, the companion lookup and the companion's download all use the
    // same catalog even if the setting changes meanwhile.
    const QString index = index_or_default(index_url);
    const auto bytes = fetch_bytes(resolve_file_url(index, device.file), timeout_ms, PROFILE_CAP_BYTES);
    if (!bytes.ok()) return fail(QStringLiteral("Download failed:\n") + bytes.error());
    if (!digest_matches(*bytes, device.sha256)) return fail(INTEGRITY_PROFILE);

    QString error;
    const auto doc = parse_json(*bytes, &error);
    std::optional<DeviceProfile> profile;
    // from_dict is only given an object; an array or a number gets its own error text. When
    // parsing fails, error already holds the reason and profile stays empty.
    if (doc && !doc->is_object()) error = QStringLiteral("the profile is not a JSON object");
    else if (doc) profile = DeviceProfile::from_dict(*doc, &error);
    if (!profile) return fail(QStringLiteral("Not a valid device profile:\n") + error);
    // Checked before writing, so a profile without controls cannot replace one that is already
    // installed.
    if (profile->controls.empty()) return fail(QStringLiteral("Profile has no controls - refusing to install."));

    // Named after the id inside the profile, not the catalog's.
    const QString target = QDir(user_midi_profile_dir()).filePath(_safe_filename(profile->id) + QStringLiteral(".json"));
    const Status written = write_via_part(target, *bytes, QStringLiteral("Could not write profile file:"));
    if (!written) return written.failure();

    QString note;
    if (!device.requires_plugin.isEmpty()) {
        // An exception here must not undo the report of a profile that is already on disk, so it
        // is turned into a note as well.
        try {
            const auto plugins = fetch_index(index, installed_versions(get_plugin_manager()));
            // A catalog that could not be read is no answer that the companion
            // is not needed.
            if (!plugins.ok())
                note = QStringLiteral("\n(Companion plugin lookup failed: %1)")
                           .arg(QString(plugins.error()).replace(QLatin1Char('\n'), QLatin1Char(' ')));
            const std::string wanted = device.requires_plugin.toStdString();
            // After a failed lookup the loop runs over an empty list, which keeps the note set
            // above.
            for (const RemotePlugin &p : plugins.ok() ? *plugins : std::vector<RemotePlugin>{}) {
                if (p.manifest.id != wanted) continue;
                // A companion already installed is left alone, whatever its version.
                if (!p.installed) {
                    const auto installed = install_remote(p, index, timeout_ms);
                    if (!installed.ok())
                        note = QStringLiteral("\n(Companion plugin '%1' failed to install: %2)")
                                   .arg(device.requires_plugin, installed.error());
                }
                break;
            }
        } catch (const std::exception &e) {
            note = QStringLiteral("\n(Companion plugin lookup failed: %1)").arg(QString::fromUtf8(e.what()));
        }
    }
    const QString name = profile->name.isEmpty() ? profile->id : profile->name;
    return QStringLiteral("Installed %1.").arg(name) + note;
}

// Installs a plugin the user has as a file. There is no catalog entry to compare with, so the
// manifest inside the file decides the id and the target name, and no checksum is tested.
Result<QString> install_from_file(const QString &path) {
    if (!QFileInfo(path).isFile()) return fail(QStringLiteral("File not found."));
    const auto manifest = PluginManager::_read_manifest(path);
    if (!manifest) return fail(QStringLiteral("That file is not a valid Quivolt plugin (no PLUGIN manifest)."));
    QFile src(path);
    if (!src.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("Could not copy plugin file:\n") + src.errorString());
    // The whole file is read and the source closed before the target is written, so choosing the
    // installed file itself does not clash with the rename.
    const QByteArray bytes = src.readAll();
    src.close();
    const QString target = _installed_path(QString::fromStdString(manifest->id));
    const Status written = write_via_part(target, bytes, QStringLiteral("Could not copy plugin file:"));
    if (!written) return written.failure();
    return finish_install(*manifest, target);
}

// Removes only a file in the user plugins folder, under the name its id maps to; a plugin found
// elsewhere gives the error text. The plugin's settings are not touched.
Result<QString> uninstall(const std::string &plugin_id) {
    const QString target = _installed_path(QString::fromStdString(plugin_id));
    if (!QFileInfo(target).isFile()) return fail(QStringLiteral("Plugin is not installed in the user plugins folder."));
    QFile f(target);
    if (!f.remove()) return fail(QStringLiteral("Could not remove plugin:\n") + f.errorString());
    // Reloaded only after the file is gone, so that the manager's new scan no longer finds it.
    get_plugin_manager().reload();
    return QStringLiteral("Plugin removed.");
}

} // namespace qv::plugin_installer
