// The pair list as bt_conf.ini keeps it: additions, the tenth device, the
// OBD entry, deletions with their bonds and the last address.
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "apps/pair_app.h"
#include "apps/pbap_app.h"
#include "apps/pbap_pairlist.h"
#include "core/config_store.h"
#include "core/indications.h"
#include "core/task_table.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "pbap_app/apps_rig.h"

namespace {

// The last address as stored for an empty list, in groups of four, two and six hex digits.
const char ZERO_LAST[] = "0000:00:000000";

// The same device as phone_text(n) in the grouped form: 1 gives "0011:22:334410". The digit is not
// masked here, so n must stay below 16.
std::string last_of(int n)
{
    char t[32];
    snprintf(t, sizeof t, "0011:22:3344%X0", n);
    return t;
}

// Builds the expected list in the form that pairList() returns, using the names that storePairs()
// writes.
std::vector<std::string> phones(std::initializer_list<int> ns)
{
    std::vector<std::string> out;
    for (int n : ns)
        out.push_back(phone_text(n) + " Phone " + std::to_string(n));
    return out;
}

// Fixture for changes to a list that exists before the tasks start. Tests call the list functions
// directly and then compare the stored entries, the last address and the debond requests.
class PairList : public AppsRig {
protected:
    // The addresses whose bonds were removed since the last look.
    std::vector<std::string> debonded()
    {
        std::vector<std::string> out;
        // Other requests to the security controller are skipped but also used up. The result keeps
        // the sending order.
        for (const auto &m : sent(scQueue)) {
            if (m.type() != SC_DEBOND_REQ)
                continue;
            char t[16];
            addr_to_str(t, &m.as<ScDebondReq>()->addr);
            out.push_back(t);
        }
        return out;
    }

