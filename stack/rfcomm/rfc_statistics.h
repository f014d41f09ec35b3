// RFCOMM's statistics report (stack/rfcomm/rfc_statistics.cpp), run by L2CAP
// after each burst of fragments.
#pragma once

void rfcStatisticsReport();
