// Phone-book and call-log download commands.
#include <cstring>
#include <unistd.h>

#include "apps/hfp_app.h"
#include "apps/pbap_app.h"
#include "core/command_handlers_int.h"
#include "core/dovra_log.h"
#include "core/indications.h"

// Starts the downloads of contacts and call logs and handles the follow-up commands. A request
// sets g_phonebookStatus to 1 and g_phonebook_flag to the wanted place, sends the phone-book state
// and calls pbap_start; it sends no OK or ER itself. ON_READ_ALL_PHONEBOOK later consumes that
// status and either starts the place again or reports it as done.
enum {
    PB_STORAGE_PHONE = 1,
    PB_STORAGE_SIM = 2,
};

static void request_download(int place)
{
    // Status and place are set before the indication and the start, so whatever reads them from
    // then on sees the new request.
    g_phonebookStatus = 1;
    g_phonebook_flag = place;
    send_phone_book_state();
    pbap_start(place);
}

// Contacts: "1" asks for the photos too; the old ones go first so that
// only the phone's current photos remain.
static void request_contacts(const char *who, int place, int storage, const char *arg)
{
    // request_download sets these two again, but the photo branch below takes over a second, and
    // the request is already visible during it.
    g_phonebookStatus = 1;
    g_phonebook_flag = place;
    g_pbStorage = storage;
    // Only the exact text "1" asks for photos; an empty argument or anything else downloads
    // without them.
    if (strcmp(arg, "1") == 0) {
        // Has to finish before pbap_start, or it could delete photos that have just arrived. The
        // photo flag is likewise set before the download begins.
        remove_contact_photos();
        sync();
        handler_sleep(1);
        photoFlag.store(1, std::memory_order_relaxed);
    } else {
        photoFlag.store(0, std::memory_order_relaxed);
    }
    DLOGD("%s  photo(%d)", who, photoFlag.load(std::memory_order_relaxed));
    request_download(place);
}

void ON_SET_SIM_PHONE_BOOK(const char *arg)
{
    request_contacts(__func__, PB_PLACE_SIM, PB_STORAGE_SIM, arg);
}

void ON_SET_PHONE_PHONE_BOOK(const char *arg)
{
    request_contacts(__func__, PB_PLACE_PHONE, PB_STORAGE_PHONE, arg);
}

void ON_SET_OUT_GOING_CALLLOG(const char *arg)
{
    request_download(PB_PLACE_OUTGOING);
}

void ON_SET_MISSED_CALLLOG(const char *arg)
{
    request_download(PB_PLACE_MISSED);
}

void ON_SET_INCOMING_CALLLOG(const char *arg)
{
    request_download(PB_PLACE_INCOMING);
}

void ON_READ_ALL_PHONEBOOK(const char *arg)
{
    if (g_phonebookStatus == 1) {
        // Clearing the status makes this a one-time step: a second command without a new request
        // only logs an error, though it too is answered OK.
        g_phonebookStatus = 0;
        // When both places agree nothing is started or reported, and the flag keeps its value.
        if (g_phonebook_flag == g_nDownloadPlace) {
            DLOGE("%s error: g_phonebook_flag == g_nDownloadPlace (%d)!", __func__, g_nDownloadPlace.load());
        } else {
            if (g_phonebook_flag != 0 && hf_state > 2) {
                pbap_start(g_phonebook_flag);
            } else if (g_phonebook_flag < PB_PLACE_OUTGOING) {
                send_phone_book_done();
            } else {
                send_calllog_done();
            }
            g_phonebook_flag = 0;
        }
    } else {
        DLOGE("%s error: g_phonebookStatus %d\n", __func__, g_phonebookStatus);
    }
    answer_ok();
}

void ON_READ_NEXT_PHONEBOOK_COUNT(const char *arg)
{
    DLOGD("%s ", __func__);
    answer_er();
}

// Shadowed by "PD" (pair a found device); stays for its index.
void ON_READ_LAST_PHONEBOOK_COUNT(const char *arg)
{
    DLOGD("%s ", __func__);
    answer_er();
}

// Shadowed by "PS" (stop the device search); stays for its index.
void ON_STOP_PHONEBOOK_DOWN(const char *arg)
{
    pbap_download_stop();
    answer_ok();
}

void ON_PAUSE_PHONEBOOK_DOWN(const char *arg)
{
    DLOGD("%s ", __func__);
    answer_er();
}

void ON_PLAY_PHONEBOOK_DOWN(const char *arg)
{
    DLOGD("%s ", __func__);
    answer_er();
}
