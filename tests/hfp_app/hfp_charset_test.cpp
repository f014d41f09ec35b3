// The AT character set agreed at connect: the phone's list, the preference,
// the first "OK" or "ERROR" deciding a selection, the 10 s command timer,
// the Motorola phones' UCS2-hex form after a pause, and the download's end
// marker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/app_addr_words.h"
#include "apps/hfp_charset.h"
#include "core/indications.h"
#include "hfp_app/hfp_app_rig.h"

using hfpapp::PHONE;
using hfpapp::Rig;

namespace {

// The phone answers what the application asked at connect up to its
// character-set query: AT+CGMI, AT+CGMM and AT+NREC=0 end with "OK".
void answer_to_the_query(Rig &rig)
{
    // Afterwards AT+CSCS=? is the outstanding command and AT+CLIP=1 still waits behind it.
    for (int i = 0; i < 3; i++)
        rig.atInd("OK");
}

// Every command still queued, each answered "OK" in turn.
std::vector<std::string> drain(Rig &rig)
{
    std::vector<std::string> sent;
    // Twelve rounds are an upper bound, not a count of commands. Each round reads before it
    // answers, so a command released by the twelfth answer would not be collected.
    for (int i = 0; i < 12; i++) {
        for (const std::string &h : rig.hf())
            sent.push_back(h);
        rig.atInd("OK");
    }
    return sent;
}

int count(const std::vector<std::string> &v, const std::string &s)
{
    int n = 0;
    // The comparison adds 1 for each equal line, so the result also reveals a command sent twice.
    for (const std::string &x : v)
        n += x == s;
    return n;
}

// A case holds the phone's list and the state after the next "OK". In `cmdAfterOk`, a set's
// constant plus one marks its selection as still outstanding and CMD_IDLE marks it as decided.
struct ListCase {
    const char *list;
    int phonetype;
    const char *selection;   // null: none
    int decodeAfterOk;
    int cmdAfterOk;
};

// The rows show the preference: UTF-8 before UCS2, UCS2 before GSM, PCCP437 before ASCII. Phone
// type 803 gets UTF-8 although its list has only GSM. A list without a usable set selects nothing
// and leaves the query state standing. Only the UCS2 row keeps its command type after "OK".
const ListCase kLists[] = {
    {"+CSCS: (\"IRA\",\"GSM\",\"UCS2\")", 0, "at AT+CSCS=\"UCS2\"\r", PB_CHARSET_UCS2, PB_CHARSET_UCS2 + 1},
    {"+CSCS: (\"GSM\",\"UCS2\",\"UTF-8\",\"IRA\")", 0, "at AT+CSCS=\"UTF-8\"\r", PB_CHARSET_UTF8, CMD_IDLE},
    {"+CSCS: (\"GSM\")", 803, "at AT+CSCS=\"UTF-8\"\r", PB_CHARSET_UTF8, CMD_IDLE},
    {"+CSCS: (\"IRA\",\"GSM\")", 0, "at AT+CSCS=\"GSM\"\r", PB_CHARSET_GSM, CMD_IDLE},
    {"+CSCS: (\"IRA\",\"PCCP437\",\"ASCII\")", 0, "at AT+CSCS=\"PCCP437\"\r", PB_CHARSET_PCCP437, CMD_IDLE},
    {"+CSCS: (\"IRA\",\"ASCII\")", 0, "at AT+CSCS=\"ASCII\"\r", PB_CHARSET_ASCII, CMD_IDLE},
    {"+CSCS: (\"IRA\",\"HEX\")", 0, nullptr, PB_CHARSET_NONE, CMD_PHONEBOOK_CSCS_SET_QUERY},
    // "UTF-8" only as the start of a longer name is no token.
    {"+CSCS: (\"UTF-8X\",\"GSM\")", 0, "at AT+CSCS=\"GSM\"\r", PB_CHARSET_GSM, CMD_IDLE},
};

TEST(HfpCharset, ListedSetsGiveTheSelectionAndTheNextOkDecidesIt)
{
    for (const ListCase &c : kLists) {
        SCOPED_TRACE(c.list);
        Rig rig;
        rig.connected();
        // The connect itself enters the query state, before the phone has answered anything and
        // before AT+CSCS=? has left.
        EXPECT_EQ(cmd_type.load(), CMD_PHONEBOOK_CSCS_SET_QUERY);
        EXPECT_EQ(pb_dataInfo.decodeTyp.load(), PB_CHARSET_NONE);
        g_phonetype = c.phonetype;
        answer_to_the_query(rig);
        rig.atInd(c.list);
        // The query's own "OK" is the first answer after the selection was queued.
        rig.atInd("OK");
        EXPECT_EQ(pb_dataInfo.decodeTyp.load(), c.decodeAfterOk);
        EXPECT_EQ(cmd_type.load(), c.cmdAfterOk);
        // The selection waits behind AT+CLIP=1, so the set was decided before the selection
        // reached the phone; it is found only while draining.
        std::vector<std::string> sent = drain(rig);
        int selections = 0;
        // Counting by prefix also catches a second selection that names a different set.
        for (const std::string &s : sent)
            selections += s.rfind("at AT+CSCS=\"", 0) == 0;
        EXPECT_EQ(selections, c.selection ? 1 : 0);
        if (c.selection) {
            EXPECT_EQ(count(sent, c.selection), 1);
        }
        // The selection's own answer changes nothing more.
        EXPECT_EQ(pb_dataInfo.decodeTyp.load(), c.decodeAfterOk);
    }
}

TEST(HfpCharset, UcsTwoSelectionStaysOutstandingSoLaterListsAreRefused)
{
    Rig rig;
    rig.connected();
    answer_to_the_query(rig);
    rig.atInd("+CSCS: (\"IRA\",\"GSM\",\"UCS2\")");
    rig.atInd("OK");
    drain(rig);
    // After the UCS2 selection the command type never went back to idle or to the query state, so
    // this list is ignored even though UTF-8 would be preferred.
    rig.atInd("+CSCS: (\"UTF-8\")");
    // Nor does a late "ERROR" undo the set already decided.
    rig.atInd("ERROR");
    EXPECT_EQ(count(drain(rig), "at AT+CSCS=\"UTF-8\"\r"), 0);
    EXPECT_EQ(cmd_type.load(), PB_CHARSET_UCS2 + 1);
    EXPECT_EQ(pb_dataInfo.decodeTyp.load(), PB_CHARSET_UCS2);

    // The next connect starts afresh.
    rig.disconnectInd(0x13);
    // The disconnect and connect pair is the way out of the UCS2 state: the query starts again and
    // UTF-8 can now be chosen.
    rig.connected();
    EXPECT_EQ(cmd_type.load(), CMD_PHONEBOOK_CSCS_SET_QUERY);
    EXPECT_EQ(pb_dataInfo.decodeTyp.load(), PB_CHARSET_NONE);
    answer_to_the_query(rig);
    rig.atInd("+CSCS: (\"UTF-8\")");
    rig.atInd("OK");
    EXPECT_EQ(pb_dataInfo.decodeTyp.load(), PB_CHARSET_UTF8);
}

// The state expected after a refused selection. UCS2 is the exception: it gets no fallback to IRA
// and stays outstanding. With an unknown first set there is nothing to fall back to, so no set
// remains although the command ends.
struct ErrorCase {
    const char *name;
    const char *list;
    int decodeAfter;
    int cmdAfter;
};

// The first quoted set of the list is what a refused selection falls back to.
const ErrorCase kErrors[] = {
    {"GSM refused", "+CSCS: (\"IRA\",\"GSM\")", PB_CHARSET_IRA, CMD_IDLE},
    {"UTF-8 refused", "+CSCS: (\"GSM\",\"UTF-8\")", PB_CHARSET_GSM, CMD_IDLE},
    {"UCS2 refused", "+CSCS: (\"IRA\",\"UCS2\")", PB_CHARSET_NONE, PB_CHARSET_UCS2 + 1},
    {"unknown first set", "+CSCS: (\"HEX\",\"GSM\")", PB_CHARSET_NONE, CMD_IDLE},
};

TEST(HfpCharset, ErrorAfterASelectionFallsBackToTheFirstListedSet)
{
    for (const ErrorCase &c : kErrors) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.connected();
        answer_to_the_query(rig);
        rig.atInd(c.list);
        // This is the first answer after the selection was queued, so it counts as the refusal
        // even though the selection itself has not left yet.
        rig.atInd("ERROR");
        EXPECT_EQ(pb_dataInfo.decodeTyp.load(), c.decodeAfter);
        EXPECT_EQ(cmd_type.load(), c.cmdAfter);
    }
}

