// Who a DM-side exchange runs for: the byte a mode change, a link-policy
// write, a scan-enable write or a cached-parameter write carries, so its
// answer goes on with the right side. Values are shared by all four.
#pragma once

#define CM_KIND_RFC 0u  // an RFCOMM link
#define CM_KIND_L2CA 1u // an L2CAP channel
#define CM_KIND_BNEP 2u // a BNEP link
#define CM_KIND_SDC 4u  // a service search
#define CM_KIND_ACL 5u  // an ACL record: the mode engine's own policy pass

