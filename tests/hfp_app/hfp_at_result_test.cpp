// Result lines from the phone: the tokenizer, the phone-model tables and
// their workarounds, the numbers of +CLIP and +CCWA, the C2C answers, and
// units and call-list texts read only within their own bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/app_addr_words.h"
#include "apps/hfp_handlers.h"
#include "core/indications.h"
#include "hfp_app/hfp_app_rig.h"
#include "hfp_app/hfp_phone.h"

using namespace hfpapp;

namespace {

using Lines = std::vector<std::string>;

TEST(HfpAtResult, Tokens)
{
    // Unrecognised text gives 255, and so does "+CIEV:" without its numbers. An opening
    // parenthesis separates the list form of +CIND (17) from the values form (18), and names that
    // share the start "+CSR" must still give different codes. In "+CIEV: 300,7" the first number
    // is kept as a byte: 300 - 256 = 44.
    struct Case {
        const char *text;
        int code;
        int first, second; // -1: not read
    } const cases[] = {
        {"OK\r\n", 50, -1, -1},        {" ok\r\n", 50, -1, -1},        {"\r\nERROR\r\n", 51, -1, -1},
        {"RING", 52, -1, -1},          {"+ CGMI: x", 55, -1, -1},      {"+CGMM: y", 57, -1, -1},
        {"+CIEV: 2,1", 16, 2, 1},      {"+CIEV: 300,7", 16, 44, 7},    {"+CIEV:", 255, -1, -1},
        {"+CIND: (\"call\"", 17, -1, -1}, {"+CIND: 1,0", 18, 1, 0},   {"+CLIP: \"1\"", 21, -1, -1},
        {"+CSR: 1", 81, -1, -1},       {"+CSRSMS: 1", 90, -1, -1},     {"+CSRBATT?", 94, -1, -1},
        {"+CSRFN: (6,2)", 95, -1, -1}, {"+BRSF: 871", 4, -1, -1},      {"hello", 255, -1, -1},
        {"", 255, -1, -1},
    };
    for (const Case &c : cases) {
        // 0xEE is not an expected value in any row, so a number the tokenizer failed to store
        // shows up as a mismatch.
        uint8_t a = 0xEE, b = 0xEE;
        const char *pos = nullptr;
        int count = 0;
        EXPECT_EQ(HfGetAtToken(c.text, &pos, &a, &b, &count), c.code) << c.text;
        if (c.first >= 0) {
            EXPECT_EQ(a, c.first) << c.text;
            EXPECT_EQ(b, c.second) << c.text;
        }
    }
}

TEST(HfpAtResult, NumbersOfOneToThreeDigitsWrapAsAByte)
{
    // At most three digits are taken: "1234" gives 123 and leaves the 4, while "300" wraps to 44.
    // With no leading digit, as in "x1", the result is 0 and the value keeps its preset 0.
    struct Case {
        const char *text;
        int digits;
        uint8_t value;
    } const cases[] = {{"7", 1, 7}, {"255", 3, 255}, {"300", 3, 44}, {"1234", 3, 123}, {"x1", 0, 0}};
    for (const Case &c : cases) {
        const char *p = c.text;
        uint8_t v = 0;
        int count = 0;
        EXPECT_EQ(HfGetAtNumber(&p, &v, &count), c.digits) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(count, c.digits) << c.text;
    }
}

TEST(HfpAtResult, PhoneModels)
{
    // The maker must match as a whole, since "Samsung X" gives 0, but quotes and case do not
    // matter. Some models count only under their own maker: GT-I9000 gives 101 after SAMSUNG but 3
    // after HTC. Others decide the code whatever the maker, as GT-I5508 after HTC gives 1 and
    // SM-G9350 after an unlisted maker gives 106. A model not known for the maker leaves the
    // maker's code, as XT999 keeps motorola's 8.
    struct Case {
        const char *cgmi;
        const char *cgmm;
        int code;
    } const cases[] = {
        {"+CGMI: Samsung X", nullptr, 0},
        {"+CGMI: \"Samsung\"", nullptr, 1},
        {"+CGMI: SAMSUNG", "+CGMM: GT-I9000", 101},
        {"+CGMI: HTC", "+CGMM: GT-I9000", 3},
        {"+CGMI: HTC", "+CGMM: GT-I5508", 1},
        {"+CGMI: Xiaomi", "+CGMM: 2013023", 901},
        {"+CGMI: Apple Inc.", nullptr, 16},
        {"+CGMI: HUAWEI", "+CGMM: C8500", 1304},
        {"+CGMI: motorola", nullptr, 8},
        {"+CGMI: motorola", "+CGMM: ME525+", 803},
        {"+CGMI: motorola", "+CGMM: XT999", 8},
        {"+CGMI: motorola", "+CGMM: Lenovo A789", 8},
        {"+CGMI: lenovo", "+CGMM: Lenovo A628t", 203},
        {"+CGMI: Other", "+CGMM: SM-G9350", 106},
    };
    for (const Case &c : cases) {
        // A new Rig for each row sets g_phonetype back to 0, so one row's code cannot satisfy the
        // next.
        Rig rig;
        ready(rig);
        rig.atInd((std::string("\r\n") + c.cgmi + "\r\n").c_str());
        if (c.cgmm)
            rig.atInd((std::string("\r\n") + c.cgmm + "\r\n").c_str());
        EXPECT_EQ(g_phonetype, c.code) << c.cgmi << " / " << (c.cgmm ? c.cgmm : "");
    }
}

TEST(HfpAtResult, LowerCaseOkWithALeadingBlankMovesTheSenderOn)
{
    Rig rig;
    rig.connected();
    // connected() leaves a command waiting for its answer, so the next command going out shows
    // that this text was taken as an OK.
    rig.atInd(" ok\r\n");
    EXPECT_EQ(rig.hf(), Lines{"at AT+CGMM\r"});
}

TEST(HfpAtResult, CodecProposalAnsweredByTheAudioLink)
{
    Rig rig;
    ready(rig);
    // With no audio link the proposed codec 2 is accepted: it is echoed in the answer and stored.
    rig.atInd("\r\n+CSRFN: (6,2)\r\n");
    EXPECT_EQ(rig.hf(), (Lines{"type 0x11", "at AT+CSRFN=(6,2)\r"}));
    EXPECT_EQ(rig.inst()->c2cAudioCodec, 2);
    // Completes the AT+CSRFN answer before the next proposal arrives.
    rig.atInd("\r\nOK\r\n");
    audio(rig, true);
    // With audio up, codec 3 is refused by answering 0, and the stored codec stays 2.
    rig.atInd("\r\n+CSRFN: (6,3)\r\n");
    EXPECT_EQ(rig.hf(), Lines{"at AT+CSRFN=(6,0)\r"});
    EXPECT_EQ(rig.inst()->c2cAudioCodec, 2);
}

TEST(HfpAtResult, BatteryRequestAndFeatures)
{
    Rig rig;
    ready(rig);
    rig.atInd("\r\n+CSRBATT?\r\n");
    EXPECT_EQ(rig.hf(), Lines{"at AT+CSRBATT=5\r"});
    rig.atInd("\r\n+BRSF: 871\r\n");
    // 871 does not fit in a byte, so this also shows that the features are not read through the
    // byte-wide number reader.
    EXPECT_EQ(rig.inst()->agFeatures, 871u);
}

TEST(HfpAtResult, ClipWithoutAUsableNumberIsUnknown)
{
    // Three ways to have no usable number: empty quotes, quotes without digits, and no argument at
    // all.
    const char *const units[] = {"\r\n+CLIP: \"\",128\r\n", "\r\n+CLIP: \"abc\",129\r\n", "\r\n+CLIP:\r\n"};
    for (const char *u : units) {
        Rig rig;
        ready(rig);
        ciev(rig, "callsetup", 1);
        rig.atInd(u);
        EXPECT_EQ(rig.cmdLines(), Rig::lines({"MF10", "MG5", "IDunknown"})) << u;
        // The unknown caller is not final: a later unit with a number repeats the whole
        // announcement, MF10 and MG5 included.
        rig.atInd("\r\n+CLIP: \"5551234\",129\r\n");
        EXPECT_EQ(rig.cmdLines(), Rig::lines({"MF10", "MG5", "ID5551234"})) << "the number still comes";
    }
}

TEST(HfpAtResult, AppleOkToTheSecondCallsQueryEndsTheCall)
{
    Rig rig;
    ready(rig);
    talkingCall(rig);
    // Set directly instead of through a +CGMI answer; the next Rig's constructor clears it.
    g_phonetype = PHONE_TYPE_APPLE;
    ciev(rig, "callheld", 1);
    // The held call triggers an AT+CLCC query, which goes out within this second.
    rig.advanceMs(1000);
    EXPECT_EQ(rig.hf(), Lines{"at AT+CLCC\r"});
    // The OK arrives with no list entry before it. For this phone type that means no call is left,
    // so the call is closed and the state returns to idle.
    rig.atInd("\r\nOK\r\n");
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"IM5551234", "MF10", "MG3", "IF"}));
    EXPECT_EQ(getHfpTalking_state(), HF_CALLSTATUS_IDLE);
}