TEST(HfpCharset, ErrorWhileTheListIsAskedForKeepsAsking)
{
    Rig rig;
    rig.connected();
    // No selection exists at this point, so the error, which answers AT+CGMI, must not end the
    // wait for the list.
    rig.atInd("ERROR");
    EXPECT_EQ(cmd_type.load(), CMD_PHONEBOOK_CSCS_SET_QUERY);
    EXPECT_EQ(pb_dataInfo.decodeTyp.load(), PB_CHARSET_NONE);
    rig.atInd("+CSCS: (\"GSM\")");
    EXPECT_EQ(cmd_type.load(), PB_CHARSET_GSM + 1);
}

TEST(HfpCharset, NoAnswerWithinTenSecondsLeavesNoSet)
{
    Rig rig;
    rig.connected();
    answer_to_the_query(rig);
    rig.atInd("+CSCS: (\"UTF-8\")");
    EXPECT_EQ(cmd_type.load(), PB_CHARSET_UTF8 + 1);
    // 9999 + 1 = 10000 ms from the moment the list made the selection outstanding.
    rig.advanceMs(9999);
    EXPECT_EQ(cmd_type.load(), PB_CHARSET_UTF8 + 1);
    rig.advanceMs(1);
    EXPECT_EQ(cmd_type.load(), CMD_IDLE);
    EXPECT_EQ(pb_dataInfo.decodeTyp.load(), PB_CHARSET_NONE);
    // An answer after the timeout finds nothing outstanding.
    rig.atInd("OK");
    EXPECT_EQ(pb_dataInfo.decodeTyp.load(), PB_CHARSET_NONE);
}

