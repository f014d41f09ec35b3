/*
 * Holds the shader texts, most as plain literals and the four camera-mesh fragments as strings
 * joined at start-up. Each of those is a header, the BOWL_ONLY switch, the samplers with their
 * SAMPLE macros, kSeamCommon and one body, in that order, because the bodies use what the earlier
 * pieces declare. The 360 vertex shader hands them the unmirrored ground position in v_ground,
 * from which they work out brightness correction and blending weights. Uniform and attribute names
 * differ between programs, so a rename has to be matched where the locations are looked up.
 */
#include "surround/shaders.h"

#include <string>

// Camera-mesh fragments work on the ground position of the vertex (cm, before
// mirroring) against the seam lines of mergeArray:
//   four corner groups tl, tr, bl, br of 11 floats
//   (k1 b1 k2 b2 k3 b3 k4 b4 x1 y1 y2), then w, h the car's half sizes.
// Line 1 is the inner part of the seam centre line, line 2 its outer part,
// line 3 the outer edge of the front/rear camera's band, line 4 the side
// camera's edge through the car corner; (x1, y1) is where 1 and 2 meet.
// Uniform arrays are read with constant indexes only (GLSL ES 1.00 leaves
// dynamic uniform indexing in fragment shaders optional).

namespace {

// Corner c starts at mergeArray[11 * c], so four corners fill 0-43, and 44 and 45 hold w and h.
// The first four lumaArray values change meaning with the mode: in the bowl they belong to the
// front, rear, left and right cameras, in the bird's-eye view to the corners tl, tr, bl and br.
// Whoever fills the array must therefore agree with bPicture. Element 4 is added in both modes,
// and lumaAt returns it for any index outside 0-3.
const char kSeamCommon[] = R"(
uniform float mergeArray[46];
uniform float lumaArray[5];
uniform int bPicture;
uniform int part_index;
varying vec2 v_texCoord1;
varying vec2 v_texCoord2;
varying vec2 v_ground;

struct Corner {
    float k1; float b1; float k2; float b2; float k3; float b3; float k4; float b4;
    float x1; float y1; float y2;
};

Corner cornerAt(int c) {
    Corner r;
    if (c == 0) {
        r = Corner(mergeArray[0], mergeArray[1], mergeArray[2], mergeArray[3], mergeArray[4], mergeArray[5],
                   mergeArray[6], mergeArray[7], mergeArray[8], mergeArray[9], mergeArray[10]);
    } else if (c == 1) {
        r = Corner(mergeArray[11], mergeArray[12], mergeArray[13], mergeArray[14], mergeArray[15], mergeArray[16],
                   mergeArray[17], mergeArray[18], mergeArray[19], mergeArray[20], mergeArray[21]);
    } else if (c == 2) {
        r = Corner(mergeArray[22], mergeArray[23], mergeArray[24], mergeArray[25], mergeArray[26], mergeArray[27],
                   mergeArray[28], mergeArray[29], mergeArray[30], mergeArray[31], mergeArray[32]);
    } else {
        r = Corner(mergeArray[33], mergeArray[34], mergeArray[35], mergeArray[36], mergeArray[37], mergeArray[38],
                   mergeArray[39], mergeArray[40], mergeArray[41], mergeArray[42], mergeArray[43]);
    }
    return r;
}

float lumaAt(int i) {
    if (i == 0) return lumaArray[0];
    if (i == 1) return lumaArray[1];
    if (i == 2) return lumaArray[2];
    if (i == 3) return lumaArray[3];
    return lumaArray[4];
}
)";

// Part program: one camera, with the brightness correction of its seams in
// the bird's-eye view.
const char kPartBody[] = R"(
// Bird's-eye correction from the seam at corner c: across x (front/rear parts).
float acrossX(int c, vec2 p, bool lowSide, float signW) {
    Corner s = cornerAt(c);
    float xs = lowSide ? (p.y - s.b1) / s.k1 : (p.y - s.b2) / s.k2;
    float q = (xs - p.x) / (xs + signW * mergeArray[44]);
    return q < 1.0 ? (1.0 - q) * lumaAt(c) : 0.0;
}
// ... and across y (side parts).
float acrossY(int c, vec2 p, bool useLine1, float signH) {
    Corner s = cornerAt(c);
    float ys = useLine1 ? s.k1 * p.x + s.b1 : s.k2 * p.x + s.b2;
    float q = (ys - p.y) / (ys + signH * mergeArray[45]);
    return q < 1.0 ? (1.0 - q) * lumaAt(c) : 0.0;
}

