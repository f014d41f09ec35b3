// The engine's calibration-picture steps: the snapshot split (CMD_SPLIT_SNAPSHOT)
// and the cloth detection behind GetImagesPoints.
#pragma once

// Cuts /sdcard/zarn/pic.jpg into the four camera pictures.
void ZarnSplite();

// Resets pViewParam's imagePoints to the placeholders and detects the cloth
// in the pictures of cameras 0..3 into them.
void ZarnDetectCorner();
