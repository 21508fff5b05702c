/*
 * Decides where component packages live, whether they are installed and which commands install
 * them. A package counts as present when a folder on the search path holds a valid package record,
 * the file the installer writes last. The `ml_engine` and `midi_deps` parts each have their own
 * folder, which they add to that path before looking. Their `*_for` functions work from their
 * arguments alone, and thin wrappers feed them the current system, graphics card and indexes. The
 * search path and the index override are shared by the whole process, each behind its own mutex.
 */
#include "core/components/components.h"

#include "core/util/json.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QSysInfo>

#include <mutex>

namespace qv {

namespace {

// The shared state sits in function-local statics: each is created on first use, so code that runs
// during start-up can already call in. Hold the matching mutex while using the reference returned
// by `search_path` or `index_override`.
std::mutex &path_mutex() {
    static std::mutex m;
    return m;
}

QStringList &search_path() {
    static QStringList path;
    return path;
}

std::mutex &index_mutex() {
    static std::mutex m;
    return m;
}

// Empty means that the default indexes apply.
std::optional<PackageIndexes> &index_override() {
    static std::optional<PackageIndexes> o;
    return o;
}

// Gives every folder one spelling, "/a/x/../b/" becoming "/a/b", so that the duplicate check on
// the search path can compare plain strings. Symbolic links are not resolved.
QString normalised_dir(const QString &dir) { return QDir::cleanPath(QFileInfo(dir).absoluteFilePath()); }

QString component_dir(const char *folder) { return QDir(get_app_data_dir()).filePath(QLatin1String(folder)); }

// The start shared by the component commands. `installer` must come first, as it holds the program
// to run; what follows are its arguments.
QStringList install_base(const QStringList &installer, const QString &target) {
    return installer + QStringList{QStringLiteral("install"), QStringLiteral("--target"), target,
                                   QStringLiteral("--upgrade"), QStringLiteral("--progress-bar"),
                                   QStringLiteral("off")};
}

const QStringList FORCED = {QStringLiteral("--force-reinstall"), QStringLiteral("--no-cache-dir")};

QStringList index_args(const QString &index) { return {QStringLiteral("--index-url"), index}; }

} // namespace

// The values are positional, so their order must match the fields of `PackageIndexes`.
PackageIndexes default_package_indexes() {
    return {QStringLiteral("https://packages.quivolt.app/simple"),
            QStringLiteral("https://packages.quivolt.app/tensor/cu121"),
            QStringLiteral("https://packages.quivolt.app/tensor/cpu")};
}

PackageIndexes package_indexes() {
    std::lock_guard lock(index_mutex());
    return index_override().value_or(default_package_indexes());
}

// Passing `std::nullopt` brings the defaults back. Commands that were already built keep the index
// addresses they were given.
void set_package_indexes(std::optional<PackageIndexes> indexes) {
    std::lock_guard lock(index_mutex());
    index_override() = std::move(indexes);
}

// Returns a copy, so callers such as `find_package` can read files while walking the list without
// holding the lock.
QStringList component_search_path() {
    std::lock_guard lock(path_mutex());
    return search_path();
}

// Puts the folder in front, so the one added last is searched first. False means that nothing was
// added: the folder is empty text, does not exist or is already listed. A listed folder keeps its
// place.
bool add_to_component_search_path(const QString &dir) {
    if (dir.isEmpty() || !QFileInfo(dir).isDir()) return false;
    const QString clean = normalised_dir(dir);
    std::lock_guard lock(path_mutex());
    if (search_path().contains(clean)) return false;
    search_path().prepend(clean);
    return true;
}

void clear_component_search_path() {
    std::lock_guard lock(path_mutex());
    search_path().clear();
}

// Empty if the record is missing, unreadable, without a version or made out for another name. The
// name check keeps a folder that was copied or renamed from passing as a different package.
std::optional<PackageRecord> read_package_record(const QString &dir, const QString &name) {
    const auto doc = read_json_file(QDir(dir).filePath(QLatin1String(PACKAGE_RECORD_FILE)));
    if (!doc || !doc->is_object()) return std::nullopt;
    PackageRecord r{json_str(*doc, "name"), json_str(*doc, "version")};
    if (r.name != name || r.version.isEmpty()) return std::nullopt;
    return r;
}

// Returns the folder of the first match in search order. Names with a leading dot are refused,
// which also keeps the installer's ".staging-" folders from being taken for packages.
std::optional<QString> find_package(const QString &name) {
    if (name.isEmpty() || name.startsWith(QLatin1Char('.'))) return std::nullopt;
    for (const QString &root : component_search_path()) {
        const QString dir = QDir(root).filePath(name);
        if (read_package_record(dir, name)) return dir;
    }
    return std::nullopt;
}

// Only looks for the driver's command line tool on the PATH; the tool is not run.
bool has_nvidia_gpu() { return !QStandardPaths::findExecutable(QStringLiteral("nvidia-smi")).isEmpty(); }

// The installer is this same program started with a switch. The path comes from the application
// object, so that must exist first.
QStringList installer_command() {
    return {QCoreApplication::applicationFilePath(), QString::fromLatin1(COMPONENT_INSTALLER_SWITCH)};
}

// Gives for example "linux_x86_64" or "macos_arm64". The installer compares this text exactly with
// the "platform" of each release, so a change here must be matched in the package index.
QString current_platform_tag() {
    QString os = QStringLiteral("linux");
    switch (app_paths_detail::current_os()) {
    case app_paths_detail::OsKind::MacOS: os = QStringLiteral("macos"); break;
    case app_paths_detail::OsKind::Windows: os = QStringLiteral("windows"); break;
    case app_paths_detail::OsKind::Linux: break;
    }
    return os + QLatin1Char('_') + QSysInfo::currentCpuArchitecture();
}

// ---- separation engine ----------------------------------------------------------------

namespace ml_engine {

QStringList packages() {
    return {QLatin1String(TENSOR_RUNTIME), QLatin1String(TENSOR_AUDIO), QLatin1String(DEMUCS),
            QLatin1String(SNDFILE_IO)};
}

QString engine_dir() { return component_dir("ml-engine"); }

// Cheap to repeat, and it has to be: before the first install the folder does not exist and is not
// added, so each lookup tries again and finds it once it has been created.
void ensure_on_path() { add_to_component_search_path(engine_dir()); }

QString engine_program_relative_path() {
    QString rel = QStringLiteral("bin/demucs-engine");
    if (app_paths_detail::current_os() == OsKind::Windows) rel += QStringLiteral(".exe");
    return rel;
}

// Needs both a valid package record and a program file that may be executed. On Unix the latter
// depends on the execute permissions the installer sets after unpacking.
std::optional<QString> engine_program() {
    ensure_on_path();
    const auto dir = find_package(QLatin1String(DEMUCS));
    if (!dir) return std::nullopt;
    const QFileInfo program(QDir(*dir).filePath(engine_program_relative_path()));
    if (!program.isFile() || !program.isExecutable()) return std::nullopt;
    return program.absoluteFilePath();
}

// Every package must be present, and the engine program as well, since a record alone does not
// prove that the program can be started.
bool deps_installed() {
    ensure_on_path();
    for (const QString &p : packages())
        if (!find_package(p)) return false;
    return engine_program().has_value();
}

// The graphics card matters only off macOS; there the default variant is used whatever
// `nvidia_gpu` says.
QString variant_for(OsKind os, bool nvidia_gpu) {
    if (os == OsKind::MacOS) return QLatin1String(VARIANT_DEFAULT);
    return QLatin1String(nvidia_gpu ? VARIANT_CUDA : VARIANT_CPU);
}

QString size_hint_for(const QString &variant) {
    if (variant == QLatin1String(VARIANT_CUDA)) return QStringLiteral("~3 GB");
    if (variant == QLatin1String(VARIANT_CPU)) return QStringLiteral("~800 MB");
    return QStringLiteral("~1 GB");
}

QString dialog_note_for(const QString &variant) {
    if (variant == QLatin1String(VARIANT_CUDA)) return QStringLiteral(", CUDA build for your NVIDIA GPU");
    if (variant == QLatin1String(VARIANT_CPU)) return QStringLiteral(", slim CPU build - no GPU libraries");
    return QStringLiteral(", with Apple-GPU (MPS) support");
}

// Judges by the tag after "+": "2.1.0+cu121" is a GPU build, "2.1.0+cpu" is not. "cpu" does not
// begin with "cu", so the prefix test does not catch it. Without a known tag the answer depends on
// the system: yes on macOS, no elsewhere.
bool is_gpu_build_version(const std::optional<QString> &version, OsKind os) {
    if (!version) return false;
    const qsizetype plus = version->indexOf(QLatin1Char('+'));
    const QString tag = plus < 0 ? QString() : version->mid(plus + 1).toLower();
    for (const char *gpu : {"cu", "rocm", "hip", "xpu"})
        if (tag.startsWith(QLatin1String(gpu))) return true;
    if (tag == QLatin1String("cpu")) return false;
    return os == OsKind::MacOS;
}

// True only for an installed CPU build on a machine with an NVIDIA card, outside macOS. With no
// engine installed the answer is false, as there is nothing to replace yet.
bool gpu_acceleration_missing_for(OsKind os, bool installed, bool gpu_build, bool nvidia_gpu) {
    if (os == OsKind::MacOS || !installed || gpu_build) return false;
    return nvidia_gpu;
}

std::vector<QStringList> install_commands_for(const QString &variant, bool force, const QStringList &installer,
                                              const QString &target, const PackageIndexes &indexes) {
    const QStringList base = install_base(installer, target);
    // The default variant takes all packages from the general index in one command, and `force`
    // matters only here. The other variants need two commands, because a command has just one
    // index.
    if (variant != QLatin1String(VARIANT_CUDA) && variant != QLatin1String(VARIANT_CPU))
        return {base + (force ? FORCED : QStringList{}) + index_args(indexes.general) + packages()};
    // The runtime command is always forced: an installed build of the same
    // version counts as satisfied, so only a forced reinstall swaps a CPU
    // build for a GPU one. Its index is the only one, because the general
    // index may carry a newer CPU build that would otherwise win.
    const QString runtime_index =
        variant == QLatin1String(VARIANT_CUDA) ? indexes.tensor_cuda : indexes.tensor_cpu;
    return {base + index_args(indexes.general) + QStringList{QLatin1String(DEMUCS), QLatin1String(SNDFILE_IO)},
            base + FORCED + index_args(runtime_index) +
                QStringList{QLatin1String(TENSOR_RUNTIME), QLatin1String(TENSOR_AUDIO)}};
}

namespace {

// Empty if the runtime is not installed; `is_gpu_build_version` then answers false on every
// system, macOS included.
std::optional<QString> installed_runtime_version() {
    ensure_on_path();
    const auto dir = find_package(QLatin1String(TENSOR_RUNTIME));
    if (!dir) return std::nullopt;
    const auto record = read_package_record(*dir, QLatin1String(TENSOR_RUNTIME));
    if (!record) return std::nullopt;
    return record->version;
}

} // namespace

bool engine_is_gpu_build() {
    return is_gpu_build_version(installed_runtime_version(), app_paths_detail::current_os());
}

// Leaves early on macOS, where the answer is fixed, and so spares the file checks. The build is
// looked at only if the engine is complete.
bool gpu_acceleration_missing() {
    const auto os = app_paths_detail::current_os();
    if (os == OsKind::MacOS) return false;
    const bool installed = deps_installed();
    return gpu_acceleration_missing_for(os, installed, installed && engine_is_gpu_build(), has_nvidia_gpu());
}

QString engine_variant() { return variant_for(app_paths_detail::current_os(), has_nvidia_gpu()); }

QString download_size_hint() { return size_hint_for(engine_variant()); }

// The variant is worked out anew at each call, so a graphics driver installed in the meantime
// changes the next set of commands.
std::vector<QStringList> install_commands(bool force) {
    return install_commands_for(engine_variant(), force, installer_command(), engine_dir(), package_indexes());
}

} // namespace ml_engine

// ---- live MIDI libraries ----------------------------------------------------------------

namespace midi_deps {

QStringList requirements() {
    return {QLatin1String(MIDI_MESSAGES) + QStringLiteral(">=1.3"),
            QLatin1String(RTMIDI_BINDING) + QStringLiteral(">=1.5")};
}

QString libs_dir() { return component_dir("midi-libs"); }

void ensure_on_path() { add_to_component_search_path(libs_dir()); }

// The two records are enough here; unlike the engine, these packages have no program to check.
bool deps_installed() {
    ensure_on_path();
    return find_package(QLatin1String(MIDI_MESSAGES)) && find_package(QLatin1String(RTMIDI_BINDING));
}

QStringList installer_command() { return qv::installer_command(); }

std::vector<QStringList> install_commands_for(const QStringList &installer, const QString &target,
                                              const PackageIndexes &indexes) {
    // Prebuilt packages only: the RtMidi binding must never be built from
    // source, which needs a tool chain the user does not have.
    return {install_base(installer, target) +
            QStringList{QStringLiteral("--only-binary"), QStringLiteral(":all:")} +
            index_args(indexes.general) + requirements()};
}

// Installs into the folder that `deps_installed` searches; the two must stay the same, or a
// finished install would still count as missing.
std::vector<QStringList> install_commands() {
    return install_commands_for(installer_command(), libs_dir(), package_indexes());
}

} // namespace midi_deps

} // namespace qv
