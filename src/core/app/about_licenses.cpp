/*
 * Assembles plain-text pages: the program's licence, and a list of acknowledgements with FFmpeg's
 * own texts appended. The overloads without parameters only look up a path through app_paths and
 * pass it to the overload that does the work. Disk reading goes through read_text, which reports
 * failure as empty text, and the code above it decides what that means: the licence is replaced by
 * a notice, while an FFmpeg section is dropped. The component table is the only data kept between
 * calls.
 */
#include "core/app/about_licenses.h"

#include "core/app/app_paths.h"
#include "core/app/version.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>

namespace qv {
namespace {

// UTF-8 with undecodable bytes replaced, trimmed; empty when unreadable.
QString read_text(const QString &path) {
    QFile file(path);
    // A file that cannot be opened and one holding only whitespace both end as empty text, so
    // callers need a single isEmpty() test.
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringDecoder decode(QStringDecoder::Utf8);
    // The decoder hands back a lazy view of the bytes, so the conversion to QString has to happen
    // in this expression, while the result of readAll() still exists.
    return QString(decode(file.readAll())).trimmed();
}

QString ffmpeg_texts(const QString &dir) {
    // QDir treats an empty path as the current directory, so without this check a README.txt lying
    // there could be shown as FFmpeg's.
    if (dir.isEmpty()) return {};
    const std::pair<const char *, const char *> files[] = {
        {"FFmpeg build information", "README.txt"},
        {"FFmpeg license", "LICENSE"},
    };
    QStringList pieces;
    for (const auto &[header, name] : files) {
        const QString text = read_text(QDir(dir).filePath(QString::fromLatin1(name)));
        // Skipping before the heading is added means a folder with only LICENSE gives one section
        // and no bare README heading.
        if (text.isEmpty()) continue;
        // The multi-argument arg() fills all placeholders in one pass, so a "%1" inside the file's
        // text stays as it is; chained calls would replace it.
        pieces << QStringLiteral("===== %1 (%2) =====\n\n%3").arg(QLatin1String(header), QLatin1String(name), text);
    }
    return pieces.join(QStringLiteral("\n\n\n"));
}

} // namespace

const std::vector<ThirdPartyComponent> &third_party_components() {
    // Built on the first call, which C++ makes thread-safe for a local static, and alive until the
    // program exits, so callers may keep the reference.
    static const std::vector<ThirdPartyComponent> rows = {
        {"FFmpeg", "GPL/LGPL v2.1+ (see full text below)",
         "Separate executables (ffmpeg, ffprobe) run for MP3 and other audio decoding and encoding; source and "
         "build details ship in the program's \"ffmpeg\" folder (\"README.txt\")."},
        {"Qt 6", "LGPL v3",
         "The GUI framework (also networking, multimedia and the local web server), used under the LGPL v3; its "
         "libraries are separate shared-library files loaded at run time, which you may replace with a "
         "compatible build."},
        {"libsndfile", "LGPL v2.1+", "WAV reading and writing in the audio layer that runs FFmpeg."},
        {"SoX Resampler (libsoxr)", "LGPL v2.1+", "Sample-rate conversion of audio."},
        {"KISS FFT", "BSD-3-Clause", "FFT and signal math throughout the audio engine."},
        {"PortAudio", "MIT / MIT-style", "Real-time audio output."},
        {"QtKeychain", "BSD-2-Clause", "OS credential store for API keys and tokens."},
        {"QuaZip", "LGPL v2.1+ with static linking exception",
         "ZIP archives: StageRizod packages, diagnostics bundles and component downloads."},
        {"zlib", "zlib License", "Compression inside archives and downloads."},
        {"SQLite", "Public Domain", "The rig database."},
        {"JSON for Modern C++ (nlohmann/json)", "MIT", "JSON reading and writing."},
        {"Chromium and ChromeDriver", "BSD-3-Clause",
         "Browser automation for the Karaoke Version source plugin; installed separately, not part of the core "
         "program."},
        {"RtMidi", "MIT-style", "Live-MIDI output."},
        {"Quivolt AI services", "Service terms",
         "Credit-funded AI features are processed by NanoGPT (language models) and ElevenLabs (speech) under "
         "their own service terms; request content only passes through and is not retained by Quivolt's "
         "servers."},
        {"Inter typeface", "SIL Open Font License 1.1",
         "The interface typeface, shipped in \"assets/fonts/\" with its licence text \"LICENSE-Inter.txt\"."},
        {"Space Grotesk typeface", "SIL Open Font License 1.1",
         "The display and brand typeface, shipped in \"assets/fonts/\" with \"LICENSE-SpaceGrotesk.txt\"."},
        {"JetBrains Mono typeface", "SIL Open Font License 1.1",
         "The monospace typeface for time and numeric readouts, shipped in \"assets/fonts/\" with "
         "\"LICENSE-JetBrainsMono.txt\"."},
    };
    return rows;
}

QString get_app_license() { return get_app_license(QDir(get_resource_dir()).filePath(QStringLiteral("LICENSE"))); }

QString get_app_license(const QString &license_file) {
    const QString text = read_text(license_file);
    if (!text.isEmpty()) return text;
    return QStringLiteral("Quivolt %1\n\nThe license text is missing from this installation.")
        .arg(QLatin1String(APP_VERSION));
}

QString get_third_party_notices() { return get_third_party_notices(get_bundled_ffmpeg_dir()); }

QString get_third_party_notices(const QString &ffmpeg_dir) {
    QStringList lines{QStringLiteral("Quivolt includes and builds on the following third-party software."),
                      QStringLiteral("Each remains under its own license; those licenses are acknowledged here."),
                      QString()};
    for (const ThirdPartyComponent &c : third_party_components()) {
        // PortAudio, for example, becomes "• PortAudio - MIT / MIT-style", then its note indented
        // by four spaces, then an empty line.
        lines << QStringLiteral("• %1 - %2").arg(c.name, c.license);
        if (!c.note.isEmpty()) lines << QStringLiteral("    ") + c.note;
        lines << QString();
    }
    const QString ffmpeg = ffmpeg_texts(ffmpeg_dir);
    if (!ffmpeg.isEmpty()) {
        const QString rule(60, QLatin1Char('='));
        // The last component already left an empty entry, so this one makes two blank lines before
        // the rule.
        lines << QString() << rule << QStringLiteral("Full FFmpeg license & build details (as shipped)") << rule
              << QString() << ffmpeg;
    }
    // Without FFmpeg texts the final entry is empty and the result ends in a newline; with them it
    // ends at their trimmed last character.
    return lines.join(QLatin1Char('\n'));
}

} // namespace qv
