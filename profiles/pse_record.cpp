// The server's service record and its fixed folder tree.
#include "profiles/common_lib.h"
#include "profiles/pse_inst.h"

// The PSE_RECORD_..._AT offsets count into this table: the first four rows hold 8 + 5 + 5 + 7 = 25
// bytes, so the channel is byte 24. Inserting or removing a byte means moving the offsets behind
// it.
const uint8_t pseServerRecord[PSE_RECORD_SIZE] = {
    0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x2F, // ServiceClassIDList: 0x112F
    0x09, 0x00, 0x04, 0x35, 0x11,                   // ProtocolDescriptorList
    0x35, 0x03, 0x19, 0x01, 0x00,                   //   L2CAP
    0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x00,       //   RFCOMM, channel patched
    0x35, 0x03, 0x19, 0x00, 0x08,                   //   OBEX
    0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x30, 0x09, 0x01, 0x00, // profile 0x1130 v1.0
    0x09, 0x01, 0x00, 0x25, 0x14, 'P', 'h', 'o', 'n', 'e', 'b', 'o', 'o', 'k', ' ', // ServiceName
    'A',  'c',  'c',  'e',  's',  's',  ' ',  'P',  'S',  'E',
    0x09, 0x03, 0x11, 0x08, 0x03, // attribute 0x0311, patched at activation
    0x09, 0x03, 0x14, 0x08, 0x03, // SupportedRepositories, patched at activation
};

// out must have room for the whole record. The template is copied first, as the copy would
// overwrite the patched bytes.
void pseMakeRecord(uint8_t out[PSE_RECORD_SIZE], uint8_t channel, uint8_t option0311, uint8_t repositories)
{
    btMemCopy(out, pseServerRecord, PSE_RECORD_SIZE);
    out[PSE_RECORD_CHANNEL_AT] = channel;
    out[PSE_RECORD_OPTION_AT] = option0311;
    out[PSE_RECORD_REPOSITORIES_AT] = repositories;
}

namespace {

// Each row must stand at the index equal to its number, because pseFolder indexes directly. The
// children of telecom are chained through nextSibling from pb to cch.
const PseFolder kFolders[] = {
    {PSE_FOLDER_NONE, "", PSE_FOLDER_NONE, PSE_FOLDER_NONE, PSE_FOLDER_NONE},
    {PSE_FOLDER_ROOT, "", PSE_FOLDER_NONE, PSE_FOLDER_TELECOM, PSE_FOLDER_NONE},
    {PSE_FOLDER_TELECOM, "telecom", PSE_FOLDER_ROOT, PSE_FOLDER_PB, PSE_FOLDER_NONE},
    {PSE_FOLDER_PB, "pb", PSE_FOLDER_TELECOM, PSE_FOLDER_NONE, PSE_FOLDER_ICH},
    {PSE_FOLDER_ICH, "ich", PSE_FOLDER_TELECOM, PSE_FOLDER_NONE, PSE_FOLDER_OCH},
    {PSE_FOLDER_OCH, "och", PSE_FOLDER_TELECOM, PSE_FOLDER_NONE, PSE_FOLDER_MCH},
    {PSE_FOLDER_MCH, "mch", PSE_FOLDER_TELECOM, PSE_FOLDER_NONE, PSE_FOLDER_CCH},
    {PSE_FOLDER_CCH, "cch", PSE_FOLDER_TELECOM, PSE_FOLDER_NONE, PSE_FOLDER_NONE},
};

uint8_t lower(uint8_t c)
{
    return c >= 'A' && c <= 'Z' ? (uint8_t)(c + 32) : c;
}

// The UCS-2 text (up to its terminator or n bytes) equals the ASCII name.
int sameName(const uint8_t *ucs2, uint32_t n, const char *ascii)
{
    uint32_t i = 0;
    for (; ascii[i]; i++) {
        // Each character is two bytes, high byte first. Text that ends before the name does is no
        // match.
        if (2 * i + 1 >= n || ucs2[2 * i] != 0 || lower(ucs2[2 * i + 1]) != lower((uint8_t)ascii[i]))
            return 0;
    }
    // The text must end where the name ends: "pb" matches with 4 bytes or with a terminator after
    // it, "pbx" does not.
    return 2 * i + 1 >= n || (ucs2[2 * i] == 0 && ucs2[2 * i + 1] == 0);
}

} // namespace

const PseFolder *pseFolder(uint8_t number)
{
    // An unknown number gets row 0, so the result is never null and a child search from it ends at
    // once.
    return number < sizeof kFolders / sizeof kFolders[0] ? &kFolders[number] : &kFolders[0];
}

uint8_t pseFolderChild(uint8_t folder, const uint8_t *ucs2, uint32_t n)
{
    for (uint8_t c = pseFolder(folder)->firstChild; c != PSE_FOLDER_NONE; c = pseFolder(c)->nextSibling) {
        if (sameName(ucs2, n, pseFolder(c)->name))
            return c;
    }
    return PSE_FOLDER_NONE;
}
