/*
 * Runs write_file_atomic and copy_file_replacing on real files, then checks the target, its ".bak"
 * copy and any temp files left beside it. To force a failure or an overlap of threads, a test
 * copies default_file_ops(), swaps steps for functions that record, stall, fail or skip the sync,
 * and installs the result through a ScopedFileOps. Where a replacement hands on to the real step,
 * bytes do reach the disk. Replacements may capture the test's locals by reference, so those
 * locals must be declared before the ScopedFileOps that uses them.
 */
#include "core/util/atomic_file.h"
#include "core/util/json.h"
#include "core/util/path_lock.h"
#include "support/temp_env.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace qv;
using qv::test::read_all;

namespace {

// A one-shot signal between threads. The wait has a generous guard so a
// missing signal fails the test instead of hanging it.
class Latch {
public:
    // The flag is set under the mutex, so a waiter cannot test it, find it false and then miss the
    // notification. It is never cleared, so a wait() that comes after open() returns at once.
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    // Returns the flag's value: true once opened, false if 10 seconds pass first. The predicate
    // also covers spurious wakeups.
    bool wait() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The real steps without the fsync, for tests that write thousands of times.
bool write_unsynced(const QString &path, const QByteArray &data, int, QString *error) {
    QFile f(path);
    // Comparing the count with the full size turns a short write into a failure too, not just an
    // error return of -1.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size()) {
        if (error) *error = f.errorString();
        return false;
    }
    return true;
}

// Holds a temp file open as a writer at work does: taken, so no sweep removes it.
class TempWriter {
public:
    explicit TempWriter(const QString &file) : claim_(claim_temp_file(file)) { EXPECT_TRUE(claim_.held()); }

private:
    TempFileClaim claim_;
};

// Returns bare names, not paths. A directory that does not exist also gives an empty list, so an
// empty result alone does not prove that a write took place.
QStringList temp_files(const QString &dir) { return QDir(dir).entryList({"*.tmp"}, QDir::Files); }

// Moves the modification time back, so 30 minutes becomes -1800 seconds. ReadWrite keeps the
// content, where WriteOnly alone would truncate it. A failed ASSERT here leaves only this helper
// and the calling test carries on.
void set_age(const QString &file, int minutes) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-60 * minutes), QFileDevice::FileModificationTime));
}

} // namespace

class AtomicFileTest : public qv::test::TempEnvTest {};

TEST_F(AtomicFileTest, WritesAndKeepsBackupOfPrevious) {
    const QString target = path("proj/state.json");
    ASSERT_TRUE(write_file_atomic(target, "one").ok());
    EXPECT_EQ(read_all(target), "one");
    EXPECT_FALSE(QFile::exists(target + ".bak"));
    ASSERT_TRUE(write_file_atomic(target, "two").ok());
    EXPECT_EQ(read_all(target), "two");
    EXPECT_EQ(read_all(target + ".bak"), "one");
    EXPECT_TRUE(temp_files(path("proj")).isEmpty());
}

TEST_F(AtomicFileTest, BakCopyOnlyOfFilesTheCallerAccepts) {
    const QString target = path("state.json");
    AtomicWriteOptions opt;
    // The predicate is given what the target holds now, not the data about to be written. The
    // second write therefore judges "good 1" and copies it to ".bak", although the new content is
    // "bad".
    opt.bak_if = [](const QByteArray &current, QString *why) {
        if (current.startsWith("good")) return true;
        *why = "damaged";
        return false;
    };
    ASSERT_TRUE(write_file_atomic(target, "good 1", opt).ok());
    AtomicWriteReport report;
    ASSERT_TRUE(write_file_atomic(target, "bad", opt, &report).ok());
    EXPECT_TRUE(report.bak_error.isEmpty());
    EXPECT_EQ(read_all(target + ".bak"), "good 1");

    // Now the content on disk is "bad", so the copy is turned down and the reason lands in
    // bak_error. The write itself still succeeds: a rejected backup is reported, not treated as a
    // failure.
    ASSERT_TRUE(write_file_atomic(target, "good 2", opt, &report).ok());
    EXPECT_EQ(report.bak_error, "damaged");
    EXPECT_EQ(read_all(target), "good 2");
    EXPECT_EQ(read_all(target + ".bak"), "good 1");  // the damaged file never replaced it
}

