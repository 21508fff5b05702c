#pragma once
// Binding a chart's track references to the audio files of a user's stems
// folder: by content hash, exact file name, normalised name, then similarity.
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace qv {

// Lower-case audio extensions (with the dot) that count as stems.
const QStringList &stem_audio_exts();

// Canonical match key of a file or track name ("Drum Kit.mp3" -> "drumkit").
QString normalize_stem_name(const QString &name);

// Full paths of the audio files directly in `folder`, in file-name order.
QStringList list_audio_files(const QString &folder);

struct TrackRef {
    QString filename;
    QString role;
    QString content_sha256;  // empty when unknown
};

struct TrackMatch {
    QString ref_name;
    QString role;
    std::optional<QString> filepath;
    QString method = QStringLiteral("unmatched");
    double score = 0.0;
};

struct MatchReport {
    std::vector<TrackMatch> matches;

    std::vector<TrackMatch> matched() const;
    std::vector<TrackMatch> unmatched() const;
    bool all_matched() const;
    QString summary() const;
};

MatchReport match_tracks(const std::vector<TrackRef> &refs, const QString &user_folder,
                         double fuzzy_threshold = 0.6,
                         const QMap<QString, QString> &folder_hashes = {});

} // namespace qv
