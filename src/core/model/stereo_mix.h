#pragma once
// Stereo rehearsal mixes of a song: each stem (or the guide-cue track) sent
// to the left ear, the right ear, both or neither.
#include "core/model/ordered_map.h"
#include "core/util/json.h"

#include <QString>
#include <vector>

namespace qv {

// Send key of the generated guide-cue track, which is not a stem.
inline const QString GUIDE_KEY = QStringLiteral("__guide__");
inline const QString DEFAULT_BAND_MIX_NAME = QStringLiteral("Band Mix");
inline const QString DEFAULT_FULL_MIX_NAME = QStringLiteral("All In");

struct StemSend {
    bool left = true;
    bool right = true;

    bool is_audible() const { return left || right; }
    ojson to_dict() const;
    static StemSend from_dict(const ojson &d);
    bool operator==(const StemSend &) const = default;
};

struct StereoMixDef {
    QString name = QStringLiteral("Mix");
    bool enabled = true;
    OrderedMap<QString, StemSend> sends;  // track id or GUIDE_KEY -> send

    bool has_audible_send() const;
    ojson to_dict() const;
    static StereoMixDef from_dict(const ojson &d);
    bool operator==(const StereoMixDef &) const = default;
};

struct StereoMixConfig {
    bool enabled = false;  // mixes are rendered when the song is exported
    QString format = QStringLiteral("mp3");  // "mp3" or "wav"
    QString output_folder;                   // empty: the default folder
    std::vector<StereoMixDef> mixes;

    std::vector<StereoMixDef> enabled_mixes() const;
    ojson to_dict() const;
    static StereoMixConfig from_dict(const ojson &d);
    bool operator==(const StereoMixConfig &) const = default;
};

} // namespace qv
