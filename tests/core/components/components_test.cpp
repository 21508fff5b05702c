/*
 * Checks how the components decide which build of the engine to offer, which installer commands
 * fetch it, and whether an engine or the MIDI libraries count as installed. The EngineVariantTest
 * cases use functions that take the system, GPU and version as arguments, so every platform can be
 * tested on one machine. The ComponentsTest cases go through the real lookups instead, steering
 * them with package records on disk and a replaced PATH. Commands are only built and compared
 * here, never run.
 */
#include "core/components/components.h"
#include "fakes/fake_package_index.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;
using OsKind = ml_engine::OsKind;

namespace {

class ComponentsTest : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        // Tests compare the complete search path, so it has to start out empty.
        clear_component_search_path();
    }
    void TearDown() override {
        clear_component_search_path();
        TempEnvTest::TearDown();
    }
    // A PATH that holds only a folder, with an "nvidia-smi" in it when asked.
    void put_nvidia_smi_on_path(bool present) {
        // PATH is replaced and not extended, so a driver tool installed on the test machine cannot
        // be found and change the result.
        const QString bin = path(present ? "gpu-bin" : "empty-bin");
        QDir().mkpath(bin);
        if (present) {
            QFile f(bin + "/nvidia-smi");
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("#!/bin/sh\n");
            f.close();
            // Adds the execute bit to the permissions the file already has; a search for programs
            // passes over files without it.
            QFile::setPermissions(f.fileName(), QFile::permissions(f.fileName()) | QFile::ExeOwner);
        }
        env.set("PATH", bin);
    }
};

// The folder is made first, since opening a file does not create its parents. Truncating matters
// when a shorter record replaces a longer one, as leftover bytes would follow the new text. A
// failed assertion leaves only this helper, not the calling test.
void put(const QString &file, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Three different addresses, so a command that takes the wrong index shows up in the comparison.
const PackageIndexes kIndexes{"https://idx.test/simple", "https://idx.test/cu121", "https://idx.test/cpu"};
const QStringList kInstaller{"/opt/quivolt/quivolt-bin", COMPONENT_INSTALLER_SWITCH};

} // namespace

TEST(EngineVariantTest, MachineDecidesBuildSizeAndCommands) {
    struct Case {
        OsKind os;
        bool nvidia;
        const char *variant;
        const char *size;
        size_t commands;
    };
    // An NVIDIA card makes a difference on Windows and Linux but not on macOS, where both rows
    // give "default". The "cuda" and "cpu" variants need two commands because their runtime comes
    // from a separate index; "default" takes everything from one.
    for (const Case &c : {Case{OsKind::Windows, true, "cuda", "~3 GB", 2}, Case{OsKind::Linux, true, "cuda", "~3 GB", 2},
                          Case{OsKind::Linux, false, "cpu", "~800 MB", 2},
                          Case{OsKind::MacOS, true, "default", "~1 GB", 1},
                          Case{OsKind::MacOS, false, "default", "~1 GB", 1}}) {
        const QString variant = ml_engine::variant_for(c.os, c.nvidia);
        EXPECT_EQ(variant, c.variant);
        EXPECT_EQ(ml_engine::size_hint_for(variant), c.size);
        EXPECT_EQ(ml_engine::install_commands_for(variant, false, kInstaller, "/t", kIndexes).size(), c.commands);
    }
    EXPECT_EQ(ml_engine::dialog_note_for("cpu"), ", slim CPU build - no GPU libraries");
    EXPECT_EQ(ml_engine::dialog_note_for("cuda"), ", CUDA build for your NVIDIA GPU");
    EXPECT_EQ(ml_engine::dialog_note_for("default"), ", with Apple-GPU (MPS) support");
}

