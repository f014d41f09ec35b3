// Shader and texture helpers on the current GL context.
#pragma once

#include <GLES2/gl2.h>

// 1 when `source` compiled into `shader`; a null source gives 0 without GL.
int CompileShader2(const char *source, GLuint shader);
// Builds *program from two sources; on a compile failure *program is left as it was.
void LoadShaders2(const char *vertexSource, const char *fragmentSource, GLuint *program);
// As CompileShader2 with the source read whole from a file.
int CompileShader(const char *path, GLuint shader);
// As LoadShaders2 from files.
void LoadShaders(const char *vertexPath, const char *fragmentPath, GLuint *program);
// Generates `count` texture names, each bound as 2D with LINEAR filtering and
// CLAMP_TO_EDGE wrapping; returns 1.
int CreateTexture(GLuint *names, int count);
