// The hands-free connection's service level: reading the phone's gateway
// record, then the AT set-up as one step list walked by setupStep, with the
// 2-second wait for the phone's answer to AT+BRSF.
#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "profiles/hf_at.h"
#include "profiles/hf_inst.h"
#include "profiles/sdr_record_parse.h"

namespace {

// An SDP descriptor keeps the type in its upper five bits. Unsigned integer is type 1, so with the
// size bits cleared it reads 1 << 3 = 0x08.
constexpr uint8_t SDP_TYPE_UINT = 0x08;

uint32_t read_be(const uint8_t *p, uint32_t n)
{
    // Most significant byte first: 0x01, 0x05 gives 0x0105. At most four bytes are read, which is
    // what v can hold.
    uint32_t v = 0;
    for (uint32_t i = 0; i < n && i < 4; ++i)
        v = (v << 8) | p[i];
    return v;
}

// The unsigned value of attribute `id` in an attribute answer.
bool uint_attribute(const CmnSdrRecord *rec, uint16_t id, uint32_t *value)
{
    uint8_t type;
    uint32_t length;
    uint16_t offset;
    // An absent attribute, another type or a length outside 1 to 4 fails and leaves the caller's
    // value untouched.
    if (!cmnSdrFindAttribute(rec, id, &type, &length, &offset) || type != SDP_TYPE_UINT || length == 0 ||
        length > 4)
        return false;
    *value = read_be(rec->data + offset, length);
    return true;
}

// The version that follows UUID 0x111E in the profile descriptor list.
bool profile_version(const CmnSdrRecord *rec, uint16_t *version)
{
    uint16_t at;
    if (!cmnSdrFindUuid16(rec, 0x111E, &at))
        return false;
    uint8_t type, header;
    uint32_t length;
    if (!cmnSdrParseElement(rec, at, &type, &length, &header))
        return false;
    // Steps over the UUID element to the one behind it: with a header of 1 and a length of 2, the
    // version element starts at at + 3.
    uint32_t next = (uint32_t)at + header + length;
    // A UUID that ends the record has no version behind it. This check also keeps rec->length -
    // next above zero in the call below.
    if (next >= rec->length)
        return false;
    uint32_t v;
    uint16_t used;
    if (!cmnSdrReadUintElement(rec->data + next, (uint16_t)(rec->length - next), &v, &used, 0))
        return false;
    *version = (uint16_t)v;
    return true;
}

void brsf_expired(uint16_t serial, void *ptr)
{
    HfInstance *inst = static_cast<HfInstance *>(ptr);
    HfConnection *hf = inst->hf;
    // Only the wait of the connection that armed it, still at its first step.
    if (serial != hf->serial || hf->brsfTimer == TIMER_ID_NONE)
        return;
    // The timer has fired, so its id is cleared first; otherwise cancel_brsf, reached through
    // hfSetupResult, would cancel a timer that is already gone.
    hf->brsfTimer = TIMER_ID_NONE;
    if (hf->state != HF_ST_SERVICE_SEARCH || hf->setupStep != HF_STEP_BRSF)
        return;
    DLOGD("%s no answer to AT+BRSF\n", "hfBrsfTimer");
    // Silence counts as an OK without a unit, so the set-up moves on to AT+CIND=?. agFeatures
    // keeps what the record search left there.
    hfSetupResult(inst, HF_TOK_OK, 0, nullptr, 0);
}

void cancel_brsf(HfConnection *hf)
{
    if (hf->brsfTimer)
        sched_cancel_timer(hf->brsfTimer, nullptr, nullptr);
    hf->brsfTimer = TIMER_ID_NONE;
}

bool stopped(HfInstance *inst)
{
    // Holds back what would be reported to the application or stored for it. The AT steps
    // themselves still advance, because hfSetupResult moves setupStep without asking this.
    return inst->hf->disconnectRequested || inst->stopAfterSearch;
}

void send_ciev(void *ctx, HfCievInd *ind)
{
    hfToApp(static_cast<HfInstance *>(ctx), ind);
}

void finish(HfInstance *inst)
{
    HfConnection *hf = inst->hf;
    hf->setupStep = HF_STEP_FINISHING;
    // Link modes 2 and 3 end in HF_ST_LOW_POWER with setupStep left at HF_STEP_FINISHING. The
    // other modes end in HF_ST_CONNECTED with the step back to idle.
    bool lowPower = hf->linkMode == 2 || hf->linkMode == 3;
    if (!lowPower && !hf->acceptArmed)
        hfArmAccept(inst, HF_ROLE_HF);
    // This posts a message and sets a flag, and the held-back requests are replayed by later
    // hfTaskHandler calls. They therefore meet the state set below.
    hfPostRestore(inst);
    if (!lowPower) {
        hf->setupStep = HF_STEP_IDLE;
        hf->state = HF_ST_CONNECTED;
    } else {
        hf->state = HF_ST_LOW_POWER;
    }
}

} // namespace

