/*
 * Drives the package installer inside the test process, through run_installer, and checks its exit
 * code, its printed lines and the folders it leaves. Each test publishes releases on a fake index,
 * runs one or more command lines against it and then looks at the target folder and the count of
 * downloads. The fixture keeps the output of the latest run only, so lines have to be checked
 * before the next install. Across the tests the same rule returns: a run that fails puts no
 * package in place.
 */
#include "core/components/component_installer.h"
#include "core/components/components.h"
#include "core/separation/local_separator.h"
#include "fakes/fake_package_index.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

class ComponentInstallerTest : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        clear_component_search_path();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against an
        // index that did not start.
        ASSERT_TRUE(index.start());
        indexes = {index.index_url("simple"), index.index_url("cu121"), index.index_url("cpu")};
    }
    void TearDown() override {
        clear_component_search_path();
        TempEnvTest::TearDown();
    }

    // Runs one command line (the words after the installer's start).
    int install(const QStringList &words) {
        lines.clear();
        return run_installer(words, [this](const QString &l) { lines << l; });
    }
    // Builds the same words that the engine commands use, with `extra` placed before the index
    // option. `--upgrade` is always among them, which matters for the tests that install over an
    // older version.
    int install_into(const QString &target, const QString &index_url, const QStringList &reqs,
                     const QStringList &extra = {}) {
        return install(QStringList{"install", "--target", target, "--upgrade", "--progress-bar", "off"} + extra +
                       QStringList{"--index-url", index_url} + reqs);
    }
    // Finds a part of a line, where lines.contains() wants the whole line.
    bool saw(const QString &text) const {
        for (const QString &l : lines)
            if (l.contains(text)) return true;
        return false;
    }
    // Folders in `dir`, hidden ones included.
    static QStringList folders(const QString &dir) {
        // Staging folders have names that start with a dot, so without the hidden flag they would
        // go unnoticed. The list is sorted by name for direct comparison, and a folder that does
        // not exist gives an empty list.
        return QDir(dir).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    FakePackageIndex index;
    PackageIndexes indexes;
    QStringList lines;
};

} // namespace

TEST_F(ComponentInstallerTest, EngineCommandsInstallAWorkingEngineFromTheIndex) {
    publish_test_engine(index, "simple", "cpu", "2.3.1+cpu");
    const auto commands = ml_engine::install_commands_for("cpu", false, {"quivolt", COMPONENT_INSTALLER_SWITCH},
                                                          ml_engine::engine_dir(), indexes);
    ASSERT_EQ(commands.size(), 2u);
    // The first two words only start the installer program, here "quivolt" and the switch.
    // run_installer wants what follows them, from "install" on.
    EXPECT_EQ(install(commands[0].mid(2)), 0) << lines.join("\n").toStdString();
    EXPECT_FALSE(ml_engine::deps_installed()) << "the runtime is still missing";
    EXPECT_EQ(install(commands[1].mid(2)), 0) << lines.join("\n").toStdString();
    // From here on `lines` belongs to the second command, so demucs and sndfile_io do not appear
    // in it.
    EXPECT_EQ(lines.first(), "Collecting tensor_runtime");
    EXPECT_TRUE(saw(QString("  Downloading tensor_runtime-2.3.1+cpu-%1.zip (").arg(current_platform_tag())));
    EXPECT_TRUE(lines.contains("Installing collected packages: tensor_runtime, tensor_audio"));
    // Only the runtime carries the "+cpu" tag in its version, and the engine's build kind is told
    // from that tag.
    EXPECT_EQ(lines.last(), "Successfully installed tensor_runtime-2.3.1+cpu tensor_audio-2.3.1");

    EXPECT_TRUE(ml_engine::deps_installed());
    EXPECT_FALSE(ml_engine::engine_is_gpu_build());
    EXPECT_TRUE(LocalSeparator().available().usable);
    ASSERT_TRUE(ml_engine::engine_program());
    EXPECT_TRUE(QFileInfo(*ml_engine::engine_program()).isExecutable()) << "the artefact's mode is kept";
    EXPECT_EQ(folders(ml_engine::engine_dir()), (QStringList{"demucs", "sndfile_io", "tensor_audio", "tensor_runtime"}))
        << "no staging folder is left";
}

