// Typed items of the configuration store.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apps/pbap_app.h"
#include "core/config_store.h"
#include "core/config_table.h"
#include "core/dovra_log.h"
#include "core/text_utils.h"

// Converts between typed values in a caller's memory and the text held by the configuration store.
// An item code picks the key and the conversion: number items share one path through number_key,
// and the rest are handled case by case in dovra_read_configure and dovra_write_configure. Pair
// entries live in their own section under numbered keys, while the other items belong to the
// configure section. Sizes are checked before a structure is copied or cast, so callers must pass
// the real size of their variable.
enum {
    LASTADDR_TEXT_LEN = 14, // "NNNN:UU:LLLLLL"
    PIN_READ_MAX = 19,
    PIN_WRITE_MAX = 23,
    COM_WRITE_MAX = 23,
    COM_MIN_LEN = 4,
};

// Returns the length of the text read, so 0 stands for a missing key as well as for an empty
// value.
static int read_text(const char *key, char *buf, int size)
{
    return dovra_config_read(CONFIG_SECTION_CONFIGURE, key, buf, size);
}

// Stores a number into a caller's variable of 1, 2 or 4 bytes.
static int store_number(void *out, int outSize, long v)
{
    // The size picks the widest integer that fits, and higher bits are dropped: 115200 stored into
    // a 2-byte variable comes out as -15872. The copy through memcpy puts no alignment demand on
    // the caller's variable.
    if (outSize >= (int)sizeof(int32_t)) {
        int32_t x = (int32_t)v;
        memcpy(out, &x, sizeof x);
    } else if (outSize >= (int)sizeof(int16_t)) {
        int16_t x = (int16_t)v;
        memcpy(out, &x, sizeof x);
    } else {
        *(uint8_t *)out = (uint8_t)v;
    }
    return 1;
}

// Reads a number from a caller's variable of 1, 2 or 4 bytes.
static int load_number(const void *value, int length, int *v)
{
    // Two and four bytes are read as signed, a single byte as unsigned: 0xFFFF gives -1 but 0xFF
    // gives 255. A negative number is later stored as 0 by dovra_config_write_int.
    if (length >= (int)sizeof(int32_t)) {
        int32_t x;
        memcpy(&x, value, sizeof x);
        *v = x;
    } else if (length >= (int)sizeof(int16_t)) {
        int16_t x;
        memcpy(&x, value, sizeof x);
        *v = x;
    } else if (length == 1) {
        *v = *(const uint8_t *)value;
    } else {
        return 0;
    }
    return 1;
}

// Key of a number item; null for the others.
static const char *number_key(int item)
{
    // A key returned here sends the item down the number path of both the read and the write
    // function, ahead of their switch statements. A new plain number item therefore needs just a
    // case here.
    switch (item) {
    case CONFIG_ITEM_BAUDRATE: return "baudrate";
    case CONFIG_ITEM_AUTOCONNECT: return "autoconnect";
    case CONFIG_ITEM_AUTOANSWER: return "autoanswer";
    case CONFIG_ITEM_PAIR_COUNT: return "pairlisttotal";
    case CONFIG_ITEM_PARITY: return "parity";
    default: return nullptr;
    }
}

// Turns "1234:56:789ABC" into nap 0x1234, uap 0x56 and lap 0x789ABC. The output is written only
// after the whole text has been accepted, so a failure leaves it unchanged.
static int parse_lastaddr(const char *text, BdAddr *out)
{
    int len = (int)strlen(text);
    if (len != LASTADDR_TEXT_LEN) {
        DLOGE("%s error: badaddr:%s len=%d", "dovra_read_configure", text, len);
        return 0;
    }
    const char *c1 = strchr(text, ':');
    const char *c2 = c1 ? strchr(c1 + 1, ':') : nullptr;
    // Exactly two colons are allowed. The test of c1 comes first because c2 is searched for behind
    // it.
    if (!c1 || !c2 || strchr(c2 + 1, ':')) {
        DLOGE("%s error: badaddr:%s no ':'", "dovra_read_configure", text);
        return 0;
    }
    char *end;
    unsigned long nap = strtoul(text, &end, 16);
    // strtoul stops at the first character that is not part of the number. Requiring it to stop on
    // the colon rejects a field such as "12G4"; the last field must reach the end of the text in
    // the same way.
    if (end != c1)
        return 0;
    unsigned long uap = strtoul(c1 + 1, &end, 16);
    if (end != c2)
        return 0;
    unsigned long lap = strtoul(c2 + 1, &end, 16);
    if (*end)
        return 0;
    out->nap = (uint16_t)nap;
    out->uap = (uint8_t)uap;
    out->lap = (uint32_t)lap;
    return 1;
}

