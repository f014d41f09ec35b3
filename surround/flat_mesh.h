// Builders of the bird's-eye mesh: eight parts on the ground (z = 0) around
// the car rectangle (vehicle size less the mesh margins), made of straight
// rows (front, rear) or columns (sides, seams). Each left-hand part is the
// mirror image of its right-hand twin, so it must be built right after it:
// the order is top, bottom, right, left, top_right, top_left, bottom_right,
// bottom_left.
#pragma once

void build_2d_modle_top();          // part 0, camera 0
void build_2d_modle_bottom();       // part 1, camera 1
void build_2d_modle_right();        // part 3, camera 3
void build_2d_modle_left();         // part 2 from part 3, camera 2
void build_2d_modle_top_right();    // part 5, cameras 0 and 3
void build_2d_modle_top_left();     // part 4 from part 5, cameras 0 and 2
void build_2d_modle_bottom_right(); // part 7, cameras 1 and 3
void build_2d_modle_bottom_left();  // part 6 from part 7, cameras 1 and 2

// The screen presets whose bird's-eye view is extra long (longer front and
// rear parts), and those (portrait) whose mesh is denser.
bool flatLongPreset(int preset);
bool flatDensePreset(int preset);
