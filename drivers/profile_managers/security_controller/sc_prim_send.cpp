// Upstream senders of SC_PRIM: each builds one message and posts it.
#include "core/task_table.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "profiles/common_lib.h"

namespace {

// Last step of each sender. The message belongs to the receiving queue from here on, so no sender
// touches it after the call.
void post(QueueId dest, void *p) { sched_post_message(dest, SC_PRIM, p); }

// Turns a null name into an empty one, so senders may pass a missing name. The destination must
// hold SC_NAME_SIZE bytes.
void copy_name(char *dst, const char *name) { btStrCopyBounded(dst, name ? name : "", SC_NAME_SIZE); }

} // namespace

// The address is dereferenced without a check and must be valid, while the name may be null. The
// same holds for the other senders that take both.
void scPasskeyIndSend(QueueId dest, uint32_t cod, const BdAddr *addr, const char *name, uint8_t keyLevel)
{
    ScPasskeyInd *p = primNew<ScPasskeyInd>(SC_PASSKEY_IND);
    p->cod = cod;
    p->addr = *addr;
    copy_name(p->name, name);
    p->keyLevel = keyLevel;
    post(dest, p);
}

void scBondCfmSend(QueueId dest, uint8_t result, uint32_t cod, const BdAddr *addr, uint8_t bond)
{
    ScBondCfm *p = primNew<ScBondCfm>(SC_BOND_CFM);
    p->result = result;
    p->cod = cod;
    p->addr = *addr;
    p->bond = bond;
    post(dest, p);
}

// Also used when a re-pairing discards the old bond, where it goes to sdQueue without a debond
// request having come in.
void scDebondCfmSend(QueueId dest, uint8_t result, const BdAddr *addr)
{
    ScDebondCfm *p = primNew<ScDebondCfm>(SC_DEBOND_CFM);
    p->result = result;
    p->addr = *addr;
    post(dest, p);
}

void scSetSecurityModeCfmSend(QueueId dest, uint8_t result)
{
    ScSetSecurityModeCfm *p = primNew<ScSetSecurityModeCfm>(SC_SET_SECURITY_MODE_CFM);
    p->result = result;
    post(dest, p);
}

// The result tells whether the request worked and encrypted tells the state of the link, so a
// receiver needs both.
void scEncryptionCfmSend(QueueId dest, uint8_t result, uint8_t encrypted, const BdAddr *addr)
{
    ScEncryptionCfm *p = primNew<ScEncryptionCfm>(SC_ENCRYPTION_CFM);
    p->result = result;
    p->encrypted = encrypted;
    p->addr = *addr;
    post(dest, p);
}

// Carries the owner of the service being opened in place of a class of device, so the application
// can tell what is to be authorised.
void scAuthoriseIndSend(QueueId dest, const BdAddr *addr, const char *name, uint16_t owner)
{
    ScAuthoriseInd *p = primNew<ScAuthoriseInd>(SC_AUTHORISE_IND);
    p->addr = *addr;
    copy_name(p->name, name);
    p->owner = owner;
    post(dest, p);
}

void scBondIndSend(QueueId dest, uint8_t result, uint32_t cod, const BdAddr *addr, uint8_t flag)
{
    ScBondInd *p = primNew<ScBondInd>(SC_BOND_IND);
    p->result = result;
    p->cod = cod;
    p->addr = *addr;
    p->flag = flag;
    post(dest, p);
}

// The record array is not copied: the message takes over the pointer and scFreePrim releases it
// with pfree. The caller must pass a block that pfree can release and must not use or free it
// afterwards.
void scReadDeviceListIndSend(QueueId dest, uint32_t count, ScDeviceRecord *records)
{
    ScReadDeviceListInd *p = primNew<ScReadDeviceListInd>(SC_READ_DEVICE_LIST_IND);
    p->count = count;
    p->records = records;
    post(dest, p);
}

// Takes over the record array in the same way as the indication. The count describes the array in
// this message, while total is carried beside it as a separate figure.
void scReadDeviceListCfmSend(QueueId dest, uint32_t total, uint32_t count, ScDeviceRecord *records)
{
    ScReadDeviceListCfm *p = primNew<ScReadDeviceListCfm>(SC_READ_DEVICE_LIST_CFM);
    p->total = total;
    p->count = count;
    p->records = records;
    post(dest, p);
}

// Has no destination parameter because this confirm goes to sdQueue alone.
void scSetTrustLevelCfmSend(const BdAddr *addr, uint8_t trusted)
{
    ScSetTrustLevelCfm *p = primNew<ScSetTrustLevelCfm>(SC_SET_TRUST_LEVEL_CFM);
    p->addr = *addr;
    p->trusted = trusted;
    post(sdQueue, p);
}

void scAuthenticateCfmSend(QueueId dest, const BdAddr *addr, uint8_t result)
{
    ScAuthenticateCfm *p = primNew<ScAuthenticateCfm>(SC_AUTHENTICATE_CFM);
    p->addr = *addr;
    p->result = result;
    post(dest, p);
}