static void format_lastaddr(char *buf, size_t size, const BdAddr *a)
{
    // The zero padding matters, since parse_lastaddr insists on 14 characters: nap 0x12, uap 0x3
    // and lap 0x4567 become "0012:03:004567".
    snprintf(buf, size, "%04X:%02X:%06lX", (unsigned)a->nap, (unsigned)a->uap, (unsigned long)a->lap);
}

static void pair_key(char *buf, size_t size, const char *prefix, int index)
{
    snprintf(buf, size, "%s%d", prefix, index);
}

// The caller fills in index and, if the name is wanted, points name at a buffer of
// CONFIG_PAIR_NAME_READ bytes; a null name skips that part. The name is read first, so it may
// already be overwritten when the address then fails.
static int read_pair_entry(ConfigPairEntry *e)
{
    int count = pbap_getPairListCount();
    if (e->index >= count) {
        DLOGE("%s error: cnt=%d,index=%d", "dovra_read_configure", count, e->index);
        return CONFIG_FAIL;
    }
    char key[16];
    if (e->name) {
        pair_key(key, sizeof key, "name", e->index);
        if (dovra_config_read(CONFIG_SECTION_PAIRLIST, key, e->name, CONFIG_PAIR_NAME_READ) <= 0)
            return CONFIG_FAIL;
    }
    char text[CONFIG_VALUE_MAX + 1];
    pair_key(key, sizeof key, "addr", e->index);
    // The result is not needed: a missing key leaves text empty, and the parse below decides.
    dovra_config_read(CONFIG_SECTION_PAIRLIST, key, text, sizeof text);
    // Parsed into a local first, so e->addr keeps its old content when the text is bad.
    BdAddr a;
    if (!str_to_addr(&a, text))
        return CONFIG_FAIL;
    e->addr = a;
    return CONFIG_OK;
}

// Out is left alone on most failures, so a caller can preset a default. The exceptions are
// autoanswer, which is set to 0, and items whose text is read straight into the caller's memory.
int dovra_read_configure(int item, void *out, int outSize)
{
    if (!out || outSize <= 0)
        return CONFIG_FAIL;
    char buf[CONFIG_VALUE_MAX + 1];
    const char *nkey = number_key(item);
    if (nkey) {
        if (read_text(nkey, buf, sizeof buf) <= 0) {
            if (item == CONFIG_ITEM_AUTOANSWER)
                store_number(out, outSize, 0);
            return CONFIG_FAIL;
        }
        long v = atoi(buf);
        // atoi gives 0 for text that is no number, so a zero baud rate is treated as not
        // configured. For the other number items 0 is a valid value.
        if (item == CONFIG_ITEM_BAUDRATE && v == 0)
            return CONFIG_FAIL;
        return store_number(out, outSize, v);
    }
    switch (item) {
    case CONFIG_ITEM_LAST_ADDR: {
        if (outSize < (int)sizeof(BdAddr))
            return CONFIG_FAIL;
        // A missing key leaves buf empty, which parse_lastaddr rejects by its length.
        read_text("lastaddr", buf, sizeof buf);
        BdAddr a;
        if (!parse_lastaddr(buf, &a))
            return CONFIG_FAIL;
        DLOGD("%s e_lastdev_addr: %s", __func__, buf);
        memcpy(out, &a, sizeof a);
        return CONFIG_OK;
    }
    case CONFIG_ITEM_LAST_NAME:
        return CONFIG_OK;
    case CONFIG_ITEM_PIN: {
        char pin[PIN_READ_MAX + 1];
        int n = read_text("passkey", pin, sizeof pin);
        // The terminator needs a byte too: a passkey of 4 characters requires outSize of at least
        // 5. A short buffer fails here instead of receiving a cut passkey.
        if (n <= 0 || n >= outSize)
            return CONFIG_FAIL;
        memcpy(out, pin, (size_t)n + 1);
        return CONFIG_OK;
    }
    case CONFIG_ITEM_COM: {
        int n = read_text("com", buf, sizeof buf);
        // Text under COM_MIN_LEN characters, including a missing key, counts as no port. A longer
        // one is cut to the caller's buffer, unlike the passkey.
        if (n < COM_MIN_LEN)
            return CONFIG_FAIL;
        snprintf((char *)out, (size_t)outSize, "%s", buf);
        return CONFIG_OK;
    }
    case CONFIG_ITEM_LOCAL_NAME:
        return read_text("localname", (char *)out, outSize) > 0 ? CONFIG_OK : CONFIG_FAIL;
    case CONFIG_ITEM_PAIR_ENTRY:
        // The structure is input as well as output, so its index and name must be set before the
        // call.
        if (outSize < (int)sizeof(ConfigPairEntry))
            return CONFIG_FAIL;
        return read_pair_entry((ConfigPairEntry *)out);
    default:
        DLOGE("%s error: unknown item %d\n", __func__, item);
        return CONFIG_FAIL;
    }
}

