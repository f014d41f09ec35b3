// The SetCmd command set after Init: every code's effect on the view block.
// Results: 1 done or ignored, 0 refused (a taken value that would leave its
// range), or a query value.
#pragma once

int ZarnSetCmd(int cmd, int value);
