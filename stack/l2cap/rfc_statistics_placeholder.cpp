// Until RFCOMM exists there is nothing to report; RFCOMM's own definition
// replaces this file.
#include "stack/l2cap/rfc_statistics.h"

void rfcStatisticsReport() {}
