#include "gui/main_window/single_instance.h"

#include "core/util/json.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QLoggingCategory>
#include <QMetaMethod>

#include <cerrno>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcInstance, "single_instance")

namespace qv {

namespace {

QString login_name() {
#ifdef Q_OS_WIN
    const QString user = qEnvironmentVariable("USERNAME");
    return user.isEmpty() ? QStringLiteral("user") : user;
#else
    // The account's own name, not $USER: two accounts never share a channel.
    if (const passwd *pw = getpwuid(geteuid()); pw && pw->pw_name && *pw->pw_name)
        return QString::fromLocal8Bit(pw->pw_name);
    return QString::number(geteuid());
#endif
}

#ifndef Q_OS_WIN
// A folder only this user can enter: a directory (not a link) that the
// effective user owns, with no access for group or others.
bool is_private_dir(const QString &dir) {
    struct stat st {};
    if (lstat(QFile::encodeName(dir).constData(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}
#endif

QString shown(const ojson &value) {
    QString text = QString::fromStdString(value.dump(-1, ' ', true, ojson::error_handler_t::replace));
    if (text.size() > 200) text = text.left(200) + QStringLiteral("...");
    return text;
}

} // namespace

SingleInstance::SingleInstance(QObject *parent, const QString &name)
    : QObject(parent), name_(name.isEmpty() ? channel_name() : name) {}

SingleInstance::~SingleInstance() { shutdown(); }

QString SingleInstance::private_dir() {
#ifdef Q_OS_WIN
    return {};
#else
    // The session's runtime folder, when it is what the desktop promises.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QFileInfo(runtime).isAbsolute() && is_private_dir(runtime)) return QDir::cleanPath(runtime);
    // Else a folder of our own in the user's cache folder, made private here.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty()) return {};
    const QString dir = QDir(cache).filePath(QStringLiteral("quivolt-runtime"));
    QDir().mkpath(cache);
    const QByteArray native = QFile::encodeName(dir);
    if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st {};
    if (lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077))
        (void)chmod(native.constData(), 0700);
    if (!is_private_dir(dir)) {
        qCWarning(lcInstance, "%s is not a private folder of this user; launches are not handed over",
                  qUtf8Printable(dir));
        return {};
    }
    return dir;
#endif
}

QString SingleInstance::channel_name() {
    const QString key = qEnvironmentVariable("QUIVOLT_INSTANCE_KEY");
    if (!key.isEmpty()) return key;
#ifdef Q_OS_WIN
    return QStringLiteral("quivolt-single-instance-") + login_name();
#else
    // Never in the shared temp folder, where another account could listen first.
    const QString dir = private_dir();
    if (dir.isEmpty()) return {};
    return QDir(dir).filePath(QStringLiteral("quivolt-single-instance-") + login_name());
#endif
}

QString SingleInstance::lock_path() const {
    // Beside the socket, which Qt places in the temp folder for a plain name.
    if (QFileInfo(name_).isAbsolute()) return name_ + QStringLiteral(".lock");
    return QDir(QDir::tempPath()).filePath(name_ + QStringLiteral(".lock"));
}

QByteArray SingleInstance::encode(const QStringList &args) {
    ojson list = ojson::array();
    for (const QString &a : args) list.push_back(a.toStdString());
    return QByteArray::fromStdString(list.dump(-1, ' ', true, ojson::error_handler_t::replace));
}

bool SingleInstance::hand_off(const QStringList &args) {
    if (name_.isEmpty()) return false;  // no private channel: every launch is its own
    const Sent first = send(args);
    if (first != Sent::NoListener) {
        not_answering_ = first == Sent::NoAnswer;
        return true;
    }
    qCDebug(lcInstance, "No running Quivolt answered; taking the launch lock");
    // Launches started together agree on one listener: the first to hold the
    // lock becomes it, the others find it listening once they get the lock.
    lock_ = std::make_unique<QLockFile>(lock_path());
    if (!lock_->tryLock(LOCK_TIMEOUT_MS)) {
        qCWarning(lcInstance, "Another launch keeps %s locked; starting without it", qUtf8Printable(lock_path()));
        lock_.reset();
    }
    const Sent second = send(args);
    if (second != Sent::NoListener) {
        lock_.reset();
        not_answering_ = second == Sent::NoAnswer;
        return true;
    }
    return false;
}

SingleInstance::Sent SingleInstance::send(const QStringList &args) {
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(CONNECT_TIMEOUT_MS)) return Sent::NoListener;
    // The lock only decides who listens; a reachable listener settles that.
    lock_.reset();
    qCDebug(lcInstance, "Connected to the running Quivolt; handing over %d arg(s)", int(args.size()));
#ifdef Q_OS_WIN
    // The new process holds the right to take the foreground and passes it
    // on; without it the running window would only flash its taskbar button.
    if (!AllowSetForegroundWindow(ASFW_ANY))
        qCDebug(lcInstance, "AllowSetForegroundWindow failed; window may only flash");
#endif
    socket.write(encode(args));
    socket.flush();
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(WRITE_TIMEOUT_MS)) {
    }
    // Only the running copy's acknowledgement makes a hand-off: whatever else
    // listens there has not opened the arguments.
    // Something that accepts connections and does not answer is a running
    // copy that is frozen or busy: a window beside it would share its settings.
    if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(ack_timeout_ms_)) {
        qCWarning(lcInstance, "The listener on the launch channel did not acknowledge; the running copy is not responding");
        return Sent::NoAnswer;
    }
    char reply = 0;
    if (socket.read(&reply, 1) != 1 || reply != ACK) {
        qCWarning(lcInstance, "The listener on the launch channel answered wrongly; the running copy is not responding");
        return Sent::NoAnswer;
    }
    socket.disconnectFromServer();
    qCInfo(lcInstance, "Another Quivolt is running; handed it %d arg(s) and exiting", int(args.size()));
    return Sent::Handed;
}