void hfAskAttribute(HfInstance *inst, uint16_t attribute)
{
    // hfAttributeValue chooses its case by this field, not by the answer's content, so just one
    // request may be outstanding at a time.
    inst->hf->attrRequested = attribute;
    hfToCm(cmBuildSdcAttrReq(inst->hf->agRecordHandle, attribute, HF_ATTR_MAX_BYTES));
}

// An attribute answer of the gateway record: stored, and the next one asked.
void hfAttributeValue(HfInstance *inst, void *msg)
{
    HfConnection *hf = inst->hf;
    const CmSdcRfcSearchInd *m = static_cast<const CmSdcRfcSearchInd *>(msg);
    if (hf->disconnectRequested || hf->searchCancelled) {
        hfToCm(cmBuildSdcCloseReq(hfQueue));
        return;
    }
    CmnSdrRecord rec = {m->data ? m->length : (uint16_t)0, m->data};
    // A failed answer leaves the stored field as it was, yet the next attribute is still asked.
    // The chain runs 0x0311, 0x0301, 0x0100, 0x0009 and then closes the search, so one missing
    // attribute does not stall it.
    bool ok = m->result == 0 && m->data;
    uint32_t v = 0;
    switch (hf->attrRequested) {
    case 0x0311:
        // A good answer without a usable 0x0311 value sets the default, while a failed answer
        // keeps the earlier agFeatures.
        if (ok)
            hf->agFeatures = uint_attribute(&rec, 0x0311, &v) ? (v & 0xFFFF) : HF_AG_FEATURES_DEFAULT;
        hfAskAttribute(inst, 0x0301);
        break;
    case 0x0301:
        if (ok)
            hf->agNetwork = uint_attribute(&rec, 0x0301, &v) ? (uint8_t)v : 0;
        hfAskAttribute(inst, 0x0100);
        break;
    case 0x0100:
        if (ok)
            cmnSdrGetServiceName(hf->agName, HF_SERVICE_NAME_MAX, &rec);
        hfAskAttribute(inst, 0x0009);
        break;
    default:
        if (ok)
            profile_version(&rec, &hf->agVersion);
        hfToCm(cmBuildSdcCloseReq(hfQueue));
        break;
    }
}

void hfSetupStart(HfInstance *inst)
{
    HfConnection *hf = inst->hf;
    // The step is set before the command goes out, since hfSetupResult reads an OK or ERROR
    // according to the current step.
    hf->setupStep = HF_STEP_BRSF;
    hf->setupPhase = 1;
    char *brsf = hfBrsfText(hf->ownFeatures);
    hfSendAtData(inst, (uint16_t)std::strlen(brsf), brsf, HF_ROLE_HF);
    cancel_brsf(hf);
    // The new serial goes into both the connection and the timer. A late expiry from an earlier
    // set-up then carries another number, and brsf_expired ignores it.
    hf->serial = ++inst->nextSerial;
    hf->brsfTimer = sched_add_timer(HF_BRSF_TIMEOUT_US, brsf_expired, hf->serial, inst);
}

