#pragma once
// Where the Chromium build and its automation driver come from: the per-user
// browser store first (a build the program installed itself), then the
// system's chromium and chromedriver. When neither is there, the first
// browser session installs a build into the store through the program's own
// component installer, once per process.
#include "core/util/result.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

namespace qv::browser {

struct ChromiumPaths {
    QString browser;  // the Chromium executable
    QString driver;   // its chromedriver
};

// What ensure_chromium looks at and runs; tests replace it.
struct ChromiumSetup {
    QString store;                // the browser store ("pw-browsers")
    bool search_system = true;    // also look for the system's chromium
    QStringList install_command;  // program and arguments
    std::chrono::milliseconds time_limit{1800 * 1000};
};

inline constexpr const char *STORE_PACKAGE = "chromium";

// The program's own setup: the store start-up configured and the hidden
// installer switch with "install" "chromium" into that store.
ChromiumSetup default_chromium_setup();
ChromiumSetup chromium_setup();
// nullopt restores the default and forgets that the browser was found.
void set_chromium_setup(std::optional<ChromiumSetup> setup);

// The store's build ("chromium/chrome" and "chromium/chromedriver"), else
// the system's; nullopt when neither is complete.
std::optional<ChromiumPaths> find_chromium(const ChromiumSetup &setup);

// Makes sure a browser is installed, installing one into the store when
// none is found. Sessions starting together wait for one install.
// `status` (may be empty) hears the install's two progress texts.
Status ensure_chromium(const std::function<void(const QString &)> &status = {});

// The browser found by the last successful ensure_chromium (nullopt before).
std::optional<ChromiumPaths> chromium_paths();

inline const QString INSTALL_FAILED_TEXT = QStringLiteral(
    "Could not download the browser that Karaoke Version downloads need. "
    "Check your internet connection and try again.");

// Installs run so far in this process, and calls waiting for another's
// check or install to end (tests).
int chromium_install_runs();
int chromium_install_waiters();

} // namespace qv::browser