TEST(HfpAtResult, OtherPhonesOkToTheQueryKeepsTheCall)
{
    Rig rig;
    ready(rig);
    talkingCall(rig);
    ciev(rig, "callheld", 1);
    rig.advanceMs(1000);
    // Discards the AT+CLCC query, which the previous test already checks. Without the Apple code,
    // the same empty answer must print nothing and leave the call talking.
    rig.hf();
    rig.atInd("\r\nOK\r\n");
    EXPECT_EQ(rig.cmdLines(), "");
    EXPECT_EQ(getHfpTalking_state(), HF_CALLSTATUS_TALKING);
}

TEST(HfpAtResult, AppleAnswerAfterACallSentTheConnectedLinesSendsTheAppleUuids)
{
    Rig rig;
    // Connects by hand because connected() would let the 200 ms report go out first. Here the call
    // has to be what announces the connection.
    hfp_connect(PHONE.lap, addr_uapnap_word(&PHONE), 1);
    rig.connectInd(HF_CONNECT_OK);
    ciev(rig, "call", 1); // the call's lines announce the connection
    // Drops the lines sent with that announcement, so only what the maker's answer adds is
    // compared below.
    rig.secondLines();
    rig.atInd("\r\n+CGMI: \"Apple Inc.\"\r\n");
    EXPECT_EQ(rig.secondLines(),
              Rig::lines({"US", "UU0000113200001000800000805F9B34FB", "UU0000111600001000800000805F9B34FB",
                          "UU020303021D19415F86F222A2106A0A77", "UU00000000DECAFADEDECADEAFDECACAFE",
                          "UU0000110E00001000800000805F9B34FB", "UU0000110F00001000800000805F9B34FB",
                          "UU0000110C00001000800000805F9B34FB", "UU0000110A00001000800000805F9B34FB",
                          "UU0000112F00001000800000805F9B34FB", "UU0000111F00001000800000805F9B34FB",
                          "UU0000120300001000800000805F9B34FB", "UU0000100000001000800000805F9B34FB", "UE"}));
    rig.atInd("\r\n+CGMI: \"Apple Inc.\"\r\n");
    EXPECT_EQ(rig.secondLines(), "") << "sent once";
}

