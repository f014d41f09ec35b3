// CmnSdrList nodes and the SdrData entries they hold.
#include "profiles/sdr_data.h"

#include <cstring>

#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "profiles/sdr_record_parse.h"

namespace {

// Byte offsets within a packed entry (E_) and within an attribute item (I_). An entry is a header
// followed directly by its items. The UUID starts at 18 and takes 4 or 16 bytes, which gives the
// header sizes 22 and 34. Both length words leave out their own two bytes, so a bare 22-byte entry
// stores 20.
enum : uint16_t {
    E_LENGTH = 0,
    E_TAG = 2,
    E_RESULT = 4,
    E_SUPPLIER = 6,
    E_RESULT2 = 8,
    E_HANDLE = 10,
    E_COUNT = 14,
    E_KIND = 16,
    E_UUID = 18,
    ENTRY32_SIZE = 22,
    ENTRY128_SIZE = 34,
    I_LENGTH = 0,
    I_TAG = 2,
    I_ID = 4,
};

// Copying with memcpy allows any address, which matters because items start wherever the previous
// one ends and may not be aligned. Values are in the machine's own byte order.
uint16_t get16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
void put16(uint8_t *p, uint16_t v)
{
    memcpy(p, &v, 2);
}
uint32_t get32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
void put32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

// Any kind other than the 128-bit one gets the smaller size, so callers check the kind before they
// rely on the result.
uint16_t headerSizeOf(uint16_t kind)
{
    return kind == CMN_SDR_KIND_UUID128 ? ENTRY128_SIZE : ENTRY32_SIZE;
}

// Node i when it holds a whole entry header of a known kind.
CmnSdrNode *entryNode(CmnSdrList list, uint16_t i)
{
    CmnSdrNode *n = cmnSdrListNodeAt(list, i);
    // The smaller header must fit before the kind at offset 16 can be read; only then is the
    // kind's own size known. A 28-byte node of the 128-bit kind passes this test but fails the
    // later one, which needs 34.
    if (!n || !n->data || n->length < ENTRY32_SIZE)
        return nullptr;
    uint16_t kind = get16(n->data + E_KIND);
    if (kind != CMN_SDR_KIND_UUID32 && kind != CMN_SDR_KIND_UUID128)
        return nullptr;
    if (n->length < headerSizeOf(kind))
        return nullptr;
    return n;
}

void readResult(const uint8_t *e, CmnSdrResult *r)
{
    if (!r)
        return;
    r->code = get16(e + E_RESULT);
    r->supplier = get16(e + E_SUPPLIER);
    r->code2 = get16(e + E_RESULT2);
}

bool sameUuid(const uint8_t *e, uint16_t kind, uint32_t uuid32, const uint8_t *uuid128)
{
    if (get16(e + E_KIND) != kind)
        return false;
    if (kind == CMN_SDR_KIND_UUID32)
        return get32(e + E_UUID) == uuid32;
    // A null 128-bit UUID matches nothing.
    return uuid128 && memcmp(e + E_UUID, uuid128, 16) == 0;
}

// Offset and length (length word + 2) of item j of the entry; false when
// the entry has no such item or it overruns the node.
bool itemAt(const CmnSdrNode *n, uint16_t j, uint16_t *offset, uint16_t *length)
{
    uint16_t count = get16(n->data + E_COUNT);
    if (j >= count)
        return false;
    // Items have no index, so the walk starts after the header and adds up sizes. In a 32-bit
    // entry with length words 30 and 40, the items take 32 and 42 bytes and start at 22 and 54,
    // and the node must hold at least 96. Offsets are 32 bits wide so that the sums cannot wrap
    // past the check.
    uint32_t off = headerSizeOf(get16(n->data + E_KIND));
    for (uint16_t k = 0;; k++) {
        if (off + cmnSdrAttributeHeaderSize > n->length)
            return false;
        uint32_t len = (uint32_t)get16(n->data + off + I_LENGTH) + 2;
        // A size below the item header is refused, which also ensures that each step moves
        // forward.
        if (len < cmnSdrAttributeHeaderSize || off + len > n->length)
            return false;
        if (k == j) {
            *offset = (uint16_t)off;
            *length = (uint16_t)len;
            return true;
        }
        off += len;
    }
}

// Value bytes of the item whose first element names `id`, the last one
// matching; the bytes after that element are handed back.
bool attributeRest(CmnSdrList list, uint16_t i, uint16_t id, const uint8_t **rest, uint16_t *restLength)
{
    CmnSdrNode *n = entryNode(list, i);
    if (!n)
        return false;
    // The search goes on after a match so that a later item replaces an earlier one. A damaged
    // item ends the walk but keeps what was found before it.
    bool found = false;
    uint16_t count = get16(n->data + E_COUNT);
    for (uint16_t j = 0; j < count; j++) {
        uint16_t off, len;
        if (!itemAt(n, j, &off, &len))
            break;
        if (get16(n->data + off + I_ID) != id)
            continue;
        const uint8_t *v = n->data + off + cmnSdrAttributeHeaderSize;
        uint16_t vn = (uint16_t)(len - cmnSdrAttributeHeaderSize);
        uint32_t first;
        uint16_t used;
        // The id must appear twice, in the item header and as the first element of the value. If
        // the value has 8 bytes and that element uses 3, the caller gets the remaining 5. The
        // pointer leads into the entry itself.
        if (cmnSdrReadUintElement(v, vn, &first, &used, 0) && first == id) {
            *rest = v + used;
            *restLength = (uint16_t)(vn - used);
            found = true;
        }
    }
    return found;
}

} // namespace

