#pragma once
// The choices of a single-song import (split into stems, separate a panned
// click from the music, open as one track) and the texts that explain where
// a split can run. Pure: the caller measures the file and the account.
#include <QString>
#include <optional>

namespace qv {

// Choices besides the backend modes MODE_LOCAL and MODE_CLOUD.
inline constexpr const char *OPEN_ONLY = "open_only";
inline constexpr const char *CLICK_SPLIT = "click_split";

inline constexpr int DEFAULT_CLOUD_MAX_SECONDS = 1200;

struct CloudBackendState {
    QString detail;  // the text in the button's brackets
    bool enabled = true;
};

// Why the cloud job can or cannot take this song. `duration_s` 0 means not
// measured; an estimate and a balance are whole credits when known.
CloudBackendState cloud_backend_state(bool signed_in, double duration_s, int max_seconds,
                                      std::optional<qint64> est_credits, std::optional<qint64> balance);

// The on-device engine's bracket text.
QString local_backend_detail(bool engine_installed, const QString &download_size);

// The sentence a detected click adds to the click option's description,
// with its leading blank; empty without a hint.
QString click_hint_sentence(const QString &hint, double confidence);

// The backend that splits stems for an accepted choice: the split mode for
// a stem split or a click split that also splits the music, nothing for a
// click-only split or an open. Only then is the backend stored or its
// installer offered.
std::optional<QString> import_stem_backend(const QString &choice, bool also_split_music,
                                           const QString &split_mode);

} // namespace qv
