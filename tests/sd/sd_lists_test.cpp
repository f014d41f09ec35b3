// The found-device ring, the bonded list kept in step with the security
// controller, name look-ups, device-list blocks and the EIR walk.
#include "sd_rig.h"

#include <cstring>

namespace sdtest {
namespace {

class SdListTest : public SdTest {};

// The search manager may not answer a name look-up before the security controller has delivered
// the whole bonded list, so two look-ups are posted early and must be held back. Start-up has
// already run in SetUp, which is why the first take() already holds the device-list request.
TEST_F(SdListTest, LookUpsWaitForTheBondedListAndNeverGoOnAir)
{
    std::vector<Msg> m = take();
    std::vector<Msg> req = of(m, SC_PRIM, SC_READ_DEVICE_LIST_REQ);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].as<ScReadDeviceListReq>()->maxBlockSize, 760u);
    EXPECT_EQ(req[0].as<ScReadDeviceListReq>()->queue, sdQueue);

    // One address that will turn out bonded and one that is in no list, so that the held look-ups
    // cover both outcomes.
    toSd(SD_PRIM, sdBuildRemoteNameReq(app(), dev(0xB0)));
    toSd(SD_PRIM, sdBuildRemoteNameReq(app(), dev(0x99)));
    EXPECT_TRUE(take().empty()) << "answered once the list is complete";
    std::vector<ScDeviceRecord> bonds;
    // Twelve bonds do not fit the ten records of one block, so loadBonds sends ten in an
    // indication and two in the confirm. Only lap 0xB0 is trusted.
    for (uint32_t i = 0; i < 12; i++)
        bonds.push_back(bond(0xB0 + i, ("Bond " + std::to_string(i)).c_str(), 0x200404 + i, i == 0));
    loadBonds(bonds);
    m = take();
    std::vector<Msg> cfm = of(m, SD_PRIM, SD_REMOTE_NAME_CFM);
    // Both held look-ups are answered by the confirm that completes the list, in the order they
    // were asked: 0xB0 first, then 0x99.
    ASSERT_EQ(cfm.size(), 2u);
    const SdRemoteNameCfm *known = cfm[0].as<SdRemoteNameCfm>();
    EXPECT_EQ(known->result, SD_RESULT_SUCCESS);
    EXPECT_EQ(known->cod, 0x200404u);
    EXPECT_EQ(known->status, SD_STATUS_BONDED | SD_STATUS_TRUSTED);
    EXPECT_EQ(nameOf(known->info, known->infoLength), "Bond 0");
    const SdRemoteNameCfm *unknown = cfm[1].as<SdRemoteNameCfm>();
    EXPECT_EQ(unknown->result, SD_RESULT_UNKNOWN_DEVICE);
    EXPECT_TRUE(is(unknown->addr, 0x99));
    EXPECT_EQ(unknown->info, nullptr);

    // Lap 0xBB is 0xB0 + 11, the twelfth bond, so it is found only if the records of the closing
    // confirm are added to those of the indication before it.
    SdRemoteNameCfm last = lookup(0xBB);   // from the second block
    EXPECT_EQ(last.result, SD_RESULT_SUCCESS);
    EXPECT_EQ(nameOf(last.info, last.infoLength), "Bond 11");
    for (const Msg &x : take())
        EXPECT_NE(x.cls, CM_PRIM);
}

// The ring of found devices holds 25 records. Laps 1 to 25 fill it and lap 26 takes the place of
// lap 1, while lap 2, now the oldest, must survive.
TEST_F(SdListTest, TwentySixthDeviceOverwritesTheOldest)
{
    // Even an empty list has to be confirmed, because look-ups wait for it.
    loadBonds({});
    search(app());
    for (uint32_t lap = 1; lap <= 26; lap++)
        heard(lap, eirName("D" + std::to_string(lap)));
    take();
    EXPECT_EQ(lookup(1).result, SD_RESULT_UNKNOWN_DEVICE);
    EXPECT_EQ(lookup(2).result, SD_RESULT_SUCCESS);
    SdRemoteNameCfm newest = lookup(26);
    // A device that was only heard has no status bits, neither bonded nor trusted.
    EXPECT_EQ(newest.status, 0u);
    EXPECT_EQ(nameOf(newest.info, newest.infoLength), "D26");
}

