#pragma once
// The texts of the About window: the program's own licence and the
// acknowledgements of the outside software it builds on, followed by the
// licence and build texts that ship with the program's FFmpeg programs.
// Read afresh on each call; never fails (unreadable files are left out).
#include <QString>
#include <vector>

namespace qv {

struct ThirdPartyComponent {
    QString name;
    QString license;
    QString note;  // empty: no note line
};

// The components this build uses, in the order they are acknowledged.
const std::vector<ThirdPartyComponent> &third_party_components();

// "LICENSE" of the program's shipped files, trimmed; a short notice when
// it is missing or empty.
QString get_app_license();
QString get_app_license(const QString &license_file);

// The acknowledgements, then the FFmpeg texts found in `ffmpeg_dir`
// (default: the program's own FFmpeg folder).
QString get_third_party_notices();
QString get_third_party_notices(const QString &ffmpeg_dir);

} // namespace qv