    void startWith(int count)
    {
        storePairs(count);
        start();
        // Drops the start-up requests, so debonded() reports only what the test itself causes.
        sent(scQueue);
    }
};

TEST_F(PairList, AddingAppendsOnceWithTheCount)
{
    startWith(2);
    BdAddr five = phone_addr(5);
    pbap_addPairList(&five, "Phone 5", 0);
    // The address alone identifies a device: the second call neither adds an entry nor changes the
    // name.
    pbap_addPairList(&five, "Phone 5 again", 0);
    EXPECT_EQ(pairList(), phones({0, 1, 5}));
    EXPECT_EQ(pbap_getPairListCount(), 3);
    EXPECT_EQ(curAddrIsPair(&five), 1);
    BdAddr six = phone_addr(6);
    EXPECT_EQ(curAddrIsPair(&six), 0);
}

TEST_F(PairList, NamelessDeviceIsListedByItsAddress)
{
    startWith(0);
    BdAddr five = phone_addr(5);
    pbap_addPairList(&five, "", 0);
    EXPECT_EQ(pairList(), (std::vector<std::string>{phone_text(5) + " " + phone_text(5)}));
}

TEST_F(PairList, AllZeroAddressIsNotListed)
{
    startWith(1);
    // An all-zero address stands for no device, so the one stored entry has to stay alone.
    BdAddr none{};
    pbap_addPairList(&none, "Ghost", 0);
    EXPECT_EQ(pairList(), phones({0}));
}

TEST_F(PairList, TenthDeviceRemovesTheOldestWithItsBond)
{
    // Nine entries fill the list. The addition drops entry 0 with its bond and moves the others
    // down, so the count stays at nine. The last address becomes the new first entry, phone 1, and
    // not the phone just added.
    startWith(9);
    BdAddr nine = phone_addr(9);
    pbap_addPairList(&nine, "Phone 9", 0);
    EXPECT_EQ(pairList(), phones({1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(debonded(), (std::vector<std::string>{phone_text(0)}));
    EXPECT_EQ(lastAddr(), last_of(1));
    EXPECT_EQ(pbap_getPairListCount(), 9);
}

TEST_F(PairList, ObdAdapterReplacesTheListedOneInPlace)
{
    storePairs(3);
    // Turns the middle entry into an adapter. The new one must take over index 1 and leave both
    // neighbours alone; its own name is replaced by the fixed OBDII.
    write_name_addr_to_index(1, phone_text(1).c_str(), "OBDII");
    start();
    sent(scQueue);
    BdAddr seven = phone_addr(7);
    pbap_addPairList(&seven, "Some OBDII", 1);
    EXPECT_EQ(pairList(), (std::vector<std::string>{phone_text(0) + " Phone 0", phone_text(7) + " OBDII",
                                                    phone_text(2) + " Phone 2"}));
    EXPECT_EQ(pbap_getPairListCount(), 3);
    EXPECT_TRUE(debonded().empty()) << "the old adapter's bond is kept";
}

TEST_F(PairList, FirstObdAdapterIsAppendedAsObd)
{
    startWith(1);
    BdAddr seven = phone_addr(7);
    // The final 1 marks the device as an adapter. With no adapter listed yet it is appended, again
    // under the fixed name.
    pbap_addPairList(&seven, "V-LINK 2", 1);
    EXPECT_EQ(pairList(), (std::vector<std::string>{phone_text(0) + " Phone 0", phone_text(7) + " OBDII"}));
}

// Deleting one entry ("AT#DV<n>"): later entries move down, the bond goes,
// the last address follows the new first entry.
TEST_F(PairList, DeletingOne)
{
    // The index counts from zero, so index 2 of two entries is already out of range, as is -1. A
    // refused call returns 0 and writes nothing: the last address stays empty because storePairs()
    // never set it.
    struct Case {
        int count;
        int index;
        int result;
        std::vector<std::string> left;
        std::string last;
    };
    const Case cases[] = {
        {3, 1, 1, phones({0, 2}), last_of(0)},
        {3, 0, 1, phones({1, 2}), last_of(1)},
        {1, 0, 1, {}, ZERO_LAST},
        {2, 2, 0, phones({0, 1}), ""},
        {2, -1, 0, phones({0, 1}), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.index));
        startWith(c.count);
        EXPECT_EQ(pbap_deletePairIndex(c.index), c.result);
        EXPECT_EQ(pairList(), c.left);
        EXPECT_EQ(lastAddr(), c.last);
        // A deletion must remove exactly the bond of the entry that stood at the index, and a
        // refused one none.
        EXPECT_EQ(debonded(), c.result ? std::vector<std::string>{phone_text(c.index)} : std::vector<std::string>{});
        restart();
    }
}

// An entry that cannot be moved leaves an empty list rather than a list
// with a hole.
TEST_F(PairList, FailedMoveEmptiesTheList)
{
    // Deleting entry 0 means moving entries 1 and 2 down, and entry 2 is stored so that its move
    // fails. The call reports 0, yet the count and the last address are reset.
    storePairs(3);
    dovra_config_write(CONFIG_SECTION_PAIRLIST, "name2", "");
    start();
    EXPECT_EQ(pbap_deletePairIndex(0), 0);
    EXPECT_EQ(pbap_getPairListCount(), 0);
    EXPECT_EQ(lastAddr(), ZERO_LAST);
}

// "AT#DV": every bond removed, the bond file deleted even for an empty list.
TEST_F(PairList, DeletingAll)
{
    for (int count : {3, 0}) {
        SCOPED_TRACE(count);
        startWith(count);
        // The file is created in both rounds, so its absence afterwards proves a deletion.
        std::ofstream(root.at("/data/hux/sc_db.db")) << "bonds";
        EXPECT_EQ(pbap_deletePairAll(), 1);
        EXPECT_EQ(pbap_getPairListCount(), 0);
        EXPECT_EQ(lastAddr(), ZERO_LAST);
        std::vector<std::string> all;
        for (int i = 0; i < count; i++)
            all.push_back(phone_text(i));
        // The bonds go in list order, and an empty list sends no debond request.
        EXPECT_EQ(debonded(), all);
        EXPECT_NE(access(root.at("/data/hux/sc_db.db").c_str(), F_OK), 0);
        restart();
    }
}

TEST_F(PairList, ListIsSentExceptInTestMode)
{
    startWith(2);
    lines();
    pbap_getPairList();
    // The number after MX counts from 1, while stored entries count from 0. Address and name
    // follow without a separator.
    EXPECT_EQ(lines(), (std::vector<std::string>{"MX1" + phone_text(0) + "Phone 0", "MX2" + phone_text(1) + "Phone 1"}));
    g_testMode = 1;
    pbap_getPairList();
    EXPECT_TRUE(lines().empty());
    g_testMode = 0;
}

TEST_F(PairList, WithoutInstanceNothingChanges)
{
    // start() is deliberately not called. The add function returns nothing, so the unchanged list
    // is the evidence that it did nothing.
    storePairs(2);
    BdAddr five = phone_addr(5);
    pbap_addPairList(&five, "Phone 5", 0);
    EXPECT_EQ(pbap_deletePairIndex(0), 0);
    EXPECT_EQ(curAddrIsPair(&five), 0);
    EXPECT_EQ(pairList(), phones({0, 1}));
}

} // namespace
