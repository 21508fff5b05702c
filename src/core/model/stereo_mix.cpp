/*
 * Converts the stereo mix settings to JSON and back, and selects the mixes that have something to
 * play. The JSON nests as the types do: the config holds a list of mixes, each mix an object of
 * sends keyed by track id, and each level leaves the next one to write and read itself. Reading
 * falls back to defaults, so an incomplete entry still gives a usable object.
 */
#include "core/model/stereo_mix.h"

namespace qv {

ojson StemSend::to_dict() const {
    ojson d = ojson::object();
    d["left"] = left;
    d["right"] = right;
    return d;
}

StemSend StemSend::from_dict(const ojson &d) {
    // json_bool answers the default for a null or non-object map.
    return StemSend{json_bool(d, "left", true), json_bool(d, "right", true)};
}

bool StereoMixDef::has_audible_send() const {
    for (const auto &[key, send] : sends)
        if (send.is_audible()) return true;
    return false;
}

ojson StereoMixDef::to_dict() const {
    ojson d = ojson::object();
    d["name"] = to_json(name);
    d["enabled"] = enabled;
    ojson s = ojson::object();
    for (const auto &[key, send] : sends) s[key.toStdString()] = send.to_dict();
    d["sends"] = std::move(s);
    return d;
}

StereoMixDef StereoMixDef::from_dict(const ojson &d) {
    StereoMixDef m;
    m.name = json_str(d, "name", QStringLiteral("Mix"));
    m.enabled = json_bool(d, "enabled", true);
    if (d.is_object()) {
        auto it = d.find("sends");
        // A missing or non-object "sends" leaves the mix without sends, so enabled_mixes passes
        // over it even when its own flag is on.
        if (it != d.end() && it->is_object())
            for (auto s = it->begin(); s != it->end(); ++s)
                m.sends.set(QString::fromStdString(s.key()), StemSend::from_dict(s.value()));
    }
    return m;
}

std::vector<StereoMixDef> StereoMixConfig::enabled_mixes() const {
    // The result holds copies. The config's own enabled flag is not consulted here, so a caller
    // that cares about it has to test it separately.
    std::vector<StereoMixDef> out;
    for (const auto &m : mixes)
        if (m.enabled && m.has_audible_send()) out.push_back(m);
    return out;
}

ojson StereoMixConfig::to_dict() const {
    ojson d = ojson::object();
    d["enabled"] = enabled;
    d["format"] = to_json(format);
    d["output_folder"] = to_json(output_folder);
    ojson list = ojson::array();
    for (const auto &m : mixes) list.push_back(m.to_dict());
    d["mixes"] = std::move(list);
    return d;
}

StereoMixConfig StereoMixConfig::from_dict(const ojson &d) {
    StereoMixConfig c;
    c.enabled = json_bool(d, "enabled", false);
    const QString fmt = json_str(d, "format", QStringLiteral("mp3"));
    // The comparison is exact: "wav" is kept, while "WAV" or "flac" becomes "mp3".
    c.format = (fmt == "mp3" || fmt == "wav") ? fmt : QStringLiteral("mp3");
    c.output_folder = json_str(d, "output_folder");
    c.mixes = json_records<StereoMixDef>(d, "mixes");
    return c;
}

} // namespace qv
