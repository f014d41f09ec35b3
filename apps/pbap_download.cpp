// Phone-book and call-log download: the phone-book link of the device-
// management instance on the scheduler thread, the commands' entry on the
// command threads, and the worker's side that decodes the parts in order and
// asks for the next one.
#include "apps/pbap_download.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "apps/hfp_app.h"
#include "apps/hfp_charset.h"
#include "apps/vcard_decode.h"
#include "core/command_handlers.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core/task_table.h"
#include "core/worker_queue.h"
#include "profiles/pac_prim.h"

// Doubles as the claim on the single download slot: the update functions move it from DOWN_IDLE to
// a type by compare-exchange, so of two threads asking at once one gets the slot and the other
// gets 255.
std::atomic<int> PbapDownLoadType{DOWN_IDLE};
std::atomic<int> g_pbapEntryCount{0};
// A request waiting for the link, unlike PbapDownLoadType, which is the download that runs. There
// is one slot, so a second pbap_start while the link still connects replaces the first.
std::atomic<uint8_t> g_nDownloadPlace{0};

namespace {

const int PHONE_TYPE_NO_PBAP = 104;
// The OBEX success code without its final bit; with the bit it would read 0xA0.
const uint8_t OBEX_SUCCESS = 0x20;
const char BOOK_OBJECT[] = "pb.vcf";

// Place numbers and download types are ordered differently, hence the table: place 4 (missed) maps
// to type 6 and place 5 (incoming) to type 5. Rows must stay in place order, because the place is
// the index.
struct PlaceRow {
    int type;            // download started on a connected link
    int fallbackType;    // type whose done line ends a download that cannot start
};
// Index = place.
const PlaceRow PLACES[] = {
    {DOWN_IDLE, DOWN_IDLE},
    {DOWN_PHONE, DOWN_PHONE},
    {DOWN_SIM, DOWN_PHONE},
    {DOWN_OUTGOING, DOWN_OUTGOING},
    {DOWN_MISSED, DOWN_MISSED},
    {DOWN_INCOMING, DOWN_INCOMING},
    {DOWN_COMBINED, DOWN_COMBINED},
};
const int PLACE_COUNT = (int)(sizeof PLACES / sizeof PLACES[0]);

struct DownloadRow {
    int type;
    const char *object;
    uint16_t source;
    uint16_t maxCount;
};
const DownloadRow DOWNLOADS[] = {
    {DOWN_PHONE, BOOK_OBJECT, 0, PBAP_BOOK_MAX_COUNT},
    {DOWN_SIM, BOOK_OBJECT, PAC_REPOSITORY_SIM, PBAP_BOOK_MAX_COUNT},
    {DOWN_OUTGOING, "och.vcf", 0, PBAP_LOG_MAX_COUNT},
    {DOWN_MISSED, "mch.vcf", 0, PBAP_LOG_MAX_COUNT},
    {DOWN_INCOMING, "ich.vcf", 0, PBAP_LOG_MAX_COUNT},
    {DOWN_COMBINED, "cch.vcf", 0, PBAP_LOG_MAX_COUNT},
};

bool is_call_log(int type)
{
    // Relies on the four call-log types being contiguous, 4 to 7. A new type outside that range
    // would get neither the call-log limit nor the call-log done line.
    return type >= DOWN_OUTGOING && type <= DOWN_COMBINED;
}

bool is_book(int type)
{
    return type >= 1 && type <= DOWN_SIM;
}

// ---- the link state, read and written by the command and scheduler threads

uint32_t link_state(PbapInst *inst)
{
    // The field itself is a plain uint32_t, so each access from these threads has to go through
    // atomic_ref; a direct read or write would be a data race.
    return std::atomic_ref<uint32_t>(inst->linkState).load();
}

void set_link_state(PbapInst *inst, uint32_t state)
{
    std::atomic_ref<uint32_t>(inst->linkState).store(state);
}

void post_pac(void *msg)
{
    sched_post_message(pbapClientQueue, PAC_PRIM, msg);
}

// ---- the two owned timers -------------------------------------------------
// Ids and their generations live under one lock: a callback whose generation
// is not the stored one lost a race with a cancel and does nothing.

std::mutex s_timerLock;
TimerId s_connectTimer;
TimerId s_downTimer;
uint16_t s_connectGen;
uint16_t s_downGen;

void pbap_query_connect_handle(uint16_t gen, void *);
void pbap_down_timeout(uint16_t gen, void *);

// Leaves a running timer alone, so repeated calls do not extend the 16 seconds. The id is stored
// under the lock, so a callback that fires at once waits in timer_fired until the id is there.
void arm_connect_timer()
{
    std::lock_guard<std::mutex> g(s_timerLock);
    if (s_connectTimer != TIMER_ID_NONE)
        return;
    s_connectTimer = sched_add_timer(PBAP_CONNECT_TIMEOUT_US, pbap_query_connect_handle, ++s_connectGen, nullptr);
}

void cancel_connect_timer()
{
    std::lock_guard<std::mutex> g(s_timerLock);
    if (s_connectTimer != TIMER_ID_NONE)
        sched_cancel_timer(s_connectTimer, nullptr, nullptr);
    s_connectTimer = TIMER_ID_NONE;
    // Raised even when no timer was armed. A callback already on its way with generation 7 then
    // finds 8 stored and gives up in timer_fired.
    ++s_connectGen;
}

void cancel_down_timer()
{
    std::lock_guard<std::mutex> g(s_timerLock);
    if (s_downTimer != TIMER_ID_NONE)
        sched_cancel_timer(s_downTimer, nullptr, nullptr);
    s_downTimer = TIMER_ID_NONE;
    ++s_downGen;
}

// Unlike the connect timer this one restarts on each call, which makes it a limit on silence (15
// seconds) and not on the length of the whole download.
void arm_down_timer()
{
    std::lock_guard<std::mutex> g(s_timerLock);
    if (s_downTimer != TIMER_ID_NONE)
        sched_cancel_timer(s_downTimer, nullptr, nullptr);
    s_downTimer = sched_add_timer(PBAP_INACTIVITY_TIMEOUT_US, pbap_down_timeout, ++s_downGen, nullptr);
}

// True (and the id cleared) when the callback of generation `gen` is the armed one.
bool timer_fired(TimerId *id, const uint16_t *currentGen, uint16_t gen)
{
    // Checking and clearing under one lock settles the race with a cancel: either the callback
    // takes the id here or the cancel does. Clearing it also lets the next arm_connect_timer start
    // a new timer.
    std::lock_guard<std::mutex> g(s_timerLock);
    if (*id == TIMER_ID_NONE || *currentGen != gen)
        return false;
    *id = TIMER_ID_NONE;
    return true;
}

// ---- the worker queue -----------------------------------------------------

std::mutex s_registerLock;
bool s_registered;
std::atomic<int> s_handlerId{-1};

// Runs at every download start but registers once. After a failure s_registered stays false, so
// the next download tries again, and s_handlerId stays at -1, which pbap_senddata_MSG checks.
void register_worker()
{
    std::lock_guard<std::mutex> g(s_registerLock);
    if (s_registered)
        return;
    int id = dovra_phonebook_queue_init(pbap_down_handler);
    if (id < 0) {
        DLOGE("%s error: phonebook queue init failed\n", __func__);
        return;
    }
    s_handlerId.store(id);
    s_registered = true;
}

// Copies the bytes into a message of its own, so the caller may free its packet afterwards.
// Control messages pass null and 0 and keep length 0. Once queued, the message belongs to the
// worker, which frees it in pbap_down_handler; on both error paths it is freed here.
void pbap_senddata_MSG(const uint8_t *data, int length, uint8_t kind)
{
    PbapDataMsg *msg = (PbapDataMsg *)sched_zalloc(sizeof(PbapDataMsg));
    msg->kind = kind;
    // Anything beyond 7936 bytes is cut off, which also keeps the extra zero byte behind the data:
    // 8000 bytes are stored as 7936.
    if (length > PBAP_DATA_MAX)
        length = PBAP_DATA_MAX;
    if (data && length > 0) {
        memcpy(msg->data, data, (size_t)length);
        msg->length = (uint16_t)length;
    }
    int id = s_handlerId.load();
    if (id < 0) {
        DLOGE("%s error: pbap_down_inited failed\n", __func__);
        pfree(msg);
        // Without a worker nothing could decode the data or finish the download, so it is ended
        // here and the requester still gets its done line.
        pbap_vCardUninit();
        return;
    }
    if (dovra_phonebook_put_message(id, msg) != 0) {
        DLOGE("%s error: message kind %d not queued\n", __func__, kind);
        pfree(msg);
    }
}

// The decoder is the worker's: it is reset there, in queue order.
void post_reset()
{
    // The check also prevents endless recursion: without a handler pbap_senddata_MSG calls
    // pbap_vCardUninit, which comes back here.
    if (s_handlerId.load() >= 0)
        pbap_senddata_MSG(nullptr, 0, PBAP_MSG_RESET);
}

// ---- downloads ------------------------------------------------------------

void pbap_DownCmd(const char *object, uint16_t source, uint16_t maxCount)
{
    PbapInst *inst = g_PbapInst.load();
    if (!inst) {
        DLOGE("%s NULL == g_PbapInst\n", __func__);
        return;
    }
    // Remembered in the instance because open_object_file derives the local file name from it.
    snprintf(inst->objectName, sizeof inst->objectName, "%s", object);
    uint64_t filter = photoFlag.load(std::memory_order_relaxed) == 1 ? PBAP_FILTER_PHOTO : PBAP_FILTER_PLAIN;
    DLOGD("%s object(%s) source(%u) max(%u)\n", __func__, object, source, maxCount);
    post_pac(pacBuildPullPhonebookReq(object[0] ? object : nullptr, source, filter, PBAP_FORMAT_VCARD21, maxCount,
                                      0));
}

// Expects the caller to have claimed PbapDownLoadType already; storing the type again changes
// nothing then. The reset is queued before the request goes out, so the worker clears the decoder
// before it sees the first part of this download.
void pbap_download_start(int type)
{
    const DownloadRow *row = nullptr;
    for (const DownloadRow &r : DOWNLOADS)
        if (r.type == type)
            row = &r;
    if (!row) {
        DLOGE("%s error: type %d\n", __func__, type);
        return;
    }
    register_worker();
    post_reset();
    arm_down_timer();
    PbapDownLoadType.store(type);
    g_pbapEntryCount.store(0);
    pbap_DownCmd(row->object, row->source, row->maxCount);
}

// Called once the link is connected. The results of the update functions are not looked at: if
// another download holds the slot, they return 255 and this request is dropped, as the callers
// clear the place right afterwards.
void start_place(int place)
{
    switch (place) {
    case PB_PLACE_PHONE:
        pbap_UpdatePhoneContacts();
        break;
    case PB_PLACE_SIM:
        pbap_UpdateSIMContacts();
        break;
    case PB_PLACE_OUTGOING:
    case PB_PLACE_MISSED:
    case PB_PLACE_INCOMING:
    case PB_PLACE_COMBINED:
        pbap_UpdateCallog(PLACES[place].type);
        break;
    default:
        DLOGE("%s error: place %d\n", __func__, place);
        break;
    }
}

// Ends a request whose link did not come up. No download type was claimed yet, so the fallback
// type is set first: pbap_vCardUninit picks the done line by type, and with DOWN_IDLE it would
// send none. With place 0 nobody waits, and the type just returns to idle.
void pbap_connectfail()
{
    int place = g_nDownloadPlace.load();
    if (place == 0) {
        PbapDownLoadType.store(DOWN_IDLE);
        DLOGD("%s already end\n", __func__);
    } else if (place < PLACE_COUNT) {
        PbapDownLoadType.store(PLACES[place].fallbackType);
        pbap_vCardUninit();
    } else {
        pbap_vCardUninit();
    }
    g_nDownloadPlace.store(0);
}

void pbap_connect();

void pbap_connect_retry(uint16_t, void *)
{
    pbap_connect();
}

void pbap_connect()
{
    PbapInst *inst = g_PbapInst.load();
    if (!inst) {
        DLOGE("%s NULL == g_PbapInst\n", __func__);
        return;
    }
    // Loops because the state can change between the read and the exchange. A lost exchange reads
    // the state again and decides afresh, so two threads cannot both send a connect request from
    // the same state.
    for (;;) {
        uint32_t state = link_state(inst);
        switch (state) {
        case PBAP_LINK_CONNECTING:
            // The place is already stored, and on_connect_cfm reads it when the running connect
            // completes.
            return;
        case PBAP_LINK_DISCONNECTING:
            // Tried again every second until the link has left this state. pbap_disconnect_check
            // sees to that even if the manager does not answer, so the retries come to an end.
            sched_add_timer(PBAP_RETRY_US, pbap_connect_retry, 0, nullptr);
            return;
        case PBAP_LINK_CONNECTED:
            start_place(g_nDownloadPlace.load());
            g_nDownloadPlace.store(0);
            return;
        default:
            break;
        }
        if (!std::atomic_ref<uint32_t>(inst->linkState).compare_exchange_strong(state, PBAP_LINK_CONNECTING))
            continue;
        BdAddr addr{};
        get_cur_addr(&addr);
        char pw[PBAP_PIN_SIZE];
        pbap_obex_password(pw, sizeof pw);
        post_pac(pacBuildConnectReq(inst->queue, PBAP_MAX_PACKET, addr, 0, pw));
        memset(pw, 0, sizeof pw);
        arm_connect_timer();
        return;
    }
}

void pbap_disconnect_check(uint16_t, void *);

// The link goes down: the manager answers with its confirm or a disconnect
// indication, and the check a second later resets a link it never answered for.
void release_link(PbapInst *inst, uint8_t obexFirst)
{
    post_pac(pacBuildDisconnectReq(obexFirst));
    set_link_state(inst, PBAP_LINK_DISCONNECTING);
    sched_add_timer(PBAP_RETRY_US, pbap_disconnect_check, 0, nullptr);
}

// Ends a connect attempt after 16 seconds without a confirm. The link is released first, then the
// waiting place gets its done line through pbap_connectfail.
void pbap_query_connect_handle(uint16_t gen, void *)
{
    if (!timer_fired(&s_connectTimer, &s_connectGen, gen))
        return;
    PbapInst *inst = g_PbapInst.load();
    if (!inst)
        return;
    uint32_t state = link_state(inst);
    // Every connect not confirmed ends here: also a server that challenged
    // and fell silent (5), or that challenged again after the refused second
    // challenge, which is not answered (0).
    if (state == PBAP_LINK_CONNECTED || state == PBAP_LINK_DISCONNECTING)
        return;
    DLOGE("%s error: no connect answer\n", __func__);
    // Not left connecting: the manager's confirm of the cancelled connect
    // would count as connected there.
    release_link(inst, 0);
    int place = g_nDownloadPlace.load();
    if (place >= 1 && place < PLACE_COUNT)
        PbapDownLoadType.store(PLACES[place].fallbackType);
    pbap_connectfail();
}

void pbap_late_uninit(uint16_t, void *)
{
    pbap_vCardUninit();
}

// Ends a download that went silent for 15 seconds. pbap_disconnect already runs pbap_vCardUninit;
// the one a second later catches a type still set by then, and with DOWN_IDLE it only logs.
void pbap_down_timeout(uint16_t gen, void *)
{
    if (!timer_fired(&s_downTimer, &s_downGen, gen))
        return;
    DLOGE("%s error: download silent\n", __func__);
    pbap_disconnect();
    sched_add_timer(PBAP_RETRY_US, pbap_late_uninit, 0, nullptr);
}

// ---- the vCard listing and entry files --------------------------------------

bool s_objectOpenFailed;

void close_object_file(PbapInst *inst)
{
    if (inst->objectFile) {
        fclose(inst->objectFile);
        inst->objectFile = nullptr;
    }
    // Cleared with the file, so the next object may try to open its own file again.
    s_objectOpenFailed = false;
}

void open_object_file(PbapInst *inst, bool listing)
{
    // Only the part behind the last slash names the local file. A listing of telecom/pb is written
    // to pb.vcf, an entry telecom/pb/12.vcf to 12.vcf; a listing whose base name is empty or
    // starts with a dot goes to folder.vcf.
    const char *slash = strrchr(inst->objectName, '/');
    const char *base = slash ? slash + 1 : inst->objectName;
    char name[PBAP_OBJECT_NAME_SIZE + 8];
    if (listing)
        snprintf(name, sizeof name, "%s.vcf", (base[0] == 0 || base[0] == '.') ? "folder" : base);
    else
        snprintf(name, sizeof name, "%s", base);
    inst->downloadedBytes = 0;
    inst->objectFile = fopen(name, "wb");
    if (!inst->objectFile) {
        DLOGE("%s error: open %s failed\n", __func__, name);
        // Remembered so that object_part does not try to open, and log, again for every further
        // part of the same object.
        s_objectOpenFailed = true;
    }
}

// A part within its packet, or null (logged).
const uint8_t *pull_body(const PacPullInd *ind)
{
    // The body may end exactly at the end of the packet: offset 10 and length 90 fit a packet of
    // 100, length 91 does not. An empty body still gives a non-null pointer, so callers can tell
    // it from a bad part.
    if (!ind->packet || (uint32_t)ind->bodyOffset + ind->bodyLength > ind->packetLength) {
        DLOGE("%s error: body %u+%u outside packet %u\n", "pbap_pac_handler", ind->bodyOffset, ind->bodyLength,
              ind->packetLength);
        return nullptr;
    }
    return ind->packet + ind->bodyOffset;
}

void object_part(PbapInst *inst, const PacPullInd *ind, bool listing)
{
    if (link_state(inst) == PBAP_LINK_CONNECTED) {
        if (!inst->objectFile && !s_objectOpenFailed)
            open_object_file(inst, listing);
        const uint8_t *body = pull_body(ind);
        if (body && inst->objectFile && ind->bodyLength) {
            size_t w = fwrite(body, 1, ind->bodyLength, inst->objectFile);
            if (w != ind->bodyLength)
                DLOGE("%s error: short write %zu of %u\n", __func__, w, ind->bodyLength);
        }
        if (body)
            inst->downloadedBytes += ind->bodyLength;
        // Asked for even when the file could not be opened or the part was bad, so the transfer
        // runs through to its confirm, which closes the file.
        post_pac(pacBuildTypeOnly(listing ? PAC_PULL_VCARD_LISTING_RES : PAC_PULL_VCARD_ENTRY_RES));
    }
    pacFreeUpstreamContents((void *)ind);
}

// ---- PAC_PRIM -----------------------------------------------------------------

void pbap_downover()
{
    int type = PbapDownLoadType.load();
    // The end is queued behind the data and not acted on here, so the worker first decodes the
    // parts still waiting.
    if (type >= DOWN_PHONE && type <= DOWN_COMBINED)
        pbap_senddata_MSG(nullptr, 0, PBAP_MSG_END_OF_OBJECT);
}

// Hands one part to the worker as two messages, the data and then the request for the next part.
// As the worker sends that request after decoding, the phone is asked for more no faster than the
// parts are decoded.
void pbap_downloop(PbapInst *inst, const PacPullInd *ind)
{
    int type = PbapDownLoadType.load();
    int count = g_pbapEntryCount.load();
    if ((type == DOWN_PHONE || type == DOWN_SIM) && count >= PBAP_BOOK_ENTRY_LIMIT) {
        DLOGE("%s error: %d entries, download stopped\n", __func__, count);
        pbap_download_stop();
        return;
    }
    // Twenty entries were asked for and a count of 20 still passes; from 21 on the part is dropped
    // and no next part is requested.
    if (is_call_log(type) && count > PBAP_LOG_MAX_COUNT) {
        DLOGE("%s error: %d call-log entries, part dropped\n", __func__, count);
        return;
    }
    const uint8_t *body = pull_body(ind);
    if (!body)
        return;
    pbap_senddata_MSG(body, ind->bodyLength, PBAP_MSG_DATA);
    // Queuing the data can itself end the download: with no worker registered, a call log is back
    // at DOWN_IDLE here, and no further part must be asked for.
    if (PbapDownLoadType.load() != DOWN_IDLE)
        pbap_senddata_MSG(nullptr, 0, PBAP_MSG_NEXT_PART);
}

void on_connect_cfm(PbapInst *inst, const PacConnectCfm *cfm)
{
    cancel_connect_timer();
    uint32_t state = link_state(inst);
    if (state == PBAP_LINK_CONNECTING || state == PBAP_LINK_AUTHENTICATING) {
        set_link_state(inst, PBAP_LINK_CONNECTED);
        start_place(g_nDownloadPlace.load());
        g_nDownloadPlace.store(0);
        return;
    }
    // A confirm that meets neither waiting state, for example one that arrives after a refused
    // second challenge set the link to idle. The place is still set here, so pbap_connectfail can
    // choose the right done line.
    DLOGE("%s error: Connection failed: %u\n", "pbap_pac_handler", cfm->result);
    pbap_connectfail();
    set_link_state(inst, PBAP_LINK_IDLE);
}

// The OBEX passkey is kept apart from the PIN: pairing keeps reading the
// PIN text whatever happens here. Only the OBEX side gives up.
void on_auth_challenge(PbapInst *inst, void *payload)
{
    char pw[PBAP_PIN_SIZE];
    int n = pbap_obex_password(pw, sizeof pw);
    if (n != 0) {
        // A challenge in this state means the password already sent was refused. It is not offered
        // again: the stored one is cleared and the challenge gets an empty answer. The connect
        // timer keeps running and ends the waiting request.
        if (link_state(inst) == PBAP_LINK_AUTHENTICATING) {
            DLOGE("%s error: OBEX authentication failed\n", __func__);
            pbap_obex_password_clear();
            set_link_state(inst, PBAP_LINK_IDLE);
            post_pac(pacBuildAuthResponseRes(nullptr, 0, nullptr));
        } else {
            set_link_state(inst, PBAP_LINK_AUTHENTICATING);
            post_pac(pacBuildAuthResponseRes((const uint8_t *)pw, (uint16_t)n, nullptr));
        }
    } else {
        DLOGE("%s error: no OBEX password, challenge not answered\n", __func__);
        // Nothing is sent in this case, so the connect timeout is what ends the attempt.
        pbap_obex_password_wipe();
    }
    memset(pw, 0, sizeof pw);
    pacFreeUpstreamContents(payload);
}

void on_pull_cfm(PbapInst *inst, const PacPullCfm *cfm)
{
    DLOGD("%s result 0x%02x\n", __func__, cfm->result);
    if (link_state(inst) == PBAP_LINK_CONNECTED) {
        if (cfm->result != OBEX_SUCCESS)
            DLOGE("%s error: pull result 0x%02x\n", __func__, cfm->result);
        // Runs for a failed pull too, so a phone that refuses one object still moves the download
        // on: after the phone book comes the SIM book, and after any other object the done line.
        pbap_downover();
    }
    close_object_file(inst);
}

void pbap_disconnect_check(uint16_t, void *)
{
    PbapInst *inst = g_PbapInst.load();
    if (!inst)
        return;
    uint32_t state = link_state(inst);
    // With no download running, all that belongs to the link is reset. With one running, only a
    // link stuck in disconnecting goes back to idle, and the place, the file and the connect timer
    // are left as they are.
    if (PbapDownLoadType.load() == DOWN_IDLE && state != PBAP_LINK_IDLE) {
        set_link_state(inst, PBAP_LINK_IDLE);
        g_nDownloadPlace.store(0);
        close_object_file(inst);
        cancel_connect_timer();
    } else if (state == PBAP_LINK_DISCONNECTING) {
        set_link_state(inst, PBAP_LINK_IDLE);
    }
}

} // namespace

