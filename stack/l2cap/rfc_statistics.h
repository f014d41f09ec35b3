// RFCOMM's statistics report, run by L2CAP after each burst of fragments.
#pragma once

void rfcStatisticsReport();