TEST_F(AtomicFileTest, InjectedFailuresLeaveOldFileIntact) {
    const QString target = path("state.json");
    ASSERT_TRUE(write_file_atomic(target, "old").ok());

    struct Case {
        const char *name;
        FileOps ops;
    };
    FileOps failing_write = default_file_ops();
    // Half of the 24 bytes really go to the temp file before the failure, so the later check for
    // leftover temp files has something to catch.
    failing_write.write_synced = [](const QString &p, const QByteArray &d, int perm, QString *e) {
        // Write half the bytes, then fail as a full disk would.
        (void)default_file_ops().write_synced(p, d.left(d.size() / 2), perm, e);
        if (e) *e = "No space left on device";
        return false;
    };
    // Here the temp file is written in full and only the last step fails, which covers cleanup
    // after a successful write.
    FileOps failing_rename = default_file_ops();
    failing_rename.rename = [](const QString &, const QString &, QString *e) {
        if (e) *e = "rename failed";
        return false;
    };
    for (const Case &c : {Case{"full disk", failing_write}, Case{"rename", failing_rename}}) {
        SCOPED_TRACE(c.name);
        ScopedFileOps scoped(c.ops);
        const Status r = write_file_atomic(target, "new content that is long");
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(r.error().isEmpty());
        EXPECT_EQ(read_all(target), "old");
        EXPECT_TRUE(temp_files(home()).isEmpty());
    }
}

TEST_F(AtomicFileTest, EmptyGuards) {
    const QString target = path("lib.json");
    AtomicWriteOptions opt;
    opt.has_content = [](const QByteArray &b) { return b.contains("song"); };

    ASSERT_TRUE(write_file_atomic(target, "[song]", opt).ok());
    // "[song]" counts as content and "[]" does not, so this write would wipe the file. Refuse
    // leaves the target as it was, yet still puts a copy of the old content at prewipe_path.
    opt.empty_guard = EmptyGuard::Refuse;
    AtomicWriteReport refused;
    EXPECT_FALSE(write_file_atomic(target, "[]", opt, &refused).ok());
    EXPECT_TRUE(refused.refused);
    EXPECT_EQ(read_all(target), "[song]");
    EXPECT_EQ(read_all(refused.prewipe_path), "[song]");
    EXPECT_TRUE(refused.prewipe_path.contains(".prewipe-"));
    EXPECT_TRUE(refused.prewipe_path.endsWith(".bak"));

    // The same wipe goes through this time, and the copy at prewipe_path is what still holds
    // "[song]" afterwards.
    opt.empty_guard = EmptyGuard::KeepPrewipe;
    AtomicWriteReport kept;
    EXPECT_TRUE(write_file_atomic(target, "[]", opt, &kept).ok());
    EXPECT_EQ(read_all(target), "[]");
    EXPECT_EQ(read_all(kept.prewipe_path), "[song]");

    // Empty over empty is an ordinary write with no copy.
    AtomicWriteReport plain;
    EXPECT_TRUE(write_file_atomic(target, "[ ]", opt, &plain).ok());
    EXPECT_TRUE(plain.prewipe_path.isEmpty());
}