// ---- worker ---------------------------------------------------------------

void pbap_down_handler(void *m)
{
    PbapDataMsg *msg = (PbapDataMsg *)m;
    if (!msg)
        return;
    // Leaves before the inactivity timer is touched. pbap_download_start queues the reset and then
    // arms the timer, so a reset handled a little later would otherwise cancel the timer of the
    // new download.
    if (msg->kind == PBAP_MSG_RESET) {
        vcard_reset();
        pfree(msg);
        return;
    }
    // Stopped while the worker is busy, so slow decoding does not count as silence from the phone;
    // the data and next-part branches arm it again when they are done.
    cancel_down_timer();
    switch (msg->kind) {
    case PBAP_MSG_NEXT_PART:
        post_pac(pacBuildTypeOnly(PAC_PULL_PHONEBOOK_RES));
        arm_down_timer();
        break;
    case PBAP_MSG_DATA:
        handle_data(msg->data, msg->length);
        arm_down_timer();
        break;
    case PBAP_MSG_END_OF_OBJECT:
        vcard_end_object();
        // A phone-book download goes straight on to the SIM book and sends no done line in
        // between. The type changes before the request, so the end of the second object takes the
        // other branch and finishes the download.
        if (PbapDownLoadType.load() == DOWN_PHONE) {
            PbapDownLoadType.store(DOWN_SIM);
            pbap_DownCmd(BOOK_OBJECT, PAC_REPOSITORY_SIM, PBAP_BOOK_MAX_COUNT);
        } else {
            pbap_vCardUninit();
        }
        break;
    default:
        DLOGE("%s error: kind %d\n", __func__, msg->kind);
        break;
    }
    pfree(msg);
}