// ---- bounds -----------------------------------------------------------------

TEST(HfpAtResult, UnitsAreReadWithinTheirLength)
{
    Rig rig;
    ready(rig);
    ciev(rig, "callsetup", 1);
    const char clip[] = "+CLIP: \"5551234\",129"; // no NUL, no CR LF
    // The length leaves out the array's own NUL, so the number has to be found with nothing
    // marking the end of the unit.
    unitBytes(rig, clip, (uint16_t)(sizeof clip - 1));
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MF10", "MG5", "ID5551234"}));
    // Eight bytes are passed: OK, a NUL and ERROR. The escape stops at \0 because E is not an
    // octal digit.
    const char two[] = "OK\0ERROR";
    // Puts a command in flight for the OK to answer; otherwise a count of 0 would prove nothing.
    cind_sender();
    rig.hf();
    unitBytes(rig, two, (uint16_t)(sizeof two - 1));
    EXPECT_EQ(at_sender_outstanding(), 0) << "the unit ends at its NUL";
}

TEST(HfpAtResult, OtherNumberKeepsAtMost50Characters)
{
    const std::string longNumber(100, '7');
    const std::string cut(50, '7');
    {
        Rig rig;
        ready(rig);
        talkingCall(rig);
        rig.atInd(("\r\n+CCWA: \"" + longNumber + "\",129,1\r\n").c_str());
        // The waiting number from +CCWA is reported only after a delay, while the call-list entry
        // in the second block is reported at once.
        rig.advanceMs(1000);
        EXPECT_EQ(rig.cmdLines(), Rig::lines({"IE" + cut}));
        EXPECT_EQ(rig.inst()->otherNumberLen, 50);
    }
    {
        Rig rig;
        ready(rig);
        talkingCall(rig);
        // The number reaches the same 50-character limit by the other route, a call-list entry
        // with 127 digits.
        clcc(rig, 2, 5, ("\"" + std::string(127, '8') + "\"").c_str());
        EXPECT_EQ(rig.cmdLines(), Rig::lines({"IE" + std::string(50, '8')}));
        EXPECT_EQ(rig.inst()->otherNumberLen, 50);
    }
}

