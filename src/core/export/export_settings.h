#pragma once
// Settings the render reads. The processor takes the encoder settings once
// when it is built; the stems and lighting steps read theirs at each render.
#include <QString>

#include <optional>

namespace qv {

inline const char *const EXPORT_MONO_KEY = "export_mono";
inline const char *const EXPORT_BITRATE_KEY = "export_bitrate";
inline const char *const COMBINE_INTRO_CLICK_KEY = "combine_intro_click";
inline const char *const QLC_TEMPLATE_PATH_KEY = "qlc_template_path";
inline const char *const QLC_ENABLE_FADES_KEY = "qlc_enable_fades";

struct ExportSettings {
    bool export_mono = false;  // fold every encoded file to one channel
    QString export_bitrate = QStringLiteral("192k");  // read by plausible_bitrate_kbps

    static ExportSettings from_settings();
};

// The kbit/s of a bit rate text ("192k", "192K" or "192") when it is one of
// 8-512 kbit/s; nothing for any other text.
std::optional<int> plausible_bitrate_kbps(const QString &text);

bool combine_intro_click_setting();
QString qlc_template_path_setting();
bool qlc_enable_fades_setting();

} // namespace qv