void main() {
    vec4 texel = SAMPLE1(v_texCoord1);
    vec2 p = v_ground;
    if (BOWL_ONLY == 1 || bPicture == 0) {
        gl_FragColor = vec4(texel.rgb + lumaAt(part_index) + lumaArray[4], 1.0);
        return;
    }
    float v = 0.0;
    if (part_index == 0) {
        v += acrossX(1, p, p.y < cornerAt(1).y1, 1.0);
        v += acrossX(0, p, p.y < cornerAt(0).y1, -1.0);
    } else if (part_index == 1) {
        v += acrossX(3, p, p.y > cornerAt(3).y1, 1.0);
        v += acrossX(2, p, p.y > cornerAt(2).y1, -1.0);
    } else if (part_index == 2) {
        v -= acrossY(0, p, p.x > cornerAt(0).x1, 1.0);
        v -= acrossY(2, p, p.x > cornerAt(2).x1, -1.0);
    } else {
        v -= acrossY(1, p, p.x < cornerAt(1).x1, 1.0);
        v -= acrossY(3, p, p.x < cornerAt(3).x1, -1.0);
    }
    gl_FragColor = vec4(texel.rgb + v + lumaArray[4], 1.0);
}
)";

// Seam program: blends the front/rear camera ("first") with the side camera
// ("second") across the seam of corner part_index - 4.
const char kSeamBody[] = R"(
bool insideLine(float k, float b, vec2 p, float sy) { return sy * p.y > sy * (k * p.x + b); }

void main() {
    int c = part_index - 4;
    Corner s = cornerAt(c);
    float sx = (c == 1 || c == 3) ? 1.0 : -1.0;
    float sy = (c < 2) ? 1.0 : -1.0;
    float w = mergeArray[44];
    float h = mergeArray[45];
    float L = lumaAt(c);
    vec2 p = v_ground;
    vec3 first = SAMPLE1(v_texCoord1).rgb;
    vec3 second = SAMPLE2(v_texCoord2).rgb;
    bool bowl = BOWL_ONLY == 1 || bPicture == 0;
    if (bowl) {
        first += sy > 0.0 ? lumaArray[0] : lumaArray[1];
        second += sx < 0.0 ? lumaArray[2] : lumaArray[3];
    }
    vec3 colour;
    float k;
    bool firstBranch;
    float X = 0.0;
    float ys1 = 0.0;
    if (sx * p.x < sx * s.x1 && sy * p.y < sy * s.y1) {
        if (insideLine(s.k1, s.b1, p, sy)) {
            X = (p.y - s.b1) / s.k1;
            k = 0.5 * (X - p.x) / (X - sx * w);
            firstBranch = true;
        } else {
            ys1 = s.k1 * p.x + s.b1;
            float ys2 = s.k4 * p.x + s.b4;
            k = 0.5 * (ys1 - p.y) / (ys1 - ys2);
            firstBranch = false;
        }
    } else {
        if (insideLine(s.k2, s.b2, p, sy)) {
            X = (p.y - s.b2) / s.k2;
            float xs1 = (sy * p.y > sy * s.y2) ? (p.y - s.b3) / s.k3 : sx * w;
            k = 0.5 * (X - p.x) / (X - xs1);
            firstBranch = true;
        } else {
            ys1 = s.k2 * p.x + s.b2;
            float ys2 = s.k4 * p.x + s.b4;
            k = 0.5 * (ys1 - p.y) / (ys1 - ys2);
            firstBranch = false;
        }
    }
    if (firstBranch) {
        colour = first * (0.5 + k) + second * (0.5 - k);
        if (!bowl)
            colour += (1.0 - (X - p.x) / (X + sx * w)) * L - (0.5 - k) * 2.0 * L;
    } else {
        colour = second * (0.5 + k) + first * (0.5 - k);
        if (!bowl)
            colour += (1.0 - (ys1 - p.y) / (ys1 + sy * h)) * (-L) - (0.5 - k) * 2.0 * (-L);
    }
    gl_FragColor = vec4(colour + lumaArray[4], 1.0);
}
)";

