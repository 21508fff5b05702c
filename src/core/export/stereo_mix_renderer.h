#pragma once
// Stereo rehearsal mixes: each of a song's processed stems and its guide
// cues sent to the left ear, the right ear or both, summed at unity gain and
// written as one listening file per mix. Stems go through the render chain
// with the song's full performance (speed and pitch) and their EQ, so a mix
// sounds like the song in the workbench whatever the bake settings.
#include "core/audio/audio_segment.h"
#include "core/audio/float_audio.h"
#include "core/export/audio_processor.h"
#include "core/model/bus_routing.h"
#include "core/model/song_model.h"
#include "core/model/stereo_mix.h"
#include "core/store/project_manager.h"
#include "core/util/result.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace qv {

// The sample rate of every mix.
inline constexpr int TARGET_RATE = 44100;
inline constexpr int MAX_MIX_RENDER_THREADS = 8;
inline constexpr int MAX_MIX_ENCODE_THREADS = 4;

// A stem or the guide as floats at TARGET_RATE with one or two channels:
// a buffer with more channels keeps its first two.
FloatAudio _segment_to_float32(const AudioSegment &buffer);

// The sum of one mix, two channels, growing as stems are added.
class MixBuffer {
public:
    // Adds `stem` to the ears that are on: both ears take a stereo stem as it
    // is (a mono one in both channels); one ear takes the stem folded to the
    // mean of its channels.
    void add(const FloatAudio &stem, bool left, bool right);
    const FloatAudio &data() const { return data_; }
    FloatAudio take() { return std::move(data_); }

private:
    FloatAudio data_{{}, 2};
};

// The song details' start and end trim and fades applied to a finished mix.
// Trim times are multiplied by `time_scale`; fade lengths are wall-clock
// seconds and never scaled. A trim whose end is not after its start leaves
// the data unchanged.
FloatAudio _apply_song_envelope(FloatAudio data, const SongModel &song, int rate,
                                double time_scale = 1.0);

// Scales a mix that peaks above full scale to a peak of 0.99 (a quieter one
// keeps its level) and writes it as 16-bit stereo at TARGET_RATE: PCM WAV
// for "wav", else MP3 at `bitrate`.
Status _write_mix(const FloatAudio &data, const QString &path, const QString &format,
                  const QString &bitrate);

// Renders every enabled mix of `config` into `out_dir` and returns the paths
// written, sorted. Replaces the processor's cut context. A stem that fails
// to render is left out of every mix and a mix that fails to encode is left
// out of the result (both logged); only the cut context and the output
// folder fail the call. Without an enabled mix nothing is created.
Result<QStringList> render_stereo_mixes(AudioProcessor &processor, const SongModel &song,
                                        const StereoMixConfig &config, const QString &out_dir,
                                        qint64 negative_time_padding_ms = 0,
                                        const RenderProgress &progress_callback = {});

struct BatchMixFailure {
    QString title;
    QString reason;
    bool operator==(const BatchMixFailure &) const = default;
};

struct BatchMixResult {
    QStringList written;
    std::vector<BatchMixFailure> failures;  // songs that produced nothing
};

// Mixes for many staging folders, one song at a time, each into the output
// root's folder named by the song. `routing` absent: the library's current
// one. `out_root` empty: "Stereo Mixes" under the project's exports. Never
// fails as a whole: every song either adds files or a failure.
BatchMixResult batch_render_stereo_mixes(const ProjectManager &project_manager,
                                         const QStringList &staging_folders, bool use_saved = true,
                                         bool include_band = true, bool include_all_in = true,
                                         const QString &fmt = QStringLiteral("mp3"),
                                         const QString &out_root = {},
                                         const std::optional<BusRoutingConfig> &routing = std::nullopt,
                                         const RenderProgress &progress_callback = {});

} // namespace qv