// Reads the merged device list with several block sizes and filters. Full blocks go out as
// indications and the remainder in the confirm, which also ends the list.
TEST_F(SdListTest, DeviceListBlocksHoldBondedDevicesFirst)
{
    // 0xB1 is the only trusted bond, and 0xB3 has no name, which must not keep it out of the list.
    loadBonds({bond(0xB1, "B1", 1, 1), bond(0xB2, "B2"), bond(0xB3, "")});
    search(app());
    heard(0xA1, eirName("A1"));
    heard(0xA2, eirName("A2"));
    toSd(SD_PRIM, sdBuildStopSearchReq(app()));
    take();
    struct Case {
        // The expected counts put an entry at 24 bytes: 48 bytes hold two, 47 only one. A block
        // size of 0 still yields one entry per message.
        uint32_t blockBytes;
        uint32_t flags;
        std::vector<uint32_t> blocks;   // entries per message, the confirm's last
        // Bonded devices in the order they were loaded, then found ones in the order they were
        // heard, whatever the block size.
        std::vector<uint32_t> laps;
    } cases[] = {
        {48, 0, {2, 2, 1}, {0xB1, 0xB2, 0xB3, 0xA1, 0xA2}},
        {47, 0, {1, 1, 1, 1, 1}, {0xB1, 0xB2, 0xB3, 0xA1, 0xA2}},
        {0, SD_LIST_SKIP_FOUND, {1, 1, 1}, {0xB1, 0xB2, 0xB3}},
        {760, SD_LIST_SKIP_BONDED, {2}, {0xA1, 0xA2}},
        {760, SD_LIST_SKIP_BONDED | SD_LIST_SKIP_FOUND, {0}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blockBytes);
        toSd(SD_PRIM, sdBuildReadDeviceListReq(app(), c.blockBytes, c.flags));
        std::vector<uint32_t> blocks;
        std::vector<uint32_t> laps;
        const SdReadDeviceListCfm *end = nullptr;
        for (const Msg &m : take()) {
            if (m.type() == SD_READ_DEVICE_LIST_CFM)
                end = m.as<SdReadDeviceListCfm>();
            // An indication brings its own count and entries. For the confirm they are read
            // through end, which was set just above.
            uint32_t n = m.type() == SD_READ_DEVICE_LIST_IND ? m.as<SdReadDeviceListInd>()->count : end->count;
            const SdDeviceListEntry *e =
                m.type() == SD_READ_DEVICE_LIST_IND ? m.as<SdReadDeviceListInd>()->entries : end->entries;
            blocks.push_back(n);
            for (uint32_t i = 0; i < n; i++) {
                laps.push_back(e[i].addr.lap);
                // The test's laps encode the expected status: 0xB1 & 0xF0 is 0xB0, a bond, while
                // 0xA1 gives 0xA0, a device only found.
                uint32_t bonded = (e[i].addr.lap & 0xF0) == 0xB0 ? SD_STATUS_BONDED : 0;
                EXPECT_EQ(e[i].status, bonded | (e[i].addr.lap == 0xB1 ? SD_STATUS_TRUSTED : 0));
            }
        }
        ASSERT_NE(end, nullptr);
        // The total covers the entries of all messages, not just the confirm's: 5 in the first
        // case, sent as 2 + 2 + 1.
        EXPECT_EQ(end->total, c.laps.size());
        EXPECT_EQ(end->entries == nullptr, c.laps.empty());
        EXPECT_EQ(blocks, c.blocks);
        EXPECT_EQ(laps, c.laps);
    }
}

