// Two FIFO worker threads for work too slow for the scheduler thread:
// phone-book decoding (up to 50 registered handlers) and SBC decoding (one
// handler). Producers put entries; the worker calls the handler outside the
// lock, in put order, one at a time.
#pragma once

enum { PHONEBOOK_MAX_HANDLERS = 50 };

typedef void (*PhonebookHandler)(void *data);
typedef void (*SbcHandler)(void *record, int value, void *data);

int dovra_phonebook_init_msg();
int dovra_sbc_init_msg();

// Queue id (0, 1, 2 ... in registration order), or -1 when full.
int dovra_phonebook_queue_init(PhonebookHandler handler);
// 0 queued; -1 for a negative id or an id without handler. `data` belongs to the handler once queued.
int dovra_phonebook_put_message(int qid, void *data);

void dovra_sbc_set_handler(SbcHandler handler);
// 0 queued; -1 when the entry could not be queued (the caller keeps `data`).
int dovra_sbc_put_message(void *record, int value, void *data);
