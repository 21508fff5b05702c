/*
 * Covers MIDI commands and the tag lines that carry them, from text to records and back. Rows of
 * input go through parse_tag_line or parse_command, and the records that come out are checked by
 * field, by canonical text, by summary and by validation errors. Parsing and validation are
 * separate steps, so a command with an out-of-range number still parses and is only reported by
 * validate(). Later tests take the same records through the JSON form, import from a block of
 * lyrics, and export with time mapping. Rows stream their input on failure, as one loop runs many
 * cases.
 */
#include "core/model/midi_command_tag.h"

#include "print_qt.h"

#include <gtest/gtest.h>

using namespace qv;

namespace {
// Parses text that the caller expects to be valid. EXPECT is used because ASSERT cannot return
// from a function with a result; on failure the test is marked failed and goes on with a default
// command.
MidiCommand cmd(const QString &text) {
    auto r = parse_command(text);
    EXPECT_TRUE(r.ok()) << text.toStdString() << ": " << r.error().toStdString();
    return r.value_or(MidiCommand{});
}
} // namespace

TEST(MidiTagLine, ParsesTriggersAndWritesCanonicalText) {
    struct Case { const char *line; const char *trigger; qint64 time; const char *st4; };
    // Fraction digits count from the left, so 1:02.5 is 60000 + 2000 + 500 = 62500 ms while .05 is
    // 50 ms. Seconds above 59 are accepted and carried when written: 0:75 is 75000 ms and comes
    // back as 01:15.000. A tag without a trigger gets "load", which is written as a bare [midi:
    // ...].
    const Case cases[] = {
        {"[MIDI@Play: pc5@1]", "play", 0, "[midi@play: PC5@1]"},
        {"  [midi@stop:STOP]  ", "stop", 0, "[midi@stop: STOP]"},
        {"[midi: PC5.2@1, cc7.100@16]", "load", 0, "[midi: PC5.2@1, CC7.100@16]"},
        {"[ midi :SS12]", "load", 0, "[midi: SS12]"},
        {"[midi@1:02.5: CC7.100@1]", "time", 62500, "[midi@01:02.500: CC7.100@1]"},
        {"[midi@ 00:00.05 : n60.0@2]", "time", 50, "[midi@00:00.050: N60.0@2]"},
        {"[midi@0:75: START]", "time", 75000, "[midi@01:15.000: START]"},
        {"[midi@999:59.999: continue]", "time", 59999999, "[midi@999:59.999: CONTINUE]"},
        // Times of 1000 minutes or more are written with four digits and must read back.
        {"[midi@1000:00.000: PC1@1]", "time", 60000000, "[midi@1000:00.000: PC1@1]"},
        {"[midi: sx f0 43\t10 f7]", "load", 0, "[midi: SX F0 43 10 F7]"},
    };
    for (const auto &c : cases) {
        const auto r = parse_tag_line(c.line);
        // The result has two layers: ok() says that no error occurred, and the optional inside
        // says whether the line was a tag at all. Both must hold before **r is read.
        ASSERT_TRUE(r.ok() && *r) << c.line << " " << r.error().toStdString();
        const MidiCommandTag &t = **r;
        EXPECT_EQ(t.trigger, c.trigger) << c.line;
        EXPECT_EQ(t.time_ms, c.time) << c.line;
        EXPECT_TRUE(t.enabled);
        EXPECT_TRUE(t.note.isEmpty());
        EXPECT_EQ(t.to_st4(), c.st4) << c.line;
        // The canonical text reads back as the same tag.
        const auto again = parse_tag_line(t.to_st4());
        ASSERT_TRUE(again.ok() && *again) << c.st4;
        EXPECT_EQ(**again, t) << c.st4;
    }
}

TEST(MidiTagLine, NonTagsAreAbsentAndBadTagsAreErrors) {
    // These lines miss the tag form in some detail, such as one-digit seconds, a missing colon or
    // bracket, text after the bracket, or a blank before the @. The load trigger has no
    // spelled-out form either.
    for (const char *line : {"Hello world", "[midi@load: PC1@1]", "[midi@1:2: PC1@1]",
                             "[midi PC1@1]", "[midi: PC1@1] trailing", "midi: PC1@1]", "",
                             "[midi@play PC1@1]", "[midi @play: PC1@1]"}) {
        const auto r = parse_tag_line(line);
        // A line that is no tag is a success holding nothing, not an error, so callers can pass
        // ordinary lyric lines through the parser without collecting false errors.
        ASSERT_TRUE(r.ok()) << line << ": " << r.error().toStdString();
        EXPECT_FALSE(*r) << line;
    }
    struct Bad { const char *line; const char *error; };
    // One unreadable command rejects the whole tag, even when PC1@1 before it was good. The
    // message quotes the piece as split at the comma, hence the leading blank in ' CC7@1', while a
    // tag without commands is quoted as the full untrimmed line. Blank pieces between commas are
    // skipped, so " , " counts as no commands.
    const Bad bad[] = {
        {"[midi:]", "MIDI tag has no commands: '[midi:]'"},
        {" [midi: , ] ", "MIDI tag has no commands: ' [midi: , ] '"},
        {"[midi: PC1@1, CC7@1]", "unrecognized MIDI command: ' CC7@1'"},
        {"[midi@play: hello]", "unrecognized MIDI command: 'hello'"},
    };
    for (const auto &b : bad) {
        const auto r = parse_tag_line(b.line);
        EXPECT_FALSE(r.ok()) << b.line;
        EXPECT_EQ(r.error(), b.error) << b.line;
    }
}

