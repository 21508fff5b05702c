#pragma once
// The decoded audio of a song's stems by track id. A stem whose float copy
// (the form the engine plays) holds its 16-bit samples exactly is kept as
// that copy alone, shared with the engine, and its segment is made from it
// each time it is asked for: no stem stays resident twice.
#include "core/audio/audio_segment.h"
#include "core/audio/float_audio.h"

#include <QHash>
#include <QList>
#include <QString>

#include <cstdint>
#include <vector>

namespace qv {

class StemAudioMap {
public:
    // What `map[id]` gives: read as the stem's segment, assigned to replace it.
    class Slot {
    public:
        Slot &operator=(AudioSegment audio) {
            map_.insert(id_, std::move(audio));
            return *this;
        }
        operator AudioSegment() const { return map_.value(id_); }

    private:
        friend class StemAudioMap;
        Slot(StemAudioMap &map, QString id) : map_(map), id_(std::move(id)) {}
        StemAudioMap &map_;
        QString id_;
    };

    bool contains(const QString &id) const { return entries_.contains(id); }
    bool isEmpty() const { return entries_.isEmpty(); }
    qsizetype size() const { return entries_.size(); }
    QList<QString> keys() const { return entries_.keys(); }

    // The stem's segment; an empty one for an unknown id.
    AudioSegment value(const QString &id) const;
    // Its first `ms` only, made from just those frames where the stem is kept
    // as floats (the rest of a long stem is not converted).
    AudioSegment first_ms(const QString &id, int64_t ms) const;
    // Its part from `start_ms` to `end_ms`, as AudioSegment::slice_ms cuts
    // it, converting only those frames where the stem is kept as floats.
    AudioSegment slice_ms(const QString &id, int64_t start_ms, int64_t end_ms) const;
    // A map of that stem alone, sharing its samples: cheap to make, and read
    // on another thread while this map goes on changing.
    StemAudioMap only(const QString &id) const;
    // The same for several stems; unknown ids are left out.
    StemAudioMap only(const std::vector<QString> &ids) const;
    Slot operator[](const QString &id) { return Slot(*this, id); }
    AudioSegment operator[](const QString &id) const { return value(id); }

    void insert(const QString &id, AudioSegment audio);
    // Keeps `samples` in place of `audio` when they give it back exactly
    // (restores_segment), else `audio`.
    void insert(const QString &id, const AudioSegment &audio, SharedFloatAudio samples);
    // Keeps `samples` alone for a stem of `frame_rate` and `channels` whose
    // 16-bit segment they restore (the caller has checked, and let it go).
    void insert_floats(const QString &id, SharedFloatAudio samples, int frame_rate, int channels);
    // The stem as `from` keeps it (its samples shared); removed when `from`
    // has none.
    void assign(const QString &id, const StemAudioMap &from);
    bool remove(const QString &id) { return entries_.remove(id); }
    void clear() { entries_.clear(); }

    // The stem's length without making its segment; 0 for an unknown id.
    int64_t frame_count(const QString &id) const;
    int64_t length_ms(const QString &id) const;
    // The float copy a stem is kept as, when it is at `frame_rate` with
    // `channels` channels; null otherwise and while it is kept as a segment.
    SharedFloatAudio floats(const QString &id, int frame_rate, int channels) const;

private:
    struct Entry {
        AudioSegment segment;      // empty while `samples` stands for it
        SharedFloatAudio samples;
        int frame_rate = 44100;
        int channels = 1;
    };
    QHash<QString, Entry> entries_;
};

} // namespace qv
