#pragma once
// The built-in source for stems the user holds as direct web links: each link
// of a song is fetched into the song's own folder under the downloads folder.
// It holds no state, so several songs may download through it at once.
#include "core/net/http_client.h"
#include "core/plugins/plugin_api.h"
#include "core/util/result.h"

#include <QString>

namespace qv {

class DirectDownloadSource : public DownloadSource {
public:
    static constexpr qint64 MAX_STEM_BYTES = 2147483648LL;  // 2 GiB
    static constexpr qint64 CHUNK_SIZE = 65536;
    static constexpr int TIMEOUT_MS = 60'000;

    // `max_stem_bytes`: the size cap (tests use a small one).
    explicit DirectDownloadSource(qint64 max_stem_bytes = MAX_STEM_BYTES);

    DownloadResult download_song(const SongInfo &song, const std::string &dest_dir,
                                 const DownloadOptions &options, const Hooks &hooks = {}) override;

    // The stem file name of link `index` (0-based), from the answer's
    // Content-Disposition when there is an answer, else from the link's path.
    // Always a plain file name: no separators, control characters or leading
    // dots, no device name, at most MAX_STEM_NAME_BYTES (`safe_stem_file_name`).
    static QString _filename_from_url(const QString &url, int index, const HttpHeaderList *resp = nullptr);
    // "File too large (3.0 GB)" for a declared length above the cap.
    static Status check_declared_length(qint64 declared, qint64 cap);

private:
    qint64 max_stem_bytes_;
};

} // namespace qv
