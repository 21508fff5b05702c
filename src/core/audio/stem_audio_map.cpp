/*
 * Stores each stem in one of two forms and answers reads from whichever it has. A non-null float
 * buffer in an entry means the segment is empty and has to be rebuilt from the floats; otherwise
 * the segment itself is used. The inserting methods choose the form, and the reading methods test
 * for the buffer before touching either. Unknown ids yield an empty segment, zero or null.
 */
#include "core/audio/stem_audio_map.h"

#include "core/audio/segment_floats.h"
#include "core/util/rounding.h"

#include <algorithm>

namespace qv {

AudioSegment StemAudioMap::value(const QString &id) const {
    const auto it = entries_.constFind(id);
    if (it == entries_.constEnd()) return AudioSegment();
    if (!it->samples) return it->segment;
    return segment_from_floats(*it->samples, it->frame_rate, it->channels);
}

AudioSegment StemAudioMap::first_ms(const QString &id, int64_t ms) const {
    const auto it = entries_.constFind(id);
    if (it == entries_.constEnd()) return AudioSegment();
    if (!it->samples) return it->segment.first_ms(ms);
    // A negative length counts as 0. 1500 ms at 44100 Hz end at frame 66150; an end beyond the
    // stem is clamped in the conversion.
    const int64_t end = std::max<int64_t>(0, ms) * it->frame_rate / 1000;
    return segment_from_floats(*it->samples, it->frame_rate, it->channels, 0, end);
}

AudioSegment StemAudioMap::slice_ms(const QString &id, int64_t start_ms, int64_t end_ms) const {
    const auto it = entries_.constFind(id);
    if (it == entries_.constEnd()) return AudioSegment();
    if (!it->samples) return it->segment.slice_ms(start_ms, end_ms);
    // The same floor division as AudioSegment's, so both forms cut alike.
    const auto frames = [rate = int64_t(it->frame_rate)](int64_t ms) {
        const int64_t num = ms * rate;
        // Plain integer division would round negative values towards zero: -1 ms at 44100 Hz gives
        // -45 here, not -44.
        return num >= 0 ? num / 1000 : -((-num + 999) / 1000);
    };
    const int64_t total = it->samples->frames();
    const int64_t start = std::clamp<int64_t>(frames(start_ms), 0, total);
    // The lower bound is the clamped start, so an end before the start gives an empty part, and
    // the bounds given to clamp stay in order.
    const int64_t end = std::clamp<int64_t>(frames(end_ms), start, total);
    return segment_from_floats(*it->samples, it->frame_rate, it->channels, start, end);
}

StemAudioMap StemAudioMap::only(const QString &id) const {
    StemAudioMap out;
    if (const auto it = entries_.constFind(id); it != entries_.constEnd()) out.entries_.insert(id, *it);
    return out;
}

// Also removes the id when the source lacks it, so afterwards both maps agree on this stem.
void StemAudioMap::assign(const QString &id, const StemAudioMap &from) {
    if (const auto it = from.entries_.constFind(id); it != from.entries_.constEnd()) entries_.insert(id, *it);
    else entries_.remove(id);
}

StemAudioMap StemAudioMap::only(const std::vector<QString> &ids) const {
    StemAudioMap out;
    for (const QString &id : ids)
        if (const auto it = entries_.constFind(id); it != entries_.constEnd()) out.entries_.insert(id, *it);
    return out;
}

void StemAudioMap::insert(const QString &id, AudioSegment audio) {
    Entry e;
    // Rate and channels are read before the segment is moved away. The float buffer stays null,
    // which marks the entry as kept in segment form.
    e.frame_rate = audio.frame_rate();
    e.channels = audio.channels();
    e.segment = std::move(audio);
    entries_.insert(id, std::move(e));
}

void StemAudioMap::insert(const QString &id, const AudioSegment &audio, SharedFloatAudio samples) {
    // Floats that can't reproduce the segment are dropped, since later reads would return altered
    // samples.
    if (!samples || !restores_segment(*samples, audio)) {
        insert(id, audio);
        return;
    }
    insert_floats(id, std::move(samples), audio.frame_rate(), audio.channels());
}

// Nothing is checked here: a null buffer would make the entry read as an empty segment. The
// channel count is the segment's own and may be lower than the buffer's, as reads take only the
// first channels of each frame.
void StemAudioMap::insert_floats(const QString &id, SharedFloatAudio samples, int frame_rate, int channels) {
    Entry e;
    e.frame_rate = frame_rate;
    e.channels = channels;
    e.samples = std::move(samples);
    entries_.insert(id, std::move(e));
}

int64_t StemAudioMap::frame_count(const QString &id) const {
    const auto it = entries_.constFind(id);
    if (it == entries_.constEnd()) return 0;
    return it->samples ? it->samples->frames() : it->segment.frame_count();
}

int64_t StemAudioMap::length_ms(const QString &id) const {
    const auto it = entries_.constFind(id);
    if (it == entries_.constEnd()) return 0;
    if (!it->samples) return it->segment.length_ms();
    return round_half_even_i64(static_cast<double>(it->samples->frames()) * 1000.0 / it->frame_rate);
}

SharedFloatAudio StemAudioMap::floats(const QString &id, int frame_rate, int channels) const {
    const auto it = entries_.constFind(id);
    if (it == entries_.constEnd() || !it->samples) return nullptr;
    // Compares the buffer's channel count, not the stem's: a mono stem held as stereo floats
    // matches a request for 2 channels.
    return it->frame_rate == frame_rate && it->samples->channels == channels ? it->samples : nullptr;
}

} // namespace qv