// ---- API ----------------------------------------------------------------------

void pbap_pac_handler(PbapInst *inst, void *payload)
{
    if (!payload)
        return;
    PrimType type = *(const PrimType *)payload;
    if (!inst) {
        DLOGE("%s NULL == g_PbapInst\n", __func__);
        pacFreeUpstreamContents(payload);
        return;
    }
    switch (type) {
    case PAC_CONNECT_CFM:
        on_connect_cfm(inst, (const PacConnectCfm *)payload);
        break;
    case PAC_AUTH_CHALLENGE_IND:
        on_auth_challenge(inst, payload);
        break;
    case PAC_PULL_PHONEBOOK_CFM:
        on_pull_cfm(inst, (const PacPullCfm *)payload);
        break;
    case PAC_PULL_PHONEBOOK_IND:
        if (link_state(inst) == PBAP_LINK_CONNECTED)
            pbap_downloop(inst, (const PacPullInd *)payload);
        // The worker has its own copy by now, so the packet can go; a part that arrives while not
        // connected is dropped and freed here as well.
        pacFreeUpstreamContents(payload);
        break;
    case PAC_SET_PHONEBOOK_DOWN_CFM:
    case PAC_SET_PHONEBOOK_UP_CFM:
    case PAC_SET_PHONEBOOK_ROOT_CFM: {
        uint8_t result = ((const PacResultCfm *)payload)->result;
        if (link_state(inst) == PBAP_LINK_CONNECTED) {
            if (result == OBEX_SUCCESS)
                DLOGD("%s Folder set successful!\n", __func__);
            else
                DLOGE("%s error: folder set result 0x%02x\n", __func__, result);
        }
        break;
    }
    case PAC_PULL_VCARD_LISTING_CFM: {
        const PacPullCfm *cfm = (const PacPullCfm *)payload;
        if (cfm->result == OBEX_SUCCESS)
            DLOGD("%s listing done: size %u, new missed %u, %u bytes\n", __func__, cfm->phonebookSize,
                  cfm->newMissedCalls, inst->downloadedBytes);
        else
            DLOGE("%s error: listing result 0x%02x\n", __func__, cfm->result);
        close_object_file(inst);
        break;
    }
    case PAC_PULL_VCARD_ENTRY_CFM:
        DLOGD("%s entry result 0x%02x\n", __func__, ((const PacResultCfm *)payload)->result);
        close_object_file(inst);
        break;
    case PAC_PULL_VCARD_LISTING_IND:
        object_part(inst, (const PacPullInd *)payload, true);
        break;
    case PAC_PULL_VCARD_ENTRY_IND:
        object_part(inst, (const PacPullInd *)payload, false);
        break;
    case PAC_ABORT_CFM:
        // Set to idle first, because pbap_connect would otherwise act on the old state. If a place
        // is waiting, the link is opened for it; if not, the aborted object is ended through the
        // worker.
        set_link_state(inst, PBAP_LINK_IDLE);
        if (g_nDownloadPlace.load() != 0)
            pbap_connect();
        else
            pbap_downover();
        close_object_file(inst);
        break;
    case PAC_DISCONNECT_IND:
        set_link_state(inst, PBAP_LINK_IDLE);
        g_nDownloadPlace.store(0);
        close_object_file(inst);
        cancel_connect_timer();
        break;
    case PAC_SET_OUTGOING_SECURITY_CFM:
        DLOGD("%s outgoing security result 0x%02x\n", __func__, ((const PacResultCfm *)payload)->result);
        break;
    default:
        DLOGE("%s error: PAC type 0x%x not handled\n", __func__, type);
        pacFreeUpstreamContents(payload);
        break;
    }
}