// GLSL ES wants #extension ahead of all other code, so this has to stay the first piece of the
// string. Fragment shaders have no default float precision, hence the second line.
const char kExternalHeader[] = "#extension GL_OES_EGL_image_external : require\nprecision mediump float;\n";
const char kPlainHeader[] = "precision mediump float;\n";

// The picture-mode programs are their camera-mode twins reduced to the bowl
// branch (BOWL_ONLY), on 2D samplers.
const std::string kFrag1 = std::string(kExternalHeader) + "#define BOWL_ONLY 0\n" +
                           "uniform samplerExternalOES texture1_Ext;\n" +
                           "#define SAMPLE1(c) texture2D(texture1_Ext, c)\n" + kSeamCommon + kPartBody;
// On the seam centre line k is 0 and both cameras weigh 0.5; k grows to 0.5 at the edge of the
// band, where one camera is left alone. Example for corner tr with w = 90 and the centre line at X
// = 190: at x = 140, k = 0.5 * 50 / 100 = 0.25, so the front camera weighs 0.75 and the side
// camera 0.25. The correction is zero on the centre line. At x = 90 it is (1 - 100 / 280) * L,
// about 0.64 L, the same value acrossX gives there in the part program, so no step shows between
// the two meshes.
const std::string kFrag2 = std::string(kExternalHeader) + "#define BOWL_ONLY 0\n" +
                           "uniform samplerExternalOES texture1_Ext;\nuniform samplerExternalOES texture2_Ext;\n" +
                           "#define SAMPLE1(c) texture2D(texture1_Ext, c)\n#define SAMPLE2(c) texture2D(texture2_Ext, c)\n" +
                           kSeamCommon + kSeamBody;
// With BOWL_ONLY 1 the part body always returns early, so bPicture and mergeArray have no effect
// here. A GLSL compiler may drop such uniforms, and their location is then -1, which glUniform
// calls ignore.
const std::string kFrag1Pic = std::string(kPlainHeader) + "#define BOWL_ONLY 1\n" + "uniform sampler2D texture1;\n" +
                              "#define SAMPLE1(c) texture2D(texture1, c)\n" + kSeamCommon + kPartBody;
// mergeArray still matters in this program: the pictures are blended by the same seam lines, and
// only the corner correction with L is left out.
const std::string kFrag2Pic = std::string(kPlainHeader) + "#define BOWL_ONLY 1\n" +
                              "uniform sampler2D texture1;\nuniform sampler2D texture2;\n" +
                              "#define SAMPLE1(c) texture2D(texture1, c)\n#define SAMPLE2(c) texture2D(texture2, c)\n" +
                              kSeamCommon + kSeamBody;

} // namespace

// There is no view matrix here, so u_matProj has to carry the whole transform.
const char *const shader_single_vert = R"(
attribute vec4 a_vPosition;
attribute vec2 a_vTexCoord;
uniform mat4 u_matProj;
varying vec2 v_texCoord;
void main() {
    gl_Position = u_matProj * a_vPosition;
    v_texCoord = a_vTexCoord;
}
)";

// lumaAll is an offset added to each colour channel, not a factor: 0.1 lifts black to 0.1, and 0
// leaves the image as it is. Alpha passes through unchanged.
const char *const shader_single_frag = R"(#extension GL_OES_EGL_image_external : require
precision mediump float;
uniform samplerExternalOES texture_External;
uniform int bPicture;
uniform float lumaAll;
varying vec2 v_texCoord;
void main() {
    vec4 c = texture2D(texture_External, v_texCoord);
    gl_FragColor = vec4(c.rgb + lumaAll, c.a);
}
)";