// ---- list ---------------------------------------------------------------------

CmnSdrList cmnSdrListAdd(CmnSdrList list, uint8_t *data, uint16_t length)
{
    // The node keeps the caller's pointer and makes no copy. The removal functions later release
    // it with pfree, so it must come from the matching allocator.
    CmnSdrNode *node = (CmnSdrNode *)sched_zalloc(sizeof(CmnSdrNode));
    node->data = data;
    node->length = length;
    // The first node becomes the head, and its zeroed links mark it as both ends. Otherwise the
    // head stays the same.
    if (!list)
        return node;
    CmnSdrNode *last = list;
    while (last->next)
        last = last->next;
    last->next = node;
    node->prev = last;
    return list;
}

uint16_t cmnSdrListCount(CmnSdrList list)
{
    uint16_t n = 0;
    for (CmnSdrNode *p = list; p; p = p->next)
        n++;
    return n;
}

CmnSdrNode *cmnSdrListNodeAt(CmnSdrList list, uint16_t i)
{
    CmnSdrNode *p = list;
    for (uint16_t k = 0; p && k < i; k++)
        p = p->next;
    return p;
}

// Null can mean either that there is no such node or that the node holds no data. In the second
// case the length is still written.
uint8_t *cmnSdrListGet(CmnSdrList list, uint16_t i, uint16_t *length)
{
    CmnSdrNode *n = cmnSdrListNodeAt(list, i);
    if (!n)
        return nullptr;
    if (length)
        *length = n->length;
    return n->data;
}

int cmnSdrListSet(CmnSdrList list, uint16_t i, uint8_t *data, uint16_t length)
{
    CmnSdrNode *n = cmnSdrListNodeAt(list, i);
    if (!n)
        return 0;
    // The node's former pointer is overwritten, not freed, so its owner has to be settled before
    // the call.
    n->data = data;
    n->length = length;
    return 1;
}

void cmnSdrListForEach(CmnSdrList list, int (*fn)(uint8_t *data, void *user), void *user)
{
    // A callback returning 0 ends the walk, and nodes without data are skipped. The next link is
    // read after the callback returns, so the callback must not remove the node it is given.
    for (CmnSdrNode *p = list; p; p = p->next)
        if (p->data && !fn(p->data, user))
            return;
}

uint8_t *cmnSdrListFind(CmnSdrList list, const void *key, int (*compare)(const void *key, const uint8_t *data))
{
    if (!key)
        return nullptr;
    for (CmnSdrNode *p = list; p; p = p->next)
        if (p->data && compare(key, p->data) == 0)
            return p->data;
    return nullptr;
}

