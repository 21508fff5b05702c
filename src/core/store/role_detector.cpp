/*
 * Guesses a stem's role and default bus by looking for keywords anywhere in its folded file name.
 * The keyword groups are tried in a fixed order and the first hit decides, so that order settles
 * names that fit several groups. A name that fits none still gets a role, OTHER.
 */
#include "core/store/role_detector.h"

#include "core/util/fuzzy_ratio.h"

namespace qv {

// Keywords are compared with the folded name, so they must be written in the form fold_for_search
// gives. These lists are built during static initialization; other static initializers must not
// rely on them.
const QStringList RoleDetector::CLICK_PATTERNS = {
    "click", "guide", "count", "metronome", "tempo", "count-in", "countin", "intro count"};
const QStringList RoleDetector::DRUMS_PATTERNS = {
    "drum", "drums", "kit", "snare", "kick", "hihat", "cymbal", "toms", "overhead"};
const QStringList RoleDetector::PERCUSSION_PATTERNS = {
    "perc", "percussion", "shaker", "tambourine", "tamb", "clap", "snap", "bongo", "conga",
    "loop", "beat", "glitch", "sfx", "aux perc", "hand drum", "cowbell", "woodblock", "triangle",
    "maracas"};
const QStringList RoleDetector::BASS_PATTERNS = {"bass", "low end", "sub"};
const QStringList RoleDetector::GUITAR_PATTERNS = {
    "guitar", "gtr", "acoustic", "electric guitar", "guitars", "lead guitar", "clean guitar"};
const QStringList RoleDetector::GUITAR_2_PATTERNS = {
    "guitar 2", "gtr 2", "gtr2", "guitar2", "rhythm guitar", "rhythm gtr", "second guitar",
    "2nd guitar", "acoustic 2", "electric 2"};
const QStringList RoleDetector::KEYS_PATTERNS = {
    "piano", "keys", "synth", "organ", "rhodes", "wurlitzer", "clav", "keyboard", "epiano",
    "e-piano", "electric piano"};
const QStringList RoleDetector::BRASS_PATTERNS = {
    "brass", "horns", "horn", "trumpet", "trombone", "saxophone", "sax", "brass section",
    "horn section", "french horn", "tuba", "flugelhorn"};
const QStringList RoleDetector::BACKING_VOCALS_PATTERNS = {
    "backing vox", "backing vocal", "backing vocals", "bgv", "bg vox", "bg vocal", "harmony",
    "harmonies", "bvox", "back vox", "background vocal", "background vox", "choir",
    "backup vocal"};
const QStringList RoleDetector::VOCALS_PATTERNS = {
    "vocal", "vocals", "vox", "lead vocal", "main vocal", "singer", "voice"};
const QStringList RoleDetector::OTHER_PATTERNS = {
    "strings", "orchestra", "orch", "pad", "ambient", "fx", "effect", "section", "ensemble"};

namespace {
// Plain substring search without word boundaries: a short keyword such as "sub" also hits inside
// longer words.
bool any_in(const QString &name, const QStringList &patterns) {
    for (const auto &p : patterns)
        if (name.contains(p)) return true;
    return false;
}
} // namespace

std::pair<TrackRole, int> RoleDetector::detect_role(const QString &filename) {
    // Accents folded for matching only: "Drüms" is drums, "Bäss" is bass.
    QString name = fold_for_search(filename);
    // Removes every occurrence, not just the ending, so "kick.wav.mp3" becomes "kick".
    for (const char *ext : {".mp3", ".wav", ".flac", ".ogg", ".m4a", ".aiff"})
        name.remove(QLatin1String(ext));
    // Click goes first, so "guide vocal" is CLICK on bus 0, not VOCALS.
    if (any_in(name, CLICK_PATTERNS)) return {TrackRole::CLICK, 0};
    // "snare loop" is PERCUSSION through "loop", but "drum loop" is held back by "drum" and falls
    // to DRUMS below.
    if (any_in(name, PERCUSSION_PATTERNS) && !any_in(name, {"drum", "drums", "kit"}))
        return {TrackRole::PERCUSSION, 1};
    if (any_in(name, DRUMS_PATTERNS)) return {TrackRole::DRUMS, 1};
    // Ahead of guitar and keys, so "bass guitar" and "synth bass" are both BASS; "bass drum" has
    // already gone to DRUMS.
    if (any_in(name, BASS_PATTERNS)) return {TrackRole::BASS, 2};
    // Must precede GUITAR, whose "guitar" is contained in "guitar 2".
    if (any_in(name, GUITAR_2_PATTERNS)) return {TrackRole::GUITAR_2, 3};
    if (any_in(name, GUITAR_PATTERNS)) return {TrackRole::GUITAR, 3};
    if (any_in(name, KEYS_PATTERNS)) return {TrackRole::KEYS, 4};
    if (any_in(name, BRASS_PATTERNS)) return {TrackRole::BRASS, 5};
    // Must precede VOCALS, since "backing vocal" contains "vocal".
    if (any_in(name, BACKING_VOCALS_PATTERNS)) return {TrackRole::BACKING_VOCALS, 5};
    if (any_in(name, VOCALS_PATTERNS)) return {TrackRole::VOCALS, 5};
    return {TrackRole::OTHER, 5};
}

std::vector<TrackRole> RoleDetector::get_all_roles() {
    return std::vector<TrackRole>(ALL_ROLES.begin(), ALL_ROLES.end());
}

// Keeps the order of ALL_ROLES, leaving out only CLICK.
std::vector<TrackRole> RoleDetector::get_routable_roles() {
    std::vector<TrackRole> out;
    for (TrackRole r : ALL_ROLES)
        if (r != TrackRole::CLICK) out.push_back(r);
    return out;
}

} // namespace qv