TEST(EngineVariantTest, GpuVariantsForceTheRuntimeFromItsOwnIndexOnly) {
    const QStringList base = kInstaller + QStringList{"install", "--target", "/t", "--upgrade", "--progress-bar", "off"};
    const auto cuda = ml_engine::install_commands_for("cuda", false, kInstaller, "/t", kIndexes);
    ASSERT_EQ(cuda.size(), 2u);
    // Packages without a GPU variant come from the general index and are not forced.
    EXPECT_EQ(cuda[0], (base + QStringList{"--index-url", "https://idx.test/simple", "demucs", "sndfile_io"}));
    // The runtime pair is forced although the reinstall argument is false. Each command names a
    // single index, so this one cannot pick up a runtime from the general index.
    EXPECT_EQ(cuda[1], (base + QStringList{"--force-reinstall", "--no-cache-dir", "--index-url",
                                           "https://idx.test/cu121", "tensor_runtime", "tensor_audio"}));
    const auto cpu = ml_engine::install_commands_for("cpu", false, kInstaller, "/t", kIndexes);
    // Cuts out the option and the word after it. The "cpu" variant differs from "cuda" in the
    // index of this second command.
    EXPECT_EQ(cpu[1].mid(cpu[1].indexOf("--index-url"), 2), (QStringList{"--index-url", "https://idx.test/cpu"}));

    const QStringList all{"tensor_runtime", "tensor_audio", "demucs", "sndfile_io"};
    EXPECT_EQ(ml_engine::install_commands_for("default", false, kInstaller, "/t", kIndexes),
              (std::vector<QStringList>{base + QStringList{"--index-url", "https://idx.test/simple"} + all}));
    // For the one-command variant the reinstall argument decides: true adds the two force flags
    // ahead of the index option, and the package list stays the same.
    EXPECT_EQ(ml_engine::install_commands_for("default", true, kInstaller, "/t", kIndexes),
              (std::vector<QStringList>{base + QStringList{"--force-reinstall", "--no-cache-dir", "--index-url",
                                                           "https://idx.test/simple"} + all}));

    // The MIDI command accepts prebuilt packages only and gives lowest versions, which the engine
    // commands do not.
    EXPECT_EQ(midi_deps::install_commands_for(kInstaller, "/m", kIndexes),
              (std::vector<QStringList>{kInstaller + QStringList{"install", "--target", "/m", "--upgrade", "--progress-bar",
                                                                 "off", "--only-binary", ":all:", "--index-url",
                                                                 "https://idx.test/simple", "midi_messages>=1.3",
                                                                 "rtmidi_binding>=1.5"}}));
}

TEST(EngineVariantTest, LocalVersionTagTellsAGpuBuild) {
    struct Case {
        std::optional<QString> version;
        OsKind os;
        bool gpu;
    };
    // The part after "+" decides, in upper or lower case: cu, rocm, hip and xpu tags mean a GPU
    // build, while "cpu" and an unknown tag such as "abc" do not. Without a tag the system
    // decides, so plain "2.3.1" is a GPU build on macOS and not on Linux. No version at all is
    // never one.
    for (const Case &c : {Case{"2.3.1+cu121", OsKind::Linux, true}, Case{"2.3.1+CU118", OsKind::Windows, true},
                          Case{"2.3.1+rocm6.0", OsKind::Linux, true}, Case{"2.3.1+hip", OsKind::Linux, true},
                          Case{"2.3.1+xpu", OsKind::Linux, true}, Case{"2.3.1+cpu", OsKind::Linux, false},
                          Case{"2.3.1+cpu", OsKind::MacOS, false}, Case{"2.3.1", OsKind::MacOS, true},
                          Case{"2.3.1", OsKind::Linux, false}, Case{"2.3.1+abc", OsKind::Windows, false},
                          Case{std::nullopt, OsKind::MacOS, false}})
        EXPECT_EQ(ml_engine::is_gpu_build_version(c.version, c.os), c.gpu) << c.version.value_or("none").toStdString();

    // (installed, gpu build, nvidia) -> missing, off macOS
    EXPECT_TRUE(ml_engine::gpu_acceleration_missing_for(OsKind::Windows, true, false, true));
    // Each of these lines breaks one condition of the case above: the build already uses the GPU,
    // nothing is installed, there is no NVIDIA card, or the system is macOS. One broken condition
    // is enough to withdraw the offer.
    EXPECT_FALSE(ml_engine::gpu_acceleration_missing_for(OsKind::Windows, true, true, true));
    EXPECT_FALSE(ml_engine::gpu_acceleration_missing_for(OsKind::Windows, false, false, true));
    EXPECT_FALSE(ml_engine::gpu_acceleration_missing_for(OsKind::Linux, true, false, false));
    EXPECT_FALSE(ml_engine::gpu_acceleration_missing_for(OsKind::MacOS, true, false, true));
}

