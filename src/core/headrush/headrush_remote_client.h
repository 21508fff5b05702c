#pragma once
// Client of the HeadRush board's Remote Editor API (HTTP on the local
// network, no authentication): read an object's subtree, call an object
// method, write object members, fetch a file. One keep-alive connection per
// client; host lookups are bounded so a switched-off board fails fast.
// Calls block: use them on worker threads. A client belongs to one thread at
// a time.
#include "core/net/http_connection.h"
#include "core/util/json.h"
#include "core/util/result.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>

namespace qv {

class RigDatabase;

namespace headrush {

inline constexpr const char *API_PREFIX = "/api/v1";
inline constexpr const char *RIGS_PATH = "/Evil/API/Rigs";
inline constexpr const char *BLOCKS_PATH = "/Evil/API/Blocks";
inline constexpr const char *CHAIN_PATH = "/Evil/Engine/Patch/Chain";
inline constexpr const char *PATCH_PATH = "/Evil/Engine/Patch";
inline constexpr const char *MIDI_SETTINGS_PATH = "/Evil/Engine/Settings/Midi";
inline constexpr const char *BLOCK_ICON_BASE = "/files/Evil/Web/Blocks/img";
inline constexpr int NUM_SLOTS = 14;
inline constexpr int EMPTY_SLOT_TYPE = 0;
// The board announces itself under this name on the local network (mDNS).
inline constexpr const char *DEFAULT_HOST = "headrush.local";
inline constexpr const char *META_CATALOG = "block_catalog";
inline constexpr const char *META_CATEGORIES = "block_categories";
inline constexpr double DEFAULT_TIMEOUT_S = 20.0;

// Blocks the calling thread; the pause clients take unless a test gives its own.
void real_sleep(double seconds);
// obj[key], or null when `obj` is no object or has no such key.
const ojson &member(const ojson &obj, const char *key);

} // namespace headrush

// Every failure of a board operation: the board did not answer, answered with
// an error status, or sent something that is not the JSON asked for.
using HeadRushRemoteError = Failure;

class HeadRushRemoteClient {
public:
    // Pauses between attempts; tests replace it so they never wait.
    using SleepFn = std::function<void(double seconds)>;
    // Host lookup bounded by the time-out; absent when it fails or runs out.
    using ResolveFn =
        std::function<std::optional<QHostAddress>(const QString &host, double timeout_s)>;

    explicit HeadRushRemoteClient(QString host = QString::fromLatin1(headrush::DEFAULT_HOST),
                                  double timeout = headrush::DEFAULT_TIMEOUT_S);
    ~HeadRushRemoteClient();
    HeadRushRemoteClient(const HeadRushRemoteClient &) = delete;
    HeadRushRemoteClient &operator=(const HeadRushRemoteClient &) = delete;

    const QString &host() const { return host_; }
    double timeout() const { return timeout_; }
    QString base_url() const;

    // The whole subtree document of an object path.
    Result<ojson> get_raw(const QString &path);
    // The "value" member of the object itself; an empty object when missing.
    Result<ojson> value(const QString &path);
    // The method's "methodReturnValue"; absent for an empty or non-JSON reply.
    Result<std::optional<ojson>> call_method(const QString &path, const QString &method,
                                             const ojson &args = ojson::array());
    Status set_properties(const QString &path, const ojson &props);
    // A file outside the API (a block icon); absent on any failure.
    std::optional<QByteArray> get_file(const QString &path);
    void close();

    void set_sleep(SleepFn sleep) { sleep_ = std::move(sleep); }
    void set_resolver(ResolveFn resolve) { resolve_ = std::move(resolve); }

private:
    struct Reply {
        int status = 0;
        QByteArray body;
    };
    Result<Reply> api_request(const QByteArray &method, const QString &url,
                              const std::optional<ojson> &payload);
    Result<Reply> file_request(const QString &url);

    QString host_;       // as given, optionally with ":port"
    QString host_name_;  // without the port
    quint16 port_ = 80;
    double timeout_;
    HttpConnection connection_;
    QString connection_netloc_;  // what the open connection was opened for
    std::optional<QHostAddress> resolved_;
    SleepFn sleep_;
    ResolveFn resolve_;
};

// Looks a host name up on a process-wide pool of two threads ("hr-dns") and
// waits at most `timeout_s`; a lookup that runs out keeps its pool thread
// until the system resolver returns. `lookup` replaces the system resolver
// (tests).
using HostLookupFn = std::function<QList<QHostAddress>(const QString &host)>;
std::optional<QHostAddress> resolve_host_bounded(const QString &host, double timeout_s,
                                                 HostLookupFn lookup = {});

// A block's patch-object name: blanks become "_".
QString block_slug(const QString &name);
// Category of a block name by keywords; "Other" when none matches.
QString heuristic_block_category(const QString &name);
// 1-based board number from the board's 0-based "loadedProgMIDICC"; 0 when
// absent or negative (the rig cannot be selected by MIDI).
int program_number_from_prog_cc(std::optional<int64_t> prog_cc);
int program_number_from_prog_cc(const ojson &prog_cc);

// The catalogue and categories the board mirror stored in the rig database;
// empty when never stored or unreadable. No network.
QStringList cached_block_catalog(const RigDatabase &db);
std::map<int, QString> cached_block_categories(const RigDatabase &db);

// Seconds the way the board messages write them ("20.0", "0.5").
QString seconds_text(double seconds);

} // namespace qv