TEST(HfpAtResult, HeldEntryExchangesNumbersWithinTheSmallerBuffer)
{
    Rig rig;
    ready(rig);
    talkingCall(rig, "5551234");
    // From here callNumber is 5551234 and otherNumber is 5559876.
    rig.atInd("\r\n+CCWA: \"5559876\",129,1\r\n");
    rig.advanceMs(1000);
    // Clears the waiting call's line, so the final check sees only what the exchange prints.
    rig.cmdLines();
    hfp_HoldCurAcceptWait();
    ciev(rig, "callheld", 1);
    rig.hf();
    const std::string held(127, '9');
    // The held entry makes the two numbers change places: 5559876 moves to callNumber and is
    // reported with IM, and the entry's own number goes to otherNumber, cut from 127 to 50
    // characters. Using nines instead of 5551234 shows that the number comes from the entry.
    clcc(rig, 1, 1, ("\"" + held + "\"").c_str());
    EXPECT_EQ(std::string(rig.inst()->otherNumber), std::string(50, '9'));
    EXPECT_EQ(rig.inst()->otherNumberLen, 50);
    EXPECT_EQ(std::string(rig.inst()->callNumber), "5559876");
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"IM5559876"}));
}

TEST(HfpAtResult, CallListTextsAreReadWithinTheirLengths)
{
    Rig rig;
    ready(rig);
    ciev(rig, "callsetup", 1);
    // A number with no closing quote and no NUL, and a type text of one
    // byte: both are read only within their lengths.
    auto *m = primNew<HfClccInd>(HF_CLCC_IND);
    m->index = 1;
    m->status = 4;
    const char num[] = "\"5551234";
    // Allocated at exactly 8 bytes, the opening quote and seven digits, so reading one byte
    // further would leave the block.
    m->number = static_cast<char *>(sched_alloc(sizeof num - 1));
    memcpy(m->number, num, sizeof num - 1);
    m->numberLength = sizeof num - 1;
    m->typeText = static_cast<char *>(sched_alloc(1));
    m->typeText[0] = '9';
    m->typeLength = 1;
    post(rig, m);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MF10", "MG5", "ID5551234"}));
}

} // namespace