TEST_F(ComponentsTest, EnsureOnPathAddsAnExistingFolderOnce) {
    ml_engine::ensure_on_path();
    EXPECT_TRUE(component_search_path().isEmpty()) << "no folder, nothing added";
    ASSERT_TRUE(QDir().mkpath(ml_engine::engine_dir()));
    ASSERT_TRUE(QDir().mkpath(midi_deps::libs_dir()));
    // Called twice to show that a folder already on the path is not added again.
    ml_engine::ensure_on_path();
    ml_engine::ensure_on_path();
    midi_deps::ensure_on_path();
    // The MIDI folder was added last and stands first, so new folders go to the front of the
    // search path.
    EXPECT_EQ(component_search_path(), (QStringList{midi_deps::libs_dir(), ml_engine::engine_dir()}));
}

TEST_F(ComponentsTest, EngineIsInstalledOnlyWithEveryPackageAndItsProgram) {
    EXPECT_FALSE(ml_engine::deps_installed());
    ASSERT_TRUE(install_test_engine());
    EXPECT_TRUE(ml_engine::deps_installed());
    ASSERT_TRUE(ml_engine::engine_program().has_value());

    const QString record = ml_engine::engine_dir() + "/tensor_audio/" + PACKAGE_RECORD_FILE;
    // Three ways for a record to be unusable: cut off in the middle of the JSON, naming another
    // package, and an empty version. One bad record out of the four packages makes the whole
    // engine count as not installed.
    for (const QByteArray &broken : {QByteArray("{\"name\": \"tensor_aud"), QByteArray("{\"name\": \"other\", \"version\": \"1\"}"),
                                     QByteArray("{\"name\": \"tensor_audio\", \"version\": \"\"}")}) {
        put(record, broken);
        EXPECT_FALSE(ml_engine::deps_installed()) << broken.toStdString();
    }
    // Puts a good record back, so that the missing program is the only reason left for the next
    // check to fail.
    ASSERT_TRUE(install_test_engine());
    QFile::remove(*ml_engine::engine_program());
    EXPECT_FALSE(ml_engine::deps_installed()) << "a package without its engine program cannot run";
}

TEST_F(ComponentsTest, GpuOfferFollowsTheInstalledBuildAndTheDriverTool) {
    put_nvidia_smi_on_path(true);
    EXPECT_TRUE(has_nvidia_gpu());
    // The offer needs an installed engine to replace, so a GPU alone does not bring it up.
    EXPECT_FALSE(ml_engine::gpu_acceleration_missing()) << "nothing installed, nothing to reinstall";
    ASSERT_TRUE(install_test_engine("2.3.1+cpu"));
    EXPECT_FALSE(ml_engine::engine_is_gpu_build());
    EXPECT_TRUE(ml_engine::gpu_acceleration_missing());
    // Installing over the CPU build changes the version tag from "+cpu" to "+cu121", and that
    // alone ends the offer.
    ASSERT_TRUE(install_test_engine("2.3.1+cu121"));
    EXPECT_TRUE(ml_engine::engine_is_gpu_build());
    EXPECT_FALSE(ml_engine::gpu_acceleration_missing());
    EXPECT_EQ(ml_engine::engine_variant(), "cuda");

    put_nvidia_smi_on_path(false);
    EXPECT_FALSE(has_nvidia_gpu());
    // The CPU build is back, as in the case that did bring the offer, so the missing driver tool
    // is what makes the difference.
    ASSERT_TRUE(install_test_engine("2.3.1+cpu"));
    EXPECT_FALSE(ml_engine::gpu_acceleration_missing());
    // The variant to download follows the machine: it was "cuda" while the tool was on the path.
    EXPECT_EQ(ml_engine::engine_variant(), "cpu");
    EXPECT_EQ(ml_engine::download_size_hint(), "~800 MB");
}

TEST_F(ComponentsTest, MidiLibrariesNeedBothPackages) {
    EXPECT_FALSE(midi_deps::deps_installed());
    // The records are added one at a time. After midi_messages alone the answer must still be no,
    // and only rtmidi_binding, the second, turns it to yes.
    for (const char *name : {"midi_messages", "rtmidi_binding"}) {
        // Only the record is written, with no library beside it, so the check goes by the records.
        put(QString("%1/%2/%3").arg(midi_deps::libs_dir(), name, PACKAGE_RECORD_FILE),
            QByteArray("{\"name\": \"") + name + "\", \"version\": \"1.5.0\"}");
        EXPECT_EQ(midi_deps::deps_installed(), QString(name) == "rtmidi_binding");
    }
    EXPECT_EQ(midi_deps::install_commands().size(), 1u);
    // The default command starts with the same two words as installer_command(), the program and
    // its switch.
    EXPECT_EQ(midi_deps::install_commands()[0].mid(0, 2), installer_command());
}
