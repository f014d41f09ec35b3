// Car packages: records {int32 name length 0..256, name with "\" as folder
// separator, int32 data length 0..1048572, data, marker 11 22 33 44}, one
// after another until the end of the file.
#pragma once

// Unpacks every record under destFolder (a plain prefix ending with "/").
// 1 when the end of the package was reached, -2 when it cannot be opened,
// -4 for a bad record (files written before it stay).
int UnpackFiles(const char *packagePath, const char *destFolder);
