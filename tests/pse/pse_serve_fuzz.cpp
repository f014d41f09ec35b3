// Input: byte 0 picks the RFCOMM block size (bits 0-4, plus 1), whether the
// user challenges the client first (bit 5), whether the client starts on a
// bare link instead of an open OBEX connection (bit 6), and whether the
// user answers every indication (bit 7); the rest is the client's bytes,
// cut into blocks of that size and joined by the server.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/pse/pse_rig.h"

namespace {

void answer(pserig::Rig &rig)
{
    for (const pserig::Msg &m : rig.app()) {
        switch (m.type()) {
        case PSE_CONNECT_IND:
            rig.user(pseBuildConnectRes(pserig::CONNECTION_ID, 0x2000, PSE_RESPONSE_SUCCESS));
            break;
        case PSE_AUTH_CHALLENGE_IND:
            rig.user(pseBuildAuthResponseRes((const uint8_t *)"0000", 4, "car"));
            break;
        case PSE_SET_FOLDER_DOWN_IND:
        case PSE_SET_FOLDER_UP_IND:
        case PSE_SET_FOLDER_ROOT_IND:
            rig.user(pseBuildCodeRes(PSE_SET_FOLDER_RES, pserig::CONNECTION_ID, PSE_RESPONSE_SUCCESS));
            break;
        case PSE_PHONEBOOK_SIZE_IND:
        case PSE_VCARD_LISTING_SIZE_IND:
            rig.user(pseBuildSizeRes(PSE_PHONEBOOK_SIZE_RES, pserig::CONNECTION_ID, 3, PSE_RESPONSE_SUCCESS));
            break;
        case PSE_MCH_SIZE_IND:
        case PSE_MCH_LISTING_SIZE_IND:
            rig.user(pseBuildMchSizeRes(PSE_MCH_SIZE_RES, pserig::CONNECTION_ID, 3, 1, PSE_RESPONSE_SUCCESS));
            break;
        case PSE_PULL_PHONEBOOK_IND:
        case PSE_PULL_MCH_IND:
        case PSE_PULL_VCARD_LISTING_IND:
        case PSE_PULL_MCH_LISTING_IND:
        case PSE_PULL_VCARD_ENTRY_IND:
        case PSE_GET_NEXT_IND: {
            static const uint8_t part[300] = {'B', 'E', 'G', 'I', 'N'};
            rig.user(pseBuildDataRes(pserig::CONNECTION_ID, 0, PSE_RESPONSE_CONTINUE, part, sizeof part));
            rig.user(pseBuildDataRes(pserig::CONNECTION_ID, 1, PSE_RESPONSE_SUCCESS, part, 20));
            break;
        }
        default:
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    size_t piece = 1 + (data[0] & 0x1F);
    bool challenge = data[0] & 0x20;
    bool bare = data[0] & 0x40;
    bool answers = data[0] & 0x80;
    pserig::Rig rig;
    rig.activate();
    if (bare)
        rig.connectIn(127);
    else
        rig.open();
    if (challenge)
        rig.user(pseBuildAuthChallengeReq((const uint8_t *)"1234", 4));
    for (size_t at = 1; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        rig.client(pserig::Bytes(data + at, data + at + n));
        if (answers)
            answer(rig);
        rig.sent();
    }
    rig.app();
    rig.cm();
    return 0;
}
