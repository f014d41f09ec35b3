/*
 * Unpacks a package file into a folder. The package is a run of records, each holding a name
 * length, the name, a data length, the data and a four-byte marker. UnpackFiles reads one record
 * at a time into a reused buffer, and only after its lengths, marker and name pass does
 * writeRecord create the file. A record that cannot be read in full ends the run with 1, a
 * rejected one with -4; files written before that stay on disk.
 */
#include "surround/car_package.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "surround/zarn_log.h"

namespace {

constexpr int32_t kMaxNameLen = 256;
constexpr int32_t kMaxDataLen = 1048572;
constexpr unsigned char kMarker[4] = {0x11, 0x22, 0x33, 0x44};

bool readInt(FILE *f, int32_t *v) { return fread(v, 1, 4, f) == 4; }

// A record must stay inside the destination: no ".." component, whichever
// separator a component hides behind, and no NUL cutting the name short.
bool nameStaysInside(const std::string &name)
{
    if (name.find('\0') != std::string::npos)
        return false;
    size_t start = 0;
    // The bound includes size() so that an empty last part also ends the loop. Whole parts are
    // compared: "a\.." is refused at its second part, while "..x" passes.
    while (start <= name.size()) {
        size_t end = name.find_first_of("\\/", start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

void writeRecord(const std::string &dest, std::string name, const unsigned char *data, size_t len)
{
    // Each backslash becomes a slash and the folder before it is created, parents first: "a\b\c"
    // makes "a", then "a/b". dest is joined without a separator, so it must bring its own.
    for (size_t i = 0; i < name.size(); i++) {
        if (name[i] != '\\')
            continue;
        name[i] = '/';
        std::string dir = dest + name.substr(0, i);
        struct stat st;
        if (stat(dir.c_str(), &st) != 0)
            mkdir(dir.c_str(), 0755);
    }
    std::string path = dest + name;
    FILE *out = fopen(path.c_str(), "wb");
    if (!out)
        return;
    if (len > 0)
        fwrite(data, 1, len, out);
    fclose(out);
}

} // namespace

int UnpackFiles(const char *packagePath, const char *destFolder)
{
    if (!packagePath || !destFolder)
        return -2;
    ZLOGI("load car:%s", packagePath);
    FILE *f = fopen(packagePath, "rb");
    if (!f) {
        ZLOGI("load car %s failed!can not open file.", packagePath);
        return -2;
    }
    fseek(f, 0, SEEK_END);
    long total = ftell(f);
    fseek(f, 0, SEEK_SET);
    ZLOGI("load car:len:%d", (int)total);

    // Room for the largest accepted data plus the marker, 1048572 + 4 = 1048576 bytes, so the body
    // read below cannot overrun it.
    std::vector<unsigned char> buf((size_t)kMaxDataLen + sizeof kMarker);
    const std::string dest = destFolder;
    int result = 1;
    for (;;) {
        int32_t nameLen = 0, dataLen = 0;
        // Once `whole` is false, the later reads are skipped and their sizes become 0.
        bool whole = readInt(f, &nameLen);
        if (whole && (nameLen < 0 || nameLen > kMaxNameLen)) {
            result = -4;
            break;
        }
        std::string name(whole ? (size_t)nameLen : 0, '\0');
        whole = whole && fread(name.data(), 1, name.size(), f) == name.size();
        whole = whole && readInt(f, &dataLen);
        if (whole && (dataLen < 0 || dataLen > kMaxDataLen)) {
            result = -4;
            break;
        }
        size_t body = whole ? (size_t)dataLen + sizeof kMarker : 0;
        whole = whole && fread(buf.data(), 1, body, f) == body;
        if (!whole) {
            ZLOGI("load car,read %s end!", packagePath);
            result = 1;
            break;
        }
        if (memcmp(buf.data() + dataLen, kMarker, sizeof kMarker) != 0) {
            ZLOGI("load car,%s crc error.", packagePath);
            result = -4;
            break;
        }
        if (!nameStaysInside(name)) {
            result = -4;
            break;
        }
        writeRecord(dest, name, buf.data(), (size_t)dataLen);
    }
    fclose(f);
    return result;
}