bool SingleInstance::listen() {
    if (name_.isEmpty()) return false;
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    {
        // One that still accepts connections belongs to a running copy, frozen
        // or not: never taken from it.
        QLocalSocket probe;
        probe.connectToServer(name_);
        if (probe.waitForConnected(CONNECT_TIMEOUT_MS)) {
            probe.abort();
            qCWarning(lcInstance, "Another copy still listens on the launch channel; not taking it over");
            lock_.reset();
            return false;
        }
    }
    // A socket left by a copy that died refuses connections but blocks the name.
    QLocalServer::removeServer(name_);
    const bool ok = server->listen(name_);
    if (ok) {
        server_ = std::move(server);
        connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::take_connections);
    } else {
        qCWarning(lcInstance, "Could not listen for launch hand-offs: %s", qUtf8Printable(server->errorString()));
    }
    lock_.reset();
    return ok;
}

bool SingleInstance::is_listening() const { return server_ && server_->isListening(); }

void SingleInstance::shutdown() {
    lock_.reset();
    if (!server_) return;
    buffers_.clear();
    server_->close();
    QLocalServer::removeServer(name_);
    server_.reset();  // its connections go with it
}

qsizetype SingleInstance::buffered_bytes() const {
    qsizetype n = 0;
    for (const QByteArray &b : buffers_) n += b.size();
    return n;
}

void SingleInstance::take_connections() {
    while (server_ && server_->hasPendingConnections()) {
        QLocalSocket *socket = server_->nextPendingConnection();
        if (buffers_.size() >= MAX_CONNECTIONS) {
            qCWarning(lcInstance, "Refusing a launch hand-off: %d already waiting", int(MAX_CONNECTIONS));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        buffers_.insert(socket, QByteArray());
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { on_ready_read(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { on_disconnected(socket); });
        if (socket->bytesAvailable() > 0) on_ready_read(socket);
        if (buffers_.contains(socket) && socket->state() == QLocalSocket::UnconnectedState)
            on_disconnected(socket);
    }
}

void SingleInstance::on_ready_read(QLocalSocket *socket) {
    const QByteArray chunk = socket->readAll();
    auto it = buffers_.find(socket);
    if (it == buffers_.end()) return;  // already dropped
    if (it->size() + chunk.size() > MAX_MESSAGE_BYTES) {
        qCWarning(lcInstance, "Ignoring oversized launch hand-off (more than %lld bytes)",
                  static_cast<long long>(MAX_MESSAGE_BYTES));
        buffers_.erase(it);
        socket->abort();
        socket->deleteLater();
        return;
    }
    it->append(chunk);
    try_parse(socket);
}

void SingleInstance::on_disconnected(QLocalSocket *socket) {
    socket->deleteLater();
    auto it = buffers_.find(socket);
    if (it == buffers_.end()) return;
    it->append(socket->readAll());
    const qsizetype size = it->size();
    if (size > 0 && size <= MAX_MESSAGE_BYTES && !try_parse(socket))
        qCWarning(lcInstance, "Ignoring malformed launch hand-off (%lld bytes)", static_cast<long long>(size));
    else if (size > MAX_MESSAGE_BYTES)
        qCWarning(lcInstance, "Ignoring oversized launch hand-off (more than %lld bytes)",
                  static_cast<long long>(MAX_MESSAGE_BYTES));
    buffers_.remove(socket);
}

bool SingleInstance::try_parse(QLocalSocket *socket) {
    auto it = buffers_.find(socket);
    if (it == buffers_.end() || it->isEmpty()) return false;
    // Not JSON yet: more bytes are on the way.
    const ojson doc = ojson::parse(it->constBegin(), it->constEnd(), nullptr, false);
    if (doc.is_discarded()) return false;
    it->clear();

    bool strings = doc.is_array();
    if (strings)
        for (const auto &item : doc) strings = strings && item.is_string();
    // The sender may go as soon as it is acknowledged, before the arguments
    // are handled. One that went before (it gave up waiting, this copy was
    // frozen) has told its user and exited: acting on it now would be a
    // launch nobody is waiting for. Writing to a sender that went fails at once.
    if (socket->state() == QLocalSocket::ConnectedState) {
        socket->write(&ACK, 1);
        socket->flush();
    }
    if (socket->state() != QLocalSocket::ConnectedState) {
        qCWarning(lcInstance, "Dropping a launch hand-off whose sender left before it was confirmed");
        return true;
    }
    if (!strings) {
        qCWarning(lcInstance, "Ignoring launch hand-off with unexpected shape: %s", qUtf8Printable(shown(doc)));
        return true;
    }
    QStringList args;
    for (const auto &item : doc) args << QString::fromStdString(item.get<std::string>());
    deliver(args);
    return true;
}

void SingleInstance::deliver(const QStringList &args) {
    if (isSignalConnected(QMetaMethod::fromSignal(&SingleInstance::message))) emit message(args);
    else if (queued_.size() < MAX_QUEUED) queued_ << args;
    else qCWarning(lcInstance, "Dropping a launch hand-off: %d already wait for the window", int(MAX_QUEUED));
}

void SingleInstance::connectNotify(const QMetaMethod &signal) {
    if (signal == QMetaMethod::fromSignal(&SingleInstance::message) && !queued_.isEmpty())
        QMetaObject::invokeMethod(this, &SingleInstance::deliver_queued, Qt::QueuedConnection);
}

void SingleInstance::deliver_queued() {
    while (!queued_.isEmpty() && isSignalConnected(QMetaMethod::fromSignal(&SingleInstance::message)))
        emit message(queued_.takeFirst());
}

} // namespace qv