// Compares only the first two bytes of the data, in the form cmnSdrListFind expects, where 0 means
// a match.
int cmnSdrUuid16Compare(const void *key, const uint8_t *data)
{
    uint16_t k = get16((const uint8_t *)key);
    uint16_t d = get16(data);
    return k == d ? 0 : k < d ? -1 : 1;
}

// Frees the node together with its data and returns the head, which changes when the first node
// goes and is null when the last one goes. Callers must store the result.
static CmnSdrList unlinkNode(CmnSdrList list, CmnSdrNode *n)
{
    if (n->prev)
        n->prev->next = n->next;
    else
        list = n->next;
    if (n->next)
        n->next->prev = n->prev;
    pfree(n->data);
    pfree(n);
    return list;
}

CmnSdrList cmnSdrListRemoveAt(CmnSdrList list, uint16_t i)
{
    CmnSdrNode *n = cmnSdrListNodeAt(list, i);
    return n ? unlinkNode(list, n) : list;
}

CmnSdrList cmnSdrListRemoveData(CmnSdrList list, const uint8_t *data)
{
    bool freed = false;
    CmnSdrNode *p = list;
    while (p) {
        // The link is read before unlinkNode frees the node. Removing A from a list holding A, B,
        // A leaves only B, with A's data freed once.
        CmnSdrNode *next = p->next;
        if (p->data == data) {
            // The data is freed once, with the first node holding it.
            if (freed)
                p->data = nullptr;
            freed = true;
            list = unlinkNode(list, p);
        }
        p = next;
    }
    return list;
}

void cmnSdrListFree(CmnSdrList *list, void (*freeFn)(void *))
{
    CmnSdrNode *p = *list;
    while (p) {
        CmnSdrNode *next = p->next;
        // Without a freeFn only the nodes are released and the data stays with the caller, unlike
        // single removal, which frees the data too.
        if (freeFn && p->data)
            freeFn(p->data);
        pfree(p);
        p = next;
    }
    *list = nullptr;
}

// ---- entries -------------------------------------------------------------------

CmnSdrList cmnSdrCreateEmptySdrData(CmnSdrList list, uint16_t kind, uint32_t uuid32, const uint8_t *uuid128,
                                    uint16_t *index)
{
    DLOGD("%s #%d SDC_SEARCH_FAILED\n", "cmnSdrCreateEmptySdrData", 707);
    // A list holds entries of one kind only. A null result means that nothing was added and the
    // old list still exists, so the caller must not overwrite its only pointer before checking.
    for (CmnSdrNode *p = list; p; p = p->next)
        if (p->data && p->length >= E_KIND + 2 && get16(p->data + E_KIND) != kind)
            return nullptr;
    uint8_t *e = nullptr;
    uint16_t size = 0;
    // With an unknown kind or a missing 128-bit UUID, a node without data is still added. It takes
    // up an index, but the entry functions treat it as absent.
    if (kind == CMN_SDR_KIND_UUID32 || (kind == CMN_SDR_KIND_UUID128 && uuid128)) {
        size = headerSizeOf(kind);
        e = (uint8_t *)sched_zalloc(size);
        put16(e + E_LENGTH, (uint16_t)(size - 2));
        put16(e + E_TAG, CMN_SDR_TAG_ENTRY);
        // A new entry counts as not found until cmnSdrSetRecordHandle clears the results. Its
        // handle and item count are zero from the allocation.
        put16(e + E_RESULT, CMN_SDR_NOT_FOUND);
        put16(e + E_SUPPLIER, CMN_SDR_SUPPLIER);
        put16(e + E_RESULT2, CMN_SDR_NOT_FOUND);
        put16(e + E_KIND, kind);
        if (kind == CMN_SDR_KIND_UUID32)
            put32(e + E_UUID, uuid32);
        else
            memcpy(e + E_UUID, uuid128, 16);
    }
    // Counted before the node is added, so the count is the new node's index: with three nodes
    // present the new one is 3.
    if (index)
        *index = cmnSdrListCount(list);
    list = cmnSdrListAdd(list, e, size);
    DLOGD("%s #%d SDC_SEARCH_FAILED\n", "cmnSdrCreateEmptySdrData", 713);
    return list;
}

