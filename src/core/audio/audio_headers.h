#pragma once
// What an MP3's or a FLAC's own header states of its length, and what the
// file holds: read to check a decode against, never to decode. Writers state
// lengths that are off (a count that includes its own tag frame, a total a
// pipe could not go back and fix), so a short decode is judged against the
// frames the file holds as well as against its header.
#include <QString>
#include <QtGlobal>

namespace qv {

// What the start of a file says of an MPEG Layer III stream in it.
struct Mp3Head {
    bool mp3 = false;
    // The first frame is a Xing/Info or VBRI header, which states the length:
    // without it a reader can only estimate the length from the first frame.
    bool sized = false;
    // The file holds more bytes than the header states (another stream
    // appended, say), or the header states no byte count to check against:
    // the in-process reader would stop at the stated length.
    bool more_than_stated = false;
    // A Xing/Info header without the LAME extension FFmpeg reads the encoder
    // delay from: FFmpeg then keeps the decoder's delay at the start, where the
    // in-process reader would trim it.
    bool delay_unstated = false;
    qint64 first_frame = 0;  // byte offset, past an ID3v2 tag
    int frame_samples = 1152;  // MPEG-1; MPEG-2 and 2.5 frames hold 576
    // The Xing/Info frame count, -1 where none is stated (a VBRI frame's is
    // not read: FFmpeg alone reads such a file); whether the LAME
    // extension (as LAME and FFmpeg write it) follows, and its encoder delay
    // and end padding.
    qint64 count = -1;
    bool lame = false;
    qint64 delay = 0;
    qint64 padding = 0;
};

// An MPEG Layer III stream, possibly behind an ID3v2 tag.
Mp3Head read_mp3_head(const QString &path);

// The frames FFmpeg's decode gives of `frames` audio frames of the stream
// `head` begins.
qint64 ffmpeg_mp3_length(const Mp3Head &head, qint64 frames);

// The audio frames a stream holds after its Xing/Info/VBRI frame; `whole`
// when they run to its end with nothing after the last but an ID3v1 or APEv2
// tag (not cut mid-frame, nothing else in between).
struct Mp3Frames {
    qint64 frames = 0;
    bool whole = false;
};
Mp3Frames count_mp3_frames(const QString &path, const Mp3Head &head);

// What a header states of a file's length: frames, -1 where it states none.
// `placeholder`: the frames are no length but the guess of a writer that
// could never go back to fix them; the file is then whole where it ends
// whole.
struct StatedLength {
    qint64 frames = -1;
    bool placeholder = false;
};

// What a FLAC file's STREAMINFO states: its total, none where it is not a
// FLAC file or gives 0. A placeholder is STREAMINFO left as first written
// (no frame sizes, no MD5 sum) with the total of a WAV of unknown size,
// whose writer states 2 to 4 GiB of data (FFmpeg, sox or GStreamer on a
// pipe, read by `flac` as the length).
StatedLength flac_stated_length(const QString &path);

// What a FLAC file's last frame tells of its end: the frames up to its end,
// -1 when the file does not end with a whole frame (cut mid-frame, damaged,
// something after it); `short_block` when, in a stream of fixed blocks, it
// is shorter than the others, as only an encoder's last block is.
struct FlacEnd {
    qint64 frames = -1;
    bool short_block = false;
};
FlacEnd read_flac_end(const QString &path);

} // namespace qv