TEST_F(AtomicFileTest, PermissionsApplied) {
    const QString target = path("session.json");
    AtomicWriteOptions opt;
    // Octal: read and write for the owner alone. The check below covers the read bits of group and
    // others.
    opt.permissions = 0600;
    ASSERT_TRUE(write_file_atomic(target, "{}", opt).ok());
    EXPECT_EQ(QFile::permissions(target) & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
}

TEST_F(AtomicFileTest, EveryWriteHasATempFileOfItsOwnBesideTheTarget) {
    const QString target = path("dir/state.json");
    // A temp file left by an interrupted writer (or another program instance)
    // is neither reused nor removed.
    write_file("dir/state.json.tmp", "someone else's");
    QStringList temps;
    FileOps ops = default_file_ops();
    ops.write_synced = [&](const QString &p, const QByteArray &d, int perm, QString *e) {
        temps << p;
        return default_file_ops().write_synced(p, d, perm, e);
    };
    // Both write steps are recorded because a write may send its data through either one. Counting
    // just one of them could miss the temp file of the ".bak" copy.
    ops.write_synced_from = [&](const QString &p, const ChunkSource &read, int perm, QString *e) {
        temps << p;
        return default_file_ops().write_synced_from(p, read, perm, e);
    };
    ScopedFileOps scoped(ops);
    ASSERT_TRUE(write_file_atomic(target, "a").ok());
    ASSERT_TRUE(write_file_atomic(target, "b").ok());
    ASSERT_EQ(temps.size(), 3);  // two writes and the ".bak" copy of the second
    EXPECT_EQ(QSet<QString>(temps.begin(), temps.end()).size(), 3);
    // A rename replaces a file atomically only within one file system, hence the same directory.
    // The plain ".tmp" name is ruled out because it may belong to someone else, as the file
    // planted above does.
    for (const QString &t : temps) {
        EXPECT_EQ(QFileInfo(t).absolutePath(), QFileInfo(target).absolutePath());
        EXPECT_NE(t, target + ".tmp");
    }
    EXPECT_EQ(read_all(target + ".tmp"), "someone else's");
}

TEST_F(AtomicFileTest, AWriterFindingTheTargetBusyWaitsForIt) {
    const QString target = path("busy.json");
    Latch first_inside, second_waiting;
    std::atomic<int> inside{0}, most_inside{0};
    std::atomic<bool> first{true};
    FileOps ops = default_file_ops();
    ops.write_synced = [&](const QString &p, const QByteArray &d, int perm, QString *e) {
        const int now = ++inside;
        most_inside = std::max(most_inside.load(), now);
        // exchange(false) yields true for a single call, so only the first writer stalls here. If
        // the lock let the second writer in meanwhile, it would raise the count to 2 and fail the
        // check on most_inside.
        if (first.exchange(false)) {
            first_inside.open();
            second_waiting.wait();  // the second writer must queue up meanwhile
        }
        const bool ok = default_file_ops().write_synced(p, d, perm, e);
        --inside;
        return ok;
    };
    ScopedFileOps scoped(ops);
    // Compares keys so that a wait on some other path's lock does not release the first writer too
    // early.
    ScopedPathLockWaitHook hook([&](const QString &key) {
        if (key == PathLock::key(target)) second_waiting.open();
    });
    Status a_result, b_result;
    std::thread a([&] { a_result = write_file_atomic(target, "first"); });
    ASSERT_TRUE(first_inside.wait());
    // Started only once the first writer is inside its write step, which fixes the order: "second"
    // must end up in the target and "first" in the backup.
    std::thread b([&] { b_result = write_file_atomic(target, "second"); });
    a.join();
    b.join();
    EXPECT_TRUE(a_result.ok()) << a_result.error().toStdString();
    EXPECT_TRUE(b_result.ok()) << b_result.error().toStdString();
    EXPECT_EQ(most_inside.load(), 1);
    EXPECT_EQ(read_all(target), "second");
    EXPECT_EQ(read_all(target + ".bak"), "first");
}

TEST_F(AtomicFileTest, TwoThreadsWritingOneTargetAThousandTimesEach) {
    const QString target = path("race/doc.json");
    FileOps ops = default_file_ops();
    ops.write_synced = write_unsynced;
    ScopedFileOps scoped(ops);
    constexpr int kWrites = 1000;
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    auto writer = [&](const char *name) {
        AtomicWriteOptions opt;
        opt.keep_bak = false;
        for (int i = 0; i < kWrites; ++i) {
            ojson doc = ojson::object();
            doc["writer"] = name;
            doc["n"] = i;
            // The padding runs from 0 to 1800 bytes in steps of 300, so documents keep changing
            // length. A write in place would show up as a cut-off document or one with a stale
            // tail, and the reader would count it as bad.
            doc["pad"] = std::string(static_cast<size_t>(i % 7) * 300, 'x');
            if (!write_file_atomic(target, dump_json_bytes(doc), opt)) ++failures;
        }
    };
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (!done) {
            if (!QFileInfo::exists(target)) continue;  // once there, it never goes away
            const auto doc = read_json_file(target);
            if (!doc || !doc->is_object() || !doc->contains("writer")) ++bad_reads;
        }
    });
    {
        std::thread a(writer, "a"), b(writer, "b");
        a.join();
        b.join();
    }
    // Set after both writers have been joined, so the reader overlaps their whole run and then
    // stops.
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(bad_reads.load(), 0);
    const auto last = read_json_file(target);
    ASSERT_TRUE(last);
    // Each writer counts upwards, so whichever one writes last leaves its own final document, with
    // n at 999. Which of the two it is stays open.
    EXPECT_EQ((*last)["n"], kWrites - 1);
    EXPECT_EQ(temp_files(path("race")), QStringList{});
}