TEST(MidiCommand, ParseValidateTextAndSummary) {
    // An empty st4 marks text that must not parse; its summary and errors are then unused.
    struct Case { const char *text; const char *st4; const char *summary; QStringList errors; };
    // N60@1 has no velocity and is described with 127, yet its text stays N60@1 so that the
    // default is not written in. An explicit velocity of 0 is kept and described as off. SysEx
    // text is regrouped into upper-case pairs, and a lone last digit survives so that validate()
    // can report it.
    const Case cases[] = {
        {"PC128@1", "PC128@1", "Program 128 ch1", {"PC: first value 128 out of range 0-127"}},
        {"PC1@0", "PC1@0", "Program 1 ch0", {"PC: channel 0 out of range 1-16"}},
        {"pc 5 . 2 @ 3", "", "", {}},  // no white space around the dot: not a command
        {"PC5.2@3", "PC5.2@3", "Program 5 bank 2 ch3", {}},
        {"CC7.200@17", "CC7.200@17", "CC 7 = 200 ch17",
         {"CC: second value 200 out of range 0-127", "CC: channel 17 out of range 1-16"}},
        {"N60@1", "N60@1", "Note 60 vel 127 ch1", {}},
        {"N60.0@1", "N60.0@1", "Note 60 vel 0 ch1 (off)", {}},
        {"SS999", "SS999", "Song Select 999", {"SS: first value 999 out of range 0-127"}},
        {"SXF0F7", "SX F0 F7", "SysEx F0 F7", {}},
        {"SX F0 80 F7", "SX F0 80 F7", "SysEx F0 80 F7",
         {"SysEx data bytes between F0/F7 must be 00-7F"}},
        {"SX F0 4", "SX F0 4", "SysEx F0 4",
         {"SysEx must be whole hex bytes (even number of hex digits)"}},
        {"SX 41 42", "SX 41 42", "SysEx 41 42",
         {"SysEx must start with F0", "SysEx must end with F7"}},
        {"SX f0\n43\t7f  f7", "SX F0 43 7F F7", "SysEx F0 43 7F F7", {}},
        {"continue", "CONTINUE", "Continue", {}},
        {"Start", "START", "Start", {}},
    };
    for (const auto &c : cases) {
        const auto r = parse_command(c.text);
        if (QString(c.st4).isEmpty()) {
            EXPECT_FALSE(r.ok()) << c.text;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().toStdString();
        EXPECT_EQ(r->to_st4(), c.st4) << c.text;
        EXPECT_EQ(r->describe(), c.summary) << c.text;
        // The lists are compared in order: CC7.200@17 must report the value before the channel.
        EXPECT_EQ(r->validate(), c.errors) << c.text;
    }
    EXPECT_EQ(parse_command("  ").error(), "empty MIDI command");
    // A CC without a value never parses. Only a record built in code can lack one, which the next
    // test covers.
    EXPECT_EQ(parse_command("CC7@1").error(), "unrecognized MIDI command: 'CC7@1'");
}

TEST(MidiCommand, ValidationOfHandBuiltRecords) {
    struct Case { MidiCommand c; QStringList errors; };
    // An unknown kind is reported alone, although 500, 900 and channel 0 would each be out of
    // range. Fields a kind has no use for are not checked: SS passes with channel 99, and STOP
    // passes with 999 in both values.
    const Case cases[] = {
        {MidiCommand{"XX", 500, 900, 0, {}}, {"Unknown command kind 'XX'"}},
        {MidiCommand{"CC", 7, std::nullopt, 1, {}},
         {"CC requires a value (CC<controller>.<value>@<channel>)"}},
        {MidiCommand{"SX", 0, std::nullopt, 1, ""}, {"SysEx is empty"}},
        {MidiCommand{"SX", 0, std::nullopt, 1, "F0 ZZ F7"}, {"SysEx contains non-hex characters"}},
        {MidiCommand{"SX", 0, std::nullopt, 1, "F0 \t 7F\r\nF7"}, {}},
        {MidiCommand{"SS", 3, std::nullopt, 99, {}}, {}},
        {MidiCommand{"N", -1, 128, 1, {}},
         {"N: first value -1 out of range 0-127", "N: second value 128 out of range 0-127"}},
        {MidiCommand{"STOP", 999, 999, 99, {}}, {}},
    };
    for (const auto &c : cases) EXPECT_EQ(c.c.validate(), c.errors) << c.c.kind.toStdString();
    // A missing CC value is written as 0, so the text has the complete form the parser needs even
    // though validate() rejects the record.
    EXPECT_EQ((MidiCommand{"CC", 7, std::nullopt, 2, {}}).to_st4(), "CC7.0@2");
    EXPECT_EQ((MidiCommand{"SX", 0, std::nullopt, 1, ""}).to_st4(), "SX");
    EXPECT_EQ((MidiCommand{"CC", 7, std::nullopt, 2, {}}).describe(), "CC 7 = 0 ch2");

    MidiCommandTag tag;
    // The negative time brings no error while the trigger is not "time". Once the trigger is
    // changed below, the same -5 is reported.
    tag.time_ms = -5;
    tag.trigger = "later";
    EXPECT_EQ(tag.validate(), (QStringList{"Unknown trigger 'later'", "Tag has no commands"}));
    tag.trigger = TRIGGER_TIME;
    tag.commands = {MidiCommand{"PC", 1, std::nullopt, 0, {}}};
    // The tag's own errors come first, followed by those of its commands.
    EXPECT_EQ(tag.validate(),
              (QStringList{"Timestamp must be >= 0", "PC: channel 0 out of range 1-16"}));
    EXPECT_EQ(MidiCommandTag{}.describe(), "(no commands)");
    tag.commands.push_back(cmd("N60.0@1"));
    EXPECT_EQ(tag.describe(), "Program 1 ch0; Note 60 vel 0 ch1 (off)");
}

TEST(MidiTimestamp, ParseAndFormat) {
    // The arguments are minutes, seconds and fraction as digit strings. The fraction is scaled by
    // its length, so "5" is 500 ms and "05" is 50 ms; leaving it out means 0.
    EXPECT_EQ(parse_timestamp_ms("1", "02", "5"), 62500);
    EXPECT_EQ(parse_timestamp_ms("0", "00", "05"), 50);
    EXPECT_EQ(parse_timestamp_ms("0", "00", "123"), 123);
    EXPECT_EQ(parse_timestamp_ms("0", "99"), 99000);
    struct Case { double ms; const char *text; };
    // Halves round to the even millisecond: 0.5 gives 0 and 1.5 gives 2. 59999.5 rounds to 60000
    // and must show as 01:00.000, not 00:60.000. Negative times are written as zero.
    const Case cases[] = {{83456.4, "01:23.456"}, {0, "00:00.000"},      {-20, "00:00.000"},
                          {0.5, "00:00.000"},     {1.5, "00:00.002"},    {59999.5, "01:00.000"},
                          {6000000, "100:00.000"}, {60000000, "1000:00.000"}};
    for (const auto &c : cases) EXPECT_EQ(format_timestamp(c.ms), c.text) << c.ms;
}

TEST(MidiDictForm, KeysDefaultsAndFailures) {
    MidiCommandTag t;
    t.trigger = TRIGGER_TIME;
    t.time_ms = 1500;
    t.enabled = false;
    t.note = "Intro patch";
    t.commands = {cmd("PC5@1"), cmd("SX F0 7F F7"), cmd("START"), cmd("SS3")};
    const ojson d = t.to_dict();
    // Keys that do not apply are left out: START and SS have no channel, and only SX has sysex.
    // The -1 asks for compact output on one line.
    EXPECT_EQ(dump_json(d, -1),
              R"({"trigger":"time","commands":[{"kind":"PC","data1":5,"channel":1},)"
              R"({"kind":"SX","data1":0,"sysex":"F0 7F F7"},{"kind":"START","data1":0},)"
              R"({"kind":"SS","data1":3}],"time_ms":1500,"enabled":false,"note":"Intro patch"})");
    EXPECT_EQ(MidiCommandTag::from_dict(d), t);

    // Enabled state, empty note and the zero time of this play tag are defaults and must not
    // appear in the output.
    MidiCommandTag play;
    play.trigger = TRIGGER_PLAY;
    play.time_ms = 0;
    play.commands = {cmd("CC7.100@2")};
    EXPECT_EQ(dump_json(play.to_dict(), -1),
              R"({"trigger":"play","commands":[{"kind":"CC","data1":7,"data2":100,"channel":2}]})");

    // Fractions are cut off, so 12.9 becomes 12, and the string "7" is read as a number. Null or
    // missing fields take defaults, a missing kind becomes PC, and channel 0 is raised to 1.
    const auto lenient = MidiCommandTag::from_dict(ojson::parse(
        R"({"time_ms": 12.9, "commands": [{"kind": "pc", "data1": null, "channel": 0},
            {"data2": null, "channel": null, "sysex": null}, {"data1": "7", "channel": 3.0}],
            "note": null})"));
    ASSERT_TRUE(lenient);
    EXPECT_EQ(lenient->trigger, "time");
    EXPECT_EQ(lenient->time_ms, 12);
    ASSERT_EQ(lenient->commands.size(), 3u);
    EXPECT_EQ(lenient->commands[0], (MidiCommand{"PC", 0, std::nullopt, 1, {}}));
    EXPECT_EQ(lenient->commands[1], (MidiCommand{"PC", 0, std::nullopt, 1, {}}));
    EXPECT_EQ(lenient->commands[2], (MidiCommand{"PC", 7, std::nullopt, 3, {}}));
    EXPECT_TRUE(lenient->enabled);

    QString err;
    // Text that is no number, or an array in place of one, fails the whole tag instead of turning
    // into a default. The error pointer may be left out, as in the last call.
    EXPECT_FALSE(MidiCommandTag::from_dict(ojson::parse(R"({"time_ms": "soon"})"), &err));
    EXPECT_FALSE(err.isEmpty());
    EXPECT_FALSE(MidiCommandTag::from_dict(ojson::parse(R"({"commands": [{"data1": [1]}]})")));
}

