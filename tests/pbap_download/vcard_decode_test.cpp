// The vCard decoder on the test thread (as the phone-book worker runs it):
// names, numbers and dates as tables, parts split anywhere, over-long lines,
// and photos that stay inside the photo folder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "apps/pbap_download.h"
#include "apps/vcard_decode.h"
#include "core/command_handlers.h"
#include "log_capture.h"
#include "pbap_test_env.h"

namespace {

// Hands vCard text to the decoder and checks what comes out of it: terminal lines, photo files,
// the entry count and the log. The helpers build the input the other way round: jpeg_bytes makes
// repeatable bytes, base64 encodes them and photo_property folds the result into a PHOTO property,
// so a decoded file can be compared with the bytes it began as. The decoder keeps its state from
// one call to the next, which lets a card be split into parts and is why the fixture resets it
// before and after each test.
std::string base64(const std::string &bytes)
{
    static const char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for input shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Three bytes form 24 bits, which are cut into four groups of six: "Man" gives "TWFu". The
        // uint8_t casts keep bytes above 0x7F from being sign-extended over the others.
        uint32_t v = (uint8_t)bytes[i] << 16 | (uint8_t)bytes[i + 1] << 8 | (uint8_t)bytes[i + 2];
        out += {A[v >> 18], A[v >> 12 & 63], A[v >> 6 & 63], A[v & 63]};
    }
    if (bytes.size() - i == 1) {
        // A single byte left over gives two characters and two pads: 0xFF becomes "/w==".
        uint32_t v = (uint8_t)bytes[i] << 16;
        out += {A[v >> 18], A[v >> 12 & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        uint32_t v = (uint8_t)bytes[i] << 16 | (uint8_t)bytes[i + 1] << 8;
        out += {A[v >> 18], A[v >> 12 & 63], A[v >> 6 & 63], '='};
    }
    return out;
}

std::string jpeg_bytes(int n, int seed)
{
    std::string b = "\xFF\xD8\xFF\xE0";
    // The bytes depend only on position and seed, so a test can build the same photo again to
    // compare; with seed 1 the head is followed by 11, then 48.
    for (int i = 0; (int)b.size() < n; i++)
        b += (char)((i * 37 + seed * 11) & 0xFF);
    return b;
}

// A PHOTO property of vCard 2.1: the first line after the prefix, then
// folded lines of 64 characters, then an empty line.
std::string photo_property(const std::string &bytes, const char *prefix = "PHOTO;ENCODING=BASE64;JPEG:")
{
    std::string b = base64(bytes);
    std::string out = prefix + b.substr(0, 40) + "\r\n";
    // 120 bytes encode to 160 characters, which make a first line of 40 and folded lines of 64 and
    // 56.
    for (size_t at = 40; at < b.size(); at += 64)
        out += " " + b.substr(at, 64) + "\r\n";
    return out + "\r\n";
}

class VcardDecode : public ::testing::Test {
protected:
    PbapTestEnv env;
    LogCapture log;

    void SetUp() override
    {
        env.open();
        vcard_reset();
        PbapDownLoadType = DOWN_PHONE;
        g_pbapEntryCount = 0;
        photoFlag = 0;
    }
    void TearDown() override
    {
        vcard_reset();
        PbapDownLoadType = DOWN_IDLE;
        photoFlag = 0;
        env.close();
    }

    void feed(const std::string &text, size_t part = 0)
    {
        if (part == 0)
            part = text.size();
        for (size_t at = 0; at < text.size(); at += part) {
            // Each part is a copy of its own, so the decoder is given nothing of the text that
            // follows.
            std::string p = text.substr(at, part);
            handle_data((const uint8_t *)p.data(), (int)p.size());
        }
    }
    std::string photo(const std::string &number) { return read_file(env.root.at("/data/hux/" + number + ".JPEG")); }
};

TEST(VcardCheckName, FirstSignificantCharacterDecides)
{
    // Wants 1 where the first character that counts is Chinese, raw or as =XX escapes. C3 A9 is a
    // valid UTF-8 pair for a Latin letter and gives 0; in C4 E3 the second byte cannot continue a
    // UTF-8 sequence, so the pair is taken as GBK and gives 1.
    struct Case {
        const char *text;
        int want;
    } cases[] = {
        {"", 0},
        {"Doe", 0},
        {"\"Doe\"", 0},
        {"\xE5\xBC\xA0", 1},          // UTF-8 CJK
        {"\xC3\xA9", 0},              // UTF-8 Latin
        {"\xC4\xE3", 1},              // GBK
        {";;\xE5\xBC\xA0", 1},
        {"=E5=BC=A0", 1},
        {"=4A=6F", 0},
        {"=C3=A9", 0},
        {"=00\xE5\xBC\xA0", 1},       // a zero escape is passed over
        {"=8", 0},                    // escape cut by the text's end
        {"=", 0},
        {"\\", 0},                    // backslash at the text's end
        {"\\;\xE5\xBC\xA0", 1},
        {"\xF0\x9F\x98\x80", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(check_name(c.text), c.want) << c.text;
}

TEST_F(VcardDecode, NameLines)
{
    // A plain name puts the family name last, and empty pieces still leave their blanks, hence
    // three between John and Doe. Chinese names keep the family name first, with no blank. In "=4
    // 1B" the blank is skipped, so 41 gives A and B follows.
    struct Case {
        const char *line;
        std::string name;
    } cases[] = {
        {"N:Doe;John;;;", "John   Doe"},
        {"N:Last;First;Middle", "First Middle Last"},
        {"N;CHARSET=UTF-8:\xE5\xBC\xA0;\xE4\xB8\x89;;;", "\xE5\xBC\xA0\xE4\xB8\x89"},
        {"N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=4A=6F=68=6E", "John"},
        {"N;ENCODING=QUOTED-PRINTABLE:A;B;C", "A C B"},
        {"N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=E5=BC=A0;=E4=B8=89;;;", "\xE5\xBC\xA0\xE4\xB8\x89"},
        {"N:Doe\\;Jr;John", "John Doe;Jr"},
        {"N:Ann", "Ann"},
        {"N:A=4", "A"},                    // escape cut by the end of the value
        {"N:AB\\", "AB"},                  // backslash at the end of the value
        {"N:=4 1B", "AB"},                 // other characters inside an escape are passed over
        {"N:", ""},
    };
    for (const Case &c : cases) {
        // The card is left without its END line and the name is read while it is still open. The
        // last row wants an empty name right after one that gave AB, so nothing of an earlier card
        // may remain.
        feed(std::string("BEGIN:VCARD\r\n") + c.line + "\r\n");
        EXPECT_EQ(vcard_name(), c.name) << c.line;
    }
    feed("BEGIN:VCARD\r\nN:" + std::string(100, 'x') + "\r\n");
    // Names are cut to 64 characters.
    EXPECT_EQ(vcard_name(), std::string(64, 'x'));
}

TEST_F(VcardDecode, BadNameHeadChangesNothing)
{
    // NOTE begins with N but is no name property; it is logged and must leave Ann in place.
    feed("BEGIN:VCARD\r\nN:Ann\r\nNOTE:hello\r\n");
    EXPECT_TRUE(LogCapture::contains("error: name bad head"));
    EXPECT_STREQ(vcard_name(), "Ann");
}

TEST_F(VcardDecode, AppleNameComesFromFn)
{
    const std::string card = vcard("FN:Joe\r\nN:Ann;Jo\r\nTEL:1\r\n");
    g_phonetype = PHONE_TYPE_APPLE;
    // The same card is fed twice: for an Apple phone FN gives Joe and the later N line must not
    // replace it, otherwise N gives "Jo Ann".
    feed(card);
    g_phonetype = 0;
    feed(card);
    EXPECT_EQ(env.lines(), (std::vector<std::string>{"PBJoe|1", "PBJo Ann|1"}));
}

TEST_F(VcardDecode, EntriesPerDownloadType)
{
    // typeAfter matters for the combined log: its date line tells the kind of call, so a MISSED
    // card moves DOWN_COMBINED to DOWN_MISSED and sets the prefix PG6. A book gives one line per
    // number, a call without a name shows its number instead, and a card without a number gives no
    // line.
    struct Case {
        const char *what;
        int type;
        std::string text;
        std::vector<std::string> lines;
        int typeAfter;
    } cases[] = {
        {"three numbers", DOWN_PHONE, vcard("N:Doe;Ann\r\nTEL;CELL:1\r\nTEL;HOME:2\r\nTEL:3\r\n"),
         {"PBAnn Doe|1", "PBAnn Doe|2", "PBAnn Doe|3"}, DOWN_PHONE},
        {"blanks and dashes", DOWN_SIM, vcard("N:Ann\r\nTEL;CELL:+6 70-2\r\n"), {"PBAnn|+6702"}, DOWN_SIM},
        {"no number", DOWN_PHONE, vcard("N:Ann\r\n"), {}, DOWN_PHONE},
        {"missed call", DOWN_COMBINED,
         vcard("N:Ann\r\nTEL:555\r\nX-IRMC-CALL-DATETIME;MISSED:20240102T030405Z\r\n"),
         {"PG6Ann|555|20240102T030405"}, DOWN_MISSED},
        {"received call", DOWN_COMBINED,
         vcard("N:Ann\r\nTEL:555\r\nX-IRMC-CALL-DATETIME;TYPE=RECEIVED:20240102T030405z\r\n"),
         {"PG5Ann|555|20240102T030405"}, DOWN_INCOMING},
        {"dialled call", DOWN_OUTGOING, vcard("TEL:555\r\nX-IRMC-CALL-DATETIME;DIALED:20240102T03\r\n"),
         {"PG4555|555|20240102T03"}, DOWN_OUTGOING},
        {"call without date", DOWN_OUTGOING, vcard("N:Ann\r\nTEL:555\r\n"), {"PG4Ann|555|"}, DOWN_OUTGOING},
        {"call without number", DOWN_MISSED, vcard("N:Ann\r\nX-IRMC-CALL-DATETIME;MISSED:2024Z\r\n"), {},
         DOWN_MISSED},
    };
    for (const Case &c : cases) {
        PbapDownLoadType = c.type;
        feed(c.text);
        EXPECT_EQ(env.lines(), c.lines) << c.what;
        EXPECT_EQ(PbapDownLoadType.load(), c.typeAfter) << c.what;
    }
}

TEST_F(VcardDecode, CountsEveryVcard)
{
    // The third card has no number and so no entry, yet it counts.
    feed(vcard("TEL:1\r\n") + vcard("TEL:2\r\n") + vcard(""));
    EXPECT_EQ(g_pbapEntryCount.load(), 3);
}

// Soft line breaks are taken within a part only, so the fixture has none.
TEST_F(VcardDecode, SplitAtEveryByteGivesTheSameEntriesAndPhoto)
{
    photoFlag = 1;
    const std::string jpeg = jpeg_bytes(200, 1);
    // The cards mix line ends on purpose: CRLF in the first two, a bare LF and a bare CR in the
    // third.
    const std::string book = vcard("N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=E5=BC=A0;=E4=B8=89\r\nTEL:11\r\n") +
                             vcard("N:Doe;John;;;\r\nTEL;CELL:+49 555-1\r\n" + photo_property(jpeg)) +
                             vcard("N:Ann\nTEL:33\r");
    feed(book);
    const std::vector<std::string> whole = env.lines();
    // The unsplit result is checked against literal values first, since every split below is
    // compared with it.
    ASSERT_EQ(whole, (std::vector<std::string>{"PB\xE5\xBC\xA0\xE4\xB8\x89|11", "PBJohn   Doe|+495551", "PBAnn|33"}));
    ASSERT_EQ(photo("+495551"), jpeg);
    for (size_t cut = 1; cut < book.size(); cut++) {
        vcard_reset();
        // Without this a photo left by the cut before would pass for the one this cut should
        // write.
        unlink(env.root.at("/data/hux/+495551.JPEG").c_str());
        handle_data((const uint8_t *)book.data(), (int)cut);
        handle_data((const uint8_t *)book.data() + cut, (int)(book.size() - cut));
        ASSERT_EQ(env.lines(), whole) << "cut at " << cut;
        ASSERT_EQ(photo("+495551"), jpeg) << "cut at " << cut;
    }
    vcard_reset();
    feed(book, 1);
    EXPECT_EQ(env.lines(), whole);
    EXPECT_EQ(photo("+495551"), jpeg);
}

TEST_F(VcardDecode, SoftLineBreakJoinsWithinAPart)
{
    feed(vcard("N;ENCODING=QUOTED-PRINTABLE:=4A=6F=\r\n=68=6E\r\nTEL:1\r\n"));
    EXPECT_EQ(env.lines(), (std::vector<std::string>{"PBJohn|1"}));
}

TEST_F(VcardDecode, CrEndingOnePartAndLfStartingTheNext)
{
    // The CR already ends the line, so the LF that opens the next part must neither repeat entry 5
    // nor spoil TEL:6.
    feed("BEGIN:VCARD\r\nN:Ann\r\nTEL:5\r");
    feed("\nTEL:6\r\n");
    EXPECT_EQ(env.lines(), (std::vector<std::string>{"PBAnn|5", "PBAnn|6"}));
}

// The 3000-byte line is handled once with its first 2048 bytes; its tail,
// which would read as a TEL line, is skipped, in whichever part it comes.
TEST_F(VcardDecode, OverLongLineIsCutAndItsRestSkipped)
{
    // 4 + 2044 characters fill the 2048 that are kept; "TEL:99" then begins exactly where the cut
    // falls, and 6 + 946 more make 3000.
    std::string longLine = "TEL:" + std::string(2044, '1') + "TEL:99" + std::string(946, 'x');
    ASSERT_EQ(longLine.size(), 3000u);
    const std::string text = "BEGIN:VCARD\r\nN:Ann\r\n" + longLine + "\r\nTEL:22\r\nEND:VCARD\r\n";
    // With the whole text the cut and the skipped tail share one part; at 1000, 7 and 1 bytes the
    // skipping must carry on across parts, still with a single log line.
    for (size_t part : {text.size(), (size_t)1000, (size_t)7, (size_t)1}) {
        LogCapture::clear();
        vcard_reset();
        feed(text, part);
        EXPECT_EQ(env.lines(), (std::vector<std::string>{"PBAnn|" + std::string(64, '1'), "PBAnn|22"}))
            << "parts of " << part;
        EXPECT_EQ(LogCapture::count("pbap_len >= MAX_LINE_LEN"), 1) << "parts of " << part;
    }
}

TEST_F(VcardDecode, PhotoIsTheDecodedBase64)
{
    photoFlag = 1;
    const std::string jpeg = jpeg_bytes(1000, 2);
    feed(vcard("N:Ann\r\nTEL:5551234\r\n" + photo_property(jpeg)) +
         vcard("N:Bo\r\nTEL:777\r\n" + photo_property(jpeg_bytes(301, 3),
                                                      "PHOTO;CHARSET=UTF-8;ENCODING=BASE64;TYPE=JPEG:")));
    EXPECT_EQ(photo("5551234"), jpeg);
    EXPECT_EQ(photo("777"), jpeg_bytes(301, 3));
    struct stat st;
    ASSERT_EQ(stat(env.root.at("/data/hux/5551234.JPEG").c_str(), &st), 0);
    // The full 0666 is wanted; under a umask of 022 a plain create would leave 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(env.lines(), (std::vector<std::string>{"PBAnn|5551234", "PBBo|777"}));
}

TEST_F(VcardDecode, PhotoFlagOffWritesNoPhoto)
{
    feed(vcard("TEL:5551234\r\n" + photo_property(jpeg_bytes(100, 1))));
    EXPECT_EQ(env.lines(), (std::vector<std::string>{"PB|5551234"}));
    EXPECT_NE(access(env.root.at("/data/hux/5551234.JPEG").c_str(), F_OK), 0);
}

// Numbers that would name a file elsewhere, or cut ".JPEG" off the path,
// give no photo file; their base64 lines then match nothing and the next
// vCard is read as usual.
TEST_F(VcardDecode, PhotoOnlyForANumberThatNamesAFileInThePhotoFolder)
{
    photoFlag = 1;
    mkdir(env.root.at("/data/x").c_str(), 0755);
    const std::string jpeg = jpeg_bytes(120, 4);
    const std::string sixty(60, '5');
    // 10 + 48 + 5 characters and the terminating zero make exactly 64, so this is the longest
    // number that still gets a photo.
    const std::string fortyEight(48, '6');   // "/data/hux/" + 48 + ".JPEG" fills the 64 bytes
    // The last literal is written in two pieces because "\x012" would be read as one escape.
    const char *refused[] = {"../../x", "../x", "a/b", ".hidden", "..", ("1\x01" "2")};
    for (const char *number : refused) {
        feed(vcard(std::string("TEL:") + number + "\r\n" + photo_property(jpeg)) + vcard("N:Next\r\nTEL:9\r\n"));
        std::vector<std::string> got = env.lines();
        // A refused number loses only its photo: its entry line is still written, followed by that
        // of the next card.
        ASSERT_EQ(got.size(), 2u) << number;
        EXPECT_EQ(got[1], "PBNext|9") << number;
    }
    feed(vcard("TEL:" + sixty + "\r\n" + photo_property(jpeg)) + vcard("N:Next\r\nTEL:9\r\n"));
    EXPECT_EQ(env.lines().back(), "PBNext|9");
    feed(vcard("TEL:" + fortyEight + "\r\n" + photo_property(jpeg)));
    EXPECT_EQ(photo(fortyEight), jpeg);
    env.lines();
    std::vector<std::string> stray;
    for (const std::string &f : env.strayFiles())
        if (f != "/data/hux/bt_conf.ini")
            stray.push_back(f);
    EXPECT_EQ(stray, std::vector<std::string>{});
    // strayFiles passes over the photo folder itself, so a file whose name lost its ".JPEG" has to
    // be looked for by name.
    EXPECT_NE(access(env.root.at("/data/hux/" + sixty).c_str(), F_OK), 0);
    EXPECT_NE(access(env.root.at("/data/hux/" + sixty.substr(0, 49)).c_str(), F_OK), 0);
}

TEST_F(VcardDecode, PhotoPathThatIsALinkIsNotFollowed)
{
    photoFlag = 1;
    std::ofstream(env.root.at("/outside")) << "keep";
    // The photo path already exists as a link to a file outside the folder; opening it in the
    // ordinary way would overwrite "keep".
    ASSERT_EQ(symlink(env.root.at("/outside").c_str(), env.root.at("/data/hux/555.JPEG").c_str()), 0);
    feed(vcard("TEL:555\r\n" + photo_property(jpeg_bytes(100, 5))) + vcard("N:Next\r\nTEL:9\r\n"));
    EXPECT_EQ(read_file(env.root.at("/outside")), "keep");
    EXPECT_EQ(env.lines().back(), "PBNext|9");
}

// A photo that an object's end or a download's end cuts off is closed and
// dropped; the next object's or download's first vCard counts.
TEST_F(VcardDecode, PhotoCutOffLeavesNothingForTheNext)
{
    photoFlag = 1;
    const int fds = open_fd_count();
    // 900 characters end well inside the base64 text, which is 4000 characters long, so the photo
    // is still open when the feed stops.
    const std::string cut = "BEGIN:VCARD\r\nN:Ann\r\nTEL:123\r\n" + photo_property(jpeg_bytes(3000, 6)).substr(0, 900);
    void (*const ends[])() = {vcard_end_object, vcard_reset};
    for (auto end : ends) {
        g_pbapEntryCount = 0;
        feed(cut);
        // One descriptor more: the photo file stays open between parts until one of the two ends
        // closes it.
        EXPECT_EQ(open_fd_count(), fds + 1);
        end();
        EXPECT_EQ(open_fd_count(), fds);
        feed(vcard("N:Bo\r\nTEL:7\r\n"));
        // The cut card and the next one make 2; had the photo swallowed the next BEGIN:VCARD line,
        // the count would stay at 1.
        EXPECT_EQ(g_pbapEntryCount.load(), 2);
        EXPECT_EQ(env.lines(), (std::vector<std::string>{"PBAnn|123", "PBBo|7"}));
    }
    EXPECT_TRUE(LogCapture::contains("cut off"));
}

TEST_F(VcardDecode, EndOfObjectStartsANewLine)
{
    feed("BEGIN:VCARD\r\nN:Ann\r\nTE");
    // Drops the unfinished "TE", which would otherwise turn the next line into "TETEL:4". The name
    // stays, so the entry still reads Ann.
    vcard_end_object();
    feed("TEL:4\r\n");
    feed("\r\n" + std::string(2100, 'z'));   // over-long line left open at the object's end
    // The rest of the long line was being skipped; that has to stop here too, or the BEGIN line of
    // the next card would be lost with it.
    vcard_end_object();
    feed(vcard("N:Bo\r\nTEL:5\r\n"));
    EXPECT_EQ(env.lines(), (std::vector<std::string>{"PBAnn|4", "PBBo|5"}));
}

} // namespace
