/*
 * Compiles and links shaders from memory or from files, and creates 2D textures with fixed
 * sampling. The file variants read the source and then take the same path as the in-memory ones.
 * Errors are logged, and the program loaders return nothing, so a caller has to set its program
 * name to 0 beforehand and check the link status afterwards.
 */
#include "surround/gl_utils.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "surround/zarn_log.h"

namespace {

// Whole file as a NUL-terminated buffer; null on failure: silently when it cannot be
// opened or sized, after "Out of memory." on stderr when the buffer cannot be had,
// after the log line "failed to read shader source file" on a short read.
char *readSource(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return nullptr;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    if (size < 0) {
        fclose(f);
        return nullptr;
    }
    // One byte more than the file, for the terminating NUL. The caller owns the buffer and frees
    // it with free().
    char *buf = (char *)malloc((size_t)size + 1);
    if (!buf) {
        fputs("Out of memory.\n", stderr);
        fclose(f);
        return nullptr;
    }
    size_t got = fread(buf, 1, (size_t)size, f);
    fclose(f);
    if (got != (size_t)size) {
        ZLOGE("failed to read shader source file\n");
        free(buf);
        return nullptr;
    }
    buf[size] = '\0';
    return buf;
}

// The name is stored before linking, so after a failed link *program is non-zero but not usable.
bool linkProgram(GLuint vs, GLuint fs, GLuint *program, const char *linkFailMsg)
{
    GLuint prog = glCreateProgram();
    *program = prog;
    glAttachShader(prog, vs);
    glAttachShader(prog, fs);
    glLinkProgram(prog);
    GLint linked = 0;
    glGetProgramiv(prog, GL_LINK_STATUS, &linked);
    if (!linked) {
        GLint len = 0;
        glGetProgramiv(prog, GL_INFO_LOG_LENGTH, &len);
        // At least one zeroed byte, so an empty log still prints as a valid string.
        std::vector<char> log((size_t)(len > 1 ? len : 1));
        glGetProgramInfoLog(prog, (GLsizei)log.size(), nullptr, log.data());
        fprintf(stderr, "%s\n", log.data());
        ZLOGE("%s", linkFailMsg);
        return false;
    }
    // Both shaders are still attached, so this only marks them; GL frees them together with the
    // program.
    glDeleteShader(vs);
    glDeleteShader(fs);
    return true;
}

} // namespace

int CompileShader2(const char *source, GLuint shader)
{
    if (!source)
        return 0;
    // The null length array makes GL read the source up to its NUL.
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok)
        return 1;
    GLint len = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &len);
    std::vector<char> log((size_t)(len > 1 ? len : 1));
    glGetShaderInfoLog(shader, (GLsizei)log.size(), nullptr, log.data());
    ZLOGE("Compile error: %s\n", log.data());
    return 0;
}

void LoadShaders2(const char *vertexSource, const char *fragmentSource, GLuint *program)
{
    GLuint vs = glCreateShader(GL_VERTEX_SHADER);
    GLuint fs = glCreateShader(GL_FRAGMENT_SHADER);
    // A compile failure deletes both shaders, including the one that may have compiled, and
    // returns before any program exists.
    if (!CompileShader2(vertexSource, vs)) {
        ZLOGE("vshader compile failed");
        glDeleteShader(vs);
        glDeleteShader(fs);
        return;
    }
    if (!CompileShader2(fragmentSource, fs)) {
        ZLOGE("fshader compile failed!");
        glDeleteShader(vs);
        glDeleteShader(fs);
        return;
    }
    linkProgram(vs, fs, program, "shader program link failed\n");
}

int CompileShader(const char *path, GLuint shader)
{
    char *src = readSource(path);
    if (!src)
        return 0;
    int r = CompileShader2(src, shader);
    // glShaderSource has copied the text, so the buffer can go right after the compile.
    free(src);
    return r;
}

void LoadShaders(const char *vertexPath, const char *fragmentPath, GLuint *program)
{
    GLuint vs = glCreateShader(GL_VERTEX_SHADER);
    GLuint fs = glCreateShader(GL_FRAGMENT_SHADER);
    if (!CompileShader(vertexPath, vs)) {
        ZLOGE("vshader compile failed\n");
        glDeleteShader(vs);
        glDeleteShader(fs);
        return;
    }
    if (!CompileShader(fragmentPath, fs)) {
        ZLOGE("fshader compile failed\n");
        glDeleteShader(vs);
        glDeleteShader(fs);
        return;
    }
    linkProgram(vs, fs, program, "shader program link failed\n");
}

// An empty request also returns 1. The last texture stays bound on return.
int CreateTexture(GLuint *names, int count)
{
    if (!names || count <= 0)
        return 1;
    glGenTextures(count, names);
    for (int i = 0; i < count; i++) {
        // Name 0 is the default texture, whose settings must not be changed.
        if (!names[i])
            continue;
        glBindTexture(GL_TEXTURE_2D, names[i]);
        // The GL default for minification expects mipmaps, and a texture without them would not be
        // complete. ES 2.0 also needs clamping when the sides are not powers of two.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    return 1;
}
