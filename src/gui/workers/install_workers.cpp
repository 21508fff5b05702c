/*
 * Picks the install run for a component and executes it on a worker thread, passing its output on
 * line by line. The run is fixed when a worker is constructed, so a factory must be set before
 * that to take effect.
 */
#include "gui/workers/install_workers.h"

#include <exception>

namespace qv {
namespace {

InstallRunFactory &factory() {
    static InstallRunFactory f;
    return f;
}

// A set factory takes precedence for both kinds. Otherwise `force` matters only to the engine; the
// MIDI run takes no such choice.
std::unique_ptr<ComponentInstallRun> make_run(ComponentKind kind, bool force) {
    if (factory()) return factory()(kind, force);
    // Built in place: the run holds an atomic and cannot be moved.
    if (kind == ComponentKind::MlEngine)
        return std::unique_ptr<ComponentInstallRun>(new ComponentInstallRun(ComponentInstallRun::for_engine(force)));
    return std::unique_ptr<ComponentInstallRun>(new ComponentInstallRun(ComponentInstallRun::for_midi()));
}

} // namespace

void set_install_run_factory(InstallRunFactory f) { factory() = std::move(f); }

InstallWorker::InstallWorker(std::unique_ptr<ComponentInstallRun> run, QObject *parent)
    : QThread(parent), run_(std::move(run)) {}

void InstallWorker::run() {
    InstallOutcome outcome;
    try {
        outcome = run_->run([this](const QString &text) { emit line(text); });
    } catch (const std::exception &e) {
        // An exception becomes a failed outcome, so the signal after the try block still fires and
        // a waiting dialog gets its answer.
        outcome = {false, QStringLiteral("Could not run the installer: %1").arg(QString::fromUtf8(e.what()))};
    } catch (...) {
        outcome = {false, QStringLiteral("Could not run the installer: unknown error")};
    }
    emit finished_ok(outcome.ok, outcome.message);
}

EngineInstallWorker::EngineInstallWorker(bool force, QObject *parent)
    : InstallWorker(make_run(ComponentKind::MlEngine, force), parent), force_(force) {}

MidiInstallWorker::MidiInstallWorker(QObject *parent) : InstallWorker(make_run(ComponentKind::MidiDeps, false), parent) {}

} // namespace qv