TEST_F(ComponentInstallerTest, ArtefactsThatDoNotMatchTheIndexInstallNothing) {
    struct Case {
        const char *what;
        std::function<void(FakePackageIndex &)> spoil;
        const char *line;
    };
    // Only "b" is spoiled in each row. Its real archive is longer than 10 bytes and shorter than 1
    // << 20 (1048576), so one row lists too much and the other too little. A short archive is
    // reported as a mismatch, a long one by its size.
    const std::vector<Case> cases = {
        {"hash", [](FakePackageIndex &i) { i.set_listed_sha256("b", "1.0", QByteArray(64, 'a')); },
         "THESE PACKAGES DO NOT MATCH THE HASHES FROM THE PACKAGE INDEX."},
        {"shorter than listed", [](FakePackageIndex &i) { i.set_listed_size("b", "1.0", 1 << 20); },
         "DO NOT MATCH THE HASHES"},
        {"longer than listed", [](FakePackageIndex &i) { i.set_listed_size("b", "1.0", 10); },
         "larger than the package index says"},
    };
    for (const Case &c : cases) {
        FakePackageIndex idx;
        ASSERT_TRUE(idx.start());
        idx.add_release("simple", "a", "1.0", {{"a.txt", "first", false}});
        idx.add_release("simple", "b", "1.0", {{"b.txt", "second", false}});
        c.spoil(idx);
        // Each case has a folder of its own, for example "target-shorter-than-listed", so nothing
        // carries over from the case before.
        const QString target = path(QString("target-%1").arg(c.what).replace(' ', '-'));
        EXPECT_EQ(install_into(target, idx.index_url(), {"a", "b"}), 1) << c.what;
        EXPECT_TRUE(saw(c.line)) << c.what << "\n" << lines.join("\n").toStdString();
        EXPECT_FALSE(saw("Installing collected packages")) << c.what;
        // Package "a" is in order and comes first, yet it is not there either: all archives are
        // checked before the first one is put in place.
        EXPECT_TRUE(folders(target).isEmpty()) << c.what << ": " << folders(target).join(",").toStdString();
    }
}

TEST_F(ComponentInstallerTest, InstalledPackagesAreKeptReplacedOrReinstalled) {
    const QString target = path("libs");
    index.add_release("simple", "midi_messages", "1.3.0", {{"old.txt", "1.3", false}});
    ASSERT_EQ(install_into(target, index.index_url(), {"midi_messages>=1.3"}), 0);
    EXPECT_EQ(index.downloads().size(), 1u);

    // The target has 1.3.0 and the index offers nothing newer, so the download count stays at 1.
    ASSERT_EQ(install_into(target, index.index_url(), {"midi_messages>=1.3"}), 0);
    EXPECT_TRUE(saw("Requirement already satisfied: midi_messages>=1.3"));
    EXPECT_EQ(index.downloads().size(), 1u) << "nothing fetched for a satisfied package";

    // The same version is fetched again when forced, which brings the count to 2.
    ASSERT_EQ(install_into(target, index.index_url(), {"midi_messages"}, {"--force-reinstall", "--no-cache-dir"}), 0);
    EXPECT_EQ(index.downloads().size(), 2u);

    // The newest release is neither the last one published nor the greatest as text, where "1.9.9"
    // sorts after "1.10.1". Only a comparison number by number picks 1.10.1. The installed 1.3.0
    // meets the requirement too, but gives way to the newer release.
    index.add_release("simple", "midi_messages", "1.10.1", {{"new.txt", "1.10", false}});
    index.add_release("simple", "midi_messages", "1.9.9", {{"mid.txt", "1.9", false}});
    ASSERT_EQ(install_into(target, index.index_url(), {"midi_messages>=1.3"}), 0);
    EXPECT_EQ(lines.last(), "Successfully installed midi_messages-1.10.1") << "1.10 is newer than 1.9";
    EXPECT_TRUE(QFileInfo::exists(target + "/midi_messages/new.txt"));
    EXPECT_FALSE(QFileInfo::exists(target + "/midi_messages/old.txt")) << "the old folder is replaced whole";
    EXPECT_EQ(read_package_record(target + "/midi_messages", "midi_messages")->version, "1.10.1");
}