void pbap_start(int place)
{
    // Stored before any check, since pbap_connectfail and the connect confirm both take the
    // request from here.
    g_nDownloadPlace.store((uint8_t)place);
    if (!hfp_IsConnected()) {
        if (place == PB_PLACE_PHONE || place == PB_PLACE_SIM)
            send_phone_book_done();
        else
            send_calllog_done();
        g_nDownloadPlace.store(0);
        return;
    }
    if (g_phonetype == PHONE_TYPE_NO_PBAP) {
        pbap_connectfail();
        return;
    }
    pbap_connect();
}

void pbap_download_stop()
{
    if (PbapDownLoadType.load() == DOWN_IDLE) {
        DLOGE("%s error: DOWN_IDLE == PbapDownLoadType\n", __func__);
        return;
    }
    pbap_disconnect();
}

void pbap_disconnect()
{
    // Comes before the instance and link checks, so a running download gets its done line even
    // when the link is already gone.
    pbap_vCardUninit();
    PbapInst *inst = g_PbapInst.load();
    if (!inst) {
        DLOGE("%s NULL == g_PbapInst\n", __func__);
        return;
    }
    uint32_t state = link_state(inst);
    if (state == PBAP_LINK_IDLE) {
        DLOGE("%s error: state == %d\n", __func__, (int)state);
        return;
    }
    release_link(inst, state == PBAP_LINK_CONNECTED ? 1 : 0);
}

