/*
 * Translates one-byte AV error codes into fixed texts for logging. The codes have gaps, so the
 * table pairs each with its text and avErrorName searches it instead of indexing by code. A new
 * code needs only a new row, as the count follows the table.
 */
#include "profiles/av_prim.h"

// The application logs these texts as they stand; the trailing blanks of the
// codec codes are part of them.
const AvErrorName AvErrorNames[] = {
    {0x01, "AV_BAD_HEADER_FORMAT"},
    {0x11, "AV_BAD_LENGTH"},
    {0x12, "AV_BAD_ACP_SEID"},
    {0x13, "AV_SEP_IN_USE"},
    {0x14, "AV_SEP_NOT_IN_USE"},
    {0x17, "AV_BAD_SERV_CATEGORY"},
    {0x18, "AV_BAD_PAYLOAD_FORMAT"},
    {0x19, "AV_NOT_SUPPORTED_CMD"},
    {0x1A, "AV_INVALID_CAPABILITIES"},
    {0x22, "AV_BAD_RECOVERY_TYPE"},
    {0x23, "AV_BAD_MEDIA_TRANSPORT_FORMAT"},
    {0x25, "AV_BAD_RECOVERY_FORMAT"},
    {0x26, "AV_BAD_ROHC_FORMAT"},
    {0x27, "AV_BAD_CP_FORMAT"},
    {0x28, "AV_BAD_MULTIPLEXING_FORMAT"},
    {0x29, "AV_UNSUPPORTED_CONFIGURATION"},
    {0x31, "AV_BAD_STATE"},
    {0x80, "AV_BAD_SERVICE"},
    {0x81, "AV_INSUFFICIENT_RESOURCES"},
    {0x90, "AV_OPEN_STREAM_FAIL"},
    {0x91, "AV_L2CA_CONNECT_ACCEPT_ERROR"},
    {0x92, "AV_INVALID_ROLEUNDEFINED"},
    {0xC0, "AV_SIGNAL_TIMEOUT "},
    {0xC1, "AV_INVALID_CODEC_TYPE "},
    {0xC2, "AV_NOT_SUPPORTED_CODEC_TYPE "},
    {0xC3, "AV_INVALID_SAMPLING_FREQ "},
    {0xC4, "AV_NOT_SUPPORTED_SAMPLING_FREQ "},
    {0xC5, "AV_INVALID_CHANNEL_MODE "},
    {0xC6, "AV_NOT_SUPPORTED_CHANNEL_MODE "},
    {0xC7, "AV_INVALID_SUBBANDS "},
    {0xC8, "AV_NOT_SUPPORTED_SUBBANDS "},
    {0xC9, "AV_INVALID_ALLOC_METHOD "},
    {0xCA, "AV_NOT_SUPPORTED_ALLOC_METHOD"},
    {0xCB, "AV_INVALID_MIN_BITPOOL "},
    {0xCC, "AV_NOT_SUPPORTED_MIN_BITPOOL "},
    {0xCD, "AV_INVALID_MAX_BITPOOL "},
    {0xCE, "AV_NOT_SUPPORTED_MAX_BITPOOL "},
    {0xCF, "AV_INVALID_LAYER "},
    {0xD0, "AV_NOT_SUPPORTED_LAYER "},
    {0xD1, "AV_NOT_SUPPORTED_CRC "},
    {0xD2, "AV_NOT_SUPPORTED_MPF "},
    {0xD3, "AV_NOT_SUPPORTED_VBR "},
    {0xD4, "AV_INVALID_BIT_RATE "},
    {0xD5, "AV_NOT_SUPPORTED_BIT_RATE"},
    {0xD6, "AV_INVALID_OBJECT_TYPE "},
    {0xD7, "AV_NOT_SUPPORTED_OBJECT_TYPE "},
    {0xD8, "AV_INVALID_CHANNELS "},
    {0xD9, "AV_NOT_SUPPORTED_CHANNELS"},
    {0xDA, "AV_INVALID_VERSION"},
    {0xDB, "AV_NOT_SUPPORTED_VERSION "},
    {0xDC, "AV_NOT_SUPPORTED_MAX_SUL "},
    {0xDD, "AV_INVALID_BLOCK_LENGTH "},
    {0xE0, "AV_INVALID_CP_TYPE"},
    {0xE1, "AV_INVALID_CP_FORMAT"},
};
// Dividing the table's size by that of one row gives the number of rows, so the search limit
// cannot fall out of step with the table.
const uint16_t AvErrorNameCount = sizeof(AvErrorNames) / sizeof(AvErrorNames[0]);

// Gives the text for a code, or "UNDEFINED" when the table lacks it, so the result is never null.
// For example 0x31 gives "AV_BAD_STATE", while 0x02 falls between rows and gives "UNDEFINED". The
// texts are constants, so the caller must neither change nor free them.
const char *avErrorName(uint8_t code)
{
    // The first matching row wins, so a second row with the same code would have no effect.
    for (uint16_t i = 0; i < AvErrorNameCount; i++)
        if (AvErrorNames[i].code == code)
            return AvErrorNames[i].name;
    return "UNDEFINED";
}