// Text of at most `max` characters from a value of `length` bytes.
static void take_text(char *buf, const void *value, int length, int max)
{
    // The value may lack a terminator, so the search for one stops at length. The target needs
    // room for max characters plus the terminator.
    size_t n = strnlen((const char *)value, (size_t)length);
    if (n > (size_t)max)
        n = (size_t)max;
    memcpy(buf, value, n);
    buf[n] = '\0';
}

static int write_text(const char *key, const char *text)
{
    return dovra_config_write(CONFIG_SECTION_CONFIGURE, key, text) ? CONFIG_OK : CONFIG_FAIL;
}

// Stores address and name with a single rewrite, so the file does not show one without the other.
// A zero address clears the slot by emptying both values and leaves the keys in place.
static int write_pair_entry(const ConfigPairEntry *e)
{
    char akey[16], nkey[16];
    pair_key(akey, sizeof akey, "addr", e->index);
    pair_key(nkey, sizeof nkey, "name", e->index);
    const char *keys[2] = {akey, nkey};
    if (deviceAddrIsZero(&e->addr)) {
        const char *values[2] = {"", ""};
        return config_write_many(CONFIG_SECTION_PAIRLIST, 2, keys, values) ? CONFIG_OK : CONFIG_FAIL;
    }
    // Tested after the zero address, so a clear request needs no name.
    if (!e->name)
        return CONFIG_FAIL;
    char text[BD_ADDR_TEXT_LEN + 1];
    char name[CONFIG_PAIR_NAME_MAX + 1];
    addr_to_str(text, &e->addr);
    snprintf(name, sizeof name, "%s", e->name);
    const char *values[2] = {text, name};
    return config_write_many(CONFIG_SECTION_PAIRLIST, 2, keys, values) ? CONFIG_OK : CONFIG_FAIL;
}

int dovra_write_configure(int item, const void *value, int length)
{
    if (!value || length <= 0)
        return CONFIG_FAIL;
    char buf[CONFIG_VALUE_MAX + 1];
    const char *nkey = number_key(item);
    if (nkey) {
        int v;
        if (!load_number(value, length, &v))
            return CONFIG_FAIL;
        return dovra_config_write_int(CONFIG_SECTION_CONFIGURE, nkey, v) ? CONFIG_OK : CONFIG_FAIL;
    }
    switch (item) {
    case CONFIG_ITEM_LAST_ADDR: {
        if (length < (int)sizeof(BdAddr))
            return CONFIG_FAIL;
        BdAddr a;
        memcpy(&a, value, sizeof a);
        char text[32], stored[CONFIG_VALUE_MAX + 1];
        format_lastaddr(text, sizeof text, &a);
        read_text("lastaddr", stored, sizeof stored);
        // Compared in text form, the form that is stored. An unchanged address counts as success
        // and skips the write.
        if (strcmp(text, stored) == 0) {
            DLOGE("%s error: e_lastdev_addr: because Cur connect Addr is The last addr, so return", __func__);
            return CONFIG_OK;
        }
        return write_text("lastaddr", text);
    }
    case CONFIG_ITEM_LAST_NAME:
        take_text(buf, value, length, CONFIG_VALUE_MAX);
        return write_text("lastname", buf);
    case CONFIG_ITEM_PIN:
        take_text(buf, value, length, PIN_WRITE_MAX);
        return write_text("passkey", buf);
    case CONFIG_ITEM_COM:
        take_text(buf, value, length, COM_WRITE_MAX);
        return write_text("com", buf);
    case CONFIG_ITEM_LOCAL_NAME:
        take_text(buf, value, length, CONFIG_VALUE_MAX);
        return write_text("localname", buf);
    case CONFIG_ITEM_PAIR_ENTRY:
        if (length < (int)sizeof(ConfigPairEntry))
            return CONFIG_FAIL;
        // The cast relies on the size test above and on the caller passing a properly aligned
        // ConfigPairEntry.
        return write_pair_entry((const ConfigPairEntry *)value);
    default:
        DLOGE("%s error: unknown item %d\n", __func__, item);
        return CONFIG_FAIL;
    }
}