int pbap_GetDownplace()
{
    return PbapDownLoadType.load();
}

void pbap_SetDownplace(int type)
{
    PbapDownLoadType.store(type);
}

// Returns 1 when the request was taken and 255 when another download runs. On a connected link the
// compare-exchange claims the slot before anything is sent.
static int update_contacts(int type)
{
    PbapInst *inst = g_PbapInst.load();
    if (inst && link_state(inst) == PBAP_LINK_CONNECTED) {
        int idle = DOWN_IDLE;
        if (!PbapDownLoadType.compare_exchange_strong(idle, type))
            return 255;
        pbap_download_start(type);
        return 1;
    }
    if (PbapDownLoadType.load() != DOWN_IDLE)
        return 255;
    pbap_vCardUninit();
    return 1;
}

int pbap_UpdatePhoneContacts()
{
    return update_contacts(DOWN_PHONE);
}

int pbap_UpdateSIMContacts()
{
    return update_contacts(DOWN_SIM);
}

// Claims the slot before looking at the link, so that without a connection pbap_vCardUninit finds
// a call-log type, sends the done line and frees the slot.
int pbap_UpdateCallog(int type)
{
    int idle = DOWN_IDLE;
    if (!PbapDownLoadType.compare_exchange_strong(idle, type))
        return 255;
    PbapInst *inst = g_PbapInst.load();
    if (inst && link_state(inst) == PBAP_LINK_CONNECTED)
        pbap_download_start(type);
    else
        pbap_vCardUninit();
    return 1;
}

// The common end of a download, reached from the worker, the timers and the commands. The type
// decides the done line; when it is already DOWN_IDLE the call only logs, so a second call sends
// no second line.
void pbap_vCardUninit()
{
    int type = PbapDownLoadType.load();
    if (is_call_log(type)) {
        cancel_down_timer();
        // Only the caller that ends the download sends its "PE".
        while (is_call_log(type) && !PbapDownLoadType.compare_exchange_weak(type, DOWN_IDLE)) {
        }
        // On success type still holds the call log that was ended. If another thread was faster,
        // the failed exchange loaded DOWN_IDLE into it and nothing is sent.
        if (is_call_log(type))
            send_calllog_done();
    } else if (is_book(type)) {
        cancel_down_timer();
        send_pbdataToArm(nullptr, DOVRA_PHONEBOOK_OVER);
    } else {
        DLOGE("%s error: PbapDownLoadType %d\n", __func__, type);
        return;
    }
    g_pbapEntryCount.store(0);
    post_reset();
}
