// The command set the encoder accepts, with each command's fixed parameter
// length and the format of its parameters in the primitive.
#include "stack/hci/hci_cmd_encoder.h"

namespace {

// Format letters: b u8, h u16, w u32, c u32 sent as 3 bytes, a BdAddr,
// H handle place (u16 handle + BdAddr, only the handle sent), k 16 bytes,
// m 10 bytes, * special encoder.
const HciCmdDesc CMD_TABLE[] = {
    // Link control
    {0x0401, 5, "cbb"},        // Inquiry
    {0x0402, 0, ""},           // Inquiry Cancel
    {0x0403, 9, "hhcbb"},      // Periodic Inquiry Mode
    {0x0404, 0, ""},           // Exit Periodic Inquiry Mode
    {0x0405, 13, "ahbbhb"},    // Create Connection
    {0x0406, 3, "Hb"},         // Disconnect
    {0x0408, 6, "a"},          // Create Connection Cancel
    {0x0409, 7, "ab"},         // Accept Connection Request
    {0x040A, 7, "ab"},         // Reject Connection Request
    {0x040B, 22, "ak"},        // Link Key Request Reply
    {0x040C, 6, "a"},          // Link Key Request Negative Reply
    {0x040D, 23, "abk"},       // PIN Code Request Reply
    {0x040E, 6, "a"},          // PIN Code Request Negative Reply
    {0x040F, 4, "Hh"},         // Change Connection Packet Type
    {0x0411, 2, "H"},          // Authentication Requested
    {0x0413, 3, "Hb"},         // Set Connection Encryption
    {0x0415, 2, "H"},          // Change Connection Link Key
    {0x0417, 1, "b"},          // Master Link Key
    {0x0419, 10, "abbh"},      // Remote Name Request
    {0x041A, 6, "a"},          // Remote Name Request Cancel
    {0x041B, 2, "H"},          // Read Remote Supported Features
    {0x041C, 3, "Hb"},         // Read Remote Extended Features
    {0x041D, 2, "H"},          // Read Remote Version Information
    {0x041F, 2, "H"},          // Read Clock Offset
    {0x0420, 2, "H"},          // Read LMP Handle
    {0x0428, 17, "Hwwhhbh"},   // Setup Synchronous Connection
    {0x0429, 21, "awwhhbh"},   // Accept Synchronous Connection Request
    {0x042A, 7, "ab"},         // Reject Synchronous Connection Request
    {0x042B, 9, "abbb"},       // IO Capability Request Reply
    {0x042C, 6, "a"},          // User Confirmation Request Reply
    {0x042D, 6, "a"},          // User Confirmation Request Negative Reply
    {0x042E, 10, "aw"},        // User Passkey Request Reply
    {0x042F, 6, "a"},          // User Passkey Request Negative Reply
    {0x0430, 38, "akk"},       // Remote OOB Data Request Reply
    {0x0433, 6, "a"},          // Remote OOB Data Request Negative Reply
    {0x0434, 7, "ab"},         // IO Capability Request Negative Reply
    // Link policy
    {0x0801, 6, "Hhh"},        // Hold Mode
    {0x0803, 10, "Hhhhh"},     // Sniff Mode
    {0x0804, 2, "H"},          // Exit Sniff Mode
    {0x0805, 6, "Hhh"},        // Park State
    {0x0806, 2, "H"},          // Exit Park State
    {0x0807, 20, "Hbbwwww"},   // QoS Setup
    {0x0809, 2, "H"},          // Role Discovery
    {0x080B, 7, "ab"},         // Switch Role
    {0x080D, 4, "Hh"},         // Write Link Policy Settings
    {0x080E, 0, ""},           // Read Default Link Policy Settings
    {0x080F, 2, "h"},          // Write Default Link Policy Settings
    {0x0810, 21, "Hbbbwwww"},  // Flow Specification
    {0x0811, 8, "Hhhh"},       // Sniff Subrating
    // Controller and baseband
    {0x0C01, 8, "ww"},         // Set Event Mask
    {0x0C05, 8, "*"},          // Set Event Filter
    {0x0C11, 0, "*"},          // Write Stored Link Key
    {0x0C12, 7, "ab"},         // Delete Stored Link Key
    {0x0C13, 248, "*"},        // Write Local Name
    {0x0C14, 0, ""},           // Read Local Name
    {0x0C18, 2, "h"},          // Write Page Timeout
    {0x0C19, 0, ""},           // Read Scan Enable
    {0x0C1A, 1, "b"},          // Write Scan Enable
    {0x0C1C, 4, "hh"},         // Write Page Scan Activity
    {0x0C1E, 4, "hh"},         // Write Inquiry Scan Activity
    {0x0C20, 1, "b"},          // Write Authentication Enable
    {0x0C22, 1, "b"},          // Write Encryption Mode
    {0x0C23, 0, ""},           // Read Class of Device
    {0x0C24, 3, "c"},          // Write Class of Device
    {0x0C26, 2, "h"},          // Write Voice Setting
    {0x0C28, 4, "Hh"},         // Write Automatic Flush Timeout
    {0x0C2D, 3, "Hb"},         // Read Transmit Power Level
    {0x0C31, 1, "b"},          // Set Controller To Host Flow Control
    {0x0C33, 7, "hbhh"},       // Host Buffer Size
    {0x0C35, 0, "*"},          // Host Number Of Completed Packets
    {0x0C36, 2, "H"},          // Read Link Supervision Timeout
    {0x0C37, 4, "Hh"},         // Write Link Supervision Timeout
    {0x0C38, 0, ""},           // Read Number Of Supported IAC
    {0x0C39, 0, ""},           // Read Current IAC LAP
    {0x0C3A, 0, "*"},          // Write Current IAC LAP
    {0x0C3E, 1, "b"},          // Write Page Scan Mode
    {0x0C3F, 10, "m"},         // Set AFH Host Channel Classification
    {0x0C42, 0, ""},           // Read Inquiry Scan Type
    {0x0C43, 1, "b"},          // Write Inquiry Scan Type
    {0x0C44, 0, ""},           // Read Inquiry Mode
    {0x0C45, 1, "b"},          // Write Inquiry Mode
    {0x0C46, 0, ""},           // Read Page Scan Type
    {0x0C47, 1, "b"},          // Write Page Scan Type
    {0x0C48, 0, ""},           // Read AFH Channel Assessment Mode
    {0x0C49, 1, "b"},          // Write AFH Channel Assessment Mode
    {0x0C51, 0, ""},           // Read Extended Inquiry Response
    {0x0C52, 241, "*"},        // Write Extended Inquiry Response
    {0x0C53, 2, "H"},          // Refresh Encryption Key
    {0x0C55, 0, ""},           // Read Simple Pairing Mode
    {0x0C56, 1, "b"},          // Write Simple Pairing Mode
    {0x0C57, 0, ""},           // Read Local OOB Data
    {0x0C58, 0, ""},           // Read Inquiry Response Transmit Power Level
    {0x0C59, 1, "b"},          // Write Inquiry Transmit Power Level
    {0x0C5F, 3, "Hb"},         // Enhanced Flush
    {0x0C60, 7, "ab"},         // Send Keypress Notification
    // Informational
    {0x1001, 0, ""},           // Read Local Version Information
    {0x1003, 0, ""},           // Read Local Supported Features
    {0x1004, 1, "b"},          // Read Local Extended Features
    {0x1005, 0, ""},           // Read Buffer Size
    {0x1009, 0, ""},           // Read BD_ADDR
    // Status
    {0x1401, 2, "H"},          // Read Failed Contact Counter
    {0x1403, 2, "H"},          // Get Link Quality
    {0x1405, 2, "H"},          // Read RSSI
    {0x1406, 2, "H"},          // Read AFH Channel Map
    {0x1407, 3, "Hb"},         // Read Clock
    // Testing
    {0x1803, 0, ""},           // Enable Device Under Test Mode
    {0x1804, 1, "b"},          // Write Simple Pairing Debug Mode
};

} // namespace

const HciCmdDesc *hciCmdTable(unsigned *count)
{
    if (count)
        *count = sizeof(CMD_TABLE) / sizeof(CMD_TABLE[0]);
    return CMD_TABLE;
}

const HciCmdDesc *hciCmdLookup(uint16_t opcode)
{
    if (opcode < 0x0400 || opcode > 0x1BFF)
        return nullptr;
    unsigned lo = 0, hi = sizeof(CMD_TABLE) / sizeof(CMD_TABLE[0]);
    while (lo < hi) {
        unsigned mid = (lo + hi) / 2;
        if (CMD_TABLE[mid].opcode == opcode)
            return &CMD_TABLE[mid];
        if (CMD_TABLE[mid].opcode < opcode)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}
