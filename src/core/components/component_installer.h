#pragma once
// The program's own package installer. The install dialogs run it as a child
// process (`installer_command()` followed by the words below, see
// components.h), so a cancel can end it and it can never block the GUI.
//
// Command line:
//   install --target DIR [--upgrade] [--force-reinstall] [--no-cache-dir]
//           [--progress-bar off] [--only-binary :all:] [--index-url URL] REQUIREMENT...
// A requirement is a package name with an optional condition on its version
// (">=1.3", "==2.0", "<=", "<", ">", "!=").
//
// Package index, one document per package: GET <index-url>/<name>.json
//   {"name": "demucs",
//    "releases": [{"version": "4.0.1", "platform": "linux_x86_64" or "any",
//                  "url": "<address, may be relative to the document>",
//                  "sha256": "<64 hex digits>", "size": <bytes>}]}
// An artefact is a ZIP of the package folder's content. The newest release
// for this platform that meets the requirement is taken; a release without
// a SHA-256 and size cannot be checked and is never taken.
//
// Safety: the index and the artefacts are fetched over https (plain http
// only to this computer); each artefact is checked against its SHA-256 and
// size before it is unpacked; everything is unpacked into a staging folder
// inside the target and each package folder is moved into place only when
// every package of the command is complete. A lock beside the target keeps
// a second installer out while one writes. Staging left by a killed run is
// removed by the next one.
//
// Output lines follow the common installer wording the dialogs read:
// "Collecting …", "Downloading name-version-platform.zip (12.3 MB)",
// "Installing collected packages: …", "Successfully installed …", and
// "ERROR: …" lines, with "No matching distribution found for …" when no
// release fits.
#include <QString>
#include <QStringList>

#include <functional>

namespace qv {

using InstallerOutput = std::function<void(const QString &line)>;

// Runs the installer with the words after the hidden switch; returns its
// exit status (0 on success). Lines go to `out`.
int run_installer(const QStringList &args, const InstallerOutput &out);

// The hidden switch's entry point: lines go to standard output, flushed
// line by line so a reading dialog sees them as they happen.
int run_installer_inline(const QStringList &args);

// Version ordering of dotted versions with an optional "+local" tag: numeric
// parts compare as numbers; -1, 0 or 1.
int compare_versions(const QString &a, const QString &b);

} // namespace qv
