// What the phone-book tests share: a test root with the photo folder, the
// command terminal read back as the head-unit application reads it, and
// vCard text helpers.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "apps/hfp_app.h"
#include "core/command_channel.h"
#include "core/config_store.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core_cmdchan/pty_peer.h"
#include "platform/hu_root.h"
#include "test_root.h"

// Gives the phone-book tests a scratch root with a configuration file, a pseudo-terminal that
// takes the service's output, and service globals at known values. open has to run before the code
// under test and close after it. Each call of lines drains the terminal, so it returns only what
// was written since the call before. The free functions build vCard text, read files back and
// count descriptors.
struct PbapTestEnv {
    TestRoot root;
    PtyPeer cmd;

    void open()
    {
        hu_mkdirs(root.at("/data/hux"));
        // The temporary stream closes at the end of the statement, so the file is complete before
        // dovra_config_init runs.
        std::ofstream(root.at("/data/hux/bt_conf.ini")) << "[CONFIGURE]\n";
        dovra_config_init();
        ASSERT_TRUE(cmd.open_link(root, "/dev/hux"));
        set_ptmfs_fd(cmd.master);
        init_at_tables();
        cmd_settings_reload();
        ind_state_reset();
        hf_state = HF_ST_CONNECTED;
        g_pbStorage = 1;
        g_phonetype = 0;
    }
    void close()
    {
        // The service loses the descriptor before it is closed, so nothing can write to a closed
        // or reused number.
        set_ptmfs_fd(-1);
        cmd.close_all();
    }

    // Indication lines written since the last call, 0xFF shown as '|'.
    std::vector<std::string> lines()
    {
        std::string all = cmd.drain();
        std::vector<std::string> out;
        size_t at = 0;
        while (at < all.size()) {
            size_t end = all.find("\r\n", at);
            if (end == std::string::npos)
                end = all.size();
            std::string l = all.substr(at, end - at);
            for (char &c : l)
                if (c == (char)0xFF)
                    c = '|';
            if (!l.empty())
                out.push_back(l);
            at = end + 2;
        }
        return out;
    }

    // Every file under the root outside the photo folder and the terminals' links.
    std::vector<std::string> strayFiles() const
    {
        std::vector<std::string> out;
        walk(root.path(), "", &out);
        return out;
    }

private:
    static void walk(const std::string &base, const std::string &rel, std::vector<std::string> *out)
    {
        DIR *d = opendir((base + rel).c_str());
        if (!d)
            return;
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string r = rel + "/" + name;
            struct stat st;
            // lstat reports a symbolic link as itself, so the walk lists links and never follows
            // one out of the root.
            if (lstat((base + r).c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                walk(base, r, out);
                continue;
            }
            // 10 is the length of "/data/hux/": "/data/hux/5.JPEG" is passed over,
            // "/data/hux/x/5.JPEG" is reported.
            if (r.rfind("/data/hux/", 0) == 0 && r.find('/', 10) == std::string::npos)
                continue;
            if (r.rfind("/dev/", 0) == 0)
                continue;
            out->push_back(r);
        }
        closedir(d);
    }
};

inline std::string vcard(const std::string &body)
{
    return "BEGIN:VCARD\r\nVERSION:2.1\r\n" + body + "END:VCARD\r\n";
}

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    // A file that is missing reads as an empty string.
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline int open_fd_count()
{
    // The entries "." and ".." and the descriptor of this listing are counted too, so only
    // differences between two calls mean anything.
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}
