#pragma once
// The program's whole link to Google Drive: the OAuth sign-in for installed
// apps (PKCE, loopback redirect) under the drive.file scope, the refresh
// token in the credential store, cached access tokens, Google's Picker
// served from a loopback page, and the few Drive v3 calls the program needs.
// Everything blocks: callers run it on worker threads with a status callback
// and a cancel flag. Tokens and codes never reach a log or a status text.
#include "core/net/account_client.h"
#include "core/util/result.h"

#include <QString>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace qv::gdrive {

inline constexpr std::array<quint16, 4> CALLBACK_PORTS{8781, 8782, 8783, 8784};
inline constexpr std::array<quint16, 4> PICKER_PORTS{8785, 8786, 8787, 8788};
inline constexpr const char *SCOPE = "https://www.googleapis.com/auth/drive.file";
inline constexpr const char *FOLDER_MIME = "application/vnd.google-apps.folder";
inline constexpr const char *SHORTCUT_MIME = "application/vnd.google-apps.shortcut";
inline constexpr qint64 MAX_STEM_BYTES = 2147483648LL;  // 2 GiB
inline constexpr const char *LIST_FIELDS =
    "nextPageToken, files(id,name,mimeType,size,modifiedTime,shortcutDetails)";
inline constexpr int PAGE_SIZE = 200;
inline constexpr int LIST_CAP = 2000;
inline constexpr qint64 DOWNLOAD_CHUNK = 262144;

inline constexpr const char *REFRESH_TOKEN_SECRET = "gdrive_refresh_token";
inline constexpr const char *EMAIL_KEY = "gdrive_account_email";

inline constexpr std::chrono::milliseconds WAIT_STEP{500};
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{300};
inline constexpr std::chrono::seconds PICKER_TIMEOUT{600};

// Lower-case audio extensions (with the dot) that make a Drive name audio.
const QStringList &audio_extensions();

// One Drive entry. For a listed shortcut: the target's id and type.
struct GDriveFile {
    QString id;
    QString name;
    QString mime_type;
    qint64 size = 0;
    QString modified;  // RFC 3339; empty for picked entries

    bool is_folder() const;
    bool is_audio() const;
    bool operator==(const GDriveFile &) const = default;
};

// Failures of this connector are result failures with a text fit for the
// user. The not-connected case has its own text so callers can tell it apart.
inline const QString NOT_CONNECTED_TEXT =
    QStringLiteral("Google Drive is not connected. Connect it in Settings → Google Drive.");
Failure GDriveError(QString message);
Failure GDriveNotConnected();
bool is_not_connected(const QString &error);

// Google's addresses. Tests point them at a fake; the defaults are Google's
// published ones.
struct Endpoints {
    QString authorization;
    QString token;
    QString revocation;
    QString drive_root;     // Drive v3 REST root, without a trailing "/"
    QString picker_script;  // the picker API loader
};
Endpoints google_endpoints();
Endpoints endpoints();
void set_endpoints(std::optional<Endpoints> e);  // nullopt: Google's again

// The four values that identify the program to Google. They come from the
// build (CMake cache values) and are never shown, logged or stored.
struct BuildCredentials {
    QString client_id;
    QString client_secret;
    QString api_key;
    QString app_id;
};
// (client id, client secret) and (API key, app id).
std::pair<QString, QString> client_credentials();
std::pair<QString, QString> picker_credentials();
// Seam for tests: other values than the built-in ones (nullopt: the build's).
void set_credentials_override(std::optional<BuildCredentials> c);
inline const QString NO_CLIENT_TEXT = QStringLiteral(
    "Google Drive is not available in this build: it was built without the Google client credentials.");
inline const QString NO_PICKER_TEXT = QStringLiteral(
    "The Google Drive picker is not available in this build: it was built without the Google Picker key.");

bool is_connected();
QString connected_email();
// Revokes the grant at Google (failures ignored) and forgets it locally;
// fails, still connected, when the credential store keeps the grant.
Status disconnect();

Result<QString> get_access_token(bool force_refresh = false);
// Drops the cached access token (the next call mints one).
void clear_cached_token();

// Seams of the browser waits: the ports tried and the wait step (the cancel
// flag and the time limit are checked after each step).
struct FlowOptions {
    std::vector<quint16> ports;  // empty: the flow's own list
    std::chrono::milliseconds step = WAIT_STEP;
};

// Sign-in in the system browser; returns the account e-mail ("" when it was
// not readable).
Result<QString> connect(const BrowserOpener &open_browser, const StatusCallback &status_cb = {},
                        const std::atomic_bool *cancel = nullptr,
                        std::chrono::milliseconds timeout = CONNECT_TIMEOUT, const FlowOptions &options = {});

// Google's Picker in the system browser; empty when the user cancelled there.
Result<std::vector<GDriveFile>> run_picker(const BrowserOpener &open_browser, const StatusCallback &status_cb = {},
                                           const std::atomic_bool *cancel = nullptr,
                                           std::chrono::milliseconds timeout = PICKER_TIMEOUT,
                                           const FlowOptions &options = {});

// A folder's direct children, folders first, at most one page past LIST_CAP.
Result<std::vector<GDriveFile>> list_folder(const QString &folder_id = QStringLiteral("root"));
Result<QString> about_email();

using ByteProgress = std::function<void(qint64 written, qint64 total)>;
// Streams one file to `dest_path` (through a ".part" file renamed when whole);
// no file is left behind on failure. Stops when the calling thread is asked
// to be interrupted.
Status download_file(const QString &file_id, const QString &dest_path, const ByteProgress &progress_cb = {},
                     qint64 max_bytes = MAX_STEM_BYTES);

// The detail of a failed Google reply.
QString _error_detail(int status, const QByteArray &body);
// A JSON string literal safe inside a script element ("</" written "<\/").
QString _js_literal(const QString &value);
// The picker page; `base_path` is the secret per-run path the page lives
// under ("/abc…"), where it posts "picked" and "cancel".
QByteArray _picker_page(const QString &token, const QString &api_key, const QString &app_id,
                        const QString &origin, const QString &base_path);
// Drive's query text for a folder's children, the id escaped.
QString _children_query(const QString &folder_id);

} // namespace qv::gdrive