TEST(HfpCharset, TimerOfAnEarlierConnectDoesNotEndTheNextOnes)
{
    Rig rig;
    rig.connected();
    answer_to_the_query(rig);
    rig.atInd("+CSCS: (\"UTF-8\")");
    // Half of the 10 s have run when the link goes, so the old timer would be due 5 s into the
    // next connection.
    rig.advanceMs(5000);
    rig.disconnectInd(0x13);
    rig.connected();
    // A slow phone still has its list to give when the old timer was due.
    rig.advanceMs(6000);
    // At 6 s the old timer's moment has passed. Had it survived, the command type would now be
    // idle and the list below would select nothing.
    EXPECT_EQ(cmd_type.load(), CMD_PHONEBOOK_CSCS_SET_QUERY);
    answer_to_the_query(rig);
    rig.atInd("+CSCS: (\"GSM\")");
    EXPECT_EQ(cmd_type.load(), PB_CHARSET_GSM + 1);
}

TEST(HfpCharset, MotorolaListInUcsTwoHexGetsUtf8InUcsTwoHexAfterAPause)
{
    Rig rig;
    rig.connected();
    rig.atInd("+CGMI: motorola");
    // The manufacturer's answer alone sets UCS2, before any list has come.
    EXPECT_EQ(pb_dataInfo.decodeTyp.load(), PB_CHARSET_UCS2);
    answer_to_the_query(rig);
    // Sleeps are recorded by the rig, so the list is emptied to leave only the pause caused by the
    // next line.
    Rig::sleeps().clear();
    rig.atInd("+CSCS: (\"0055004300530032\",\"00470053004D\")");
    EXPECT_EQ(Rig::sleeps(), (std::vector<unsigned>{1000}));
    EXPECT_EQ(cmd_type.load(), PB_CHARSET_UTF8 + 1);
    rig.atInd("OK");
    EXPECT_EQ(pb_dataInfo.decodeTyp.load(), PB_CHARSET_UTF8);
    // The name of the set is sent in the form the phone used for its list, four hex digits per
    // character, and it goes out once only.
    EXPECT_EQ(count(drain(rig), "at AT+CSCS=\"005500540046002D0038\"\r"), 1);
}