// Twin of shader_single_frag for ordinary 2D textures. The sampler has another name (texture, not
// texture_External), so its location must be looked up separately.
const char *const shader_single_frag_pic = R"(precision mediump float;
uniform sampler2D texture;
uniform int bPicture;
uniform float lumaAll;
varying vec2 v_texCoord;
void main() {
    vec4 c = texture2D(texture, v_texCoord);
    gl_FragColor = vec4(c.rgb + lumaAll, c.a);
}
)";

const char *const shader_vert_color = R"(
attribute vec4 a_vPosition;
uniform mat4 u_matProj;
void main() {
    gl_Position = u_matProj * a_vPosition;
}
)";

// luma runs from 0 for black to 1 for white, and alpha is fixed at 1.
const char *const shader_frag_color = R"(precision mediump float;
uniform float luma;
void main() {
    gl_FragColor = vec4(luma, luma, luma, 1.0);
}
)";

const char *const shader_car_vert = R"(
attribute vec4 vPosition;
attribute vec2 vCoord;
uniform mat4 vMatrix;
varying vec2 aCoord;
void main() {
    gl_Position = vMatrix * vPosition;
    aCoord = vCoord;
}
)";

// With PkmFlag 1 the alpha comes from the red channel of vTextureAlpha, which lets a colour
// texture without alpha have a cut-out shape. This replacement must come before the fade, or it
// would overwrite the faded alpha. The fade subtracts: with AlphaValue 0.3 an alpha of 1.0 becomes
// 0.7, while 0.2 falls below zero and counts as 0 in an ordinary framebuffer. The colour is not
// scaled along with it.
const char *const shader_car_frag = R"(precision mediump float;
uniform sampler2D vTexture;
uniform sampler2D vTextureAlpha;
uniform int PkmFlag;
uniform int AlphaFlag;
uniform float AlphaValue;
varying vec2 aCoord;
void main() {
    vec4 c = texture2D(vTexture, aCoord);
    if (PkmFlag == 1)
        c.a = texture2D(vTextureAlpha, aCoord).r;
    if (AlphaFlag == 1)
        c.a = c.a - AlphaValue;
    gl_FragColor = c;
}
)";

// The mirrored wide views negate x before the view transform; the fragment
// rules work on the unmirrored ground position.
const char *const shader_360_vert = R"(
attribute vec4 a_vPosition;
attribute vec2 a_vTexCoord1;
attribute vec2 a_vTexCoord2;
uniform mat4 u_matView;
uniform mat4 u_matProj;
uniform int bMirrorFlag;
varying vec2 v_texCoord1;
varying vec2 v_texCoord2;
varying vec2 v_ground;
void main() {
    vec4 p = a_vPosition;
    v_ground = p.xy;
    if (bMirrorFlag == 1)
        p.x = -p.x;
    gl_Position = u_matProj * u_matView * p;
    v_texCoord1 = a_vTexCoord1;
    v_texCoord2 = a_vTexCoord2;
}
)";

// These pointers are set during static initialisation, after the strings above because they stand
// later in the same file. A static initialiser in another file may run earlier and still find them
// null. They point into the strings' own buffers, so the strings must stay constant and outlive
// every use.
const char *const shader_360_frag1_v3 = kFrag1.c_str();
const char *const shader_360_frag2_v3 = kFrag2.c_str();
const char *const shader_360_frag1_luma_pic = kFrag1Pic.c_str();
const char *const shader_360_frag2_luma_pic = kFrag2Pic.c_str();

// Unlike shader_360_vert it has no mirror flag, so mirroring would have to come in through the
// matrices or the vertices.
const char *const shader_track_vert = R"(
attribute vec4 a_vPosition;
attribute vec2 a_vTexCoord;
uniform mat4 u_matView;
uniform mat4 u_matProj;
varying vec2 v_texCoord;
void main() {
    gl_Position = u_matProj * u_matView * a_vPosition;
    v_texCoord = a_vTexCoord;
}
)";

// Passes the texture's colour and alpha on as they are; no brightness offset reaches the track.
const char *const shader_track_frag = R"(precision mediump float;
uniform sampler2D u_sTexture;
varying vec2 v_texCoord;
void main() {
    gl_FragColor = texture2D(u_sTexture, v_texCoord);
}
)";