TEST_F(ComponentInstallerTest, ReleasesThatCannotBeUsedAreNoMatch) {
    const QString target = path("libs");
    // Each release fails for one reason: 1.4.0 is below the wanted 1.5, and 1.6.0 is new enough
    // but built for another platform.
    index.add_release("simple", "rtmidi_binding", "1.4.0", {{"x", "x", false}});
    index.add_release("simple", "rtmidi_binding", "1.6.0", {{"x", "x", false}}, "plan9_mips");
    struct Case {
        QString req;
        QString line;
    };
    for (const Case &c : {Case{"rtmidi_binding>=1.5", "No matching distribution found for rtmidi_binding>=1.5"},
                          Case{"not_published", "No matching distribution found for not_published"}}) {
        EXPECT_EQ(install_into(target, index.index_url(), {c.req}), 1) << c.req.toStdString();
        EXPECT_EQ(lines.last(), "ERROR: " + c.line);
    }
    EXPECT_EQ(install_into(target, index.index_url(), {"bad name!"}), 1);
    EXPECT_EQ(lines.last(), "ERROR: Invalid requirement: 'bad name!'");
    EXPECT_TRUE(folders(target).isEmpty());
    // All three requests are turned down from the requirement or the index listing alone, before
    // any archive is fetched.
    EXPECT_TRUE(index.downloads().empty());
}

TEST_F(ComponentInstallerTest, OnlySafeSourcesAndArchivesAreUsed) {
    const QString target = path("libs");
    // An index on another host over plain http is refused with exit code 1.
    EXPECT_EQ(install_into(target, "http://packages.example.com/simple", {"a"}), 1);
    EXPECT_TRUE(saw("Refusing the package index http://packages.example.com/simple"));

    // The entry's name climbs out of the package's own folder. The archive is then refused as a
    // whole, so not even an empty "escapes" folder remains.
    index.add_release("simple", "escapes", "1.0", {{"../outside.txt", "x", false}});
    EXPECT_EQ(install_into(target, index.index_url(), {"escapes"}), 1);
    EXPECT_TRUE(saw("ERROR: Could not install escapes")) << lines.join("\n").toStdString();
    EXPECT_FALSE(QFileInfo::exists(path("outside.txt")));
    EXPECT_TRUE(folders(target).isEmpty());
}

TEST_F(ComponentInstallerTest, OneInstallerWritesAFolderAndLeftoversAreCleared) {
    const QString target = path("libs");
    index.add_release("simple", "a", "1.0", {{"a.txt", "a", false}});
    QDir().mkpath(target + "/.staging-from-a-killed-run/packages/a");
    {
        // The lock file lies beside the target folder, not in it, and is released at the end of
        // this block. The installer must use the same path for the two to exclude each other.
        QLockFile held(target + ".lock");
        ASSERT_TRUE(held.tryLock(0));
        EXPECT_EQ(install_into(target, index.index_url(), {"a"}), 1);
        EXPECT_TRUE(saw("Another installer is writing to")) << lines.join("\n").toStdString();
        // The lock is taken before any download, so a refused installer has fetched nothing.
        EXPECT_TRUE(index.downloads().empty());
    }
    ASSERT_EQ(install_into(target, index.index_url(), {"a"}), 0);
    // The folder list includes hidden ones, so this also shows that the staging folder made above
    // was removed.
    EXPECT_EQ(folders(target), QStringList{"a"});
}