TEST(MidiTagImport, KeepsGoodTagsAndCollectsErrors) {
    // The separators are mixed on purpose: CR LF, LF, a lone CR and U+2028 must each end a line,
    // or neighbouring tags would run together and be lost.
    const QString text = "Verse one lyric\r\n[midi@play: PC5@1]\n[midi: XX1]\r[midi@00:10.000: N60@1]"
                         "\u2028[midi:]";
    // A bad tag does not stop the import. The lyric line adds neither a tag nor an error.
    const auto r = extract_midi_tags(text);
    ASSERT_EQ(r.tags.size(), 2u);
    EXPECT_EQ(r.tags[0].trigger, "play");
    EXPECT_EQ(r.tags[1].time_ms, 10000);
    EXPECT_EQ(r.errors, (QStringList{"unrecognized MIDI command: 'XX1'",
                                     "MIDI tag has no commands: '[midi:]'"}));
}

TEST(MidiTagExport, OrderDropWindowAndTimeMapping) {
    // The text form has no enabled flag, so it is set after parsing. Both layers of the result are
    // opened unchecked, so each line given here must be a valid tag.
    auto tag = [](const char *line, bool enabled = true) {
        auto t = *parse_tag_line(line).value();
        t.enabled = enabled;
        return t;
    };
    const std::vector<MidiCommandTag> tags = {
        tag("[midi@00:12.000: PC3@1]"), tag("[midi@stop: STOP]"),
        tag("[midi@00:10.000: PC9@1]"), tag("[midi@00:08.000: PC2@1]"),
        tag("[midi@play: PC1@1]"),      tag("[midi: PC0@1]"),
        tag("[midi@play: PC7@1]", false), tag("[midi@00:08.000: PC4@1]"),
        tag("[midi@00:00.100: PC5@1]"),
    };
    // A removed section 8000-12000 ms: strictly inside is dropped; the cut map
    // pulls later times back by 4 s, then the pre-roll and a half-speed map apply.
    const auto drop = [](double t) { return t > 8000 && t < 12000; };
    const auto cut = [](double t) { return t >= 12000 ? t - 4000 : t; };
    const auto half_speed = [](double t) { return t * 2.0; };
    // PC3 at 12000 sits on the edge and is kept: the cut gives 8000, the pre-roll 7700, half speed
    // 15400. Scaling before the pre-roll would give 15700. PC5 ends at (100 - 300) * 2 = -400 and
    // is written as zero.
    const QStringList lines = export_tag_lines(tags, half_speed, -300, cut, drop);
    // Load, play and stop come before timed tags. Three tags meet at 15.400: PC2 and PC4, both
    // stored at 8000, keep their list order, and PC3 follows because its stored time is later,
    // although it is first in the list. PC9 is dropped and the disabled PC7 is left out.
    EXPECT_EQ(lines, (QStringList{"[midi: PC0@1]", "[midi@play: PC1@1]", "[midi@stop: STOP]",
                                  "[midi@00:00.000: PC5@1]", "[midi@00:15.400: PC2@1]",
                                  "[midi@00:15.400: PC4@1]", "[midi@00:15.400: PC3@1]"}));
    // Without maps the stored times are written unchanged.
    EXPECT_EQ(export_tag_lines({tags[2]}), QStringList{"[midi@00:10.000: PC9@1]"});
}