// Removing the bonds moves a device with a name to the found devices, where look-ups still reach
// it, and drops one without a name altogether.
TEST_F(SdListTest, DebondOfEveryBondEmptiesTheListNamedDevicesStayFound)
{
    loadBonds({bond(0xB1, "Named"), bond(0xB2, "")});
    auto *all = primNew<ScDebondCfm>(SC_DEBOND_CFM);   // the address all zero
    toSd(SC_PRIM, all);
    SdRemoteNameCfm named = lookup(0xB1);
    EXPECT_EQ(named.result, SD_RESULT_SUCCESS);
    EXPECT_EQ(named.status, 0u) << "no longer bonded";
    EXPECT_EQ(nameOf(named.info, named.infoLength), "Named");
    EXPECT_EQ(lookup(0xB2).result, SD_RESULT_UNKNOWN_DEVICE);
    // With found devices skipped only bonds can be listed, so a total of 0 shows that the named
    // device has left the bonded list and not merely lost its status bit.
    toSd(SD_PRIM, sdBuildReadDeviceListReq(app(), 760, SD_LIST_SKIP_FOUND));
    std::vector<Msg> cfm = of(take(), SD_PRIM, SD_READ_DEVICE_LIST_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<SdReadDeviceListCfm>()->total, 0u);
}

// The bond indication sets only an address and a flag here, so name, class and services in the
// update sent to the security controller must come from what the search heard.
TEST_F(SdListTest, BondOfAFoundDeviceTakesItsRecordAndWritesItBack)
{
    loadBonds({});
    search(app());
    std::vector<uint8_t> eir = eirName("Found");
    // The complete 16-bit service list is appended to the name field, giving one EIR block with
    // two fields.
    std::vector<uint8_t> l = eirUuid16(0x03, {0x111E});
    eir.insert(eir.end(), l.begin(), l.end());
    heard(0xA1, eir, 0x5A020C);
    take();
    auto *ind = primNew<ScBondInd>(SC_BOND_IND);
    ind->addr = dev(0xA1);
    ind->flag = 1;
    toSd(SC_PRIM, ind);
    std::vector<Msg> up = of(take(), SC_PRIM, SC_UPDATE_DEVICE_REQ);
    ASSERT_EQ(up.size(), 1u);
    const ScUpdateDeviceReq *u = up[0].as<ScUpdateDeviceReq>();
    EXPECT_STREQ(u->name, "Found");
    EXPECT_EQ(u->cod, 0x5A020Cu);
    // 0x111E - 0x1101 is 29, so the service is bit 29 of the first mask.
    EXPECT_EQ(u->knownServices[0], 1u << (0x111E - 0x1101));
    // The flag of the bond indication comes back as the trusted mark of the record.
    EXPECT_EQ(u->trusted, 1);
    SdRemoteNameCfm c = lookup(0xA1);
    EXPECT_EQ(c.status, SD_STATUS_BONDED | SD_STATUS_TRUSTED);
    // The class differs from the first result, yet the device was already heard in this search, so
    // the result is dropped before it can cause a report or another update.
    heard(0xA1, {}, 0x5A0204);   // heard again in this search, class changed
    std::vector<Msg> m = take();
    EXPECT_TRUE(reports(m, app()).empty()) << "reported once per search";
    ASSERT_EQ(of(m, SC_PRIM, SC_UPDATE_DEVICE_REQ).size(), 0u) << "a result already heard is dropped";
}

// The counterpart of the dropped repeat above: this is the first result for the bonded device in
// the search, so its new class reaches the security controller.
TEST_F(SdListTest, BondedClassChangeInAResultIsWrittenBack)
{
    loadBonds({bond(0xB1, "Car kit", 0x200404)});
    search(app());
    take();
    heard(0xB1, {}, 0x200408);
    std::vector<Msg> up = of(take(), SC_PRIM, SC_UPDATE_DEVICE_REQ);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].as<ScUpdateDeviceReq>()->cod, 0x200408u);
}

// ---- the EIR walk ------------------------------------------------------------

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Mask bit of a UUID, counted from the first UUID of its mask word; the difference must stay below
// 32. The four words start at 0x1101, 0x1121, 0x1200 and 0x1300, so 0x1130 is bit 15 of the second
// word.
uint32_t bit(uint32_t uuid, uint32_t base) { return 1u << (uuid - base); }

