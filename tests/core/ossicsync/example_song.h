#pragma once
// A small song shared by the lyric sync tests: two-line verses and choruses
// whose words, but for the repeated chorus, each occur once.
#include "core/ossicsync/stt_engine.h"

#include <QString>
#include <QStringList>

namespace qv::test {

inline const QStringList kSong = {
    "Walking through the midnight rain", "Searching for a distant flame",  // verse
    "Golden morning light is calling",   "Gentle voices never falling",    // chorus
    "Silver rivers running deep",        "Carry secrets we could keep",    // verse
    "Golden morning light is calling",   "Gentle voices never falling",    // chorus
};

// Reference time of line i: two lines per stanza, 4 s apart, stanzas 10 s apart from 10 s.
inline int song_line_ms(int i) { return 10000 + (i / 2) * 10000 + (i % 2) * 4000; }

// The song as synced LRC, a blank line between stanzas.
inline QString song_lrc() {
    QStringList out;
    for (int i = 0; i < kSong.size(); ++i) {
        if (i && i % 2 == 0) out << "";
        const int ms = song_line_ms(i);
        out << QStringLiteral("[%1:%2.00]%3")
                   .arg(ms / 60000, 2, 10, QChar('0'))
                   .arg(ms / 1000 % 60, 2, 10, QChar('0'))
                   .arg(kSong[i]);
    }
    return out.join('\n');
}

// Every word of every line heard, 500 ms apart from the line's reference time + `offset_ms`.
inline TranscriptionResult heard_song(int offset_ms) {
    TranscriptionResult t;
    for (int i = 0; i < kSong.size(); ++i) {
        const int start = song_line_ms(i) + offset_ms;
        const QStringList words = kSong[i].split(' ');
        for (int k = 0; k < words.size(); ++k)
            t.words.push_back({words[k], double(start + 500 * k), double(start + 500 * k + 400), 1.0});
    }
    return t;
}

} // namespace qv::test
