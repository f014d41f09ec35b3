// Pictures of run-time text composed from glyph strips (image files with a
// .bin name, decoded by content), saved as PNG for the overlays to load:
// the number plate (common/plate/plate.png) and a tyre's pressure and
// temperature (common/pressure/pressure.png), under the files folder.
#pragma once

// Composes plate.png: a province glyph and 6 characters (7 for an
// eight-character plate) in one of three plate colours. Nothing is written
// when a glyph strip is missing or the text cannot be shown.
void genPlate(int province, const char *text, int colour);

// 1 when the saved plate picture is 87 pixels wide (an eight-character plate), else 0.
int GetPicSize(const char *ignored);

// Composes pressure.png for one tyre; 1 when written, -1 when a glyph file is
// missing (or a value lies outside the strips).
int genTirePressure(int pressure, int pressureWarn, int temperature, int temperatureWarn, int statusGlyph);