CmnSdrList cmnSdrAddUuid32Entry(CmnSdrList list, uint32_t uuid32, uint16_t *index)
{
    return cmnSdrCreateEmptySdrData(list, CMN_SDR_KIND_UUID32, uuid32, nullptr, index);
}

// Builds a separate item that the caller must free. A null value gives an item with just a header,
// whatever n says.
uint8_t *cmnSdrCreateAttributeData(uint16_t id, const uint8_t *value, uint16_t n)
{
    DLOGD("%s #%d SDC_SEARCH_FAILED\n", "cmnSdrCreateAttributeData", 1146);
    if (!value)
        n = 0;
    uint8_t *item = (uint8_t *)sched_zalloc(cmnSdrAttributeHeaderSize + n);
    put16(item + I_LENGTH, (uint16_t)(cmnSdrAttributeHeaderSize - 2 + n));
    put16(item + I_TAG, CMN_SDR_TAG_ATTRIBUTE);
    put16(item + I_ID, id);
    put16(item + 6, CMN_SDR_NOT_FOUND);
    put16(item + 8, CMN_SDR_SUPPLIER);
    put16(item + 10, CMN_SDR_NOT_FOUND);
    if (n)
        memcpy(item + cmnSdrAttributeHeaderSize, value, n);
    DLOGD("%s #%d SDC_SEARCH_FAILED\n", "cmnSdrCreateAttributeData", 1152);
    return item;
}

int cmnSdrAppendAttribute(CmnSdrList list, uint16_t i, const uint8_t *item)
{
    CmnSdrNode *n = entryNode(list, i);
    if (!n || !item)
        return 0;
    uint32_t itemLen = (uint32_t)get16(item + I_LENGTH) + 2;
    // The node length has 16 bits, so a larger total is refused and the entry stays as it was.
    // Adding an item with length word 30 to a bare 22-byte entry gives 54 bytes, a stored length
    // of 52 and a count of 1.
    uint32_t total = n->length + itemLen;
    if (itemLen < cmnSdrAttributeHeaderSize || total > 0xFFFF)
        return 0;
    uint8_t *e = (uint8_t *)sched_alloc(total);
    memcpy(e, n->data, n->length);
    memcpy(e + n->length, item, itemLen);
    put16(e + E_LENGTH, (uint16_t)(total - 2));
    put16(e + E_COUNT, (uint16_t)(get16(e + E_COUNT) + 1));
    // The entry moves to a new block, so pointers obtained earlier into the old one are no longer
    // valid.
    pfree(n->data);
    n->data = e;
    n->length = (uint16_t)total;
    return 1;
}

int cmnSdrAddAttribute(CmnSdrList list, uint16_t i, uint16_t id, const uint8_t *value, uint16_t n)
{
    uint8_t *item = cmnSdrCreateAttributeData(id, value, n);
    cmnSdrAppendAttribute(list, i, item);
    // The append copies the item's bytes into the entry, so this temporary one is released here.
    pfree(item);
    return 1;
}

// Copies the UUID and the list of attribute ids, not the values, handle or results, so the new
// entry is a blank to be filled in. On failure dst comes back unchanged and index is not written.
CmnSdrList cmnSdrCopyEntry(CmnSdrList dst, uint16_t *index, CmnSdrList src, uint16_t i)
{
    CmnSdrNode *s = entryNode(src, i);
    if (!s)
        return dst;
    uint16_t kind = get16(s->data + E_KIND);
    uint16_t at;
    // Both UUID forms are read from the same place and the kind decides which one is used. Four
    // bytes are present there in either kind.
    CmnSdrList head = cmnSdrCreateEmptySdrData(dst, kind, get32(s->data + E_UUID), s->data + E_UUID, &at);
    if (!head)
        return dst;
    uint16_t count = get16(s->data + E_COUNT);
    for (uint16_t j = 0; j < count; j++) {
        uint16_t off, len;
        if (!itemAt(s, j, &off, &len))
            break;
        cmnSdrAddAttribute(head, at, get16(s->data + off + I_ID), nullptr, 0);
    }
    if (index)
        *index = at;
    return head;
}