// A result unit (or the BRSF wait's end, without a unit) while the
// connection sets up its service level.
void hfSetupResult(HfInstance *inst, uint8_t token, uint16_t number, char *unit, uint16_t length)
{
    // Value units such as +BRSF or +CIND store or report their content without moving the step;
    // the OK that follows sends the next command. This function owns unit and frees it at the end,
    // unless it is handed to hfPassUpRaw.
    HfConnection *hf = inst->hf;
    switch (token) {
    case HF_TOK_BRSF:
        hf->agFeatures = number;
        break;
    case HF_TOK_CIND_TEST:
        if (!stopped(inst)) {
            // The text from AT+CIND=? is kept because the later AT+CIND? answer is decoded against
            // it, so this copy must precede HF_TOK_CIND. A repeated answer replaces the old copy.
            pfree(hf->indicatorText);
            hf->indicatorText = hfIndicatorTextCopy(unit);
        }
        break;
    case HF_TOK_CIND:
        if (!stopped(inst))
            hfDecodeCindValues(unit, hf->indicatorText, send_ciev, inst);
        break;
    case HF_TOK_CHLD:
        if (!stopped(inst)) {
            if (HfChldSupportInd *m = hfDecodeChld(unit))
                hfToApp(inst, m);
        }
        break;
    case HF_TOK_ERROR:
        // An ERROR to AT+BRSF is handled like OK, so a phone that rejects the command still goes
        // through the remaining steps.
        if (hf->setupStep != HF_STEP_BRSF)
            break; // the set-up waits
        [[fallthrough]];
    case HF_TOK_OK:
        switch (hf->setupStep) {
        case HF_STEP_BRSF:
            cancel_brsf(hf);
            hf->setupStep = HF_STEP_CIND_TEST;
            if (!stopped(inst))
                hfServiceConnectInd(inst, HF_CONNECT_OK, HF_ROLE_HF);
            hf->setupPhase = 2;
            hfSendAtText(inst, "AT+CIND=?\r", HF_ROLE_HF);
            break;
        case HF_STEP_CIND_TEST:
            hf->setupStep = HF_STEP_CIND_READ;
            hfSendAtText(inst, "AT+CIND?\r", HF_ROLE_HF);
            break;
        case HF_STEP_CIND_READ:
            hf->setupStep = HF_STEP_CMER;
            hfSendAtText(inst, "AT+CMER=3,0,0,1\r", HF_ROLE_HF);
            break;
        case HF_STEP_CMER:
            // Call-hold options are asked only if both sides announce three-way calling: bit 1 of
            // our features and bit 0 of the phone's. With 0x1F here and 0x20 from the phone, the
            // second test fails and the set-up finishes at once.
            if ((hf->ownFeatures & 0x02) && (hf->agFeatures & 0x01)) {
                hf->setupStep = HF_STEP_CHLD;
                hfSendAtText(inst, "AT+CHLD=?\r", HF_ROLE_HF);
            } else {
                finish(inst);
            }
            break;
        case HF_STEP_CHLD:
            // A disconnect requested during the set-up is carried out here, by releasing the
            // channel instead of declaring the connection ready.
            if (hf->disconnectRequested) {
                hfToCm(cmBuildReleaseReq(hf->link, hf->serverChannel));
            } else {
                finish(inst);
                hfModemStatus(hf->link, hf->serverChannel);
            }
            break;
        default:
            // An OK outside the set-up steps goes up as raw text. The return skips the pfree
            // below, as the unit now belongs to hfPassUpRaw. A timer expiry brings no unit and so
            // has nothing to pass up.
            if (unit && !inst->stopAfterSearch) {
                hfPassUpRaw(inst, HF_ROLE_HF, unit, length);
                return;
            }
            break;
        }
        break;
    default:
        if (unit && !inst->stopAfterSearch) {
            hfPassUpRaw(inst, HF_ROLE_HF, unit, length);
            return;
        }
        break;
    }
    pfree(unit);
}
