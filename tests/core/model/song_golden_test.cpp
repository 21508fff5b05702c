// Byte-exact round trip of a song holding every kind of record: the written
// text must match the expected document and read back to the same text.
#include "core/model/song_model.h"

#include "print_qt.h"
#include "support/sample_song.h"

#include <gtest/gtest.h>

using namespace qv;

namespace {

const char *const kExpected = R"JSON({
  "id": "3f2a9c1e-1111-4222-8333-444455556666",
  "title": "Caf\u00e9 \u6771\u4eac",
  "artist": "Bj\u00f6rk",
  "bpm": 98,
  "tempo_ratio": 0.8,
  "song_warp_markers": [
    {
      "source_ms": 1000.0,
      "dest_ms": 1010.5
    }
  ],
  "warp_group": {
    "member_track_ids": [
      "t-click",
      "t-bass"
    ],
    "markers": [
      {
        "source_ms": 0.0,
        "dest_ms": 0.0
      }
    ],
    "reference_track_id": "t-click",
    "label": "Warp to click"
  },
  "tempo_norm": {
    "bpm": 98.0,
    "grid_ms": 612.2448979591837,
    "exempt_track_id": "t-click",
    "orig_click": {
      "filepath": "/s/Click.wav",
      "filename": "Click.wav",
      "extra_bar": null,
      "double_time": false
    },
    "ticks": [
      {
        "actual_ms": 3.0,
        "ideal_ms": 0.0,
        "is_bar": true
      }
    ]
  },
  "midi_pc": 4,
  "midi_commands": [
    {
      "trigger": "load",
      "commands": [
        {
          "kind": "PC",
          "data1": 5,
          "channel": 1
        }
      ]
    },
    {
      "trigger": "time",
      "commands": [
        {
          "kind": "CC",
          "data1": 7,
          "data2": 100,
          "channel": 2
        },
        {
          "kind": "SX",
          "data1": 0,
          "sysex": "F0 7F F7"
        }
      ],
      "time_ms": 62500,
      "note": "Chorus"
    }
  ],
  "st4_details": {
    "year": 2001,
    "speed": 1.25,
    "tracks": {
      "Bass.wav": {
        "name": "Bass",
        "transpose": true
      }
    }
  },
  "project_name": "Set 1",
  "intro_markers_placed": true,
  "source_tracks": [
    {
      "id": "t-click",
      "filename": "Click.wav",
      "filepath": "/s/Click.wav",
      "role": "Click",
      "bus_id": 0,
      "mute": false,
      "volume_db": 0.0,
      "pan": 0.0,
      "eq_gains": [
        0.0,
        0.0,
        0.0,
        0.0
      ],
      "duration_ms": 180000,
      "initial_offset_ms": -250,
      "click_align_adjust_ms": 0,
      "keep": false,
      "comp_enabled": false,
      "comp_mode": "keep",
      "comp_regions": [],
      "stretch_ratio": 1.0,
      "warp_markers": [],
      "extra_bar": {
        "count": 2,
        "bar_duration_ms": 2449,
        "initial_silence_ms": 120
      },
      "double_time": true
    },
    {
      "id": "t-bass",
      "filename": "Bass.wav",
      "filepath": "/s/Bass.wav",
      "role": "Bass",
      "bus_id": 2,
      "mute": true,
      "volume_db": -3.5,
      "pan": 0.25,
      "eq_gains": [
        1.0,
        0.0,
        -2.5,
        0.0
      ],
      "duration_ms": 0,
      "initial_offset_ms": 0,
      "click_align_adjust_ms": 0,
      "keep": true,
      "comp_enabled": true,
      "comp_mode": "mute",
      "comp_regions": [
        {
          "start_ms": 1000,
          "end_ms": 2000
        }
      ],
      "stretch_ratio": 1.5,
      "warp_markers": [
        {
          "source_ms": 500.0,
          "dest_ms": 520.0
        }
      ]
    }
  ],
  "guide_markers": [
    {
      "text": "Verse",
      "time_ms": 4000,
      "duration": 1000,
      "alignment": "end",
      "is_end_aligned": true,
      "file": "/s/cues/verse.wav",
      "type": "guide",
      "value": 0,
      "peak_offset_ms": 0.0,
      "_selected": true
    },
    {
      "text": "Wash",
      "time_ms": 8000,
      "duration": 1000,
      "alignment": "start",
      "is_end_aligned": false,
      "file": "",
      "type": "light",
      "value": 0,
      "peak_offset_ms": 0.0,
      "qlc_function_id": 0,
      "fade_in_ms": 250
    }
  ],
  "song_cuts": [
    {
      "start_ms": 60000,
      "end_ms": 64000,
      "crossfade_ms": 80,
      "track_crossfades": {
        "t-bass": 20
      }
    }
  ],
  "crossfade_ms": 40,
  "cut_fade_in_ms": 10,
  "cut_fade_out_ms": 0,
  "synced_lyrics": {
    "lines": [
      {
        "text": "\u00c7a va",
        "timestamp_ms": 12345.5,
        "section": "Verse"
      },
      {
        "text": "Hey",
        "timestamp_ms": 20000.0,
        "section": null,
        "confidence": 1.0
      }
    ],
    "source_lrclib": true,
    "source_genius": false,
    "source_transcription": false,
    "raw_transcription": null,
    "section_break_indices": [
      1
    ]
  },
  "sanitized_info": {
    "title_display": "Cafe",
    "is_live": false
  },
  "kv_slug": "cafe-tokyo",
  "stereo_mix": {
    "enabled": false,
    "format": "mp3",
    "output_folder": "",
    "mixes": [
      {
        "name": "Band Mix",
        "enabled": true,
        "sends": {
          "t-bass": {
            "left": true,
            "right": false
          },
          "__guide__": {
            "left": false,
            "right": true
          }
        }
      }
    ]
  }
})JSON";

} // namespace

