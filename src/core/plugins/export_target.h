#pragma once
// Export formats as plugins and the built-in writers share them: the
// format-neutral description of rendered songs and the target interface.
// Part of the plugin contract, so it carries no Qt and everything a plugin
// calls on it is inline or virtual. Texts are UTF-8; paths are full paths.
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qv {

// One rendered, time-aligned stem that plays from time 0 of the export.
struct ExportStem {
    std::string path;
    std::string name;  // the file's base name without extension
    std::string role;  // a track role's display name, or empty
    int64_t duration_ms = 0;
    double volume_db = 0.0;
    double pan = 0.0;  // -1 (left) .. 1 (right)
    std::array<double, 4> eq_gains{};
    bool keep = false;  // plays even when muted
    bool mute = false;
    int bus = 0;  // StageRizod output bus 0..15

    // Whether it sounds in a full mix.
    bool audible() const { return keep || !mute; }
};

struct ExportMarker {
    int64_t time_ms = 0;  // on the export timeline
    std::string label;
};

// Everything a target needs to write one song.
struct ExportSpec {
    std::string title;
    std::string artist;
    double bpm = 0.0;  // 0 when the render recorded none
    int64_t duration_ms = 0;
    std::vector<ExportStem> stems;
    std::vector<ExportMarker> markers;  // by time
    std::string source_dir;             // the staging folder
    std::string midi_path;              // empty when the song has no MIDI file
    std::string lyrics_lrc;             // LRC text with the MIDI tag lines; empty when none

    std::vector<ExportStem> audible_stems() const {
        std::vector<ExportStem> out;
        for (const auto &s : stems)
            if (s.audible()) out.push_back(s);
        return out;
    }
};

// One lane of a combined project (an Ableton track, a Reaper track).
struct SetColumn {
    std::string label;
    std::string role;  // a role key; orders the lanes
    bool is_midi = false;
    int bus = 0;
    // Song index -> its stem in this lane; an absent index is an empty slot.
    // The MIDI lane lists the songs that have MIDI, each with an empty stem.
    std::map<int, ExportStem> per_song;
};

// Several songs for one project, in scene or region order.
struct ExportSetSpec {
    std::string title;
    std::vector<ExportSpec> songs;
};

// What the render bakes into the audio for a target.
struct BakeFlags {
    bool bake_performance = true;  // speed and pitch
    bool bake_eq = true;
    bool operator==(const BakeFlags &) const = default;
};

// A target's answer: the path written, or an error text fit for the user.
struct ExportOutcome {
    std::string path;
    std::string error;
    bool ok() const { return error.empty(); }
};

// Parameters a target may carry natively, in the order pickers name them.
inline const std::vector<std::string> &export_param_order() {
    static const std::vector<std::string> order = {"tempo", "speed", "pitch", "eq",
                                                   "volume", "pan", "fade", "markers"};
    return order;
}

// An export format. Whatever is not native is baked into the rendered audio.
// Targets are shared between threads: export_ and export_set must not change
// the target.
class ExportTarget {
public:
    virtual ~ExportTarget() = default;

    virtual std::string id() const { return {}; }
    virtual std::string display_name() const { return {}; }
    // With its dot; empty when the target writes a folder.
    virtual std::string file_extension() const { return {}; }
    virtual std::set<std::string> native_params() const { return {}; }
    virtual bool supports_set() const { return false; }
    // An unavailable target is listed but cannot be chosen or run.
    virtual bool available() const { return true; }

    BakeFlags bake_flags() const {
        const auto native = native_params();
        return {!(native.count("speed") && native.count("pitch")), !native.count("eq")};
    }

    // One line for the format picker.
    std::string native_summary() const {
        const auto native = native_params();
        std::string kept, baked;
        for (const auto &p : export_param_order()) {
            if (native.count(p)) kept += (kept.empty() ? "" : ", ") + p;
            else if (p == "speed" || p == "pitch" || p == "eq")
                baked += (baked.empty() ? "" : ", ") + p;
        }
        std::string out;
        if (!kept.empty()) out = "Kept editable: " + kept;
        if (!baked.empty())
            out += (out.empty() ? "" : "  \u2022  ") + std::string("Baked into audio: ") + baked;
        return out.empty() ? "Stems exported as-is." : out;
    }

    // Writes one song; `out_path` is a file when the target has an extension,
    // else a folder. Returns the path written.
    virtual ExportOutcome export_(const ExportSpec &spec, const std::string &out_path) const {
        (void)spec;
        (void)out_path;
        return {{}, "Export target '" + id() + "' does not implement export."};
    }

    // Writes several songs as one project.
    virtual ExportOutcome export_set(const ExportSetSpec &set_spec,
                                     const std::string &out_path) const {
        (void)set_spec;
        (void)out_path;
        return {{}, "Export target '" + id() + "' can't combine songs into one project."};
    }
};

} // namespace qv
