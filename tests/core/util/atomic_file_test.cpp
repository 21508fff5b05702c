#include "core/util/atomic_file.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>

using namespace qv;
using qv::test::read_all;

class AtomicFileTest : public qv::test::TempEnvTest {};

TEST_F(AtomicFileTest, WritesAndKeepsBackupOfPrevious) {
    const QString target = path("proj/state.json");
    ASSERT_TRUE(write_file_atomic(target, "one").ok);
    EXPECT_EQ(read_all(target), "one");
    EXPECT_FALSE(QFile::exists(target + ".bak"));
    ASSERT_TRUE(write_file_atomic(target, "two").ok);
    EXPECT_EQ(read_all(target), "two");
    EXPECT_EQ(read_all(target + ".bak"), "one");
    EXPECT_FALSE(QFile::exists(target + ".tmp"));
}

TEST_F(AtomicFileTest, BakCopyOnlyOfFilesTheCallerAccepts) {
    const QString target = path("state.json");
    AtomicWriteOptions opt;
    opt.bak_if = [](const QByteArray &current, QString *why) {
        if (current.startsWith("good")) return true;
        *why = "damaged";
        return false;
    };
    ASSERT_TRUE(write_file_atomic(target, "good 1", opt).ok);
    auto r = write_file_atomic(target, "bad", opt);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.bak_error.isEmpty());
    EXPECT_EQ(read_all(target + ".bak"), "good 1");

    r = write_file_atomic(target, "good 2", opt);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.bak_error, "damaged");
    EXPECT_EQ(read_all(target), "good 2");
    EXPECT_EQ(read_all(target + ".bak"), "good 1");  // the damaged file never replaced it
}

TEST_F(AtomicFileTest, InjectedFailuresLeaveOldFileIntact) {
    const QString target = path("state.json");
    ASSERT_TRUE(write_file_atomic(target, "old").ok);

    struct Case {
        const char *name;
        FileOps ops;
    };
    FileOps failing_write = default_file_ops();
    failing_write.write_synced = [](const QString &p, const QByteArray &d, int perm, QString *e) {
        // Write half the bytes, then fail as a full disk would.
        default_file_ops().write_synced(p, d.left(d.size() / 2), perm, e);
        if (e) *e = "No space left on device";
        return false;
    };
    FileOps failing_rename = default_file_ops();
    failing_rename.rename = [](const QString &, const QString &, QString *e) {
        if (e) *e = "rename failed";
        return false;
    };
    for (const Case &c : {Case{"full disk", failing_write}, Case{"rename", failing_rename}}) {
        SCOPED_TRACE(c.name);
        ScopedFileOps scoped(c.ops);
        const auto r = write_file_atomic(target, "new content that is long");
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.error.isEmpty());
        EXPECT_EQ(read_all(target), "old");
        EXPECT_FALSE(QFile::exists(target + ".tmp"));
    }
}

TEST_F(AtomicFileTest, EmptyGuards) {
    const QString target = path("lib.json");
    AtomicWriteOptions opt;
    opt.has_content = [](const QByteArray &b) { return b.contains("song"); };

    ASSERT_TRUE(write_file_atomic(target, "[song]", opt).ok);
    opt.empty_guard = EmptyGuard::Refuse;
    auto refused = write_file_atomic(target, "[]", opt);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.refused);
    EXPECT_EQ(read_all(target), "[song]");
    EXPECT_EQ(read_all(refused.prewipe_path), "[song]");
    EXPECT_TRUE(refused.prewipe_path.contains(".prewipe-"));
    EXPECT_TRUE(refused.prewipe_path.endsWith(".bak"));

    opt.empty_guard = EmptyGuard::KeepPrewipe;
    auto kept = write_file_atomic(target, "[]", opt);
    EXPECT_TRUE(kept.ok);
    EXPECT_EQ(read_all(target), "[]");
    EXPECT_EQ(read_all(kept.prewipe_path), "[song]");

    // Empty over empty is an ordinary write with no copy.
    auto plain = write_file_atomic(target, "[ ]", opt);
    EXPECT_TRUE(plain.ok);
    EXPECT_TRUE(plain.prewipe_path.isEmpty());
}

TEST_F(AtomicFileTest, PermissionsApplied) {
    const QString target = path("session.json");
    AtomicWriteOptions opt;
    opt.permissions = 0600;
    ASSERT_TRUE(write_file_atomic(target, "{}", opt).ok);
    EXPECT_EQ(QFile::permissions(target) & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
}