void scSspPasskeyIndSend(QueueId dest, uint32_t cod, const BdAddr *addr, const char *name, uint8_t keyLevel,
                         uint32_t authRequirements)
{
    ScSspPasskeyInd *p = primNew<ScSspPasskeyInd>(SC_SSP_PASSKEY_IND);
    p->cod = cod;
    p->addr = *addr;
    copy_name(p->name, name);
    p->keyLevel = keyLevel;
    p->authRequirements = authRequirements;
    post(dest, p);
}

namespace {

// Common sender for the notification and compare indications, which share one layout. The value is
// the passkey to show in the first case and the number to compare in the second; the type code
// tells the receiver which.
void value_ind(uint16_t type, QueueId dest, uint32_t cod, const BdAddr *addr, const char *name, uint8_t keyLevel,
               uint32_t value, uint32_t authRequirements)
{
    ScSspValueInd *p = primNew<ScSspValueInd>(type);
    p->cod = cod;
    p->addr = *addr;
    copy_name(p->name, name);
    p->keyLevel = keyLevel;
    p->value = value;
    p->authRequirements = authRequirements;
    post(dest, p);
}

} // namespace

void scSspNotificationIndSend(QueueId dest, uint32_t cod, const BdAddr *addr, const char *name, uint8_t keyLevel,
                              uint32_t passkey, uint32_t authRequirements)
{
    value_ind(SC_SSP_NOTIFICATION_IND, dest, cod, addr, name, keyLevel, passkey, authRequirements);
}

void scSspCompareIndSend(QueueId dest, uint32_t cod, const BdAddr *addr, const char *name, uint8_t keyLevel,
                         uint32_t value, uint32_t authRequirements)
{
    value_ind(SC_SSP_COMPARE_IND, dest, cod, addr, name, keyLevel, value, authRequirements);
}

// Built apart from value_ind because a just-works pairing has no number to show.
void scSspJustWorksIndSend(QueueId dest, uint32_t cod, const BdAddr *addr, const char *name, uint8_t keyLevel,
                           uint32_t authRequirements)
{
    ScSspJustWorksInd *p = primNew<ScSspJustWorksInd>(SC_SSP_JUSTWORKS_IND);
    p->cod = cod;
    p->addr = *addr;
    copy_name(p->name, name);
    p->keyLevel = keyLevel;
    p->authRequirements = authRequirements;
    post(dest, p);
}

// Both buffers pass to the message without a copy and are released by scFreePrim, so the caller
// has to drop its own pointers after the call.
void scReadLocalOobDataCfmSend(QueueId dest, const BdAddr *addr, uint8_t *hashC, uint8_t *randR, uint8_t result)
{
    ScReadLocalOobDataCfm *p = primNew<ScReadLocalOobDataCfm>(SC_READ_LOCAL_OOB_DATA_CFM);
    p->addr = *addr;
    // Both lengths are fixed and do not depend on the result or on the pointers, so a receiver has
    // to check the result before it reads the buffers.
    p->hashLength = SC_OOB_SIZE;
    p->hashC = hashC;
    p->randLength = SC_OOB_SIZE;
    p->randR = randR;
    p->result = result;
    post(dest, p);
}

// Here authRequirements comes before keyLevel, the reverse of the other SSP senders. Both are
// integers, so swapped arguments would convert silently.
void scSspPairingIndSend(QueueId dest, uint32_t cod, const BdAddr *addr, const char *name, uint32_t authRequirements,
                         uint8_t keyLevel)
{
    ScSspPairingInd *p = primNew<ScSspPairingInd>(SC_SSP_PAIRING_IND);
    p->cod = cod;
    p->addr = *addr;
    copy_name(p->name, name);
    // Values 0 to 5 are marked valid; 5 gives 1 and 6 gives 0. The raw value is sent along in
    // either case, so the receiver should look at the flag first.
    p->authRequirementsValid = authRequirements < 6;
    p->authRequirements = authRequirements;
    p->keyLevel = keyLevel;
    post(dest, p);
}

void scSspKeypressNotificationIndSend(QueueId dest, const BdAddr *addr, uint8_t notificationType)
{
    ScSspKeypressNotificationInd *p = primNew<ScSspKeypressNotificationInd>(SC_SSP_KEYPRESS_NOTIFICATION_IND);
    p->addr = *addr;
    p->notificationType = notificationType;
    post(dest, p);
}

void scBondableModeIndSend(QueueId dest, uint8_t mode)
{
    ScBondableModeInd *p = primNew<ScBondableModeInd>(SC_BONDABLE_MODE_IND);
    p->mode = mode;
    post(dest, p);
}

// Asks about a new pairing before it begins, so there are no key level or authentication
// requirements to report.
void scRebondIndSend(QueueId dest, uint32_t cod, const BdAddr *addr, const char *name)
{
    ScRebondInd *p = primNew<ScRebondInd>(SC_REBOND_IND);
    p->cod = cod;
    p->addr = *addr;
    copy_name(p->name, name);
    post(dest, p);
}