int cmnSdrSetEntryLength(CmnSdrList list, uint16_t i, uint16_t n)
{
    CmnSdrNode *node = cmnSdrListNodeAt(list, i);
    if (!node)
        return 0;
    // Zero frees the data but keeps the node, so the indexes of later nodes do not shift. Other
    // lengths can only shorten the entry in place, and at least the two bytes of the length word
    // must remain.
    if (n == 0) {
        pfree(node->data);
        node->data = nullptr;
        node->length = 0;
        return 1;
    }
    if (!node->data || n < 2 || n > node->length)
        return 0;
    node->length = n;
    put16(node->data + E_LENGTH, (uint16_t)(n - 2));
    return 1;
}

int cmnSdrGetEntryKind(CmnSdrList list, uint16_t i, uint16_t *kind)
{
    CmnSdrNode *n = entryNode(list, i);
    if (!n)
        return 0;
    *kind = get16(n->data + E_KIND);
    return 1;
}

// A handle of 0 means that none has been set yet, as cmnSdrSetRecordHandle assumes.
int cmnSdrGetRecordHandle(CmnSdrList list, uint16_t i, uint32_t *handle)
{
    CmnSdrNode *n = entryNode(list, i);
    if (!n)
        return 0;
    *handle = get32(n->data + E_HANDLE);
    return 1;
}

int cmnSdrGetAttributeCount(CmnSdrList list, uint16_t i, uint16_t *count)
{
    CmnSdrNode *n = entryNode(list, i);
    if (!n)
        return 0;
    *count = get16(n->data + E_COUNT);
    return 1;
}

int cmnSdrReadEntryHeader(CmnSdrList list, uint16_t i, CmnSdrResult *result)
{
    CmnSdrNode *n = entryNode(list, i);
    if (!n)
        return 0;
    readResult(n->data, result);
    return 1;
}

int cmnSdrGetEntryUuid32(CmnSdrList list, uint16_t i, uint32_t *uuid, CmnSdrResult *result)
{
    CmnSdrNode *n = entryNode(list, i);
    if (!n || get16(n->data + E_KIND) != CMN_SDR_KIND_UUID32)
        return 0;
    *uuid = get32(n->data + E_UUID);
    readResult(n->data, result);
    return 1;
}

// The UUID is returned as a pointer into the entry, not a copy, so it lasts only until the entry
// is replaced or removed.
int cmnSdrGetEntryUuid128(CmnSdrList list, uint16_t i, const uint8_t **uuid, CmnSdrResult *result)
{
    CmnSdrNode *n = entryNode(list, i);
    if (!n || get16(n->data + E_KIND) != CMN_SDR_KIND_UUID128)
        return 0;
    *uuid = n->data + E_UUID;
    readResult(n->data, result);
    return 1;
}

// Returns the first match and passes over nodes without a usable header, which still count towards
// the index.
int cmnSdrFindEntry(CmnSdrList list, uint16_t kind, uint32_t uuid32, const uint8_t *uuid128, uint16_t *index)
{
    uint16_t count = cmnSdrListCount(list);
    for (uint16_t i = 0; i < count; i++) {
        CmnSdrNode *n = entryNode(list, i);
        if (n && sameUuid(n->data, kind, uuid32, uuid128)) {
            if (index)
                *index = i;
            return 1;
        }
    }
    return 0;
}

int cmnSdrSetRecordHandle(CmnSdrList list, uint16_t kind, uint32_t uuid32, const uint8_t *uuid128, uint32_t handle)
{
    uint16_t count = cmnSdrListCount(list);
    for (uint16_t i = 0; i < count; i++) {
        CmnSdrNode *n = entryNode(list, i);
        // Entries that already have a handle are skipped, so repeated calls fill duplicates in
        // turn. With two entries for one UUID, the first call fills the first, the second call
        // fills the second, and a third returns 0.
        if (!n || !sameUuid(n->data, kind, uuid32, uuid128) || get32(n->data + E_HANDLE) != 0)
            continue;
        put32(n->data + E_HANDLE, handle);
        put16(n->data + E_RESULT, 0);
        put16(n->data + E_SUPPLIER, CMN_SDR_SUPPLIER);
        put16(n->data + E_RESULT2, 0);
        return 1;
    }
    return 0;
}

