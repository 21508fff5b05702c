#pragma once
// Google Drive as a download source: songs whose stems are Drive files,
// named by "gdrive://{file id}/{name}" references, and the step that turns
// a pick (folders and loose audio files) into such songs. The connection
// itself lives in gdrive.h.
#include "core/acquisition/gdrive.h"
#include "core/plugins/plugin_api.h"
#include "core/util/result.h"

#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qv {

inline constexpr const char *GDRIVE_REF_PREFIX = "gdrive://";

// "gdrive://{id}/{name}", the name percent-encoded ("/" included).
QString encode_stem_ref(const QString &file_id, const QString &name);
// (file id, name); fails for anything that is not a well-formed reference.
Result<std::pair<QString, QString>> decode_stem_ref(const QString &ref);

// The extension a Drive audio type stands for, ".mp3" when unknown.
QString audio_ext_for_mime(const QString &mime_type);
// The name a picked stem is recorded under: its Drive name, with an audio
// ending from its type when the name has none, so that the saved file
// counts as audio.
QString stem_name_for(const gdrive::GDriveFile &file);

class GDriveDownloadSource : public DownloadSource {
public:
    // Builds the picker window; the GUI supplies it (this layer has none).
    using PickerFactory = std::function<std::unique_ptr<SongPicker>(void *parent)>;

    explicit GDriveDownloadSource(PickerFactory picker_factory = {});

    std::pair<bool, std::string> is_configured() const override;
    DownloadResult download_song(const SongInfo &song, const std::string &dest_dir, const DownloadOptions &options,
                                 const Hooks &hooks = {}) override;
    std::unique_ptr<SongPicker> create_picker(void *parent = nullptr) override;

    // The stem file names of a song's Drive names: safe, with an audio
    // ending, and numbered where two would coincide or where one would
    // meet a name of `taken` (lower-cased: what the folder holds already).
    static QStringList _plan_file_names(const QStringList &drive_names, QSet<QString> taken = {});

private:
    PickerFactory picker_factory_;
};

// Turning a pick into songs: each picked folder (id, name) with audio
// directly inside, or else in its first "stems" subfolder, becomes one song;
// each loose audio file one song of its own. Folders first, in pick order.
// A folder without audio is skipped. `status` gets progress texts.
struct PickedFolder {
    QString id;
    QString name;
};
Result<std::vector<SongInfo>> build_songs_from_pick(const std::vector<PickedFolder> &folders,
                                                    const std::vector<gdrive::GDriveFile> &loose, bool use_llm,
                                                    const std::function<void(const QString &)> &status = {});

} // namespace qv