TEST_F(AtomicFileTest, ACopyHoldsOneChunkAtATime) {
    constexpr qint64 kChunk = qint64(1) << 20;
    // Five full chunks and 123 bytes more, so the copy must also handle a last chunk that is only
    // partly filled.
    QByteArray big(5 * kChunk + 123, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    const QString from = write_file("stems/Bass.wav", big);
    const QString to = path("export/Bass.wav");
    QDir().mkpath(path("export"));
    write_file("export/Bass.wav", "previous");

    qint64 largest = 0;
    FileOps ops = default_file_ops();
    // A copy that loaded the whole file would pass 5,243,003 bytes here and exceed the limit of
    // 1,048,576.
    ops.write_synced = [&](const QString &p, const QByteArray &d, int perm, QString *e) {
        largest = std::max<qint64>(largest, d.size());
        return default_file_ops().write_synced(p, d, perm, e);
    };
    ops.write_synced_from = [&](const QString &p, const ChunkSource &read, int perm, QString *e) {
        return default_file_ops().write_synced_from(
            p,
            [&](char *buffer, qint64 capacity) {
                // Records the size of the buffer rather than the bytes read, since the buffer is
                // what occupies memory.
                largest = std::max(largest, capacity);
                return read(buffer, capacity);
            },
            perm, e);
    };
    {
        ScopedFileOps scoped(ops);
        ASSERT_TRUE(copy_file_replacing(from, to).ok());
    }
    EXPECT_LE(largest, kChunk);
    EXPECT_EQ(read_all(to), big);
    // The copy carries over the source's modification time instead of taking the time of the
    // copying.
    EXPECT_EQ(QFileInfo(to).lastModified(), QFileInfo(from).lastModified());
    EXPECT_TRUE(temp_files(path("export")).isEmpty());

    // A disk that fills up halfway through leaves the previous file and no temp file.
    write_file("export/Bass.wav", "previous");
    ops = default_file_ops();
    ops.write_synced_from = [](const QString &p, const ChunkSource &read, int perm, QString *e) {
        qint64 served = 0;
        (void)default_file_ops().write_synced_from(
            p,
            [&](char *buffer, qint64 capacity) -> qint64 {
                // Ends the data early. With a capacity of 1 MiB, reads go on while served is at
                // most 2 MiB, so 3 MiB are handed out before the 0.
                if (served > 2 * capacity) return 0;
                const qint64 n = read(buffer, capacity);
                served += n;
                return n;
            },
            perm, e);
        if (e) *e = "No space left on device";
        return false;
    };
    ScopedFileOps scoped(ops);
    const Status full = copy_file_replacing(from, to);
    ASSERT_FALSE(full.ok());
    EXPECT_TRUE(full.error().contains("No space left on device")) << full.error().toStdString();
    EXPECT_EQ(read_all(to), "previous");
    EXPECT_TRUE(temp_files(path("export")).isEmpty());
}

TEST_F(AtomicFileTest, TakingAFileRemovesItsOwnStaleTempFiles) {
    const QString target = path("song/state.json");
    write_file("song/state.json", "old");
    struct Case {
        const char *name;
        int age_minutes;
        bool removed;
        bool held = false;  // open by a writer still at work
    };
    // On Unix it is the hold that decides: a file aged 0 minutes goes if nobody has it, and one
    // aged 30 stays if a writer does. Elsewhere age decides, with 6 minutes old enough and 1
    // minute not.
    const Case cases[] = {
        {"state.json.0123456789ab.tmp", 30, true},   // left by a writer that was killed
        {"state.json.ffffffffffff.tmp", 6, true},
#ifdef Q_OS_UNIX
        {"state.json.a1b2c3d4e5f6.tmp", 0, true},    // killed just now
        {"state.json.b1b2c3d4e5f6.tmp", 0, false, true},
        {"state.json.c1b2c3d4e5f6.tmp", 30, false, true},
#else
        {"state.json.a1b2c3d4e5f6.tmp", 1, false},   // may belong to a writer still at work
#endif
        {"state.json.tmp", 30, false},               // not a name this program writes
        {"state.json.bak", 30, false},
        {"other.json.0123456789ab.tmp", 30, false},  // another file's
        {"xstate.json.0123456789ab.tmp", 30, false},
        {"state.json.0123456789ab.tmp.keep", 30, false},
        // Only the writer's own 12 hex digits.
        {"state.json.1.tmp", 30, false},
        {"state.json.0.tmp", 30, false},
        {"state.json.cafe.tmp", 30, false},
        {"state.json.0123456789abc.tmp", 30, false},
        {"state.json.0123456789AB.tmp", 30, false},
    };
    // Must outlive the write below, or the held files would no longer be claimed when the sweep
    // looks at them.
    std::vector<TempWriter> writers;
    for (const Case &c : cases) {
        write_file(QStringLiteral("song/") + c.name, "x");
        set_age(path(QStringLiteral("song/") + c.name), c.age_minutes);
        if (c.held) writers.emplace_back(path(QStringLiteral("song/") + c.name));
    }
#ifdef Q_OS_UNIX
    // A writer never makes a link: one of a temp file's name is the user's.
    const QString link = path("song/state.json.dddddddddddd.tmp");
    write_file("song/linked.wav", "audio");
    // Ages the file behind the link, so a sweep that followed the link would find it old enough to
    // remove.
    set_age(path("song/linked.wav"), 30);
    ASSERT_TRUE(QFile::link(path("song/linked.wav"), link));
#endif
    ASSERT_TRUE(write_file_atomic(target, "new").ok());
    for (const Case &c : cases)
        EXPECT_EQ(QFile::exists(path(QStringLiteral("song/") + c.name)), !c.removed) << c.name;
#ifdef Q_OS_UNIX
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(read_all(path("song/linked.wav")), "audio");
#endif

    // The same when a copy replaces a file.
    write_file("song/other.json", "o");
    // The earlier write left this temp file alone because it belongs to other.json. Replacing
    // other.json itself is what removes it.
    ASSERT_TRUE(copy_file_replacing(target, path("song/other.json")).ok());
    EXPECT_FALSE(QFile::exists(path("song/other.json.0123456789ab.tmp")));
}