TEST(SdEirTest, ListsReplaceOrAddAndNamesStayWithinTheField)
{
    // Bits in the first and third word before the walk. A complete list must clear both, an
    // incomplete one must keep both.
    const uint32_t start[4] = {bit(0x1105, 0x1101), 0, bit(0x1200, 0x1200), 0};
    struct Case {
        const char *what;
        // Each field is a length byte, which counts the type byte but not itself, then the type
        // and the data. The truncated case claims 12 bytes where 6 follow, and the odd list has 3
        // data bytes, so one UUID and a leftover.
        std::vector<uint8_t> eir;
        uint32_t services[4];
        const char *name;
        // The expected return value: true only when a name was stored. A name field that is empty
        // or starts with a zero byte leaves the old name in place and yields false.
        bool named;
    } cases[] = {
        {"complete 16-bit list replaces", eirUuid16(0x03, {0x110B, 0x1130}),
         {bit(0x110B, 0x1101), bit(0x1130, 0x1121), 0, 0}, "Old", false},
        {"incomplete 16-bit list adds", eirUuid16(0x02, {0x1301}),
         {bit(0x1105, 0x1101), 0, bit(0x1200, 0x1200), bit(0x1301, 0x1300)}, "Old", false},
        {"32-bit lists, outside UUIDs ignored", {9, 0x05, 0x1E, 0x11, 0, 0, 0x00, 0x18, 0, 0},
         {bit(0x111E, 0x1101), 0, 0, 0}, "Old", false},
        {"both kinds: the complete one wins over the old masks",
         cat({eirUuid16(0x02, {0x1112}), eirUuid16(0x03, {0x1101})}),
         {bit(0x1112, 0x1101) | bit(0x1101, 0x1101), 0, 0, 0}, "Old", false},
        {"name of 50 stored as 40", eirName(std::string(50, 'x')), {start[0], 0, start[2], 0},
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", true},
        {"field past what arrived", {12, 0x09, 'S', 'h', 'o', 'r', 't'}, {start[0], 0, start[2], 0}, "Old", false},
        {"walk ends at a zero length", cat({{0}, eirName("After")}), {start[0], 0, start[2], 0}, "Old", false},
        {"name ends at its field", cat({eirName("Ab"), eirUuid16(0x02, {0x1106})}),
         {start[0] | bit(0x1106, 0x1101), 0, start[2], 0}, "Ab", true},
        {"empty name field", cat({{1, 0x09}, {2, 0x09, 0}}), {start[0], 0, start[2], 0}, "Old", false},
        {"odd byte of a list ignored", {4, 0x03, 0x0A, 0x11, 0x0B}, {bit(0x110A, 0x1101), 0, 0, 0}, "Old", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SdDeviceRecord rec{};
        std::strcpy(rec.name, "Old");
        std::memcpy(rec.services, start, sizeof start);
        // Copied into a buffer of exactly the arrived size, so a read past it is seen.
        std::vector<uint8_t> arrived(c.eir);
        EXPECT_EQ(sdEirApply(&rec, arrived.data(), static_cast<uint32_t>(arrived.size())), c.named);
        EXPECT_EQ(std::vector<uint32_t>(rec.services, rec.services + 4),
                  std::vector<uint32_t>(c.services, c.services + 4));
        EXPECT_STREQ(rec.name, c.name);
    }
}

// Builds the information block from a record. Each entry is a 16-bit length, a 16-bit tag and the
// data, low byte first, and the length counts the tag but not itself.
TEST(SdEirTest, DeviceInformationEntries)
{
    SdDeviceRecord rec{};
    // Starts at a value other than 0, so the check proves that the builder itself clears the
    // length when there is nothing to report.
    uint32_t n = 99;
    EXPECT_EQ(sdInfoBuild(&rec, &n), nullptr);
    EXPECT_EQ(n, 0u);
    std::strcpy(rec.name, "Pho");
    rec.services[0] = bit(0x1101, 0x1101) | bit(0x1102, 0x1101);
    rec.services[3] = bit(0x1301, 0x1300);
    uint8_t *info = sdInfoBuild(&rec, &n);
    // Bit j of every mask before bit j + 1.
    const std::vector<uint8_t> want{5, 0, 0x09, 0, 'P', 'h', 'o', 8, 0, 0x03, 0, 0x01, 0x11, 0x02, 0x11, 0x01, 0x13};
    // 17 bytes in all: the name entry has length 5 (tag and three characters, no terminator), and
    // the list has length 8 (tag and three UUIDs).
    EXPECT_EQ(std::vector<uint8_t>(info, info + n), want);
    // The block belongs to the caller, who has to free it.
    pfree(info);
}

} // namespace
} // namespace sdtest