// The offset is counted from the start of the entry. Both it and the pointer become outdated once
// the entry is rebuilt by an append or a stored value.
uint8_t *cmnSdrGetAttributeItem(CmnSdrList list, uint16_t i, uint16_t j, uint16_t *offset)
{
    CmnSdrNode *n = entryNode(list, i);
    uint16_t off, len;
    if (!n || !itemAt(n, j, &off, &len))
        return nullptr;
    if (offset)
        *offset = off;
    return n->data + off;
}

int cmnSdrGetAttributeId(CmnSdrList list, uint16_t i, uint16_t j, uint16_t *id)
{
    uint8_t *item = cmnSdrGetAttributeItem(list, i, j, nullptr);
    if (!item)
        return 0;
    *id = get16(item + I_ID);
    return 1;
}

int cmnSdrStoreAttributeValue(CmnSdrList list, uint16_t i, uint16_t j, const uint8_t *value, uint16_t n)
{
    CmnSdrNode *node = entryNode(list, i);
    uint16_t off, len;
    if (!node || !itemAt(node, j, &off, &len))
        return 0;
    if (!value)
        n = 0;
    uint32_t oldValue = len - cmnSdrAttributeHeaderSize;
    // The value is replaced by rebuilding the entry around it: the part before, the new value,
    // then the items after it. Replacing 4 value bytes with 10 in a 60-byte entry gives 66, and
    // later items move up by 6. The item count stays the same.
    uint32_t total = node->length - oldValue + n;
    if (total > 0xFFFF || cmnSdrAttributeHeaderSize - 2u + n > 0xFFFF)
        return 0;
    uint8_t *e = (uint8_t *)sched_alloc(total);
    uint32_t valueAt = off + cmnSdrAttributeHeaderSize;
    memcpy(e, node->data, valueAt);
    if (n)
        memcpy(e + valueAt, value, n);
    memcpy(e + valueAt + n, node->data + off + len, node->length - (off + len));
    put16(e + off + I_LENGTH, (uint16_t)(cmnSdrAttributeHeaderSize - 2 + n));
    put16(e + E_LENGTH, (uint16_t)(total - 2));
    // The old block is released only after all copies are made, so the new value may itself point
    // into the old entry.
    pfree(node->data);
    node->data = e;
    node->length = (uint16_t)total;
    return 1;
}

int cmnSdrGetUintAttribute(CmnSdrList list, uint16_t i, uint16_t id, uint32_t *value)
{
    const uint8_t *rest;
    uint16_t restLength, used;
    if (!attributeRest(list, i, id, &rest, &restLength))
        return 0;
    // The id element has already been passed over by attributeRest, so this reads the element
    // after it.
    return cmnSdrReadUintElement(rest, restLength, value, &used, 1);
}

int cmnSdrGetStringAttribute(CmnSdrList list, uint16_t i, uint16_t id, const uint8_t **text, uint16_t *length)
{
    const uint8_t *rest;
    uint16_t restLength, used;
    if (!attributeRest(list, i, id, &rest, &restLength))
        return 0;
    // The text is handed back without a copy and depends on the entry staying in place.
    return cmnSdrReadTextElement(rest, restLength, text, length, &used);
}

CmnSdrList cmnSdrRemoveUnfoundEntries(CmnSdrList list)
{
    CmnSdrNode *p = list;
    while (p) {
        CmnSdrNode *next = p->next;
        // A result of 0 marks an entry as found, so this belongs after the handles have been set;
        // before that, newly created entries would all be removed. Nodes without data or too short
        // to hold a result are removed as well.
        bool found = p->data && p->length >= E_RESULT + 2 && get16(p->data + E_RESULT) == 0;
        if (!found)
            list = unlinkNode(list, p);
        p = next;
    }
    return list;
}
