/*
 * Turns asynchronous QtKeychain jobs into blocking calls. The public operations go through run(),
 * which posts a lambda to a context object living on a lazily started private thread, then waits
 * on a semaphore until the job's finished signal has stored a reply or the timeout passes. Reply
 * and semaphore sit in a block shared by both sides, so an answer that comes after the timeout
 * still has somewhere to land. Once the application object is destroyed, the thread is stopped for
 * good and further calls get Unavailable.
 */
#include "core/app/keychain_secret_store.h"

#include <QCoreApplication>
#include <QMutex>
#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <qt6keychain/keychain.h>

namespace qv {

namespace {

// Name of an entry that is never written; reading it tells whether the store answers.
constexpr const char *PROBE_ENTRY = "__quivolt_store_probe__";

// Shared by the waiting caller and the job's lambdas. The reply is written before done is released
// and read only after it is acquired, so the semaphore orders the two threads' access without a
// lock.
struct JobState {
    QSemaphore done;
    SecretReply reply;
};

// The one thread on which every keychain job is created, started and finished.
class KeychainThread {
public:
    // Starts the thread on first use and returns the object whose thread decides where posted jobs
    // run. Null before the application object exists and after stop(); since stopped_ is never
    // reset, a second application object does not bring the thread back.
    static QObject *context() {
        QMutexLocker lock(&mutex());
        if (stopped_) return nullptr;
        if (!QCoreApplication::instance()) return nullptr;
        if (!thread_) {
            thread_ = new QThread;
            thread_->setObjectName(QStringLiteral("Keychain"));
            context_ = new QObject;
            context_->moveToThread(thread_);
            QObject::connect(thread_, &QThread::finished, context_, &QObject::deleteLater);
            thread_->start();
            qAddPostRoutine(&KeychainThread::stop);
        }
        return context_;
    }

private:
    // Runs when the application object is destroyed: no job may start after it.
    static void stop() {
        QThread *t = nullptr;
        {
            // Held only to set the flag and copy the pointer: a caller entering context() during
            // the wait below gets null at once instead of blocking for up to five seconds.
            QMutexLocker lock(&mutex());
            stopped_ = true;
            t = thread_;
        }
        if (!t) return;
        t->quit();
        if (t->wait(5000)) delete t;  // a thread stuck in the store is left alone
    }

    static QMutex &mutex() {
        static QMutex m;
        return m;
    }
    static inline QThread *thread_ = nullptr;
    static inline QObject *context_ = nullptr;
    static inline bool stopped_ = false;
};

// Pass is_read as true only for a ReadPasswordJob, since the downcast relies on it. The same
// AccessDenied gives Unavailable for a read but Failed for a write or a removal.
SecretReply reply_from_job(QKeychain::Job *job, bool is_read) {
    SecretReply r;
    switch (job->error()) {
    case QKeychain::NoError:
        r.status = SecretStatus::Ok;
        if (is_read) r.value = static_cast<QKeychain::ReadPasswordJob *>(job)->textData();
        return r;
    case QKeychain::EntryNotFound:
        r.status = SecretStatus::NotFound;
        return r;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        r.status = SecretStatus::Unavailable;
        break;
    default:
        // A locked keyring or a refused D-Bus call show up as OtherError or
        // AccessDenied: for a read that means the store is not usable now.
        r.status = is_read ? SecretStatus::Unavailable : SecretStatus::Failed;
        break;
    }
    r.error = job->errorString();
    if (r.error.isEmpty()) r.error = QStringLiteral("password store error %1").arg(int(job->error()));
    return r;
}

} // namespace

KeychainSecretStore::KeychainSecretStore(QString service, int timeout_ms)
    : service_(std::move(service)), timeout_ms_(timeout_ms) {}

// NotFound counts as success here, because the store had to be reached to say so. Blocks like any
// other read, up to the timeout.
bool KeychainSecretStore::available() {
    const SecretReply r = run(Op::Read, QString::fromLatin1(PROBE_ENTRY), {});
    return r.status == SecretStatus::Ok || r.status == SecretStatus::NotFound;
}

SecretReply KeychainSecretStore::read(const QString &name) { return run(Op::Read, name, {}); }

SecretReply KeychainSecretStore::write(const QString &name, const QString &value) {
    return run(Op::Write, name, value);
}

SecretReply KeychainSecretStore::remove(const QString &name) { return run(Op::Remove, name, {}); }

SecretReply KeychainSecretStore::run(Op op, const QString &name, const QString &value) {
    QObject *context = KeychainThread::context();
    if (!context) {
        SecretReply r;
        r.status = SecretStatus::Unavailable;
        r.error = QStringLiteral("credential store needs the application object");
        return r;
    }
    auto state = std::make_shared<JobState>();
    const QString service = service_;
    const bool posted = QMetaObject::invokeMethod(
        context,
        [state, op, name, value, service]() {
            QKeychain::Job *job = nullptr;
            if (op == Op::Read) {
                auto *j = new QKeychain::ReadPasswordJob(service);
                job = j;
            } else if (op == Op::Write) {
                auto *j = new QKeychain::WritePasswordJob(service);
                j->setTextData(value);
                job = j;
            } else {
                job = new QKeychain::DeletePasswordJob(service);
            }
            // Never fall back to a plaintext settings file.
            job->setInsecureFallback(false);
            job->setAutoDelete(true);
            job->setKey(name);
            // Connected before start() so that no completion is missed. The lambda holds its own
            // reference to the state, which keeps it alive after the caller has given up.
            QObject::connect(job, &QKeychain::Job::finished, job,
                             [state, op](QKeychain::Job *j) {
                                 state->reply = reply_from_job(j, op == Op::Read);
                                 state->done.release();
                             });
            job->start();
        },
        Qt::QueuedConnection);
    // Giving up does not cancel the job: a write that returned NoAnswer may still reach the store
    // later.
    if (!posted || !state->done.tryAcquire(1, timeout_ms_)) {
        SecretReply r;
        r.status = SecretStatus::NoAnswer;
        r.error = QStringLiteral("the password store did not answer");
        return r;
    }
    return state->reply;
}

} // namespace qv