TEST(HfpCharset, MotorolaListInPlainNamesSelectsNothing)
{
    Rig rig;
    rig.connected();
    rig.atInd("+CGMI: motorola");
    answer_to_the_query(rig);
    Rig::sleeps().clear();
    rig.atInd("+CSCS: (\"UCS2\",\"GSM\")");
    // A plain list causes no pause either, since there is no selection to delay.
    EXPECT_TRUE(Rig::sleeps().empty());
    EXPECT_EQ(cmd_type.load(), CMD_PHONEBOOK_CSCS_SET_QUERY);
    for (const std::string &s : drain(rig))
        EXPECT_NE(s.rfind("at AT+CSCS=\"", 0), 0u) << s;
    // The set that came from the manufacturer's answer survives the ignored list and all the
    // answers given while draining.
    EXPECT_EQ(pb_dataInfo.decodeTyp.load(), PB_CHARSET_UCS2);
}

TEST(HfpCharset, CommandLengthAndConnection)
{
    Rig rig;
    // 254 reports a command given without a connection and 255 one that is too long. The length is
    // judged first: 127 characters give 255 even while disconnected.
    EXPECT_EQ(AT_sendATCmd("AT+CSCS=\"GSM\""), 254);
    EXPECT_EQ(AT_sendATCmd(std::string(127, 'A').c_str()), 255);
    rig.connected();
    EXPECT_EQ(AT_sendATCmd(std::string(127, 'A').c_str()), 255);
    std::string longest(126, 'A');
    // The result counts the carriage return that is added: 126 characters give 127.
    EXPECT_EQ(AT_sendATCmd(longest.c_str()), 127);
    EXPECT_EQ(count(drain(rig), "at " + longest + "\r"), 1);
}

TEST(HfpCharset, EndMarkerSendsPcOnlyWhileADownloadTypeIsSet)
{
    // `typeAfter` matters as much as `pc`: only the exact end marker sets the type back to idle,
    // while index 7 or the marker plus one leaves 2 in place.
    struct Case {
        int type;
        uint32_t index;
        bool pc;
        int typeAfter;
    };
    const Case cases[] = {
        {2, DOVRA_PHONEBOOK_OVER, true, DOWN_IDLE},
        {3, DOVRA_PHONEBOOK_OVER, true, DOWN_IDLE},
        {DOWN_IDLE, DOVRA_PHONEBOOK_OVER, false, DOWN_IDLE},
        {2, DOVRA_PHONEBOOK_OVER + 1, false, 2},
        {2, 7, false, 2},
    };
    // One rig serves all the cases, so each has to set its own type and read its own lines away.
    Rig rig;
    rig.connected();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        pbap_SetDownplace(c.type);
        EXPECT_EQ(send_pbdataToArm(nullptr, c.index), 0);
        EXPECT_EQ(rig.cmdLines(), c.pc ? Rig::lines({"PC"}) : "");
        EXPECT_EQ(pbap_GetDownplace(), c.typeAfter);
    }
    // A connect clears the type.
    pbap_SetDownplace(2);
    rig.disconnectInd(0x13);
    rig.connected();
    EXPECT_EQ(pbap_GetDownplace(), DOWN_IDLE);
}

} // namespace
