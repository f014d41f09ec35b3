/*
 * Keeps the Bluetooth power state as a single character in a file under the root.
 */
#include "platform/bt_power.h"

#include "platform/hu_root.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

int plat_bt_power_write(int on)
{
    std::string path = hu_path(PLAT_BT_POWER_NODE);
    // Cutting at the last slash leaves the node's folder.
    if (hu_mkdirs(path.substr(0, path.rfind('/'))) != 0)
        return -1;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    char c = on ? '1' : '0';
    int rc = write(fd, &c, 1) == 1 ? 0 : -1;
    close(fd);
    return rc;
}

int plat_bt_power_read()
{
    std::string path = hu_path(PLAT_BT_POWER_NODE);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    close(fd);
    // An empty file or another character reads as 0.
    return (n == 1 && c == '1') ? 1 : 0;
}
