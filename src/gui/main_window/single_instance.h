#pragma once
// One running copy per user. A later launch connects to the running copy's
// local socket, hands over its launch arguments as one JSON array of strings
// and exits; the running copy acknowledges with the byte 0x06 and emits
// `message`. Hand-offs that arrive before anything is connected to `message`
// (start-up, a first-run dialog) are kept and delivered once it is. GUI
// thread only.
#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>

#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;

namespace qv {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr int CONNECT_TIMEOUT_MS = 500;
    static constexpr int WRITE_TIMEOUT_MS = 1000;
    // Generous: a running copy under load still answers; one that never does
    // is not taken for a hand-off.
    static constexpr int ACK_TIMEOUT_MS = 8000;
    // How long a launch waits for another one that is deciding to become
    // the running copy.
    static constexpr int LOCK_TIMEOUT_MS = 5000;
    static constexpr char ACK = 0x06;
    // Launch arguments are a few paths; a connection sending more is not a launch.
    static constexpr qsizetype MAX_MESSAGE_BYTES = 256 * 1024;
    // Connections read at once, and hand-offs kept until the window listens.
    static constexpr int MAX_CONNECTIONS = 16;
    static constexpr int MAX_QUEUED = 32;

    // `name` empty: channel_name().
    explicit SingleInstance(QObject *parent = nullptr, const QString &name = QString());
    ~SingleInstance() override;

    // QUIVOLT_INSTANCE_KEY when set and not empty, else
    // "quivolt-single-instance-" and the login name (the user id where there
    // is none) inside private_dir(); empty when there is no private folder
    // (then every launch opens its own window).
    static QString channel_name();
    // Unix: $XDG_RUNTIME_DIR when it is a folder only this user can enter,
    // else "quivolt-runtime" in the user's cache folder, made 0700 and checked
    // for owner and mode; empty when neither can be had.
    static QString private_dir();
    QString name() const { return name_; }

    // True when the caller exits: a running copy acknowledged the arguments,
    // or one accepts connections but does not answer (running_copy_not_answering;
    // a second copy beside it would share its settings folder). False: this
    // process is the first; it keeps the launch lock until `listen`, so
    // launches started at the same moment wait for its listener.
    bool hand_off(const QStringList &args);
    bool running_copy_not_answering() const { return not_answering_; }
    // How long hand_off waits for the acknowledgement (tests shorten it).
    void set_ack_timeout_ms(int ms) { ack_timeout_ms_ = ms; }
    // Takes over the channel: a socket left by a copy that died is replaced,
    // one that still accepts connections never is.
    bool listen();
    bool is_listening() const;
    // Stops listening and removes the channel name; safe to call twice.
    void shutdown();

    // Bytes received and not yet a whole message, over all connections (tests).
    qsizetype buffered_bytes() const;
    // Connections being read (tests).
    int connection_count() const { return int(buffers_.size()); }

    // The message a launch sends: ASCII JSON text (\u escapes).
    static QByteArray encode(const QStringList &args);

signals:
    void message(const QStringList &args);

protected:
    void connectNotify(const QMetaMethod &signal) override;

private:
    enum class Sent { Handed, NoListener, NoAnswer };
    Sent send(const QStringList &args);
    void take_connections();
    void on_ready_read(QLocalSocket *socket);
    void on_disconnected(QLocalSocket *socket);
    // True when the buffer held a whole message (then emptied).
    bool try_parse(QLocalSocket *socket);
    void deliver(const QStringList &args);
    void deliver_queued();
    QString lock_path() const;

    QString name_;
    std::unique_ptr<QLocalServer> server_;
    std::unique_ptr<QLockFile> lock_;
    QHash<QLocalSocket *, QByteArray> buffers_;
    QList<QStringList> queued_;
    int ack_timeout_ms_ = ACK_TIMEOUT_MS;
    bool not_answering_ = false;
};

} // namespace qv
