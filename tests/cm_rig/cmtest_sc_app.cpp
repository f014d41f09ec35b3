// The security controller's upstream messages as record rows.
#include "tests/cm_rig/cmtest_sc_app.h"

#include "core/task_table.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"

namespace {

// Short local names for the table macros keep the rows readable; they are undefined right after
// the table so that such short names do not reach any later code.
#define F STANDIN_F
#define D STANDIN_D

// A row ties a message type to its printed name, its struct and the fields to record. The struct
// must be the one really sent with that type, since the payload arrives as an untyped pointer and
// is read through the row's fields. Some types share a struct: SC_SSP_NOTIFICATION_IND and
// SC_SSP_COMPARE_IND use ScSspValueInd, which has the extra value field, while SC_SSP_PASSKEY_IND
// and SC_SSP_JUSTWORKS_IND use ScSspPasskeyInd. A changed field in a shared struct therefore
// affects two rows.
const StandinPrimDesc kScPrims[] = {
    D(SC_PASSKEY_IND, "SC_PASSKEY_IND", ScPasskeyInd, F(ScPasskeyInd, cod, U32), F(ScPasskeyInd, addr, ADDR),
      F(ScPasskeyInd, name, TEXT41), F(ScPasskeyInd, keyLevel, U8)),
    D(SC_BOND_CFM, "SC_BOND_CFM", ScBondCfm, F(ScBondCfm, result, U8), F(ScBondCfm, cod, U32),
      F(ScBondCfm, addr, ADDR), F(ScBondCfm, bond, U8)),
    D(SC_DEBOND_CFM, "SC_DEBOND_CFM", ScDebondCfm, F(ScDebondCfm, result, U8), F(ScDebondCfm, addr, ADDR)),
    D(SC_SET_SECURITY_MODE_CFM, "SC_SET_SECURITY_MODE_CFM", ScSetSecurityModeCfm,
      F(ScSetSecurityModeCfm, result, U8)),
    D(SC_ENCRYPTION_CFM, "SC_ENCRYPTION_CFM", ScEncryptionCfm, F(ScEncryptionCfm, result, U8),
      F(ScEncryptionCfm, encrypted, U8), F(ScEncryptionCfm, addr, ADDR)),
    D(SC_AUTHORISE_IND, "SC_AUTHORISE_IND", ScAuthoriseInd, F(ScAuthoriseInd, addr, ADDR),
      F(ScAuthoriseInd, name, TEXT41), F(ScAuthoriseInd, owner, U16)),
    D(SC_BOND_IND, "SC_BOND_IND", ScBondInd, F(ScBondInd, result, U8), F(ScBondInd, cod, U32),
      F(ScBondInd, addr, ADDR), F(ScBondInd, flag, U8)),
    D(SC_SET_TRUST_LEVEL_CFM, "SC_SET_TRUST_LEVEL_CFM", ScSetTrustLevelCfm, F(ScSetTrustLevelCfm, addr, ADDR),
      F(ScSetTrustLevelCfm, trusted, U8)),
    D(SC_AUTHENTICATE_CFM, "SC_AUTHENTICATE_CFM", ScAuthenticateCfm, F(ScAuthenticateCfm, addr, ADDR),
      F(ScAuthenticateCfm, result, U8)),
    D(SC_SSP_PASSKEY_IND, "SC_SSP_PASSKEY_IND", ScSspPasskeyInd, F(ScSspPasskeyInd, cod, U32),
      F(ScSspPasskeyInd, addr, ADDR), F(ScSspPasskeyInd, name, TEXT41), F(ScSspPasskeyInd, keyLevel, U8),
      F(ScSspPasskeyInd, authRequirements, U32)),
    D(SC_SSP_NOTIFICATION_IND, "SC_SSP_NOTIFICATION_IND", ScSspValueInd, F(ScSspValueInd, cod, U32),
      F(ScSspValueInd, addr, ADDR), F(ScSspValueInd, name, TEXT41), F(ScSspValueInd, keyLevel, U8),
      F(ScSspValueInd, value, U32), F(ScSspValueInd, authRequirements, U32)),
    D(SC_SSP_COMPARE_IND, "SC_SSP_COMPARE_IND", ScSspValueInd, F(ScSspValueInd, cod, U32),
      F(ScSspValueInd, addr, ADDR), F(ScSspValueInd, name, TEXT41), F(ScSspValueInd, keyLevel, U8),
      F(ScSspValueInd, value, U32), F(ScSspValueInd, authRequirements, U32)),
    D(SC_SSP_JUSTWORKS_IND, "SC_SSP_JUSTWORKS_IND", ScSspPasskeyInd, F(ScSspPasskeyInd, cod, U32),
      F(ScSspPasskeyInd, addr, ADDR), F(ScSspPasskeyInd, name, TEXT41), F(ScSspPasskeyInd, keyLevel, U8),
      F(ScSspPasskeyInd, authRequirements, U32)),
    D(SC_SSP_PAIRING_IND, "SC_SSP_PAIRING_IND", ScSspPairingInd, F(ScSspPairingInd, cod, U32),
      F(ScSspPairingInd, addr, ADDR), F(ScSspPairingInd, name, TEXT41), F(ScSspPairingInd, keyLevel, U8)),
    D(SC_BONDABLE_MODE_IND, "SC_BONDABLE_MODE_IND", ScBondableModeInd, F(ScBondableModeInd, mode, U8)),
    D(SC_REBOND_IND, "SC_REBOND_IND", ScRebondInd, F(ScRebondInd, cod, U32), F(ScRebondInd, addr, ADDR),
      F(ScRebondInd, name, TEXT41)),
};

#undef D
#undef F

const StandinPrimTable kScTable = {SC_PRIM, kScPrims, sizeof kScPrims / sizeof kScPrims[0]};

} // namespace

// The table itself is private to this file, and other code reaches it through this reference,
// which stays valid for the whole run because the table has static storage.
const StandinPrimTable &cmtestScPrimTable()
{
    return kScTable;
}
