#pragma once
// The optional components installed on demand into per-user folders: the
// on-device separation engine ("ml-engine") and the live MIDI libraries
// ("midi-libs"). A component is a set of packages fetched from a package
// index by the program's own installer (component_installer.h). Every
// installed package is a folder named after it that holds its record
// "PACKAGE.json"; the installer moves a package folder into place only when
// it is complete, so a folder with a valid record is a whole package.
//
// Packages are looked for along the component search path (the native form
// of a module search path); `ensure_on_path` puts a component's folder on it.
// Presence tests read records only: nothing is loaded or run.
#include "core/app/app_paths.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace qv {

// The hidden launch switch: every later argument goes to run_installer_inline.
inline constexpr const char *COMPONENT_INSTALLER_SWITCH = "--component-installer";
inline constexpr const char *PACKAGE_RECORD_FILE = "PACKAGE.json";

// Where packages come from. Every install command names its index.
struct PackageIndexes {
    QString general;      // every package but the tensor runtime's GPU/CPU builds
    QString tensor_cuda;  // the tensor runtime's CUDA 12.1 builds
    QString tensor_cpu;   // the tensor runtime's CPU builds
};
PackageIndexes default_package_indexes();
PackageIndexes package_indexes();
// Replaces the indexes the commands name (tests); nullopt restores the defaults.
void set_package_indexes(std::optional<PackageIndexes> indexes);

// ---- search path and records -------------------------------------------------
QStringList component_search_path();
// Puts `dir` first when it exists and is not on the path yet; true when added.
bool add_to_component_search_path(const QString &dir);
// For tests: an empty path.
void clear_component_search_path();

struct PackageRecord {
    QString name;
    QString version;
};
// The record of the package folder `dir`; absent when missing, unreadable
// or naming another package.
std::optional<PackageRecord> read_package_record(const QString &dir, const QString &name);
// The folder of an installed package found on the search path.
std::optional<QString> find_package(const QString &name);

// The NVIDIA driver tool "nvidia-smi" is on the executable search path: a
// hint that CUDA hardware is present, whatever engine build is installed.
bool has_nvidia_gpu();

// The start of every installer command line: this program's executable and
// the hidden switch (the installer is built into the program).
QStringList installer_command();

// "os_arch" of this machine, the platform tag of the index's releases.
QString current_platform_tag();

namespace ml_engine {

inline constexpr const char *VARIANT_DEFAULT = "default";
inline constexpr const char *VARIANT_CUDA = "cuda";
inline constexpr const char *VARIANT_CPU = "cpu";

inline constexpr const char *TENSOR_RUNTIME = "tensor_runtime";
inline constexpr const char *TENSOR_AUDIO = "tensor_audio";
inline constexpr const char *DEMUCS = "demucs";
inline constexpr const char *SNDFILE_IO = "sndfile_io";

// The four engine packages in checklist order.
QStringList packages();

QString engine_dir();
void ensure_on_path();
bool deps_installed();
// The engine program inside the Demucs package, when installed.
std::optional<QString> engine_program();
// Relative path of the engine program inside its package.
QString engine_program_relative_path();

bool engine_is_gpu_build();
bool gpu_acceleration_missing();
QString engine_variant();
QString download_size_hint();
std::vector<QStringList> install_commands(bool force = false);

// The rules behind the functions above, for any system.
using OsKind = app_paths_detail::OsKind;
QString variant_for(OsKind os, bool nvidia_gpu);
QString size_hint_for(const QString &variant);
// The note the download dialog adds after the size.
QString dialog_note_for(const QString &variant);
// `version` absent: no runtime installed.
bool is_gpu_build_version(const std::optional<QString> &version, OsKind os);
bool gpu_acceleration_missing_for(OsKind os, bool installed, bool gpu_build, bool nvidia_gpu);
std::vector<QStringList> install_commands_for(const QString &variant, bool force,
                                              const QStringList &installer, const QString &target,
                                              const PackageIndexes &indexes);

} // namespace ml_engine

namespace midi_deps {

inline constexpr const char *MIDI_MESSAGES = "midi_messages";
inline constexpr const char *RTMIDI_BINDING = "rtmidi_binding";

// Requirements with their least versions, in checklist order.
QStringList requirements();
QString libs_dir();
void ensure_on_path();
bool deps_installed();
QStringList installer_command();
std::vector<QStringList> install_commands();
std::vector<QStringList> install_commands_for(const QStringList &installer, const QString &target,
                                              const PackageIndexes &indexes);

} // namespace midi_deps

} // namespace qv
