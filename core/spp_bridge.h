// Test hooks of the SPP socket bridge.
#pragma once

// How long data from a bound client waits for its SPP instance before it is
// dropped: steps x stepMs milliseconds (default 3 x 1000).
void spp_bridge_set_instance_wait(int steps, int stepMs);
