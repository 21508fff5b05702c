#pragma once
// Byte edits of the length an MP3's Xing/Info frame or a FLAC's STREAMINFO
// states, standing for what other writers leave (a frame count that includes
// its own tag frame, a total a pipe could not go back and fix) without their
// programs. Each returns the edited copy; an input without the field comes
// back empty.
#include <QByteArray>
#include <QtGlobal>

namespace qv::test {

// The Xing/Info frame count moved by `delta` frames.
QByteArray with_xing_count(const QByteArray &mp3, qint64 delta);
// The LAME extension's end padding (12 bits) set to `padding` samples.
QByteArray with_lame_padding(const QByteArray &mp3, int padding);
// The LAME extension blanked, as a Xing writer without one leaves the frame.
QByteArray without_lame_extension(const QByteArray &mp3);
// The Xing/Info frame without its frame count (flag and field gone, the
// fields after it moved up), as writers that state only bytes leave it.
QByteArray without_xing_count(const QByteArray &mp3);
// The Xing/Info frame made a VBRI frame (version 1, the stream's bytes and
// the Xing count, no seek table), as Fraunhofer's encoder writes it: none of
// the installed writers does.
QByteArray as_vbri(const QByteArray &mp3);
// An APEv2 tag (header, one ReplayGain item, footer) after the audio, as
// ReplayGain taggers add one.
QByteArray with_apev2_tag(const QByteArray &audio);
// STREAMINFO's total samples set to `total` (36 bits).
QByteArray with_flac_total(const QByteArray &flac, qint64 total);
// STREAMINFO as `flac` leaves it writing to a pipe from a WAV of unknown
// size: the total that WAV's placeholder size (4 GiB) gives, no frame sizes
// and no MD5 sum, none of which it could go back to fix.
QByteArray as_piped_flac(const QByteArray &flac);

} // namespace qv::test
