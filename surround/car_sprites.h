// The selected car's pictures (.tlx files of its car folder) composed in
// memory and uploaded as GL textures: the top picture by door state, the side
// pictures with tyres and lamps, the door compositions and the 3D-angle
// picture of the library's own folder. Every composed picture is 8-bit with
// four channels in the reader's byte order (blue, green, red, alpha) and goes
// up as GL_RGBA unchanged.
#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

// Side base pictures (color/a/130.tlx and 158.tlx), held while
// sideComposedL / sideComposedR are 1.
extern cv::Mat DestL;
extern cv::Mat DestR;

// Decodes a car picture by content and brings it to 8-bit four channels;
// empty when it cannot be read.
cv::Mat readCarPicture(const std::string &path);

// Paste rules, both clipped to the base picture. Tyres and lamps: each pixel
// of non-zero alpha replaces the base pixel. Doors: per row, everything from
// the first to the last pixel of non-zero alpha.
void pasteOpaque(cv::Mat &base, const cv::Mat &picture, int x, int y);
void pasteDoorSpan(cv::Mat &base, const cv::Mat &picture, int x, int y);

// Writes the path of a top picture of the selected car.
void get_top_name(char *out, const char *name);

// The compositions of the loaders, apart from the upload.
cv::Mat composeTopForDoors(const int32_t doorOpen[4]);
cv::Mat composeTop2();
cv::Mat composeAngle(int angleIndex);
cv::Mat composeSide(int side, int frame, int lamp);
cv::Mat composeDoors(int side, int lamp);

// Front tyre folder of a side ("left", "left_10", ... "right_30") for a steering angle.
std::string tireFolder(int side, double steeringAngle);

// Uploads a composed picture into the texture (zero size when empty).
void uploadCarPicture(uint32_t texture, const cv::Mat &picture);

uint32_t load_texture_top(uint32_t texture);
uint32_t load_texture_top2(uint32_t texture);