// Checks the writing direction alone, so a failure here points at to_dict() or dump_json() and not
// at the reader. Adding, renaming or reordering a key in any record of the sample song makes it
// fail, and the expected text then has to change along with the format.
TEST(SongGolden, WritesTheExpectedDocument) {
    EXPECT_EQ(dump_json(test::full_song().to_dict()), kExpected);
}

TEST(SongGolden, ReadsBackToTheSameBytes) {
    // Starts from the literal text and not from a freshly written song, so reading is tested
    // against the fixed format even if the writer changes.
    const auto parsed = parse_json(QByteArray(kExpected));
    // Must stop the test here, since the parsed document is dereferenced on the next line.
    ASSERT_TRUE(parsed);
    const SongModel back = SongModel::from_dict(*parsed);
    // Nothing may be lost, added or reordered by reading, including keys such as _selected on a
    // guide marker, or a qlc_function_id of 0, which differs from having none.
    EXPECT_EQ(dump_json(back.to_dict()), kExpected);

    // Equal text cannot reveal a value that the writer leaves out or alters, so the song read back
    // is also compared in memory with a newly built sample.
    const SongModel orig = test::full_song();
    EXPECT_EQ(back.title, orig.title);
    EXPECT_EQ(back.artist, orig.artist);
    EXPECT_EQ(back.midi_commands, orig.midi_commands);
    EXPECT_EQ(back.guide_markers, orig.guide_markers);
    EXPECT_EQ(back.song_cuts, orig.song_cuts);
    EXPECT_EQ(back.synced_lyrics, orig.synced_lyrics);
    EXPECT_EQ(back.tempo_norm, orig.tempo_norm);
    EXPECT_EQ(back.warp_group, orig.warp_group);
    EXPECT_EQ(back.st4_details, orig.st4_details);
    EXPECT_EQ(back.stereo_mix_config, orig.stereo_mix_config);
    // Guards the indexing below: a lost track has to end the test, not read past the end of the
    // list.
    ASSERT_EQ(back.tracks.size(), 2u);
    // The first track is used because it is the one with an extra bar; on the second, two absent
    // values would compare equal and prove little.
    EXPECT_EQ(back.tracks[0].extra_bar, orig.tracks[0].extra_bar);
    // The second track carries the non-default gains, comp region and warp marker, so dropping any
    // of them while reading shows up here.
    EXPECT_EQ(back.tracks[1].eq_gains, orig.tracks[1].eq_gains);
    EXPECT_EQ(back.tracks[1].comp_regions, orig.tracks[1].comp_regions);
    EXPECT_EQ(back.tracks[1].warp_markers, orig.tracks[1].warp_markers);
    // The folder name joins the title, two underscores and the first six characters of the id.
    // Unlike in the raw string above, the escapes in this literal become real characters, so they
    // must be decoded as UTF-8.
    EXPECT_EQ(back.folder_name(), QString::fromUtf8("Caf\u00e9 \u6771\u4eac__3f2a9c"));
    // The display title comes from sanitized_info, while title itself keeps its accent and the
    // Japanese text.
    EXPECT_EQ(back.title_display(), "Cafe");
}
