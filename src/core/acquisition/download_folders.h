#pragma once
// Where the Downloader keeps songs and how it finds a song's folder again:
// the downloads folder setting, the two folder layouts (the canonical "Title -
// Artist" and the older title-only one, and the distinct folder of a song
// whose folder name another song's folder has), the on-disk test, and the key
// that identifies a song's rows.
#include "core/acquisition/song_folder_run.h"
#include "core/plugins/plugin_api.h"
#include "core/util/result.h"

#include <QString>

class QSettings;

namespace qv {

// Removed wherever it occurs in a title before the title names a folder.
inline const QString KV_TITLE_SUFFIX = QStringLiteral(" - Custom Backing Track MP3");

// "download_path", else "kv_download_path", else ~/Downloads/Quivolt.
QString get_download_dir(const QSettings &settings);
QString get_download_dir();

// A name ending (without regard to case) in one of the song audio extensions.
bool is_song_audio_name(const QString &name);

QString clean_song_title(const QString &title);
// `folder_name` of the cleaned title and the artist.
QString song_folder_name(const QString &title, const QString &artist);
// The cleaned title with the nine unsafe characters replaced and trailing dots
// and blanks trimmed, or empty when the title cannot name a folder of its
// own: nothing left (empty, ".", "..") or a device name. Such a title has no
// title-only folder, so the downloads folder and its parent are never taken
// for a song's folder.
QString title_only_folder_name(const QString &title);

// The song part of a Karaoke Version song address ("artist/song"), empty
// when the address has none.
QString kv_slug_of(const QString &url);
// The folder name of a Karaoke Version download: the title-only name
// ("Untitled" when the title names no folder), or, when that folder is
// recorded for another song (another slug in its metadata or marker, or a
// marker of another source or title), "<name> (<slug>)", so two songs with
// one title never share stems.
QString kv_song_folder_name(const QString &downloads_dir, const QString &title, const QString &slug);

// Folders are a song's by their identity marker (else "metadata.json"): the
// same slug, else the same url, else the same name as the user sees it. An
// unmarked folder is the song's when its name is the song's own, untrimmed:
// "Choir" is the song "Choir"'s, not "Choir."'s. When the song's canonical
// folder is another song's, the song's folder is "<canonical> (<n>)", n = 2, 3, …

// The song's folder: the canonical one, else the title-only one, else a
// distinct one, each when it is the song's; else the folder its download
// would take (callers test for existence).
QString resolve_song_folder(const QString &downloads_dir, const SongInfo &song);
// The folder a download of the song writes into, created and recorded as
// the song's at once (two downloads never take one folder): the canonical
// one when it is the song's, else the song's distinct one, else the
// canonical one when free, else the first free distinct name. The download
// holds it through the run it gets until that run goes.
Result<std::shared_ptr<SongFolderRun>> claim_song_folder(const QString &downloads_dir, const SongInfo &song);
// The same for a Karaoke Version download (title, artist, song address):
// its `kv_song_folder_name` folder.
Result<std::shared_ptr<SongFolderRun>> claim_kv_song_folder(const QString &downloads_dir, const SongInfo &song);
// A folder (or its "STEMS" subfolder) that directly holds an audio entry;
// an unlistable folder holds none.
bool folder_holds_audio(const QString &folder);
// The on-disk test: one of the song's folders holds audio.
bool is_downloaded(const QString &downloads_dir, const SongInfo &song);
// A folder that holds a download the program made and that lacks no stem:
// links given under its name are not fetched into it again.
bool holds_whole_download(const QString &folder);

// The url trimmed and lower-cased, else the song's "Title - Artist" name so
// (not its folder name: names that differ by trailing dots stay apart).
QString song_key(const SongInfo &song);
QString url_key(const SongInfo &song);
QString name_key(const SongInfo &song);

} // namespace qv
