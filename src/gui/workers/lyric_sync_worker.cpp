/*
 * Settles a request into a list of vocal paths and a cleaned title and artist, then drives the
 * lyric pipeline with them on the worker thread. The constructor does the settling, so the
 * accessors answer before the thread starts. The run only records its outcome in local variables
 * while the pipeline works, and picks the one end signal after the try block. The atomic cancel
 * flag is shared with the GUI thread: the pipeline polls it, and it is read once more to choose
 * that signal.
 */
#include "gui/workers/lyric_sync_worker.h"

#include <QLoggingCategory>
#include <exception>
#include <typeinfo>

Q_LOGGING_CATEGORY(lcLyricSyncWorker, "lyric_sync_worker")

namespace qv {

namespace {

const QString NO_LYRICS = QStringLiteral("Pipeline produced no synced lyrics");

// Keeps the markers' order and count, reading just the name and the time in milliseconds from
// each.
std::vector<LyricSection> to_sections(const std::vector<ojson> &markers) {
    std::vector<LyricSection> out;
    for (const ojson &m : markers) out.push_back({json_str(m, "name"), json_double(m, "timestamp_ms")});
    return out;
}

} // namespace

LyricSyncWorker::LyricSyncWorker(const LyricSyncRequest &request, QObject *parent)
    : QThread(parent), request_(request) {
    qRegisterMetaType<qv::SyncedLyrics>();
    qRegisterMetaType<std::vector<qv::LyricSection>>();
    // An empty list counts as absent: an empty list with the single path "a.wav" gives the list
    // {"a.wav"}, while {"b.wav", "c.wav"} beside "a.wav" leaves "a.wav" unused.
    if (request.vocal_track_paths && !request.vocal_track_paths->isEmpty())
        vocal_track_paths_ = *request.vocal_track_paths;
    else if (request.vocal_track_path)
        vocal_track_paths_ = QStringList{*request.vocal_track_path};
    // With no path at all, value(0) yields an empty string where indexing would be out of range.
    vocal_track_path_ = vocal_track_paths_.value(0);
    sanitized_info_ = request.sanitized_info
                          ? SanitizedTrackInfo::from_dict(*request.sanitized_info)
                          : TrackSanitizer().sanitize(request.song_title, request.artist_name, /*use_llm=*/false);
}

void LyricSyncWorker::run() {
    enum class End { Finished, Error };
    // Starting from Error means each failing path needs only to set its message; the single
    // success path changes it.
    End end = End::Error;
    QString message;
    SyncedLyrics lyrics;
    std::vector<LyricSection> sections;
    try {
        PipelineOptions o;
        o.duration_seconds = request_.duration_seconds;
        o.elevenlabs_key = request_.elevenlabs_key;
        o.openrouter_key = request_.openrouter_key;
        o.openrouter_model = request_.openrouter_model;
        o.genius_key = request_.genius_key;
        o.use_genius = request_.use_genius;
        o.sanitized_info = sanitized_info_;
        o.progress_callback = [this](int step, int total, const QString &name, const QString &status) {
            emit progress_updated(step, total, name, status);
        };
        o.cancel_check = [this] { return cancel_.load(); };
        o.services = services_;

        const PipelineResult r = pipeline_ ? pipeline_(vocal_track_paths_, request_.song_title, request_.artist_name, o)
                                           : run_pipeline(vocal_track_paths_, request_.song_title, request_.artist_name, o);
        // The source results are stored before the outcome is judged, so they can be read after a
        // failed run too. If the pipeline throws, these lines are skipped.
        transcription_result_ = r.transcription;
        lrclib_result_ = r.lrclib_result;
        genius_result_ = r.genius_result;
        if (r.error) {
            message = *r.error;
        } else if (!r.synced_lyrics) {
            message = NO_LYRICS;
        } else {
            lyrics = *r.synced_lyrics;
            sections = to_sections(r.section_markers);
            end = End::Finished;
        }
    } catch (const std::exception &e) {
        qCCritical(lcLyricSyncWorker, "Lyric sync failed with %s: %s", typeid(e).name(), e.what());
        message = QStringLiteral("Unexpected error: ") + QString::fromUtf8(e.what());
    } catch (...) {
        qCCritical(lcLyricSyncWorker, "Lyric sync failed with an unknown exception");
        message = QStringLiteral("Unexpected error: unknown failure");
    }

    // A cancelled run is reported as cancelled, whatever it ended with: the
    // user stopped it, so neither its lyrics nor a failure are news.
    if (cancel_.load()) emit cancelled_signal();
    else if (end == End::Finished) emit finished_signal(lyrics, sections);
    else emit error_signal(message);
}

} // namespace qv
